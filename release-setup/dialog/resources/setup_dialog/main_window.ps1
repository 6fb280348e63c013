# The main window: the interface language and its texts, the palettes, fonts, the controls
# with their layout at 96 DPI and its scaling, and the progress display.

# Palettes; the dark one takes the primary button's colours from the light one.
$styles = @{
  light = @{
    window = '#F5F7FC'; card = '#FFFFFF'; line = '#E1E6F2'; text = '#0E1730'; muted = '#55607A'
    track = '#E1E6F2'; from = '#002768'; to = '#315DB8'; ink = '#FFFFFF'; hover = '#4A78E0'
    fill = '#E6ECF7'; off = '#EDF1F9'; barFrom = '#002768'; barTo = '#4A78E0'; glow = '#FFFFFF'
    link = '#2550A4'; ring = '#4A78E0'; danger = '#A62B2B'
  }
  dark = @{
    window = '#0B1220'; card = '#131C2E'; line = '#24304A'; text = '#E8EDF8'; muted = '#A3AEC6'
    track = '#24304A'; fill = '#24304A'; off = '#141D30'; barFrom = '#FFFFFF'; barTo = '#9DB8FF'
    glow = '#4A78E0'; link = '#9DB8FF'; ring = '#BED0FF'; danger = '#FF9C9C'
  }
}

