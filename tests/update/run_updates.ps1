# Runs several updates one after the other in this one PowerShell process, for
# updater_script_test.py: starting PowerShell takes seconds, the updates themselves much less.
#   pwsh -NoProfile -File run_updates.ps1 <cases.json>
# cases.json holds an array of objects with: id, script, pid, archive, install, exe (the script's
# four arguments and where it lies), temp (TEMP of the run), cwd (working folder), path (PATH of
# the run, or null to keep this process's), output (file for what the script writes).
# Prints "<id><TAB>ok" for a script that ran to its end, "<id><TAB>error: <message>" otherwise.

param([string]$CasesFile)

$ErrorActionPreference = 'Stop'
$originalPath = $env:PATH
$cases = @(Get-Content -LiteralPath $CasesFile -Raw | ConvertFrom-Json)

foreach ($case in $cases) {
    $env:TEMP = $case.temp
    if ($null -ne $case.path) {
        $env:PATH = $case.path
    } else {
        $env:PATH = $originalPath
    }
    Set-Location -LiteralPath $case.cwd
    $status = 'ok'
    try {
        # Positional arguments, as on the command line; the script runs in its own scope.
        & $case.script $case.pid $case.archive $case.install $case.exe *>&1 |
            Out-File -LiteralPath $case.output -Encoding utf8
    } catch {
        $status = "error: $_"
    }
    "$($case.id)`t$status"
}
