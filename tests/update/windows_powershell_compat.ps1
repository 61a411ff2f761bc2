# Lists the constructs in PowerShell scripts that Windows PowerShell 5.1 cannot run although
# PowerShell 7 can. Needs PowerShell 7 itself, whose parser knows the newer syntax.
#   pwsh -NoProfile -File windows_powershell_compat.ps1 <script>...
# Prints one line per finding, "<script><TAB><line><TAB><kind>"; nothing when all is well.

param([Parameter(ValueFromRemainingArguments = $true)][string[]]$Paths)

$ErrorActionPreference = 'Stop'

# Parameters and commands that only PowerShell 6 or 7 have.
$newParameters = @('AsHashtable', 'Parallel', 'SkipCertificateCheck', 'SkipHttpErrorCheck',
    'AsByteStream', 'AdditionalChildPath', 'FollowSymlink', 'Stable')
$newCommands = @('Join-String', 'Test-Json', 'Get-Error', 'Get-Uptime', 'Remove-Alias',
    'Remove-Service', 'ConvertFrom-Markdown', 'Show-Markdown', 'Switch-Process')
# Automatic variables that are simply unset (so always false) under Windows PowerShell 5.1.
$newVariables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR')

foreach ($path in $Paths) {
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($path, [ref]$tokens, [ref]$errors)
    foreach ($parseError in $errors) {
        "$path`t$($parseError.Extent.StartLineNumber)`tparse error: $($parseError.Message)"
    }
    foreach ($node in $ast.FindAll({ $true }, $true)) {
        $kind = $null
        $typeName = $node.GetType().Name
        if ($typeName -eq 'TernaryExpressionAst') {
            $kind = 'ternary'
        } elseif ($typeName -eq 'PipelineChainAst') {
            $kind = 'pipeline chain'
        } elseif ($typeName -eq 'BinaryExpressionAst' -and $node.Operator -eq 'QuestionQuestion') {
            $kind = 'null coalescing'
        } elseif ($typeName -eq 'AssignmentStatementAst' -and $node.Operator -eq 'QuestionQuestionEquals') {
            $kind = 'null coalescing assignment'
        } elseif (($typeName -eq 'MemberExpressionAst' -or $typeName -eq 'InvokeMemberExpressionAst' -or
                $typeName -eq 'IndexExpressionAst') -and $node.NullConditional) {
            $kind = 'null-conditional access'
        } elseif ($typeName -eq 'PipelineAst' -and $node.Background) {
            $kind = 'background operator'
        } elseif ($typeName -eq 'CommandParameterAst' -and $newParameters -contains $node.ParameterName) {
            $kind = "parameter -$($node.ParameterName)"
        } elseif ($typeName -eq 'CommandAst' -and $newCommands -contains $node.GetCommandName()) {
            $kind = "command $($node.GetCommandName())"
        } elseif ($typeName -eq 'VariableExpressionAst' -and $newVariables -contains $node.VariablePath.UserPath) {
            $kind = "variable `$$($node.VariablePath.UserPath)"
        }
        if ($null -ne $kind) {
            "$path`t$($node.Extent.StartLineNumber)`t$kind"
        }
    }
}