function Get-SetupLanguage {
  $culture = [System.Globalization.CultureInfo]::CurrentUICulture
  $traditional = [regex]::IsMatch($culture.Name, '^zh-(Hant-)?(TW|HK|MO)\z',
    [System.Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')
  if ($traditional) { return 'zh-TW' }
  $code = $culture.TwoLetterISOLanguageName
  if ($code -ceq 'ko' -or $code -ceq 'ja') { return $code }
  return 'en'
}

function Get-InstallReleaseMessages {
  return $releaseMessages[$run.language]
}

function Get-SetupDark {
  try {
    $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Software\Microsoft\Windows\CurrentVersion\Themes\Personalize')
    if ($null -eq $key) { return $false }
    try {
      $value = $key.GetValue('AppsUseLightTheme')
      return ($value -is [int] -and $value -eq 0)
    } finally {
      $key.Dispose()
    }
  } catch {
    return $false
  }
}

function Color([string]$Key, $Palette = $null) {
  if ($null -eq $Palette) { $Palette = $run.style }
  return [System.Drawing.ColorTranslator]::FromHtml($Palette[$Key])
}

function New-SetupFont([double]$Size, $Weight = [System.Drawing.FontStyle]::Regular) {
  return New-Object System.Drawing.Font($run.family, [single]$Size, $Weight, [System.Drawing.GraphicsUnit]::Pixel)
}

function Get-SurfaceLabel {
  return $text[[string]$config['surface']]
}

function Initialize-SetupDisplay {
  Add-Type -TypeDefinition $supportSource -Language CSharp -ReferencedAssemblies @('System.Windows.Forms', 'System.Drawing')
  [SetupNative]::SetCurrentProcessExplicitAppUserModelID('Varnu.KivCode.Setup.' + [string]$config['surface'])
  [SetupNative]::EnableDpi()
  [System.Windows.Forms.Application]::EnableVisualStyles()
}

function New-SetupButton([string]$Caption, [bool]$Primary) {
  $button = New-Object SetupButton
  $button.Text = $Caption
  $button.AccessibleName = $Caption
  if ($Primary) {
    $button.From = Color 'from' $styles.light
    $button.To = Color 'to' $styles.light
    $button.Hover = Color 'hover' $styles.light
    $button.Ink = Color 'ink' $styles.light
  } else {
    $button.From = Color 'fill'
    $button.To = Color 'fill'
    $button.Hover = Color 'track'
    $button.Ink = Color 'text'
  }
  $button.OffFill = Color 'off'
  $button.OffInk = Color 'muted'
  $button.Ring = Color 'ring'
  return $button
}

function Add-Part($Control, [int[]]$Bounds, [double]$Size, $Weight = [System.Drawing.FontStyle]::Regular) {
  $ui.form.Controls.Add($Control)
  [void]$ui.layout.Add(@{ Control = $Control; Bounds = $Bounds; Size = $Size; Weight = $Weight })
}

function Add-Label([int[]]$Bounds, [double]$Size, [string]$Caption, [string]$ColorKey, $Weight = [System.Drawing.FontStyle]::Regular) {
  $label = New-Object System.Windows.Forms.Label
  $label.AutoSize = $false
  $label.UseMnemonic = $false
  $label.Text = $Caption
  $label.ForeColor = Color $ColorKey
  $label.BackColor = Color 'card'
  Add-Part $label $Bounds $Size $Weight
  return $label
}

function Add-SetupLink([int[]]$Bounds, [string]$Caption) {
  $link = New-Object System.Windows.Forms.LinkLabel
  $link.AutoSize = $false
  $link.UseMnemonic = $false
  $link.Text = $Caption
  $link.AccessibleName = $Caption
  $link.LinkColor = Color 'link'
  $link.ActiveLinkColor = Color 'link'
  $link.VisitedLinkColor = Color 'link'
  $link.BackColor = Color 'card'
  $link.Visible = $false
  Add-Part $link $Bounds 15
  return $link
}

function Add-Button([int[]]$Bounds, [string]$Caption, [bool]$Primary) {
  $button = New-SetupButton $Caption $Primary
  Add-Part $button $Bounds 16 ([System.Drawing.FontStyle]::Bold)
  return $button
}

function Set-SetupLayout([int]$Dpi) {
  $form = $ui.form
  $area = [System.Windows.Forms.Screen]::FromControl($form).WorkingArea
  $unit = [Math]::Min($Dpi / 96.0, [Math]::Min(($area.Width - 24) / 720.0, ($area.Height - 72) / 420.0))
  $form.SuspendLayout()
  foreach ($entry in $ui.layout) {
    $b = $entry.Bounds
    $entry.Control.Bounds = New-Object System.Drawing.Rectangle((ConvertTo-Pixel ($b[0] * $unit)),
      (ConvertTo-Pixel ($b[1] * $unit)), (ConvertTo-Pixel ($b[2] * $unit)), (ConvertTo-Pixel ($b[3] * $unit)))
    $old = $entry.Control.Font
    $entry.Control.Font = New-SetupFont ($entry.Size * $unit) $entry.Weight
    if ($null -ne $old -and -not [object]::ReferenceEquals($old, $form.Font)) { $old.Dispose() }
  }
  $ui.primary.Unit = [single]$unit
  $ui.close.Unit = [single]$unit
  $form.Unit = [single]$unit
  $edge = ConvertTo-Pixel (28 * $unit)
  $form.Card = New-Object System.Drawing.Rectangle($edge, $edge, (ConvertTo-Pixel (664 * $unit)), (ConvertTo-Pixel (290 * $unit)))
  $oldImage = $ui.logo.Image
  $ui.logo.Image = [SetupNative]::Scale($ui.art, $ui.logo.Width)
  if ($null -ne $oldImage) { $oldImage.Dispose() }
  $form.ResumeLayout()
  $wanted = New-Object System.Drawing.Size((ConvertTo-Pixel (720 * $unit)), (ConvertTo-Pixel (420 * $unit)))
  $form.ClientSize = $wanted
  $got = $form.ClientSize
  $form.Size = New-Object System.Drawing.Size(($form.Width + $wanted.Width - $got.Width), ($form.Height + $wanted.Height - $got.Height))
  $big = [SetupNative]::LoadIcon($run.exe, (ConvertTo-Pixel (32 * $Dpi / 96.0)))
  [void]$ui.icons.Add($big)
  $small = [SetupNative]::LoadIcon($run.exe, (ConvertTo-Pixel (16 * $Dpi / 96.0)))
  [void]$ui.icons.Add($small)
  [SetupNative]::SetWindowIcon($form, $big, $true)
  [SetupNative]::SetWindowIcon($form, $small, $false)
  $form.Invalidate($true)
}

function Set-Progress([string]$Label, [int]$Value) {
  if ($Value -lt $ui.bar.Value) { return }
  $caption = $text[$Label]
  $ui.status.Text = $caption
  $ui.bar.AccessibleName = $caption
  $ui.bar.Value = $Value
  $ui.percent.Text = [string]$Value + '%'
}

function Set-BarColor([string]$From, [string]$To) {
  $ui.bar.From = Color $From
  $ui.bar.To = Color $To
  $ui.bar.Invalidate()
}

function Set-SetupTitle {
  $ui.heading.Text = $text['title'] -f [string]$config['version']
  $ui.form.Text = $ui.heading.Text + ' · ' + (Get-SurfaceLabel)
}

function New-SetupWindow {
  $form = New-Object SetupForm
  $form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::None
  $form.StartPosition = [System.Windows.Forms.FormStartPosition]::Manual
  $form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
  $form.MinimizeBox = $false
  $form.MaximizeBox = $false
  $form.BackColor = Color 'window'
  $form.ForeColor = Color 'text'
  $form.CardColor = Color 'card'
  $form.LineColor = Color 'line'
  $ui.form = $form

  $logo = New-Object System.Windows.Forms.PictureBox
  $logo.BackColor = Color 'card'
  Add-Part $logo @(60, 58, 96, 96) 16
  $ui.logo = $logo
  $ui.heading = Add-Label @(178, 66, 490, 42) 27 '' 'text' ([System.Drawing.FontStyle]::Bold)
  [void](Add-Label @(180, 112, 488, 28) 16 ((Get-SurfaceLabel) + ' · ' + $publisher) 'muted')
  $ui.status = Add-Label @(58, 167, 496, 55) 15 $text['verify'] 'text'
  $ui.status.TextAlign = [System.Drawing.ContentAlignment]::BottomLeft
  $ui.percent = Add-Label @(554, 172, 108, 54) 30 '0%' 'link' ([System.Drawing.FontStyle]::Bold)
  $ui.percent.TextAlign = [System.Drawing.ContentAlignment]::BottomRight
  $bar = New-Object SetupBar
  $bar.Minimum = 0
  $bar.Maximum = 100
  $bar.BackColor = Color 'card'
  $bar.Track = Color 'track'
  $bar.Glow = Color 'glow'
  $bar.AccessibleName = $text['verify']
  Add-Part $bar @(60, 232, 600, 12) 16
  $ui.bar = $bar
  $ui.logLink = Add-SetupLink @(58, 254, 290, 24) $text['log']
  $ui.downloadLink = Add-SetupLink @(358, 254, 302, 24) $text['downloadAgain']
  $ui.hint = Add-Label @(58, 280, 602, 38) 14 '' 'muted'
  $ui.primary = Add-Button @(270, 338, 286, 54) $text['open'] $true
  $ui.close = Add-Button @(560, 338, 136, 54) $text['close'] $false
  $form.AcceptButton = $ui.primary
  $form.CancelButton = $ui.close
  Set-SetupTitle
}

function Show-SetupWindow {
  $form = $ui.form
  $form.Icon = $ui.artIcon
  $area = [System.Windows.Forms.Screen]::FromPoint([System.Windows.Forms.Cursor]::Position).WorkingArea
  $form.Location = $area.Location
  $form.CreateControl()
  Set-SetupLayout ([SetupNative]::Dpi($form))
  $left = $area.Left + [Math]::Max(0, (ConvertTo-Pixel (($area.Width - $form.Width) / 2.0)))
  $top = $area.Top + [Math]::Max(0, (ConvertTo-Pixel (($area.Height - $form.Height) / 2.0)))
  $form.Location = New-Object System.Drawing.Point($left, $top)
  if ($run.dark) { [SetupNative]::DarkCaption($form) }
  $form.add_MonitorDpi({ param([int]$NewDpi) Set-SetupLayout $NewDpi })
  [void]$form.ShowDialog()
}
