# The result shown at the end of a run: status, hint, links and the primary button's caption.

function Get-SetupResultView($Receipt, [string]$Code, [string]$LogPath = '', [bool]$LogReadFailed = $false) {
  $view = [ordered]@{ Label = ''; Status = ''; Hint = ''; ShowLog = $false; Download = ''; Primary = '' }
  $surface = [string]$config['surface']
  if ($null -ne $Receipt) {
    $view.Label = 'done'
    if ((Get-Entry $Receipt 'AlreadyInstalled') -eq $true) { $view.Label = 'current_release' }
    if ($surface -ceq 'terminal') {
      $launch = $text['terminalHint']
    } else {
      $launch = $text['startMenuHint'] -f [string]$config['shortcut']
    }
    $view.Status = $text[$view.Label] + "`r`n" + $launch
    $notes = New-Object System.Collections.Generic.List[string]
    if ($Code -ceq 'installed_release_unverified') { $notes.Add($text['installed_release_unverified']) }
    if ((Get-Entry $Receipt 'CleanupPending') -eq $true) { $notes.Add($text['release_cleanup_pending']) }
    $view.Hint = [string]::Join(' ', $notes)
    $view.Primary = $text['open']
    return [pscustomobject]$view
  }
  $view.Label = 'package_install_failed'
  if ($Code.Length -gt 0 -and $text.ContainsKey($Code) -and $text[$Code] -is [string]) { $view.Label = $Code }
  if ($view.Label -ceq 'app_running' -and $surface -ceq 'desktop') {
    $view.Status = $text['app_running']
    $view.Primary = $text['closeApp']
    return [pscustomobject]$view
  }
  $view.ShowLog = (-not $LogReadFailed -and $LogPath.Length -gt 0 -and (Test-SetupLog $LogPath))
  if ($view.ShowLog) { $view.Hint = $text['logHint'] }
  if ($view.Label -cne 'installed_app_conflict') { $view.Download = [string]$config['download_url'] }
  $view.Status = $text[$view.Label]
  if ($view.Label -ceq 'disk_full' -and $text.ContainsKey('space')) {
    $invariant = [System.Globalization.CultureInfo]::InvariantCulture
    $view.Status = $text['spaceDetail'] -f $text['space'][0].ToString($invariant), $text['space'][1].ToString($invariant)
  }
  $view.Primary = $text['retry']
  return [pscustomobject]$view
}
