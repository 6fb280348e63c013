# The installed desktop release: the running desktop app that must close before the download,
# the verification of an installed release, and the reason behind an older-release stop.

$releaseIdPattern = '^[0-9a-f]{32}\z'
$versionPattern = '^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\z'
$hostFiles = @('package.json', 'install.ps1', 'bin/kivcode-desktop.exe', 'THIRD-PARTY-NOTICES.md',
  'engine/bin/kivcode.exe', 'engine/SHA256SUMS')

function Get-InstallRoot {
  $base = [Environment]::GetEnvironmentVariable('LOCALAPPDATA')
  if ([string]::IsNullOrEmpty($base) -or $base -cnotmatch '^[A-Za-z]:\\' -or $base.Contains(';')) {
    throw (New-SetupCodeError 'invalid_install_path')
  }
  return [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($base, 'Varnu\Desktop'))
}

# No part of the path may be a reparse point; missing parts are passed over.
function Assert-LocalPath([string]$Path) {
  $current = [System.IO.Path]::GetFullPath($Path)
  while (-not [string]::IsNullOrEmpty($current)) {
    if ([System.IO.File]::Exists($current) -or [System.IO.Directory]::Exists($current)) {
      if ([System.IO.File]::GetAttributes($current) -band [System.IO.FileAttributes]::ReparsePoint) {
        throw (New-SetupCodeError 'invalid_install_path')
      }
    }
    $current = [System.IO.Path]::GetDirectoryName($current)
  }
}

function Test-InstallSlotId([string]$Id) {
  return ($Id -ceq 'current' -or $Id -ceq 'previous' -or $Id -ceq '-' -or $Id -cmatch $releaseIdPattern)
}

# The active release and the one kept for rollback.
function Get-InstallSelection([string]$Root) {
  $file = [System.IO.Path]::Combine($Root, 'release-state')
  Assert-LocalPath $file
  if (-not [System.IO.File]::Exists($file)) {
    $current = [System.IO.Directory]::Exists([System.IO.Path]::Combine($Root, 'current'))
    $previous = [System.IO.Directory]::Exists([System.IO.Path]::Combine($Root, 'previous'))
    if ($current -and $previous) { return @('current', 'previous') }
    if ($current) { return @('current', '-') }
    if ($previous) { return @('previous', '-') }
    return @('-', '-')
  }
  $bytes = [System.IO.File]::ReadAllBytes($file)
  if ($bytes.Length -gt 67) { throw (New-SetupCodeError 'invalid_install_path') }
  foreach ($byte in $bytes) {
    if ($byte -gt 127) { throw (New-SetupCodeError 'invalid_install_path') }
  }
  $content = [System.Text.Encoding]::ASCII.GetString($bytes)
  if ($content -cnotmatch '^([^ \n]+) ([^ \n]+)\n\z') { throw (New-SetupCodeError 'invalid_install_path') }
  $first = $Matches[1]
  $second = $Matches[2]
  if (-not (Test-InstallSlotId $first) -or -not (Test-InstallSlotId $second)) {
    throw (New-SetupCodeError 'invalid_install_path')
  }
  if ($second -cne '-' -and ($first -ceq '-' -or $first -ceq $second)) {
    throw (New-SetupCodeError 'invalid_install_path')
  }
  return @($first, $second)
}

function Get-InstallReleasePath([string]$Root, [string]$Id) {
  if ($Id -ceq '-') { return $null }
  if ($Id -ceq 'current' -or $Id -ceq 'previous') { return [System.IO.Path]::Combine($Root, $Id) }
  if ($Id -cmatch $releaseIdPattern) { return [System.IO.Path]::Combine($Root, 'releases', $Id) }
  throw (New-SetupCodeError 'invalid_install_path')
}

