#pragma once

// The contract between Velmor and its updater script, client/update/updater.ps1, which restates it in
// the comment block at its top. Change both together.

#include <QString>
#include <QStringList>

namespace UpdaterContract {

// Files in the program's temporary folder, all beside each other; the script finds the folder as
// the one that holds the archive.
inline constexpr char archiveName[] = "corvane-update.zip";
// Or, in place of the archive, the folder of the release's files as the program rebuilt them from
// patches, with the release's runtime manifest at its top under manifestName.
inline constexpr char stagedFolderName[] = "corvane-update";
inline constexpr char manifestName[] = "runtime-manifest.json";
inline constexpr char scriptName[] = "corvane-update.ps1";
// The update lock: a QLockFile held by the program while it downloads and hands over, and by
// the script from the program's end until its installation is over.
inline constexpr char lockName[] = "corvane-update.lock";
// The started marker, one line of tab-separated fields ending in a line feed, put in place whole
// and only where none is yet. The script's first act is to put it there:
//   started<TAB><process id><TAB><build>
//   cannot run<TAB><process id><TAB><build><TAB><reason>   (the script cannot work here)
// The program waits a bounded time for it before it ends. When it gives up, it puts one there
// itself and leaves it until its next hand-off, so that a script that comes later finds the place
// taken and ends without doing anything:
//   abandoned<TAB><process id><TAB><build>
inline constexpr char startedMarkerName[] = "corvane-update-started.txt";
inline constexpr char markerStarted[] = "started";
inline constexpr char markerCannotRun[] = "cannot run";
inline constexpr char markerAbandoned[] = "abandoned";
// The outcome, one line of tab-separated fields, which the next start shows once:
//   installed<TAB><build>
//   restored<TAB><reason>
//   not restored<TAB><reason><TAB><folder that holds what was not put back>
inline constexpr char resultName[] = "corvane-update-result.txt";
inline constexpr char resultInstalled[] = "installed";
inline constexpr char resultRestored[] = "restored";
inline constexpr char resultNotRestored[] = "not restored";

// The ready marker: the script starts the new build with this environment variable naming a file
// in its own working folder. The build creates that file once its window has drawn its first
// frame; until then the update does not count, and without it in time the script rolls back.
inline constexpr char readyVariable[] = "VELMOR_UPDATE_READY";

// What the program hands the script.
struct HandOff {
    QString script;         // path of the script file
    qint64 processId = 0;   // the program's own process
    QString archive;        // path of the verified archive
    QString installFolder;  // the folder of the executable, as the system writes it
    QString executableName; // the executable's file name
    QString archiveSha256;  // the digest the archive was verified against
    qint64 build = 0;       // the build being installed
    // The SHA-256 of the release's runtime-manifest.json as its publisher signed it; empty for a
    // release that announces no manifest. With it, the script installs only files that the
    // manifest lists, each of the size and digest it gives. "archive" may then also name a
    // folder: the release's files already rebuilt from patches, with the manifest among them
    // (archiveSha256 is then empty).
    QString manifestSha256;
};

// The interpreter's command line, each item one argument: no profile; never a prompt (a script
// that would ask something fails instead of waiting for nobody); the user's own execution policy
// set aside (one set by Group Policy still wins, and the script then never starts); the script
// and its seven arguments by position.
inline QStringList commandLine(const HandOff &handOff)
{
    return {
        QStringLiteral("-NoProfile"),
        QStringLiteral("-NonInteractive"),
        QStringLiteral("-ExecutionPolicy"),
        QStringLiteral("Bypass"),
        QStringLiteral("-File"),
        handOff.script,
        QString::number(handOff.processId),
        handOff.archive,
        handOff.installFolder,
        handOff.executableName,
        handOff.archiveSha256,
        QString::number(handOff.build),
        handOff.manifestSha256,
    };
}

} // namespace UpdaterContract
