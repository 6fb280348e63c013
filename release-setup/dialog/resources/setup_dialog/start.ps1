# Start: the libraries, the configuration, language, texts and palette, the publisher check,
# the display and the window with its handlers; then the modal loop and the exit code.

Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
Add-Type -AssemblyName System.Web.Extensions

$config = ConvertFrom-SetupJson ([System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($configBase64)))
$run = @{
  language = Get-SetupLanguage
  exe = [Environment]::GetEnvironmentVariable('KIV_CODE_SETUP_EXE')
  dark = Get-SetupDark
  output = [Console]::OpenStandardOutput()
}
$run.style = $styles.light
if ($run.dark) { $run.style = $styles.dark }
$consentText = $config['documents']['labels'][$run.language]

# The working text table: the language's labels, then its release messages.
$text = New-Object 'System.Collections.Generic.Dictionary[string,object]' ([StringComparer]::Ordinal)
foreach ($entry in $labels[$run.language].GetEnumerator()) { $text[[string]$entry.Key] = [string]$entry.Value }
foreach ($entry in (Get-InstallReleaseMessages).GetEnumerator()) { $text[[string]$entry.Key] = [string]$entry.Value }
$text['proxy'] = $text['proxy'] -f ([Uri][string]$config['manifest']).Host
$text['restricted'] = $text['restricted'] -f ([Uri][string]$config['download_url']).Host

$run.verdict = 'signature_unverified'
if (Test-KivPublisher $run.exe) { $run.verdict = 'bootstrap' }

Initialize-SetupDisplay
$run.family = [System.Drawing.SystemFonts]::MessageBoxFont.FontFamily.Name
if ($run.language -ceq 'ko') { $run.family = 'Malgun Gothic' }

$ui = @{ layout = New-Object System.Collections.ArrayList; icons = New-Object System.Collections.ArrayList }
$ui.artIcon = [SetupNative]::LoadIcon($run.exe, 256)
$ui.art = $ui.artIcon.ToBitmap()

$state = @{
  closing = $null; closeClock = $null; awaitingDownload = $false; accepted = $false; cancelled = $false
  busy = $false; success = $false; pending = $null; log = ''; code = ''; finished = $false; logReadFailed = $false
}

New-SetupWindow
$ui.timer = New-Object System.Windows.Forms.Timer
$ui.timer.Interval = 150
$ui.timer.add_Tick({ Invoke-SetupHandler { Invoke-SetupTick } })
$ui.form.add_Shown({ Invoke-SetupHandler { Start-Setup } })
$ui.form.add_FormClosing({ param($source, $e) if ($state.busy) { $e.Cancel = $true } })
$ui.primary.add_Click({ Invoke-SetupHandler { Invoke-SetupPrimary } })
$ui.close.add_Click({ $ui.form.Close() })
$ui.logLink.add_LinkClicked({ Invoke-SetupHandler { Open-SetupLog } })
$ui.downloadLink.add_LinkClicked({ Open-SetupPage ([string]$ui.downloadLink.Tag) })

Show-SetupWindow

$ui.timer.Dispose()
if ($null -ne $ui.logo.Image) { $ui.logo.Image.Dispose() }
$ui.form.Dispose()
foreach ($icon in $ui.icons) { $icon.Dispose() }
$ui.art.Dispose()
$ui.artIcon.Dispose()
[Environment]::Exit((Get-DialogExit))