# Whether the path is the file at Relative inside one of the release slots of the root.
function Test-InstallReleaseEntry([string]$Root, [string]$Path, [string]$Relative) {
  $prefix = $Root.TrimEnd('\') + '\'
  if (-not $Path.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase)) { return $false }
  $rest = $Path.Substring($prefix.Length)
  $slot = '(current|previous|releases\\[0-9a-f]{32})'
  $pattern = '^' + $slot + '\\' + [regex]::Escape($Relative) + '\z'
  return [regex]::IsMatch($rest, $pattern, [System.Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')
}

function Get-DesktopProgram([string]$Root, [string]$Path) {
  if (Test-InstallReleaseEntry $Root $Path 'bin\kivcode-desktop.exe') { return 'HostWindow' }
  if (Test-InstallReleaseEntry $Root $Path 'engine\bin\kivcode.exe') { return 'Engine' }
  return 'Other'
}

function Get-InstallProcesses([string]$Root) {
  $prefix = $Root.TrimEnd('\') + '\'
  $found = New-Object System.Collections.ArrayList
  foreach ($entry in @(Get-CimInstance -ClassName Win32_Process -Property @('ProcessId', 'ExecutablePath'))) {
    $path = [string]$entry.ExecutablePath
    if ($path.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase)) {
      [void]$found.Add(@{ Id = [int]$entry.ProcessId; Path = $path })
    }
  }
  return , $found
}

function Get-RunningDesktop([string]$Root) {
  $running = New-Object System.Collections.ArrayList
  foreach ($process in (Get-InstallProcesses $Root)) {
    $kind = Get-DesktopProgram $Root $process.Path
    if ($kind -cne 'Other') { [void]$running.Add(@{ Id = $process.Id; Path = $process.Path; Kind = $kind }) }
  }
  return , $running
}

function Get-DesktopBlock([bool]$CloseRequest) {
  if ([string]$config['surface'] -cne 'desktop') { return '' }
  $lock = $null
  $held = New-Object System.Collections.ArrayList
  $keep = $false
  try {
    $root = Get-InstallRoot
    $lockPath = [System.IO.Path]::Combine($root, 'install.lock')
    Assert-LocalPath $root
    Assert-LocalPath $lockPath
    if ([System.IO.File]::Exists($lockPath)) {
      try {
        $lock = New-Object System.IO.FileStream($lockPath, [System.IO.FileMode]::Open,
          [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
      } catch {
        $inner = Get-InnerException $_
        $systemCode = $inner.HResult -band 0xFFFF
        if ($inner -is [System.IO.IOException] -and ($systemCode -eq 32 -or $systemCode -eq 33)) {
          throw (New-SetupCodeError 'install_busy')
        }
        throw
      }
    }
    $running = Get-RunningDesktop $root
    if ($running.Count -eq 0) { return '' }
    if (-not $CloseRequest) { return 'app_running' }

    $session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
    $verified = @{}
    foreach ($program in $running) {
      try {
        $process = [System.Diagnostics.Process]::GetProcessById($program.Id)
      } catch {
        continue
      }
      [void]$held.Add(@{ Process = $process; Kind = $program.Kind })
      $null = $process.Handle
      if ($process.HasExited) { continue }
      $module = $process.MainModule.FileName
      if ($process.SessionId -ne $session -or
        -not [string]::Equals($module, $program.Path, [StringComparison]::OrdinalIgnoreCase) -or
        (Get-DesktopProgram $root $module) -cne $program.Kind) {
        return 'desktop_close_pending'
      }
      $release = [System.IO.Path]::GetDirectoryName([System.IO.Path]::GetDirectoryName($module))
      if ($program.Kind -ceq 'Engine') { $release = [System.IO.Path]::GetDirectoryName($release) }
      if (-not $verified.ContainsKey($release)) {
        if ($null -eq (Read-VerifiedInstallRelease $release $true)) { return 'desktop_close_pending' }
        $verified[$release] = $true
      }
    }
    foreach ($entry in $held) {
      if ($entry.Kind -ceq 'HostWindow' -and -not $entry.Process.HasExited) { [void]$entry.Process.CloseMainWindow() }
    }
    $state.closing = $held
    $state.closeClock = [System.Diagnostics.Stopwatch]::StartNew()
    $keep = $true
    return ''
  } catch {
    $code = Get-SetupErrorCode $_
    if ($code.Length -gt 0) {
      # The busy codes get their line when the result is shown.
      if (-not ($busyCodes -ccontains $code)) { Write-InstallEvent 'return' $code }
      return $code
    }
    return 'desktop_close_pending'
  } finally {
    if ($null -ne $lock) { $lock.Dispose() }
    if (-not $keep) {
      foreach ($entry in $held) { $entry.Process.Dispose() }
    }
  }
}

function Get-DesktopCloseResult {
  $remaining = New-Object System.Collections.ArrayList
  foreach ($entry in $state.closing) {
    if (-not $entry.Process.HasExited) { [void]$remaining.Add($entry) }
  }
  if ($remaining.Count -eq 0) { return '' }
  if ($state.closeClock.ElapsedMilliseconds -lt 5000) { return 'app_running' }
  foreach ($entry in $remaining) {
    if ($entry.Kind -ceq 'HostWindow') { return 'desktop_close_pending' }
  }
  foreach ($program in (Get-RunningDesktop (Get-InstallRoot))) {
    if ($program.Kind -ceq 'HostWindow') { return 'desktop_close_pending' }
  }
  foreach ($entry in $remaining) {
    if (-not $entry.Process.HasExited) {
      try { $entry.Process.Kill() } catch { }
    }
  }
  foreach ($entry in $remaining) {
    if (-not $entry.Process.WaitForExit(1000)) { return 'engine_close_failed' }
  }
  return ''
}

function Wait-DesktopClose {
  try {
    $reason = [string](Get-DesktopCloseResult)
  } catch {
    $reason = 'engine_close_failed'
  }
  if ($reason -ceq 'app_running') { return }
  $ui.timer.Stop()
  foreach ($entry in $state.closing) { $entry.Process.Dispose() }
  $state.closing = $null
  $state.closeClock = $null
  $state.busy = $false
  if ($reason.Length -gt 0) {
    $state.code = $reason
    Finish-Setup
  } else {
    Resume-Setup
  }
}

# The digest list: name to SHA-256, in ASCII lines of 64 hex digits, two blanks and a name.
function Read-InstallManifest([string]$Path) {
  $bytes = [System.IO.File]::ReadAllBytes($Path)
  foreach ($byte in $bytes) {
    if ($byte -gt 127) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  }
  $content = [System.Text.Encoding]::ASCII.GetString($bytes)
  $lines = $content.Split([char]10)
  $count = $lines.Length
  if ($count -gt 0 -and $lines[$count - 1].Length -eq 0) { $count-- }
  $entries = New-Object 'System.Collections.Generic.Dictionary[string,string]' ([StringComparer]::Ordinal)
  for ($i = 0; $i -lt $count; $i++) {
    $line = $lines[$i]
    if ($line -cnotmatch '^([0-9a-f]{64})  (.+)\z') { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    $digest = $Matches[1]
    $name = $Matches[2]
    if ($name -cmatch '^[/\\: ]' -or $name -cmatch '[\\:\x00-\x1F\x7F]') { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    foreach ($segment in $name.Split('/')) {
      if ($segment.Length -eq 0 -or $segment -ceq '.' -or $segment -ceq '..' -or $segment.EndsWith('.') -or $segment.EndsWith(' ')) {
        throw (New-SetupCodeError 'release_integrity_unconfirmed')
      }
    }
    if ($entries.ContainsKey($name)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    $entries[$name] = $digest
  }
  return , $entries
}

function Get-FileSha256($Stream) {
  $hasher = [System.Security.Cryptography.SHA256]::Create()
  try {
    $Stream.Position = 0
    return ([BitConverter]::ToString($hasher.ComputeHash($Stream)).Replace('-', '').ToLowerInvariant())
  } finally {
    $hasher.Dispose()
  }
}

# Every file under the directory, by its name relative to it with "/" between segments.
function Get-InstallFiles([string]$Directory) {
  $files = New-Object System.Collections.ArrayList
  $pending = New-Object System.Collections.Stack
  $pending.Push((New-Object System.IO.DirectoryInfo($Directory)))
  $rootLength = (New-Object System.IO.DirectoryInfo($Directory)).FullName.TrimEnd('\').Length + 1
  while ($pending.Count -gt 0) {
    $folder = $pending.Pop()
    foreach ($item in $folder.GetFileSystemInfos()) {
      if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        throw (New-SetupCodeError 'release_integrity_unconfirmed')
      }
      if ($item -is [System.IO.DirectoryInfo]) {
        $pending.Push($item)
      } else {
        [void]$files.Add(@{ Name = $item.FullName.Substring($rootLength).Replace('\', '/'); Path = $item.FullName })
      }
    }
  }
  return , $files
}

function Assert-InstallListedFiles([string]$Directory, [string[]]$Required) {
  $list = [System.IO.Path]::Combine($Directory, 'SHA256SUMS')
  Assert-LocalPath $Directory
  Assert-LocalPath $list
  if (-not [System.IO.File]::Exists($list)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  $entries = Read-InstallManifest $list
  foreach ($name in $Required) {
    if (-not $entries.ContainsKey($name)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  }
  $files = New-Object System.Collections.ArrayList
  foreach ($file in (Get-InstallFiles $Directory)) {
    if ($file.Name -cne 'SHA256SUMS') { [void]$files.Add($file) }
  }
  if ($files.Count -ne $entries.Count) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  foreach ($file in $files) {
    if (-not $entries.ContainsKey($file.Name)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    $stream = Open-SharedRead $file.Path
    try {
      $digest = Get-FileSha256 $stream
    } finally {
      $stream.Dispose()
    }
    if (-not [string]::Equals($digest, $entries[$file.Name], [StringComparison]::OrdinalIgnoreCase)) {
      throw (New-SetupCodeError 'release_integrity_unconfirmed')
    }
  }
  return , $entries
}

function Assert-DesktopPackage([string]$Directory) {
  $entries = Assert-InstallListedFiles $Directory $hostFiles
  [void](Assert-InstallListedFiles ([System.IO.Path]::Combine($Directory, 'engine')) @('bin/kivcode.exe'))
  $package = ConvertFrom-SetupJson ([System.IO.File]::ReadAllText([System.IO.Path]::Combine($Directory, 'package.json'), [System.Text.Encoding]::UTF8))
  $name = Get-Entry $package 'name'
  $version = Get-Entry $package 'version'
  if ($name -isnot [string] -or $name -cne '@varnu/desktop-win32-x64' -or $version -isnot [string] -or
    $version -cnotmatch '^[0-9]+\.[0-9]+\.[0-9]+\z') {
    throw (New-SetupCodeError 'candidate_release_unavailable')
  }
  return @{ Version = $version; Files = $entries }
}

# Holds every program of the release open while checking it, and hashes the host through its
# held handle, so nothing is swapped between the check and the digest.
function Assert-DesktopEngine([string]$Directory) {
  $held = New-Object System.Collections.ArrayList
  try {
    $hostPath = [System.IO.Path]::Combine($Directory, 'bin\kivcode-desktop.exe')
    $hostStream = $null
    foreach ($file in (Get-InstallFiles $Directory)) {
      $extension = [System.IO.Path]::GetExtension($file.Path)
      if (-not (@('.exe', '.dll', '.ps1') -contains $extension)) { continue }
      Assert-LocalPath $file.Path
      $stream = New-Object System.IO.FileStream($file.Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
      [void]$held.Add($stream)
      if (-not (Test-KivPublisher $file.Path)) { throw (New-SetupCodeError 'signature_unverified') }
      if ([string]::Equals($file.Path, $hostPath, [StringComparison]::OrdinalIgnoreCase)) { $hostStream = $stream }
    }
    if ($null -eq $hostStream) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    return (Get-FileSha256 $hostStream)
  } finally {
    foreach ($stream in $held) { $stream.Dispose() }
  }
}

function Read-VerifiedInstallRelease([string]$Path, [bool]$Installed) {
  if ([string]::IsNullOrEmpty($Path)) { return $null }
  try {
    $directory = (New-Object System.IO.DirectoryInfo($Path)).FullName
    $package = Assert-DesktopPackage $directory
    $sha = Assert-DesktopEngine $directory
    return [pscustomobject]@{ Path = $directory; Version = $package.Version; Files = $package.Files; ExecutableSha256 = $sha }
  } catch {
    if (-not $Installed) { throw }
    Write-InstallEvent 'verify' 'installed_release_unverified'
    return $null
  }
}

function Get-InstallFloorReason($Release) {
  if ($null -eq $Release) { return 'inactive_release' }
  $name = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\' + [string]$config['registration']
  $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($name, $false)
  if ($null -eq $key) { return 'registration_mismatch' }
  try {
    if (-not ($key.GetValueNames() -contains 'DisplayVersion')) { return 'registration_mismatch' }
    if ($key.GetValueKind('DisplayVersion') -ne [Microsoft.Win32.RegistryValueKind]::String) { return 'registration_mismatch' }
    $value = $key.GetValue('DisplayVersion', $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
    if ($value -isnot [string] -or $value -cnotmatch $versionPattern -or $value -cne $Release.Version) {
      return 'registration_mismatch'
    }
  } finally {
    $key.Dispose()
  }
  return 'older_release'
}

function Get-SetupFloorReason {
  try {
    $root = Get-InstallRoot
    Assert-LocalPath $root
    $selection = Get-InstallSelection $root
    $release = $null
    if ($selection[0] -cne '-') {
      $release = Read-VerifiedInstallRelease (Get-InstallReleasePath $root $selection[0]) $true
    }
    return (Get-InstallFloorReason $release)
  } catch {
    $code = Get-SetupErrorCode $_
    if ($code.Length -gt 0) { Write-InstallEvent 'return' $code }
    Write-InstallEvent 'verify' 'inactive_release'
    return 'inactive_release'
  }
}
