# Installs a downloaded release over the running installation, then starts the program again.
#
# ---------------------------------------------------------------------------------------------
# The contract with the program. Its C++ side is client/update/updater_contract.h: change both
# together.
#
# Command line, each item one argument:
#   -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <this file>
#   <process id> <archive> <install folder> <executable name> <SHA-256 of the archive> <build>
#   <SHA-256 of the release's signed runtime-manifest.json, or an empty argument>
#
# <archive> is either the release archive, checked against <SHA-256 of the archive>, or a folder
# that holds the release's files as the program rebuilt them from patches, with the release's
# runtime-manifest.json at its top (<SHA-256 of the archive> is then empty). The seventh argument
# is the digest of the runtime manifest whose signature the program checked; given, the script
# installs nothing unless the staged manifest has that digest and the staged files are exactly
# the manifest's "contents", each of the listed size and SHA-256. A folder always needs it: when
# the argument is empty (a release that announces no manifest), only an archive is taken, which
# its own digest vouches for.
#
# Files, all in the program's temporary folder, the folder of <archive>:
#   corvane-update.zip          the verified archive; the program writes it, this script removes it
#   corvane-update/             or, instead, the folder of rebuilt files; the same goes for it
#   corvane-update.ps1          this script; the program writes it, the script removes itself
#   corvane-update.lock         the update lock (see Enter-UpdateLock)
#   corvane-update-started.txt  the started marker: one line of tab-separated fields, put in place
#                               whole and only where no such file is yet:
#                                 started<TAB><process id><TAB><build>
#                                 cannot run<TAB><process id><TAB><build><TAB><reason>
#                               The program waits a bounded time for it before it ends. When it
#                               gives up it puts one there itself, "abandoned<TAB><process id>
#                               <TAB><build>", and leaves it until its next hand-off: a script
#                               that comes later finds the place taken and ends without touching
#                               anything.
#   corvane-update-result.txt   the outcome, one line of tab-separated fields, for the next start:
#                                 installed<TAB><build>
#                                 restored<TAB><reason>
#                                 not restored<TAB><reason><TAB><folder that holds what was not
#                                 put back>
#
# The ready marker: the installed build is started with the environment variable
# VELMOR_UPDATE_READY naming a file in this script's stage, which does not exist yet. The build
# creates it once its window has drawn its first frame; only then does the update count.
# ---------------------------------------------------------------------------------------------
#
# The program writes this file to the temporary folder, starts it and waits until it says it has
# started; then the program ends. The script waits for that process, and on Windows for every
# Velmor of this session, to end, copies the archive (or the folder) into a folder of its own and
# checks it there against the digests the program verified (it lies under a fixed name in TEMP,
# where anything may replace it), moves every installed file that either release names aside
# into a backup, copies the release over the install folder, starts the new executable and waits
# for it to say its window is up. If any of that fails it removes what the copy created, puts the
# backup back and starts the old executable. It writes the outcome to the result file, which the
# program shows at its next start. Last it removes its working folders, the archive and itself.
#
# From the moment the program has ended until all of that is done, it holds the update lock, the
# one the program holds while it downloads: so no second Velmor downloads over the archive, or
# hands off a second updater, while this one installs, and two updaters never install at once.
#
# The same text runs under Windows PowerShell 5.1 and PowerShell 7 (Windows and Linux), so it
# keeps to syntax and parameters that both know, and hands every path to the file cmdlets with
# -LiteralPath: install folders may contain brackets, which -Path would read as wildcards.

param(
    [int]$AppProcessId,
    [string]$Archive,
    [string]$InstallDirectory,
    [string]$ExecutableName,
    [string]$ArchiveSha256,
    [long]$Build,
    [string]$ManifestSha256 = '',
    # The program never passes the following; tests do, to see the end of a wait without waiting
    # minutes, or the single-instance wait where Velmor holds no mutex.
    # How long to wait for the update lock that another Velmor or updater holds.
    [double]$LockWaitSeconds = 120,
    # How long the new build may take to show its window.
    [double]$ReadyWaitSeconds = 60,
    # The named mutex that every running Velmor holds; empty: "Local\VelmorSingleInstance" on
    # Windows, none elsewhere (Velmor holds none there).
    [string]$InstanceMutex = ''
)

$ErrorActionPreference = 'Stop'
# Windows PowerShell 5.1 draws a progress bar for every file Expand-Archive writes, which slows
# the expansion down many times over; nobody watches this window anyway.
$ProgressPreference = 'SilentlyContinue'

# 0. The hand-off. This part must run in any language mode, so it keeps to cmdlets and plain
# values: where application control (AppLocker, WDAC) lets this script run only in Constrained
# Language mode, the .NET classes the rest needs are refused, and the program must hear why
# before it ends.
$workFolder = Split-Path -Path $Archive -Parent
$startedMarker = Join-Path -Path $workFolder -ChildPath 'corvane-update-started.txt'

