# The dialog flow: the publisher check, the signals to the program, the progress read from
# the setup log, the messages of the program, the buttons and links, and the exit code.

# Progress from the setup log: stages of "payload_progress" and the fixed milestones.
$byteStages = New-NameTable @{
  download = @{ Label = 'downloading'; Start = 0; Span = 65 }
  verify = @{ Label = 'verify'; Start = 65; Span = 10 }
  extract = @{ Label = 'extract'; Start = 75; Span = 15 }
}
$milestones = New-NameTable @{
  archive_verified = @{ Label = 'extract'; Value = 75 }
  candidate_release_verified = @{ Label = 'shortcuts'; Value = 92 }
  shortcuts_installed = @{ Label = 'confirm'; Value = 94 }
  installed_app_registered = @{ Label = 'confirm'; Value = 98 }
}

function Test-KivPublisher([string]$Path) {
  try {
    if ([string]::IsNullOrEmpty($Path)) { return $false }
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) { return $false }
    if ($null -eq $signature.TimeStamperCertificate -or $null -eq $signature.SignerCertificate) { return $false }
    $name = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
    return [string]::Equals($name, $publisher, [StringComparison]::Ordinal)
  } catch {
    return $false
  }
}

function Send-SetupSignal([byte]$Value) {
  $run.output.WriteByte($Value)
  $run.output.Flush()
}

