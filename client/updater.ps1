# Installs a downloaded release over the running installation, then starts the program again.
#
# The program writes this file to the temporary folder, starts it and ends itself right after:
#   -NoProfile -ExecutionPolicy Bypass -File <this file> <process id> <archive> <install folder> <executable name>
# The script waits for that process to end, moves the installed files aside into a backup,
# copies the release over the install folder and starts the new executable. If any of that fails
# it puts the backup back and starts the old executable. Last it removes its working folders,
# the archive and itself.
#
# The same text runs under Windows PowerShell 5.1 and PowerShell 7 (Windows and Linux), so it
# keeps to syntax and parameters that both know, and hands every path to the file cmdlets with
# -LiteralPath: install folders may contain brackets, which -Path would read as wildcards.

param(
    [int]$AppProcessId,
    [string]$Archive,
    [string]$InstallDirectory,
    [string]$ExecutableName
)

$ErrorActionPreference = 'Stop'
# Windows PowerShell 5.1 draws a progress bar for every file Expand-Archive writes, which slows
# the expansion down many times over; nobody watches this window anyway.
$ProgressPreference = 'SilentlyContinue'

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

# Moves an item to a place whose parent folder may not exist yet, replacing what is there.
function Move-Entry([string]$Source, [string]$Target) {
    $parent = [System.IO.Path]::GetDirectoryName($Target)
    if (-not (Test-Path -LiteralPath $parent -PathType Container)) {
        New-Item -ItemType Directory -Path $parent -Force | Out-Null
    }
    Move-Item -LiteralPath $Source -Destination $Target -Force
}

function Start-Installed {
    # Start-Process resolves its working folder as a wildcard pattern (it would take the current
    # folder, the program's own, the same way); escaped, a folder with brackets matches itself.
    $workingFolder = [System.Management.Automation.WildcardPattern]::Escape((Get-Location).ProviderPath)
    Start-Process -FilePath (Join-Entry $InstallDirectory $ExecutableName) -WorkingDirectory $workingFolder
}

# 1. The program must be gone before its files are touched; if it already is, go on at once.
try {
    Wait-Process -Id $AppProcessId -ErrorAction SilentlyContinue
} catch {
}

# 2. Working folders. A failure here ends the script: nothing has been changed yet.
$stage = Join-Path -Path $env:TEMP -ChildPath ('corvane-' + [guid]::NewGuid().ToString())
$backup = Join-Path -Path $env:TEMP -ChildPath ('corvane-backup-' + [guid]::NewGuid().ToString())
New-Item -ItemType Directory -Path $stage | Out-Null
New-Item -ItemType Directory -Path $backup | Out-Null

# What the roll-back undoes; both stay empty until their list has been read and checked.
$newFiles = @()
$currentFiles = @()
# Cleared when a roll-back stops part-way: the backup then holds the files not restored.
$backupDisposable = $true

try {
    # Expand-Archive resolves its destination as a wildcard pattern (it has no literal form for
    # it); escaped, a temporary folder with brackets in its path matches itself.
    Expand-Archive -LiteralPath $Archive -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($stage)) -Force

    $stagedManifest = Join-Entry $stage 'runtime-manifest.json'
    if (-not (Test-Path -LiteralPath $stagedManifest -PathType Leaf)) {
        throw 'The update does not contain a runtime manifest.'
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
    $newFiles = $releaseFiles
    $currentFiles = $installedFiles

    foreach ($entry in $currentFiles) {
        $installed = Join-Entry $InstallDirectory $entry
        if (Test-Path -LiteralPath $installed) {
            Move-Entry $installed (Join-Entry $backup $entry)
        }
    }

    foreach ($item in @(Get-ChildItem -LiteralPath $stage -Force)) {
        Copy-Item -LiteralPath $item.FullName -Destination $InstallDirectory -Recurse -Force
    }

    Start-Installed
} catch {
    # Roll-back. The failure itself is not reported anywhere; it only ends the block above.
    $backupDisposable = $false
    try {
        foreach ($entry in $newFiles) {
            try {
                Remove-Item -LiteralPath (Join-Entry $InstallDirectory $entry) -Recurse -Force -ErrorAction SilentlyContinue
            } catch {
            }
        }
        foreach ($entry in $currentFiles) {
            $saved = Join-Entry $backup $entry
            if (Test-Path -LiteralPath $saved) {
                Move-Entry $saved (Join-Entry $InstallDirectory $entry)
            }
        }
        Start-Installed
        $backupDisposable = $true
    } catch {
        # The roll-back stopped here: the files it did not restore stay in the backup folder.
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
