# Fixture for updater_script_test.py: every line below uses a construct that Windows PowerShell 5.1
# does not know. The compatibility check must report each of them; this file is never run.
$a = $null
$b = $a ? 1 : 2
$c = $a ?? 'fallback'
$a ??= 'set'
Get-Item -LiteralPath . && Get-Item -LiteralPath .
$d = ${a}?.Length
$e = ${a}?[0]
Start-Sleep -Seconds 1 &
$f = ConvertFrom-Json -InputObject '{}' -AsHashtable
1..2 | ForEach-Object -Parallel { $_ }
$g = 'x', 'y' | Join-String -Separator ','
if ($IsWindows) { $h = 1 }
$i = 1..3 | Sort-Object -Stable
