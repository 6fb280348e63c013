# Small helpers of every part of the dialog: JSON, name tables, pixels, errors that carry a
# setup code, diagnostic lines and web pages.

function ConvertFrom-SetupJson([string]$Text) {
  $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
  $serializer.MaxJsonLength = [int]::MaxValue
  $serializer.RecursionLimit = 256
  return , $serializer.DeserializeObject($Text)
}

function Test-Map($Value) {
  return ($Value -is [System.Collections.Generic.IDictionary[string, object]])
}

# A member of a decoded JSON object, or nothing when the object lacks it.
function Get-Entry($Map, [string]$Key) {
  if ((Test-Map $Map) -and $Map.ContainsKey($Key)) { return , $Map[$Key] }
  return $null
}

function Get-Required($Map, [string]$Key) {
  if (-not ((Test-Map $Map) -and $Map.ContainsKey($Key))) { throw "setup message lacks $Key" }
  return , $Map[$Key]
}

function Test-WholeNumber($Value) {
  return ($Value -is [int] -or $Value -is [long] -or
    ($Value -is [decimal] -and [decimal]::Truncate($Value) -eq $Value))
}

function ConvertTo-Pixel([double]$Value) {
  return [int][Math]::Round($Value, [MidpointRounding]::ToEven)
}

# The exception under PowerShell's wrappers.
function Get-InnerException($Record) {
  $exception = $Record
  if ($Record -is [System.Management.Automation.ErrorRecord]) { $exception = $Record.Exception }
  while (($exception -is [System.Management.Automation.MethodInvocationException] -or
      $exception -is [System.Management.Automation.RuntimeException] -or
      $exception -is [System.Reflection.TargetInvocationException]) -and
    $null -ne $exception.InnerException) {
    $exception = $exception.InnerException
  }
  return $exception
}

# An error that carries a setup code through the checks of the installed release.
function New-SetupCodeError([string]$Code) {
  $exception = New-Object System.InvalidOperationException($Code)
  $exception.Data['SetupCode'] = $Code
  return $exception
}

function Get-SetupErrorCode($Record) {
  $exception = Get-InnerException $Record
  if ($null -ne $exception -and $exception.Data.Contains('SetupCode')) {
    return [string]$exception.Data['SetupCode']
  }
  return ''
}

function Write-InstallEvent([string]$Stage, [string]$Code) {
  [Console]::Error.WriteLine('install.setup ' + $Stage + ' ' + $Code)
}

function Open-SetupPage([string]$Address) {
  if ([string]::IsNullOrEmpty($Address)) { return }
  try { [void][System.Diagnostics.Process]::Start($Address) } catch { }
}

# A table of names looked up without regard to case. An @{} table would fold its keys by the
# current culture, where a Turkish "I" is no "i".
function New-NameTable($Entries) {
  $table = New-Object 'System.Collections.Generic.Dictionary[string,object]' ([StringComparer]::OrdinalIgnoreCase)
  foreach ($entry in $Entries.GetEnumerator()) { $table[[string]$entry.Key] = $entry.Value }
  return , $table
}