# Puts the started marker in place, whole: written under a name of this process's own, then
# renamed, which fails when the marker is there already. False then: the program has given up
# waiting and taken the place itself, so this script must leave everything alone.
function Set-StartedMarker([string[]]$Fields) {
    $draft = Join-Path -Path $workFolder -ChildPath ('corvane-update-started.' + $PID + '.tmp')
    try {
        Set-Content -LiteralPath $draft -Value (($Fields -join "`t") + "`n") -NoNewline -Encoding Ascii
        Move-Item -LiteralPath $draft -Destination $startedMarker
        return $true
    } catch {
        Remove-Item -LiteralPath $draft -Force -ErrorAction SilentlyContinue
        return $false
    }
}

$languageMode = [string]$ExecutionContext.SessionState.LanguageMode
if ($languageMode -ne 'FullLanguage') {
    $reason = "PowerShell runs scripts in $languageMode mode on this computer, as application " +
        'control (AppLocker or Windows Defender Application Control) sets it. In that mode a ' +
        'script can still run commands and read and write plain files, but it cannot use the .NET ' +
        'classes that installing an update needs. This version goes on running; to update, ' +
        'install the new version with its installer.'
    $null = Set-StartedMarker @('cannot run', [string]$AppProcessId, [string]$Build, $reason)
    exit
}
if (-not (Set-StartedMarker @('started', [string]$AppProcessId, [string]$Build))) {
    exit
}

$separator = [string][System.IO.Path]::DirectorySeparatorChar
$separators = [char[]]@([System.IO.Path]::DirectorySeparatorChar, [System.IO.Path]::AltDirectorySeparatorChar)

