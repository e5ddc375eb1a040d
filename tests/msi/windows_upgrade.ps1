# What only Windows Installer shows of the package: upgrades, a failed upgrade, a
# repair and the removal, each with a verbose log in results\, on a machine with
# the service running beside the stand-in gateway and a service that depends on
# it. Run as administrator from the project folder with the Linux job's files in
# place (the CI workflow's Windows job):
#   pwsh tests/msi/windows_upgrade.ps1
# 1. The package release 1.0.0 shipped, then the release: the entry is made again
#    after 1.0.0's removal with what an administrator set (recovery actions, a
#    delayed start, a value under the key, an entry in the access list), both
#    services run again.
# 2. The release, then a later version whose last step fails: exit 1603, the
#    release installed again, its entry as it was, both services running.
# 3. The release, then the later version: the entry changed in place (the log
#    says so), the same settings kept, both running.
# 4. A repair of every file (REINSTALLMODE a): the program replaced while the
#    service was stopped, both running again.
# 5. The removal: no entry, no program.
$ErrorActionPreference = 'Stop'
$packages = (Resolve-Path build\win32-tests\tests\msi\packages).Path
$release = (Get-ChildItem dist\OrvenModbusGwSrv-*-win32.msi | Select-Object -First 1).FullName
$results = (New-Item -ItemType Directory -Force results).FullName
$folder = 'C:\OrvenPackageCheck\'
$service = 'OrvenModbusGateway'
$dependant = 'OrvenPackageDependant'
$note = 'HKLM:\SYSTEM\CurrentControlSet\Services\OrvenModbusGateway'

function Msi([string]$what, [string[]]$arguments, [int]$expected = 0) {
  $log = Join-Path $results "msi-entry-$what.log"
  $p = Start-Process msiexec.exe -ArgumentList ($arguments + @('/qn', '/norestart', '/l*v', "`"$log`"")) -Wait -PassThru
  Write-Host "$what`: msiexec exit code $($p.ExitCode)"
  if ($p.ExitCode -ne $expected) { throw "$what`: exit code $($p.ExitCode), not $expected; see $log" }
  return (Get-Content $log -Raw)
}
# sc.exe, by a name no alias takes (sc is Set-Content in some PowerShells).
function ScExe([string[]]$arguments) {
  $text = (& sc.exe @arguments | Out-String)
  if ($LASTEXITCODE -ne 0) { throw "sc $($arguments -join ' ') failed ($LASTEXITCODE): $text" }
  return $text
}
function WaitRunning([string]$name) {
  for ($i = 0; $i -lt 120; $i++) {
    if ((Get-Service $name).Status -eq 'Running') { return }
    Start-Sleep -Seconds 1
  }
  throw "$name does not run: $((Get-Service $name).Status)"
}
function InstalledVersion {
  $keys = @('HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*',
            'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*')
  $entry = Get-ItemProperty $keys -ErrorAction SilentlyContinue |
    Where-Object { $_.DisplayName -eq 'ORVEN Modbus Gateway service' } | Select-Object -First 1
  if ($entry) { return $entry.DisplayVersion }
  return $null
}
function Administer {
  ScExe @('failure', $service, 'reset=', '86400', 'actions=', 'restart/60000/restart/120000') | Out-Null
  ScExe @('config', $service, 'start=', 'delayed-auto') | Out-Null
  New-ItemProperty -Path $note -Name OrvenAdministratorNote -Value 'set by an administrator' -Force | Out-Null
  # The access list only (a SACL would want the security privilege).
  $dacl = ((ScExe @('sdshow', $service)).Trim() -split 'S:')[0]
  ScExe @('sdset', $service, ($dacl -replace '^D:([A-Z]*)\(', 'D:$1(A;;RC;;;AU)(')) | Out-Null
}
function ExpectKept([string]$step) {
  $failure = ScExe @('qfailure', $service)
  if ($failure -notmatch '86400' -or $failure -notmatch '120000') { throw "$step`: the recovery actions are gone: $failure" }
  $config = ScExe @('qc', $service)
  if ($config -notmatch 'DELAYED') { throw "$step`: the delayed start is gone: $config" }
  if ($config -notmatch [regex]::Escape("`"$($folder)OrvenModbusGwSrv.exe`"")) { throw "$step`: the image path: $config" }
  if ((Get-ItemProperty -Path $note).OrvenAdministratorNote -ne 'set by an administrator') {
    throw "$step`: the administrator's value under the key is gone"
  }
  if ((ScExe @('sdshow', $service)) -notmatch [regex]::Escape('(A;;RC;;;AU)')) { throw "$step`: the access list is not as it was" }
  WaitRunning $service
  WaitRunning $dependant
  Write-Host "$step`: the entry kept what was set on it; both services run"
}

# Whatever an earlier step left installed goes first.
foreach ($package in @($release, "$packages\later.msi", "$packages\fielded.msi", "$packages\lower.msi")) {
  Start-Process msiexec.exe -ArgumentList @('/x', "`"$package`"", '/qn', '/norestart') -Wait | Out-Null
}
& sc.exe delete $dependant 2>&1 | Out-Null
New-Item -ItemType Directory -Force $folder | Out-Null
Copy-Item out\win32\OrvenModbusGw.exe $folder
$install = "INSTALLFOLDER=`"$($folder.TrimEnd('\'))`""
Msi 'fielded' @('/i', "`"$packages\fielded.msi`"", $install, 'STARTTYPE=auto', 'STARTSERVICE=1') | Out-Null
WaitRunning $service
$testService = (Resolve-Path build\win32-tests\tests\admin_test_service.exe).Path
ScExe @('create', $dependant, 'binPath=', $testService, 'depend=', $service) | Out-Null
ScExe @('start', $dependant) | Out-Null
WaitRunning $dependant
Administer

$log = Msi 'upgrade-from-1.0.0' @('/i', "`"$release`"")
$releaseVersion = InstalledVersion
if ($log -notmatch 'is made again with its settings') { throw 'the entry was not made again after 1.0.0''s removal' }
ExpectKept 'upgrade from 1.0.0'

$log = Msi 'failed-upgrade' @('/i', "`"$packages\later-failing.msi`"") 1603
$version = InstalledVersion
Write-Host "after the failed upgrade: version $version installed"
if ($version -ne $releaseVersion -or $log -notmatch 'rollback: the entry OrvenModbusGateway is (made again )?as it was') {
  throw "the failed upgrade did not roll back to the release ($version)"
}
ExpectKept 'failed upgrade'

$log = Msi 'upgrade-in-place' @('/i', "`"$packages\later.msi`"")
if ($log -notmatch 'the entry OrvenModbusGateway is there') { throw 'the upgrade did not change the entry in place' }
ExpectKept 'upgrade in place'

Msi 'repair' @('/fa', "`"$packages\later.msi`"") | Out-Null
ExpectKept 'repair'

ScExe @('stop', $dependant) | Out-Null
ScExe @('delete', $dependant) | Out-Null
Msi 'remove' @('/x', "`"$packages\later.msi`"") | Out-Null
& sc.exe query $service | Out-Null
if ($LASTEXITCODE -ne 1060) { throw "the service entry is still there after the removal ($LASTEXITCODE)" }
if (Test-Path "$($folder)OrvenModbusGwSrv.exe") { throw 'the program is still there after the removal' }
Remove-Item -Recurse -Force $folder
Write-Host 'package: upgrades, a failed upgrade, a repair and the removal as the package promises'
