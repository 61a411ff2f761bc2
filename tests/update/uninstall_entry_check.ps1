# Runs the updater's handling of the per-user uninstall entry ("Apps & features") where there is
# no registry: the functions are taken from the updater script by the parser, and the two that
# reach the registry are replaced by ones that keep the entry in memory and record each write.
#   pwsh -NoProfile -File uninstall_entry_check.ps1 <updater script> <install folder> <cases.json>
# cases.json: a list of {"name", "entry" (null or an object of values), "version", "size"}.
# Prints one JSON object: "size", what Get-InstalledSize gives for the install folder, and
# "writes", for each case by name the list of {"name", "value", "kind"} it wrote, in order.

param([string]$Script, [string]$InstallDirectory, [string]$Cases)

$ErrorActionPreference = 'Stop'

$tokens = $null
$errors = $null
$ast = [System.Management.Automation.Language.Parser]::ParseFile($Script, [ref]$tokens, [ref]$errors)
if ($errors.Count -gt 0) {
    throw "The updater script does not parse: $($errors[0].Message)"
}
# The script-level values these functions use, as the script sets them.
foreach ($statement in $ast.EndBlock.Statements) {
    if ($statement -is [System.Management.Automation.Language.AssignmentStatementAst] -and
        @('separator', 'separators') -contains $statement.Left.VariablePath.UserPath) {
        . ([scriptblock]::Create($statement.Extent.Text))
    }
}
$wanted = @('Update-UninstallEntry', 'Test-SameFolder', 'Get-InstalledSize')
$found = @()
foreach ($function in $ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.FunctionDefinitionAst] }, $false)) {
    if ($wanted -contains $function.Name) {
        . ([scriptblock]::Create($function.Extent.Text))
        $found += $function.Name
    }
}
if ($found.Count -ne $wanted.Count) {
    throw "Missing from the updater script: $(($wanted | Where-Object { $found -notcontains $_ }) -join ', ')"
}

$script:entry = $null
$script:writes = New-Object System.Collections.ArrayList
function Get-UninstallEntry {
    return $script:entry
}
function Set-UninstallValue([string]$Name, $Value, [string]$Kind) {
    [void]$script:writes.Add([ordered]@{ name = $Name; value = $Value; kind = $Kind })
}

$results = [ordered]@{}
foreach ($case in @(Get-Content -LiteralPath $Cases -Raw | ConvertFrom-Json)) {
    $script:entry = $case.entry
    $script:writes = New-Object System.Collections.ArrayList
    Update-UninstallEntry ([string]$case.version) ([long]$case.size)
    $results[$case.name] = @($script:writes)
}
[ordered]@{ size = (Get-InstalledSize); writes = $results } | ConvertTo-Json -Depth 5 -Compress