function Open-SharedRead([string]$Path) {
  $share = [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete
  return New-Object System.IO.FileStream($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, $share)
}

function Test-SetupLog([string]$Path) {
  if ([string]::IsNullOrEmpty($Path)) { return $false }
  try {
    if ([System.IO.Directory]::Exists($Path)) { return $false }
    $info = New-Object System.IO.FileInfo($Path)
    if ($info.Exists -and ($info.Attributes -band [System.IO.FileAttributes]::ReparsePoint)) { return $false }
    $stream = Open-SharedRead $Path
    try {
      return ($stream.ReadByte() -ge 0)
    } finally {
      $stream.Dispose()
    }
  } catch {
    return $false
  }
}

# The last 16 KiB of the setup log as lines; nothing when it cannot be read this time.
function Read-LogTail([string]$Path) {
  try {
    $stream = Open-SharedRead $Path
    try {
      $start = [Math]::Max([long]0, $stream.Length - 16384)
      [void]$stream.Seek($start, [System.IO.SeekOrigin]::Begin)
      $reader = New-Object System.IO.StreamReader($stream, (New-Object System.Text.UTF8Encoding($false)), $false)
      $content = $reader.ReadToEnd()
    } finally {
      $stream.Dispose()
    }
    return , ([regex]::Split($content, '\r?\n'))
  } catch {
    if ((Get-InnerException $_) -is [UnauthorizedAccessException]) { $state.logReadFailed = $true }
    return $null
  }
}

function Read-InstallProgress {
  if ([string]::IsNullOrEmpty($state.log) -or -not [System.IO.File]::Exists($state.log)) { return }
  $lines = Read-LogTail $state.log
  if ($null -eq $lines) { return }
  foreach ($line in $lines) {
    if (-not ($line.StartsWith('{') -and $line.EndsWith('}'))) { continue }
    try {
      $entry = ConvertFrom-SetupJson $line
    } catch {
      $state.logReadFailed = $true
      continue
    }
    if (-not (Test-Map $entry)) { $state.logReadFailed = $true; continue }
    if ((Get-Entry $entry 'event') -isnot [string] -or $entry['event'] -cne 'install.package') { continue }
    $code = Get-Entry $entry 'code'
    if ($code -isnot [string]) { continue }
    if ($code -ceq 'payload_progress') {
      $stage = Get-Entry $entry 'stage'
      $bytes = Get-Entry $entry 'bytes'
      $total = Get-Entry $entry 'total'
      if ($stage -is [string] -and $byteStages.ContainsKey($stage) -and (Test-WholeNumber $bytes) -and
        (Test-WholeNumber $total) -and $total -gt 0) {
        $step = $byteStages[$stage]
        $label = $step.Label
        if ($label -ceq 'extract' -and $bytes -ge $total) { $label = 'inspect' }
        $share = [Math]::Min([double]1, [double]$bytes / [double]$total)
        Set-Progress $label ($step.Start + [int][Math]::Floor($step.Span * $share))
      }
    }
    if ($milestones.ContainsKey($code)) {
      Set-Progress $milestones[$code].Label $milestones[$code].Value
    }
  }
}

function Start-Setup([bool]$CloseRequest = $false) {
  $state.busy = $true
  $state.success = $false
  $state.finished = $false
  $state.code = ''
  if (-not $state.awaitingDownload) { $state.log = '' }
  $state.logReadFailed = $false

  $ui.bar.Value = 0
  Set-Progress 'verify' 0
  $ui.hint.Text = ''
  $ui.logLink.Visible = $false
  $ui.downloadLink.Visible = $false
  Set-BarColor 'barFrom' 'barTo'
  $ui.bar.Working = $true
  $ui.primary.Text = $text['open']
  $ui.primary.AccessibleName = $text['open']
  $ui.primary.Enabled = $false
  $ui.close.Enabled = $false

  if ($state.awaitingDownload) {
    $state.code = [string](Get-DesktopBlock $CloseRequest)
    if ($state.code.Length -gt 0) {
      Finish-Setup
      return
    }
    if ($null -ne $state.closing) {
      $ui.status.Text = $text['closingApp']
      $ui.bar.AccessibleName = $text['closingApp']
      $ui.timer.Start()
      return
    }
  }
  if ($run.verdict -ceq 'bootstrap') {
    if ($state.awaitingDownload) {
      $state.awaitingDownload = $false
      Set-Progress 'downloading' 0
      Send-SetupSignal $DialogSignal.Go
    } else {
      $state.accepted = $false
      Set-Progress 'loading' 0
      if ($run.language -ceq 'ko') {
        Send-SetupSignal $DialogSignal.Korean
      } else {
        Send-SetupSignal $DialogSignal.Other
      }
    }
    $state.pending = [SetupNative]::ReadReply()
    $ui.timer.Start()
    return
  }
  $state.code = 'signature_unverified'
  Finish-Setup
}

function Receive-SetupReply {
  $pending = $state.pending
  if ($null -eq $pending -or -not $pending.IsCompleted) { return }
  $ui.timer.Stop()
  $state.pending = $null
  try {
    if ($pending.IsFaulted) { throw 'setup input unreadable' }
    $line = $pending.Result
    if ($null -eq $line) { throw 'setup input ended' }
    $message = ConvertFrom-SetupJson ([System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($line)))
    if (-not (Test-Map $message)) { throw 'setup message is not an object' }

    if ($message.ContainsKey('exit')) {
      $exitValue = $message['exit']
      if (-not (Test-WholeNumber $exitValue) -or $exitValue -lt 0 -or $exitValue -gt 255) { throw 'setup reply exit' }
      $exit = [int]$exitValue
      [void]$text.Remove('space')
      $space = Get-Entry $message 'space'
      if ($exit -eq 11 -and $null -ne $space) {
        if ($space -isnot [System.Collections.IList] -or $space.Count -ne 2) { throw 'setup reply space' }
        $text['space'] = @([uint64]$space[0], [uint64]$space[1])
      }
      $receipt = Get-Entry $message 'receipt'
      if ($null -ne $receipt -and -not ((Test-Map $receipt) -and
          (Get-Entry $receipt 'AlreadyInstalled') -is [bool] -and (Get-Entry $receipt 'CleanupPending') -is [bool])) {
        throw 'setup reply receipt'
      }
      $code = Get-Entry $message 'code'
      if ($null -ne $code) {
        if ($code -isnot [string]) { throw 'setup reply code' }
        $floorStop = ($code -ceq 'below_accepted_release' -and $null -eq $receipt)
        if (-not ($state.accepted -or $floorStop)) { throw 'setup reply before consent' }
        if ((Get-SetupExit $receipt $code) -ne $exit) { throw 'setup reply exit and code disagree' }
        $state.code = $code
        Finish-Setup $receipt
        return
      }
      $reasons = Get-SetupReasons
      $state.code = ''
      if ($reasons.ContainsKey($exit)) { $state.code = $reasons[$exit] }
      if ($state.code -ceq 'older_release') { $state.code = [string](Get-SetupFloorReason) }
      Finish-Setup
      return
    }

    if ($state.accepted) { throw 'second offer' }
    $version = Get-Required $message 'version'
    $documents = Get-Required $message 'documents'
    $required = Get-Required $message 'required'
    $log = Get-Required $message 'log'
    if ($version -isnot [string] -or $version.Length -eq 0) { throw 'offer without version' }
    if (-not (Test-Map $documents)) { throw 'offer without documents' }
    if ($required -isnot [string] -or $log -isnot [string]) { throw 'offer without requirement or log' }
    $config['version'] = $version
    $config['documents'] = $documents
    Set-SetupTitle
    if ($required -cne 'neither') {
      if (-not (Show-InstallConsent $required)) {
        $state.busy = $false
        $state.cancelled = $true
        $ui.form.Close()
        return
      }
    }
    $state.accepted = $true
    $state.log = $log
    $state.awaitingDownload = $true
    Start-Setup
  } catch {
    $state.code = 'package_install_failed'
    Finish-Setup
  }
}

function Finish-Setup($Receipt = $null) {
  if ($null -eq $Receipt -and $busyCodes -ccontains $state.code) {
    [Console]::Error.WriteLine('install.setup return ' + $state.code)
  }
  $view = Get-SetupResultView $Receipt $state.code $state.log $state.logReadFailed
  $state.success = ($null -ne $Receipt)
  $state.busy = $false
  $state.finished = $true
  $ui.bar.Working = $false
  if ($state.success) {
    Set-Progress $view.Label 100
  } else {
    Set-BarColor 'danger' 'danger'
  }
  $ui.status.Text = $view.Status
  $ui.hint.Text = $view.Hint
  $ui.logLink.Visible = $view.ShowLog
  $ui.downloadLink.Tag = $view.Download
  $ui.downloadLink.Visible = ($view.Download.Length -gt 0)
  $ui.bar.AccessibleName = $view.Status
  $ui.primary.Text = $view.Primary
  $ui.primary.AccessibleName = $view.Primary
  $ui.close.Enabled = $true
  $ui.primary.Enabled = $true
  [void]$ui.primary.Focus()
}

function Resume-Setup {
  if ($state.awaitingDownload) {
    Start-Setup
    return
  }
  if ($run.verdict -cne 'bootstrap') {
    Open-SetupPage ([string]$config['download_url'])
    return
  }
  try {
    $start = New-Object System.Diagnostics.ProcessStartInfo($run.exe)
    $start.UseShellExecute = $true
    [void][System.Diagnostics.Process]::Start($start)
  } catch {
    $ui.hint.Text = $text['package_install_failed']
    return
  }
  $ui.form.Close()
}

function Invoke-SetupPrimary {
  if (-not $state.finished) { return }
  if ($state.success) {
    $shortcut = [string]$config['shortcut']
    $link = [System.IO.Path]::Combine([Environment]::GetFolderPath('Programs'), $shortcut + '.lnk')
    try {
      if (-not [System.IO.File]::Exists($link)) { throw 'no shortcut' }
      [void][System.Diagnostics.Process]::Start($link)
    } catch {
      $ui.hint.Text = $text['startMenuHint'] -f $shortcut
      return
    }
    $ui.form.Close()
    return
  }
  if ($state.awaitingDownload -and $state.code -ceq 'app_running' -and [string]$config['surface'] -ceq 'desktop') {
    Start-Setup $true
  } else {
    Resume-Setup
  }
}

function Open-SetupLog {
  if (Test-SetupLog $state.log) {
    try {
      $notepad = [System.IO.Path]::Combine([Environment]::SystemDirectory, 'notepad.exe')
      [void][System.Diagnostics.Process]::Start($notepad, '"' + $state.log + '"')
      return
    } catch {
      [Console]::Error.WriteLine('setup_progress_unavailable')
    }
  }
  $ui.logLink.Visible = $false
  $ui.hint.Text = ''
}

function Invoke-SetupTick {
  if ($null -ne $state.closing) {
    Wait-DesktopClose
    return
  }
  Read-InstallProgress
  Receive-SetupReply
}

# Runs a handler of the main window. An error ends the step with the install-failed result: one
# left to the window would keep it busy, with no way to close it, and show no result.
function Invoke-SetupHandler([scriptblock]$Action) {
  try {
    & $Action
  } catch {
    $ui.timer.Stop()
    $state.code = 'package_install_failed'
    try {
      Finish-Setup
    } catch {
      $state.busy = $false
      $state.finished = $true
      $ui.close.Enabled = $true
    }
  }
}

function Get-DialogExit {
  if ($state.cancelled -or $state.awaitingDownload) { return $DialogExit.Cancelled }
  if (-not $state.finished) { return $DialogExit.NoResult }
  return (Get-SetupExit $state.success $state.code)
}