# Joins a manifest entry ("/" or "\" between its parts) to a folder, in this system's form.
function Join-Entry([string]$Folder, [string]$Entry) {
    $relative = $Entry.Replace('\', $separator).Replace('/', $separator)
    return $Folder.TrimEnd($separators) + $separator + $relative
}

# A manifest entry must name something strictly inside the install folder. The roll-back removes
# every new entry recursively, so an entry such as "" or ".." would otherwise delete the install
# folder or its parent, and "/x", "C:x" or "\\server\share" would reach elsewhere altogether.
# Rejected: anything that is not a text, an empty part (which also covers rooted and UNC paths),
# a part made only of dots and blanks ("." and ".." included; Windows drops trailing dots and
# blanks, so "..." would name the folder too), any ":" (drives, alternate streams), and whatever
# still resolves outside the folder.
function Assert-Entry([string]$Folder, $Entry) {
    if (-not ($Entry -is [string]) -or $Entry.Length -eq 0) {
        throw 'A runtime manifest entry is empty or not a text.'
    }
    if ($Entry.Contains(':')) {
        throw "The runtime manifest entry '$Entry' is not a relative path."
    }
    foreach ($part in $Entry.Split([char[]]@('/', '\'))) {
        if ($part.Trim().Trim('.').Trim().Length -eq 0) {
            throw "The runtime manifest entry '$Entry' is not a relative path."
        }
    }
    $root = [System.IO.Path]::GetFullPath($Folder).TrimEnd($separators) + $separator
    $full = [System.IO.Path]::GetFullPath((Join-Entry $Folder $Entry))
    if ($full.Length -le $root.Length -or -not $full.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {
        throw "The runtime manifest entry '$Entry' lies outside the install folder."
    }
}

# The "files" of a runtime manifest, read whole as UTF-8.
function Read-ManifestFiles([string]$Path) {
    $text = Get-Content -LiteralPath $Path -Raw -Encoding UTF8
    $manifest = ConvertFrom-Json -InputObject $text
    if ($null -eq $manifest -or $null -eq $manifest.PSObject.Properties['files']) {
        throw "The runtime manifest '$Path' has no file list."
    }
    # A single text where the array belongs counts as a list of one entry.
    return @($manifest.files)
}

# The release in $Folder must be exactly what its publisher signed: its runtime-manifest.json has
# the digest $Sha256 that the program checked the signature over, every other file below the
# folder is listed in the manifest's "contents" with its size and SHA-256, and every entry of
# "contents" is there. The program checked all this before it handed over, but the files have
# since lain in TEMP, where anything may change them; only this copy in the stage is installed.
# Fails naming the first file that is off, before anything in the install folder moves.
function Assert-SignedRelease([string]$Folder, [string]$Sha256) {
    $mismatch = "The update's files do not match its signed manifest"
    $manifestPath = Join-Entry $Folder 'runtime-manifest.json'
    $digest = (Get-FileHash -LiteralPath $manifestPath -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($digest -ne $Sha256.Trim().ToLowerInvariant()) {
        throw "${mismatch}: runtime-manifest.json is not the manifest that was signed."
    }
    $text = Get-Content -LiteralPath $manifestPath -Raw -Encoding UTF8
    $manifest = ConvertFrom-Json -InputObject $text
    if ($null -eq $manifest -or $null -eq $manifest.PSObject.Properties['contents'] -or
        -not ($manifest.contents -is [System.Management.Automation.PSCustomObject])) {
        throw "${mismatch}: it lists no contents."
    }
    # Names as the manifest spells them, "/" between the parts, compared exactly.
    $listed = New-Object System.Collections.Hashtable
    foreach ($property in @($manifest.contents.PSObject.Properties)) {
        Assert-Entry $InstallDirectory $property.Name
        $listed[$property.Name] = $property.Value
    }

    $root = (Get-Item -LiteralPath $Folder -Force).FullName.TrimEnd($separators)
    $found = New-Object System.Collections.Hashtable
    foreach ($file in @(Get-ChildItem -LiteralPath $Folder -Recurse -File -Force)) {
        $name = $file.FullName.Substring($root.Length + 1).Replace($separator, '/')
        if ($name -ceq 'runtime-manifest.json') {
            continue
        }
        $found[$name] = $true
        if (-not $listed.ContainsKey($name)) {
            throw "${mismatch}: '$name' is not listed in it."
        }
        # An entry that is no object, or lacks a member, matches no file.
        $entry = $listed[$name]
        $size = $null
        $sha = $null
        if ($null -ne $entry) {
            $size = $entry.PSObject.Properties['size']
            $sha = $entry.PSObject.Properties['sha256']
        }
        if ($null -ne $size) {
            $size = $size.Value
        }
        if ($null -ne $sha) {
            $sha = $sha.Value
        }
        if (-not ($size -is [int] -or $size -is [long]) -or [long]$size -ne $file.Length) {
            throw "${mismatch}: '$name' is not of the listed size."
        }
        $actual = (Get-FileHash -LiteralPath $file.FullName -Algorithm SHA256).Hash.ToLowerInvariant()
        if (-not ($sha -is [string]) -or $sha.ToLowerInvariant() -ne $actual) {
            throw "${mismatch}: '$name' is not the listed file."
        }
    }
    foreach ($name in @($listed.Keys | Sort-Object)) {
        if (-not $found.ContainsKey($name)) {
            throw "${mismatch}: '$name' is missing."
        }
    }
}

# The files that make up the current installation: those its own manifest names or, for an
# installation without one, the executable, the libraries beside it and everything below "data".
function Get-InstalledFiles {
    $installedManifest = Join-Entry $InstallDirectory 'runtime-manifest.json'
    if (Test-Path -LiteralPath $installedManifest) {
        return @(Read-ManifestFiles $installedManifest)
    }
    $files = New-Object System.Collections.ArrayList
    [void]$files.Add($ExecutableName)
    foreach ($library in @(Get-ChildItem -LiteralPath $InstallDirectory -Filter '*.dll' -File -Force)) {
        # -Filter also matches short 8.3 names on Windows; -like keeps to the real name.
        if ($library.Name -like '*.dll') {
            [void]$files.Add($library.Name)
        }
    }
    $data = Join-Entry $InstallDirectory 'data'
    if (Test-Path -LiteralPath $data -PathType Container) {
        $dataPath = (Get-Item -LiteralPath $data -Force).FullName.TrimEnd($separators)
        foreach ($file in @(Get-ChildItem -LiteralPath $data -Recurse -File -Force)) {
            if (-not $file.FullName.StartsWith($dataPath + $separator, [System.StringComparison]::Ordinal)) {
                throw "Unexpected path below the data folder: '$($file.FullName)'."
            }
            [void]$files.Add('data/' + $file.FullName.Substring($dataPath.Length + 1).Replace($separator, '/'))
        }
    }
    return $files.ToArray()
}

# Antivirus scanners, search indexers and sync clients open files for moments, and a file they
# hold can be neither moved nor replaced nor deleted meanwhile. So each step of the swap is tried
# again after a pause that doubles each time, about 8 seconds in all, before it counts as failed.
# (Only then does the update roll back, and the roll-back tries its own steps the same way.)
$retryPauses = @(250, 500, 1000, 2000, 4000)

function Invoke-Patiently([scriptblock]$Step) {
    $pause = 0
    while ($true) {
        try {
            & $Step
            return
        } catch {
            if ($pause -ge $retryPauses.Count) {
                throw
            }
            Start-Sleep -Milliseconds $retryPauses[$pause]
            $pause++
        }
    }
}

# Moves an item to a place whose parent folder may not exist yet, replacing what is there.
function Move-Entry([string]$Source, [string]$Target) {
    Invoke-Patiently {
        $parent = [System.IO.Path]::GetDirectoryName($Target)
        if (-not (Test-Path -LiteralPath $parent -PathType Container)) {
            New-Item -ItemType Directory -Path $parent -Force | Out-Null
        }
        Move-Item -LiteralPath $Source -Destination $Target -Force
    }
}

# Starts the installed executable and gives its process. With a ready marker, the program is told
# where to say that its window is up.
function Start-Installed([string]$ReadyMarker = '') {
    # Start-Process resolves its working folder as a wildcard pattern (it would take the current
    # folder, the program's own, the same way); escaped, a folder with brackets matches itself.
    $workingFolder = [System.Management.Automation.WildcardPattern]::Escape((Get-Location).ProviderPath)
    # Inherited by the program started next, and by nothing after it.
    if ($ReadyMarker.Length -gt 0) {
        $env:VELMOR_UPDATE_READY = $ReadyMarker
    } else {
        Remove-Item -LiteralPath 'Env:VELMOR_UPDATE_READY' -ErrorAction SilentlyContinue
    }
    try {
        $process = Start-Process -FilePath (Join-Entry $InstallDirectory $ExecutableName) -WorkingDirectory $workingFolder -PassThru
    } finally {
        Remove-Item -LiteralPath 'Env:VELMOR_UPDATE_READY' -ErrorAction SilentlyContinue
    }
    # Windows PowerShell keeps no handle of a process it started unless asked for one, and without
    # it the exit code is lost once the process has ended.
    try {
        $null = $process.Handle
    } catch {
    }
    return $process
}

# Waits until the program started with the ready marker has created it. A program that ends
# first, or does not get that far in $ReadyWaitSeconds, has not started: it is ended, and this
# fails with the reason.
function Wait-Ready($Process, [string]$Marker) {
    $deadline = [System.DateTime]::UtcNow.AddSeconds($ReadyWaitSeconds)
    while (-not (Test-Path -LiteralPath $Marker)) {
        if ($Process.HasExited) {
            # It may have said so just before it ended.
            if (Test-Path -LiteralPath $Marker) {
                return
            }
            $code = $null
            try {
                $code = $Process.ExitCode
            } catch {
            }
            if ($null -eq $code) {
                throw 'The new version ended right after it started.'
            }
            throw "The new version ended right after it started (exit code $code)."
        }
        if ([System.DateTime]::UtcNow -ge $deadline) {
            try {
                Stop-Process -Id $Process.Id -Force
                $null = $Process.WaitForExit(10000)
            } catch {
            }
            throw "The new version did not show its window within $ReadyWaitSeconds seconds."
        }
        Start-Sleep -Milliseconds 200
    }
}

# Whether a Velmor runs in this session: every one holds the named mutex open as long as it runs,
# so the mutex exists exactly as long as one of them does. (Whether it owns it or only waits for
# it does not matter here.) The probe's own handle is closed at once: held, it would keep the
# mutex in existence, and a Velmor starting meanwhile would take this for another Velmor.
function Test-InstanceRunning([string]$Name) {
    $mutex = $null
    try {
        $mutex = [System.Threading.Mutex]::OpenExisting($Name)
        return $true
    } catch {
        $failure = $_.Exception
        while ($null -ne $failure) {
            if ($failure -is [System.Threading.WaitHandleCannotBeOpenedException]) {
                return $false
            }
            $failure = $failure.InnerException
        }
        # There, but not ours to open: a Velmor of this session all the same.
        return $true
    } finally {
        if ($null -ne $mutex) {
            $mutex.Dispose()
        }
    }
}

# The outcome for the program's next start, one line of tab-separated fields:
#   installed<TAB><build>
#   restored<TAB><reason>
#   not restored<TAB><reason><TAB><folder that holds what was not put back>
# With -IfAbsent a result that is already there stays: it is another updater's, and newer news.
function Write-Result([string[]]$Fields, [switch]$IfAbsent) {
    try {
        $clean = @($Fields | ForEach-Object { ([string]$_) -replace '[\t\r\n]+', ' ' })
        $path = Join-Path -Path ([System.IO.Path]::GetDirectoryName($Archive)) -ChildPath 'corvane-update-result.txt'
        $mode = 'Create'
        if ($IfAbsent) {
            $mode = 'CreateNew'
        }
        $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes(($clean -join "`t") + "`n")
        $file = [System.IO.File]::Open($path, $mode, 'Write', 'None')
        try {
            $file.Write($bytes, 0, $bytes.Length)
        } finally {
            $file.Dispose()
        }
    } catch {
    }
}

# A failure in one line. Some fail with an empty message (Expand-Archive on a file that is no zip)
# and carry it in an inner exception; failing that, the exception's type says what it was.
function Get-Reason($Failure) {
    $exception = $Failure.Exception
    while ($null -ne $exception) {
        $text = ([string]$exception.Message -replace '\s+', ' ').Trim()
        if ($text.Length -gt 0) {
            return $text
        }
        if ($null -eq $exception.InnerException) {
            return $exception.GetType().Name
        }
        $exception = $exception.InnerException
    }
    return 'Unknown failure.'
}

# A folder's files and folders below it, as entries relative to it ("/" between the parts).
function Get-Entries([string]$Folder) {
    $root = (Get-Item -LiteralPath $Folder -Force).FullName.TrimEnd($separators)
    $entries = New-Object System.Collections.ArrayList
    foreach ($item in @(Get-ChildItem -LiteralPath $Folder -Recurse -Force)) {
        [void]$entries.Add($item.FullName.Substring($root.Length + 1).Replace($separator, '/'))
    }
    return $entries.ToArray()
}

# The update lock is a QLockFile of the program's: "<process id>\n<process name>\n<host name>\n",
# created only where no such file is. A holder on Windows keeps the file open without letting
# anyone else open it for deleting; on Linux it holds flock(LOCK_EX) on it. The program takes a
# lock file over only when the process it names has ended (or, by that id, is another program),
# and then only by deleting it, which fails while a holder keeps it open (Windows) or locked
# (Linux). A FileStream opened with FileShare.None does both: on Windows it shares the file with
# nobody, and on Linux .NET takes flock(LOCK_EX | LOCK_NB) as it opens a file without sharing.
# DeleteOnClose removes the file as the stream closes, on Linux before it lets the flock go, and
# on Windows even when this process is killed; the stream is never inherited by the program
# started at the end (.NET opens it non-inheritable), which would otherwise keep the lock.
$lockReleaseSeconds = 2

# The name the program compares with a lock file's second line: the executable's file name, on
# Windows without its extension (under pwsh as a .NET tool this is "dotnet"). A wrong name would
# only make the program think the lock stale; deleting it would still fail while it is held.
function Get-LockProcessName {
    try {
        $path = (Get-Process -Id $PID).Path
        if ([System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT) {
            return [System.IO.Path]::GetFileNameWithoutExtension($path)
        }
        return [System.IO.Path]::GetFileName($path)
    } catch {
        return ''
    }
}

# Opens a file that must already exist without sharing it: $null when someone holds it (or it is
# gone).
function Open-Unshared([string]$Path, [System.IO.FileOptions]$Options) {
    try {
        return New-Object System.IO.FileStream -ArgumentList $Path, ([System.IO.FileMode]::Open),
            ([System.IO.FileAccess]::ReadWrite), ([System.IO.FileShare]::None), 4096, $Options
    } catch {
        return $null
    }
}

# Takes the update lock and returns its open stream, which holds it until disposed. A lock held
# by someone is waited for until $LockWaitSeconds have passed; then this fails with the reason.
# A lock file that nobody holds is deleted and made anew: at once when the process it names has
# ended, otherwise once it has stayed unheld for $lockReleaseSeconds. A Velmor on Linux lets go of
# its lock before it deletes the file; taken over in between, the new lock file would be the one
# its deletion removes. For the same reason an existing file is never opened to be kept as the
# lock: the holder letting go would delete it from under this one.
function Enter-UpdateLock([string]$Path) {
    $deadline = [System.DateTime]::UtcNow.AddSeconds($LockWaitSeconds)
    $content = [System.Text.Encoding]::UTF8.GetBytes("$PID`n$(Get-LockProcessName)`n`n")
    $unheldSince = $null
    $failure = 'An update is already being installed.'
    while ($true) {
        $lock = $null
        try {
            $lock = New-Object System.IO.FileStream -ArgumentList $Path, ([System.IO.FileMode]::CreateNew),
                ([System.IO.FileAccess]::ReadWrite), ([System.IO.FileShare]::None), 4096,
                ([System.IO.FileOptions]::DeleteOnClose)
        } catch {
            # Most often there is one already; anything else (a folder that cannot be written)
            # is the reason should the wait end.
            $failure = 'An update is already being installed.'
            if (-not [System.IO.File]::Exists($Path)) {
                $failure = Get-Reason $_
            }
        }
        if ($null -ne $lock) {
            try {
                $lock.Write($content, 0, $content.Length)
                $lock.Flush()
            } catch {
                $lock.Dispose()
                throw
            }
            return $lock
        }

        $probe = Open-Unshared $Path ([System.IO.FileOptions]::None)
        if ($null -eq $probe) {
            $unheldSince = $null
        } else {
            $buffer = New-Object byte[] 256
            $length = 0
            try {
                $length = $probe.Read($buffer, 0, $buffer.Length)
            } catch {
            } finally {
                $probe.Dispose()
            }
            $ownerGone = $false
            [long]$owner = 0
            $firstLine = ([System.Text.Encoding]::UTF8.GetString($buffer, 0, $length) -split "`n")[0]
            if ([long]::TryParse($firstLine.Trim(), [ref]$owner) -and $owner -gt 0) {
                try {
                    $ownerGone = $null -eq (Get-Process -Id $owner -ErrorAction SilentlyContinue)
                } catch {
                    $ownerGone = $true # no process can have that id
                }
            }
            $now = [System.DateTime]::UtcNow
            if ($null -eq $unheldSince) {
                $unheldSince = $now
            }
            if ($ownerGone -or ($now - $unheldSince).TotalSeconds -ge $lockReleaseSeconds) {
                # Deleted as Qt deletes a stale lock: only if nobody has opened it meanwhile.
                $stale = Open-Unshared $Path ([System.IO.FileOptions]::DeleteOnClose)
                if ($null -ne $stale) {
                    $stale.Dispose()
                }
                $unheldSince = $null
                # A file that could not be deleted (another user's) is waited for like a held one.
                if (-not [System.IO.File]::Exists($Path)) {
                    continue
                }
            }
        }
        if ([System.DateTime]::UtcNow -ge $deadline) {
            throw $failure
        }
        Start-Sleep -Milliseconds 200
    }
}

# Ends the update lock: the file goes as the stream closes.
function Exit-UpdateLock($Lock) {
    if ($null -ne $Lock) {
        try {
            $Lock.Dispose()
        } catch {
        }
    }
}

# "Apps & features" lists what the installer wrote into this user's uninstall entry; after an
# update its version and size must be the new release's. An installation made by unpacking a
# release has no entry, and an entry for Velmor installed in another folder is not this one's.
# Windows only. The registry is reached through the next two functions alone, so the rest can be
# tried where there is none.
$uninstallKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmor'

function Get-UninstallEntry {
    return Get-ItemProperty -LiteralPath $uninstallKey -ErrorAction SilentlyContinue
}

function Set-UninstallValue([string]$Name, $Value, [string]$Kind) {
    Set-ItemProperty -LiteralPath $uninstallKey -Name $Name -Value $Value -Type $Kind
}

# The version as the installer writes it ("1.4.0"): the new executable's product version without
# the build after "+". Empty when the executable carries none.
function Get-InstalledVersion {
    $text = [string](Get-Item -LiteralPath (Join-Entry $InstallDirectory $ExecutableName)).VersionInfo.ProductVersion
    return $text.Split('+')[0].Trim()
}

# The size of every file in the install folder, in whole KB (rounded up), as EstimatedSize counts.
function Get-InstalledSize {
    $bytes = [long]0
    foreach ($file in @(Get-ChildItem -LiteralPath $InstallDirectory -Recurse -File -Force)) {
        $bytes += $file.Length
    }
    return [long][System.Math]::Ceiling($bytes / 1024.0)
}

# Whether two paths name the same folder, as Windows compares them.
function Test-SameFolder([string]$First, [string]$Second) {
    if ($First.Trim().Length -eq 0 -or $Second.Trim().Length -eq 0) {
        return $false
    }
    $a = [System.IO.Path]::GetFullPath($First.Trim()).TrimEnd($separators)
    $b = [System.IO.Path]::GetFullPath($Second).TrimEnd($separators)
    return [string]::Equals($a, $b, [System.StringComparison]::OrdinalIgnoreCase)
}

function Update-UninstallEntry([string]$Version, [long]$SizeKB) {
    $entry = Get-UninstallEntry
    if ($null -eq $entry) {
        return
    }
    $location = $entry.PSObject.Properties['InstallLocation']
    if ($null -eq $location -or -not (Test-SameFolder ([string]$location.Value) $InstallDirectory)) {
        return
    }
    if ($Version.Length -gt 0) {
        Set-UninstallValue 'DisplayVersion' $Version 'String'
    }
    Set-UninstallValue 'EstimatedSize' ([int][System.Math]::Min($SizeKB, [long][int]::MaxValue)) 'DWord'
}

# 1. The program must be gone before its files are touched; if it already is, go on at once.
try {
    Wait-Process -Id $AppProcessId -ErrorAction SilentlyContinue
} catch {
}
# The program has read the started marker; it goes, unless it is another hand-off's by now.
try {
    if ((Get-Content -LiteralPath $startedMarker -Raw) -eq "started`t$AppProcessId`t$Build`n") {
        Remove-Item -LiteralPath $startedMarker -Force
    }
} catch {
}
# On Windows, also every other Velmor of this session (started again meanwhile, or from another
# folder): each holds the single-instance mutex for as long as it runs. Without a time limit,
# like the wait above.
$mutexName = $InstanceMutex
if ($mutexName.Length -eq 0 -and [System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT) {
    $mutexName = 'Local\VelmorSingleInstance'
}
if ($mutexName.Length -gt 0) {
    while (Test-InstanceRunning $mutexName) {
        Start-Sleep -Milliseconds 250
    }
}

# 2. The update lock, in the folder the program keeps it in: the archive's (TEMP of the program,
# which need not be this process's TEMP). Not had in time: the update is not installed, and the old
# program starts again. The archive and this script stay: under their fixed names they now
# belong to whoever holds the lock, which may be writing them.
$updateLock = $null
try {
    $updateLock = Enter-UpdateLock (Join-Path -Path ([System.IO.Path]::GetDirectoryName($Archive)) -ChildPath 'corvane-update.lock')
} catch {
    Write-Result @('restored', (Get-Reason $_)) -IfAbsent
    try {
        $null = Start-Installed
    } catch {
    }
    exit
}

# 3. Working folders. A failure here (TEMP unset, or no folder) changes nothing; the old program
# is started again.
$stage = $null
$backup = $null
try {
    $stage = Join-Path -Path $env:TEMP -ChildPath ('corvane-' + [guid]::NewGuid().ToString())
    $backup = Join-Path -Path $env:TEMP -ChildPath ('corvane-backup-' + [guid]::NewGuid().ToString())
    New-Item -ItemType Directory -Path $stage | Out-Null
    New-Item -ItemType Directory -Path $backup | Out-Null
} catch {
    Write-Result @('restored', (Get-Reason $_))
    foreach ($folder in @($stage, $backup, $Archive, $PSCommandPath)) {
        if ($null -ne $folder) {
            try {
                Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
            } catch {
            }
        }
    }
    try {
        $null = Start-Installed
    } catch {
    }
    Exit-UpdateLock $updateLock
    exit
}
# The stage holds the archive as it was checked and, in "release", what it expands to (or the
# copy of the release's files, when the program hands over a folder).
$stagedArchive = Join-Entry $stage 'corvane-update.zip'
$release = Join-Entry $stage 'release'

# What the roll-back undoes: the entries moved to the backup, in order, and the entries of the
# release that did not exist in the install folder when the copy began.
$saved = New-Object System.Collections.ArrayList
$created = @()
# Cleared when a roll-back could not put everything back: the backup then holds what is missing.
$backupDisposable = $true

try {
    if (Test-Path -LiteralPath $Archive -PathType Container) {
        # The release's files, rebuilt by the program from patches: copied into the stage as they
        # are. Only the signed manifest can vouch for them; there is no archive digest.
        if ($ManifestSha256.Trim().Length -eq 0) {
            throw 'The update comes as loose files without the digest of a signed manifest to check them against.'
        }
        Copy-Item -LiteralPath $Archive -Destination $release -Recurse -Force
    } else {
        Copy-Item -LiteralPath $Archive -Destination $stagedArchive
        $digest = (Get-FileHash -LiteralPath $stagedArchive -Algorithm SHA256).Hash
        if ($digest -ne $ArchiveSha256) {
            throw 'The update archive is not the one that was downloaded and verified.'
        }
        New-Item -ItemType Directory -Path $release | Out-Null

        # Expand-Archive resolves its destination as a wildcard pattern (it has no literal form
        # for it); escaped, a temporary folder with brackets in its path matches itself.
        Expand-Archive -LiteralPath $stagedArchive -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($release)) -Force
    }

    $stagedManifest = Join-Entry $release 'runtime-manifest.json'
    if (-not (Test-Path -LiteralPath $stagedManifest -PathType Leaf)) {
        throw 'The update does not contain a runtime manifest.'
    }
    if ($ManifestSha256.Trim().Length -gt 0) {
        Assert-SignedRelease $release $ManifestSha256
    }
    $releaseFiles = @(Read-ManifestFiles $stagedManifest)
    $installedFiles = @(Get-InstalledFiles)

    # Both lists are checked before anything moves, so a bad entry leaves the installation as it was.
    foreach ($entry in $releaseFiles) {
        Assert-Entry $InstallDirectory $entry
    }
    foreach ($entry in $installedFiles) {
        Assert-Entry $InstallDirectory $entry
    }

    # Everything either list names, and every installed file that the copy would replace, goes
    # to the backup before anything is copied: so the roll-back can put back every file that
    # the copy could touch, whichever list it was missing from. A folder of the installation
    # where the release brings a file stays, and the copy fails on it.
    $releaseEntries = @(Get-Entries $release)
    $toSave = New-Object System.Collections.ArrayList
    $seen = New-Object System.Collections.Hashtable
    foreach ($entry in @($installedFiles + $releaseFiles)) {
        $key = $entry.Replace('\', '/')
        if (-not $seen.ContainsKey($key)) {
            $seen[$key] = $true
            [void]$toSave.Add($entry)
        }
    }
    foreach ($entry in $releaseEntries) {
        if (-not $seen.ContainsKey($entry) -and (Test-Path -LiteralPath (Join-Entry $release $entry) -PathType Leaf) -and
            (Test-Path -LiteralPath (Join-Entry $InstallDirectory $entry) -PathType Leaf)) {
            $seen[$entry] = $true
            [void]$toSave.Add($entry)
        }
    }

    # A folder before what lies in it: moved whole, its contents are then skipped as gone.
    # (Sort-Object keeps equal items in order only in PowerShell 7, so the depths are taken in turn.)
    $byDepth = New-Object System.Collections.ArrayList
    for ($depth = 1; $byDepth.Count -lt $toSave.Count; $depth++) {
        foreach ($entry in $toSave) {
            if ($entry.Split([char[]]@('/', '\')).Length -eq $depth) {
                [void]$byDepth.Add($entry)
            }
        }
    }
    foreach ($entry in $byDepth) {
        $installed = Join-Entry $InstallDirectory $entry
        if (Test-Path -LiteralPath $installed) {
            Move-Entry $installed (Join-Entry $backup $entry)
            [void]$saved.Add($entry)
        }
    }

    $created = @($releaseEntries | Where-Object { -not (Test-Path -LiteralPath (Join-Entry $InstallDirectory $_)) })
    foreach ($item in @(Get-ChildItem -LiteralPath $release -Force)) {
        # Tried again whole: what a failed attempt copied is copied over.
        Invoke-Patiently {
            Copy-Item -LiteralPath $item.FullName -Destination $InstallDirectory -Recurse -Force
        }
    }

    # The result first: the new build reads it as it starts. Should it not start, the roll-back
    # writes its own over it.
    Write-Result @('installed', [string]$Build)
    $readyMarker = Join-Entry $stage 'ready'
    $newBuild = Start-Installed $readyMarker
    Wait-Ready $newBuild $readyMarker

    # Installed: "Apps & features" shows the new version and size from now on. Nothing here
    # undoes the update.
    if ([System.Environment]::OSVersion.Platform -eq [System.PlatformID]::Win32NT) {
        try {
            Update-UninstallEntry (Get-InstalledVersion) (Get-InstalledSize)
        } catch {
        }
    }
} catch {
    # Roll-back: what the copy created goes, deepest first, then the backup returns in reverse
    # order. It goes on past a failure, so as much as possible is back in place.
    $reason = Get-Reason $_
    $complete = $true
    $deepestFirst = @($created | Sort-Object -Property @{ Expression = { $_.Split('/').Length } } -Descending)
    foreach ($entry in $deepestFirst) {
        $path = Join-Entry $InstallDirectory $entry
        if (Test-Path -LiteralPath $path) {
            try {
                Invoke-Patiently {
                    Remove-Item -LiteralPath $path -Recurse -Force
                }
            } catch {
                $complete = $false
            }
        }
    }
    for ($i = $saved.Count - 1; $i -ge 0; $i--) {
        try {
            Move-Entry (Join-Entry $backup $saved[$i]) (Join-Entry $InstallDirectory $saved[$i])
        } catch {
            $complete = $false
        }
    }
    if ($complete) {
        Write-Result @('restored', $reason)
    } else {
        # TEMP may be emptied by the system at any time: what was not put back is kept beside the
        # install folder instead, and the result says where.
        # An install folder at a drive's root has no parent: the backup stays in TEMP, and the
        # result says so all the same.
        $backupDisposable = $false
        $kept = $backup
        $parent = $null
        try {
            $parent = [System.IO.Path]::GetDirectoryName($InstallDirectory.TrimEnd($separators))
        } catch {
        }
        if (-not [string]::IsNullOrEmpty($parent)) {
            $target = Join-Path -Path $parent -ChildPath (Split-Path -Path $backup -Leaf)
            try {
                Move-Item -LiteralPath $backup -Destination $target
                $kept = $target
            } catch {
                # Another volume: copied, and the copy kept only when it is whole.
                try {
                    Copy-Item -LiteralPath $backup -Destination $target -Recurse
                    $kept = $target
                    Remove-Item -LiteralPath $backup -Recurse -Force -ErrorAction SilentlyContinue
                } catch {
                }
            }
        }
        Write-Result @('not restored', $reason, $kept)
    }
    try {
        $null = Start-Installed
    } catch {
    }
}

# Clean-up; its own failures are ignored.
$cleanUp = @($stage, $Archive, $PSCommandPath)
if ($backupDisposable) {
    $cleanUp += $backup
}
foreach ($path in $cleanUp) {
    try {
        Remove-Item -LiteralPath $path -Recurse -Force -ErrorAction SilentlyContinue
    } catch {
    }
}

# Last, the lock: only now may another Velmor download, or another updater install.
Exit-UpdateLock $updateLock
