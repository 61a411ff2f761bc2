#pragma once

#include "update_service.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// The parts of an update made of the changes to the installed files that need no network: reading
// the manifest and the patch index, and deciding where each file comes from. The fetching and
// staging are UpdateService::planDelta and stageDelta.
namespace DeltaUpdate {

// The objects on their way, in the temporary folder beside the rebuilt release (whose folder and
// manifest names the updater knows too: UpdaterContract::stagedFolderName and manifestName).
inline constexpr char objectsName[] = "corvane-update-objects";

// One file of the release as the manifest lists it.
struct ManifestEntry {
    QString path;
    QString sha256;
    qint64 size = 0;
    bool executable = false;
};

struct IndexObject {
    QString object; // the object's digest, which is also its name on the server
    qint64 size = 0;
};

// What the index offers for one content: the whole of it, and patches keyed by the digest of the
// older content they apply to.
struct IndexEntry {
    std::optional<IndexObject> full;
    QHash<QString, IndexObject> patches;
};
using PatchIndex = QHash<QString, IndexEntry>; // by the content's digest

bool isDigest(const QString &text);
// A path relative to the install folder that stays inside it.
bool isReleasePath(const QString &path);

// Fail with UpdateException when the bytes cannot be read as such, or when the manifest has an
// entry that could not be installed safely.
QList<ManifestEntry> parseManifest(const QByteArray &bytes);
PatchIndex parseIndex(const QByteArray &bytes);

// For each file of the manifest: the installed file at the same path when it has the content
// already; else a patch from the installed file's content when the index has one; else the whole
// content. `installedDigests` maps a path of the manifest to the digest of the installed file at
// that path (absent: no such file). Fails with UpdateException when the index lacks what a file
// needs.
DeltaPlan plan(const QList<ManifestEntry> &manifest, const PatchIndex &index,
               const QHash<QString, QString> &installedDigests, const QString &installFolder);

// A number of bytes for people: "850 bytes", "168 KB", "16.9 MB".
QString describeSize(qint64 bytes);

// In the temporary folder; PlatformFailure when there is none.
QString stagingFolder();
QString objectsFolder();
// Removes both, with what they hold; never fails.
void removeWorkFolders();

} // namespace DeltaUpdate
