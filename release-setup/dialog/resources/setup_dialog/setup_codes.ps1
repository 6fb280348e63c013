# The setup codes: the numbers and names the program knows, the finer codes of the dialog and
# the table name each counts as, and the busy reasons that all count as install_busy.

$busyCodes = @('install_busy', 'app_running', 'desktop_close_pending', 'engine_close_failed')

function Get-SetupReasons {
  return @{
    1 = 'package_install_failed'
    2 = 'consent_mismatch'
    10 = 'install_busy'
    11 = 'disk_full'
    12 = 'signature_unverified'
    13 = 'candidate_release_unavailable'
    14 = 'older_release'
    15 = 'installed_app_conflict'
    16 = 'invalid_install_path'
    17 = 'unsupported_platform'
    18 = 'foreign_files'
    19 = 'runtime_missing'
    20 = 'offline'
    21 = 'proxy'
    22 = 'restricted'
    23 = 'interrupted'
    24 = 'integrity'
    25 = 'manifest'
  }
}

# The table name a finer code counts as.
function Get-SetupCodeName([string]$Code) {
  switch -CaseSensitive ($Code) {
    'app_running' { return 'install_busy' }
    'desktop_close_pending' { return 'install_busy' }
    'engine_close_failed' { return 'install_busy' }
    'release_integrity_unconfirmed' { return 'candidate_release_unavailable' }
    'shortcut_conflict' { return 'installed_app_conflict' }
    'below_accepted_release' { return 'older_release' }
    'inactive_release' { return 'older_release' }
    'registration_mismatch' { return 'older_release' }
  }
  return $Code
}

# 0 when a receipt (or a success) is given, else the number of the code's table name, else 1.
function Get-SetupExit($Receipt, [string]$Code) {
  if ($Receipt -is [bool]) {
    if ($Receipt) { return 0 }
  } elseif ($null -ne $Receipt) {
    return 0
  }
  $name = Get-SetupCodeName $Code
  $reasons = Get-SetupReasons
  foreach ($number in $reasons.Keys) {
    if ($reasons[$number] -ceq $name) { return [int]$number }
  }
  return 1
}
