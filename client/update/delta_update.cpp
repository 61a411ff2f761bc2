// The update as the changes to the installed files: the release's manifest names every file with
// its size and digest, the patch index names for each content the objects it can be rebuilt from
// (the whole content, or a patch from an older content), and the objects are fetched by digest.
// Every file is rebuilt in the staging folder and checked against the manifest before anything
// is handed to the updater; the index is not signed, so a wrong one can only make this fail.

#include "delta_update.h"

#include "platform.h"
#include "release_json.h"
#include "update_service.h"
#include "updater_contract.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <zstd.h>

#include <algorithm>

using ReleaseJson::member;

namespace {

// The manifest and the index are small; a larger announcement is not read into memory.
constexpr qint64 maxIndexSize = 64 * 1024 * 1024;
// How often an object whose transfer broke off is asked for again, from where it broke off.
constexpr int maxResumes = 3;

// A byte count: a whole number, not below zero.
std::optional<qint64> readSize(const nlohmann::json &value)
{
    // A negative number such as -1 ends as no value, just like something readInteger cannot read,
    // so callers test one optional for both.
    const auto size = ReleaseJson::readInteger(value);
    return size && *size >= 0 ? size : std::nullopt;
}

// Gives nothing instead of throwing on a malformed value, because the callers differ:
// parseManifest then rejects the whole document, while parseIndex leaves the entry out. The type
// is tested first since get<std::string>() throws on anything but a string.
std::optional<QString> readDigest(const nlohmann::json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>());
    if (!DeltaUpdate::isDigest(text))
        return std::nullopt;
    return text;
}

UpdateException failure(const QString &message)
{
    return UpdateException(message);
}

// Used for messages only; the paths handed to QFile and QDir keep their forward slashes.
QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// What a worker thread did: empty, or why it could not.
using WorkResult = QString;

// Rebuilds one file into `target`: a copy of the installed file, or an object decompressed (a
// patch with the installed file's content as its prefix). The output may never grow past the
// size the manifest gives, so a wrong object cannot fill the disk.
WorkResult rebuildBlocking(DeltaPlan::File file, QString objectPath, QString target, int windowLogMax)
{
    if (file.source == DeltaPlan::Source::Reuse) {
        // QFile::copy does not overwrite, so a file already at the target has to go first.
        QFile::remove(target);
        QFile source(file.installed);
        if (!source.copy(target))
            return QStringLiteral("Could not copy %1: %2").arg(native(file.installed), source.errorString());
        return {};
    }

    // From here on the content comes from a zstd frame in the objects folder; only a patch reads
    // the installed file as well.
    QFile input(objectPath);
    if (!input.open(QIODevice::ReadOnly))
        return QStringLiteral("Could not read %1: %2").arg(native(objectPath), input.errorString());
    QFile output(target);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("Could not write %1: %2").arg(native(target), output.errorString());

    // The deleter frees the context on each early return below.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context)
        return QStringLiteral("The decompressor could not be made.");
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLogMax);
    QByteArray base; // kept until the frame is done: the decompressor reads it in place
    if (file.source == DeltaPlan::Source::Patch) {
        QFile installed(file.installed);
        if (!installed.open(QIODevice::ReadOnly))
            return QStringLiteral("Could not read %1: %2").arg(native(file.installed), installed.errorString());
        // readAll signals a failed read only through error(). A base cut short would not be the
        // content the patch was made from, so the error is checked before the bytes are used.
        base = installed.readAll();
        if (installed.error() != QFileDevice::NoError)
            return QStringLiteral("Could not read %1: %2").arg(native(file.installed), installed.errorString());
        // The prefix applies to the next frame only, which fits objects of exactly one frame.
        const std::size_t result = ZSTD_DCtx_refPrefix(context.get(), base.constData(), std::size_t(base.size()));
        if (ZSTD_isError(result))
            return QStringLiteral("The patch base could not be used: %1").arg(QString::fromUtf8(ZSTD_getErrorName(result)));
    }

    QByteArray in(int(ZSTD_DStreamInSize()), Qt::Uninitialized);
    QByteArray out(int(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    qint64 written = 0;
    // Holds zstd's last return value: 0 once a frame is fully decoded and handed over, otherwise
    // above 0 or an error code. Starting at 1 keeps an empty object file from passing as a
    // finished frame; it ends in the message about stopping in the middle.
    std::size_t pending = 1; // not yet at the end of the frame
    bool ended = false;
    while (!ended) {
        const qint64 read = input.read(in.data(), in.size());
        if (read < 0)
            return QStringLiteral("Could not read %1: %2").arg(native(objectPath), input.errorString());
        if (read == 0)
            break;
        ZSTD_inBuffer source{in.constData(), std::size_t(read), 0};
        while (source.pos < source.size) {
            // Input is left although the frame is complete. Example: a read of 500 bytes whose
            // frame ends at 480 leaves source.pos at 480 with pending at 0, and the next pass
            // stops here instead of appending a second frame's output.
            if (pending == 0)
                return QStringLiteral("The object %1 holds more than one frame.").arg(file.object);
            ZSTD_outBuffer sink{out.data(), std::size_t(out.size()), 0};
            pending = ZSTD_decompressStream(context.get(), &sink, &source);
            if (ZSTD_isError(pending))
                return QStringLiteral("The object %1 could not be decompressed: %2")
                    .arg(file.object, QString::fromUtf8(ZSTD_getErrorName(pending)));
            // Tested before the write, so at most file.size bytes are written. With a size of 1000
            // and 900 written, a sink of 128 bytes exceeds the remaining 100 and the rebuild
            // fails.
            if (qint64(sink.pos) > file.size - written)
                return QStringLiteral("%1 came out longer than its manifest says.").arg(file.path);
            if (output.write(out.constData(), qint64(sink.pos)) != qint64(sink.pos))
                return QStringLiteral("Could not write %1: %2").arg(native(target), output.errorString());
            written += qint64(sink.pos);
        }
        // Both conditions count. At the end of the input with pending above 0, the next read
        // returns 0 and leaves the loop for the drain below; a finished frame with input left goes
        // round again and is caught as a second frame.
        ended = input.atEnd() && pending == 0;
    }
    // The decoder may still hold output it could not hand over for want of room.
    while (pending != 0) {
        // With an empty input, zstd can only hand over what it already holds.
        ZSTD_inBuffer source{nullptr, 0, 0};
        ZSTD_outBuffer sink{out.data(), std::size_t(out.size()), 0};
        pending = ZSTD_decompressStream(context.get(), &sink, &source);
        if (ZSTD_isError(pending))
            return QStringLiteral("The object %1 could not be decompressed: %2")
                .arg(file.object, QString::fromUtf8(ZSTD_getErrorName(pending)));
        // No output while the frame is still pending means that nothing is left to flush and the
        // input itself was cut short. Without this exit the loop would go on asking for bytes that
        // cannot come.
        if (sink.pos == 0)
            break;
        if (qint64(sink.pos) > file.size - written)
            return QStringLiteral("%1 came out longer than its manifest says.").arg(file.path);
        if (output.write(out.constData(), qint64(sink.pos)) != qint64(sink.pos))
            return QStringLiteral("Could not write %1: %2").arg(native(target), output.errorString());
        written += qint64(sink.pos);
    }
    if (pending != 0)
        return QStringLiteral("The object %1 ends in the middle of its frame.").arg(file.object);
    if (!output.flush())
        return QStringLiteral("Could not write %1: %2").arg(native(target), output.errorString());
    // close() returns nothing, so a failure in it shows only in error().
    output.close();
    if (output.error() != QFileDevice::NoError)
        return QStringLiteral("Could not write %1: %2").arg(native(target), output.errorString());
    // A result shorter than file.size is not noticed here; stageDelta compares size and digest
    // afterwards.
    return {};
}

// The window the decompressor accepts: enough for the largest file (a patch's window covers the
// old content and the new one), never less than zstd's own default limit, never above 31.
int windowLogFor(qint64 largestFile)
{
    // Traced: a largest file of 200 MiB moves log from 27 to 28, as 128 MiB is too small and 256
    // MiB is enough, and the result is 29, one doubling more to make room for the old content. Up
    // to 128 MiB the result is 28; above 512 MiB it is 31.
    int log = 27; // what zstd accepts by default (128 MiB)
    while (log < 31 && (qint64(1) << log) < largestFile)
        ++log;
    return std::min(31, log + 1);
}
} // namespace

namespace DeltaUpdate {

// Accepts 64 lowercase hex digits, the form toHex() gives for SHA-256, so digests can be compared
// as plain strings. Uppercase digits are refused. stageDelta also uses digests as file names and
// appends them to the objects reference, so no separator or dot may get through.
bool isDigest(const QString &text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

bool isReleasePath(const QString &path)
{
    // Relative, "/" between the parts, nothing that could climb out of the folder or name a drive
    // or a stream.
    if (path.isEmpty() || path.contains(u'\\') || path.contains(u':') || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(u'/');
    // The empty part covers several cases: "/a" splits into "" and "a", "a//b" has an empty middle
    // and "a/" an empty end, so absolute paths and doubled or trailing slashes fail here.
    return std::none_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}

// One unusable entry rejects the whole manifest with an UpdateException, so a plan never covers
// just a part of the release. An empty "contents" object is accepted and gives an empty list.
QList<ManifestEntry> parseManifest(const QByteArray &bytes)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.toStdString());
    } catch (const nlohmann::json::exception &) {
        throw failure(QStringLiteral("The update's manifest is not valid JSON."));
    }
    const nlohmann::json contents = member(document, "contents");
    if (!contents.is_object())
        throw failure(QStringLiteral("The update's manifest lists no contents."));
    QList<ManifestEntry> entries;
    QSet<QString> seen;
    for (const auto &[name, entry] : contents.items()) {
        const QString path = QString::fromStdString(name);
        const auto sha256 = readDigest(member(entry, "sha256"));
        const auto size = readSize(member(entry, "size"));
        const nlohmann::json executable = member(entry, "executable");
        // The manifest's own name is refused in any letter case, because stageDelta writes the
        // manifest under that name in the same folder and would overwrite the rebuilt file.
        if (!isReleasePath(path) || !sha256 || !size || !executable.is_boolean()
            || path.compare(QLatin1String(UpdaterContract::manifestName), Qt::CaseInsensitive) == 0)
            throw failure(QStringLiteral("The update's manifest has an entry that cannot be used: %1").arg(path));
        // Windows does not tell names apart by case.
        if (seen.contains(path.toLower()))
            throw failure(QStringLiteral("The update's manifest names a file twice: %1").arg(path));
        // Kept in lower case: after "App.exe" is stored as "app.exe", an entry "APP.exe" finds it
        // and is refused. On Windows both would be rebuilt into the same file.
        seen.insert(path.toLower());
        entries.append(ManifestEntry{path, *sha256, *size, executable.get<bool>()});
    }
    return entries;
}

// The result is keyed by the digest of the wanted content; inside each entry the patches are keyed
// by the digest of the old content they start from. Only invalid JSON or a missing "files" object
// throws.
PatchIndex parseIndex(const QByteArray &bytes)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.toStdString());
    } catch (const nlohmann::json::exception &) {
        throw failure(QStringLiteral("The update's patch index is not valid JSON."));
    }
    const nlohmann::json files = member(document, "files");
    if (!files.is_object())
        throw failure(QStringLiteral("The update's patch index lists no files."));
    const auto readObject = [](const nlohmann::json &value) -> std::optional<IndexObject> {
        const auto object = readDigest(member(value, "object"));
        const auto size = readSize(member(value, "size"));
        if (!object || !size)
            return std::nullopt;
        return IndexObject{*object, *size};
    };
    // Entries that cannot be read are left out: a file that needs one makes the plan fail.
    PatchIndex index;
    for (const auto &[target, entry] : files.items()) {
        const QString digest = QString::fromStdString(target);
        if (!isDigest(digest))
            continue;
        IndexEntry read;
        // An entry without a readable whole copy is still kept, since a patch in it may serve the
        // installed file. plan() throws only if it needs the whole copy.
        read.full = readObject(member(entry, "full"));
        const nlohmann::json patches = member(entry, "patches");
        if (patches.is_object()) {
            for (const auto &[base, patch] : patches.items()) {
                const QString baseDigest = QString::fromStdString(base);
                if (const auto object = readObject(patch); object && isDigest(baseDigest))
                    read.patches.insert(baseDigest, *object);
            }
        }
        index.insert(digest, read);
    }
    return index;
}

// Picks for each manifest entry the first source that applies: the installed file when its digest
// already matches, a patch from the installed content, then the whole object. It works on its
// arguments alone and reads no files. installedDigests is keyed by manifest path and has no entry
// for a file that is absent or unreadable.
DeltaPlan plan(const QList<ManifestEntry> &manifest, const PatchIndex &index,
               const QHash<QString, QString> &installedDigests, const QString &installFolder)
{
    DeltaPlan plan;
    QSet<QString> fetched;
    const auto fetch = [&](const IndexObject &object) {
        // Files can share content: two that need the same object of 5000 bytes give one entry in
        // objects and add 5000 to fetchBytes, not 10000. The free-space check and the progress
        // fraction both rest on that sum.
        if (fetched.contains(object.object))
            return;
        fetched.insert(object.object);
        plan.objects.append({object.object, object.size});
        plan.fetchBytes += object.size;
    };
    for (const ManifestEntry &entry : manifest) {
        DeltaPlan::File file{entry.path, entry.sha256, entry.size, entry.executable, DeltaPlan::Source::Full, {}, {}};
        plan.largestFile = std::max(plan.largestFile, entry.size);
        // value() gives an empty string for a path without a digest, which the tests below treat
        // as not installed.
        const QString installed = installedDigests.value(entry.path);
        const QString installedPath = QDir(installFolder).filePath(entry.path);
        if (!installed.isEmpty() && installed == entry.sha256) {
            file.source = DeltaPlan::Source::Reuse;
            file.installed = installedPath;
        } else {
            // The index is consulted only for content that is not installed yet, so it may lack
            // unchanged files.
            const auto found = index.constFind(entry.sha256);
            if (found == index.constEnd())
                throw failure(QStringLiteral("The patch index has nothing for %1.").arg(entry.path));
            // The patch is looked up by what is really on disk, not by a version number: a file
            // changed locally has a digest that no patch lists, and it falls through to the whole
            // object.
            const auto patch = installed.isEmpty() ? found->patches.constEnd() : found->patches.constFind(installed);
            if (patch != found->patches.constEnd()) {
                file.source = DeltaPlan::Source::Patch;
                file.installed = installedPath;
                file.object = patch->object;
                fetch(*patch);
            } else if (found->full) {
                file.object = found->full->object;
                fetch(*found->full);
            } else {
                throw failure(QStringLiteral("The patch index has no whole copy of %1.").arg(entry.path));
            }
        }
        plan.files.append(file);
    }
    return plan;
}

// Units are decimal, and the limits apply before rounding: 999 gives "999 bytes", 1500 gives "2
// KB", 12345678 gives "12.3 MB", and 999999 is still in the KB branch and gives "1000 KB".
QString describeSize(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 KB").arg(qRound64(double(bytes) / 1000.0));
    if (bytes < qint64(1000) * 1000 * 1000)
        return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 1);
}

QString stagingFolder()
{
    return QDir(Platform::instance().tempDirectory()).filePath(QLatin1String(UpdaterContract::stagedFolderName));
}

QString objectsFolder()
{
    return QDir(Platform::instance().tempDirectory()).filePath(QLatin1String(objectsName));
}

// A folder that does not exist counts as removed, so this can run before the first staging too.
// Catching PlatformFailure also matters for stageDelta's error path, where a new exception would
// replace the one being handled.
void removeWorkFolders()
{
    try {
        QDir(stagingFolder()).removeRecursively();
        QDir(objectsFolder()).removeRecursively();
    } catch (const PlatformFailure &) {
        // No temporary folder: nothing was written either.
    }
}

} // namespace DeltaUpdate

// Loads a small file into memory and returns it only when its length and SHA-256 match the
// announcement. planDelta fetches both the manifest and the index through it, so parsing starts
// from checked bytes.
QCoro::Task<QByteArray> UpdateService::_fetchAnnounced(ReleaseFile file)
{
    if (file.size > maxIndexSize)
        throw failure(QStringLiteral("%1 is too large.").arg(file.url));
    const QDeadlineTimer headDeadline(Platform::instance().timeLimits().downloadHead);
    HttpRequest request{"GET", _endpoint(file.url), _headers(), {}};
    std::unique_ptr<HttpResponse> response = co_await client->send(std::move(request), headDeadline);
    if (response->status() != 200)
        throw failure(QStringLiteral("%1 could not be fetched (%2).").arg(file.url).arg(response->status()));
    QByteArray body;
    const auto stall = Platform::instance().timeLimits().downloadStall;
    while (true) {
        // Each chunk gets a fresh deadline: a slow transfer may go on as long as bytes keep
        // coming, and only a pause longer than the stall limit ends it.
        std::optional<QByteArray> chunk = co_await response->readChunk(QDeadlineTimer(stall));
        if (!chunk)
            break;
        // Compared with the room that is left before appending, so body never grows past
        // file.size, which was checked against maxIndexSize above.
        if (chunk->size() > file.size - body.size())
            throw failure(QStringLiteral("%1 is longer than announced.").arg(file.url));
        body += *chunk;
    }
    if (body.size() != file.size)
        throw failure(QStringLiteral("%1 is shorter than announced.").arg(file.url));
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
    if (digest != file.sha256)
        throw failure(QStringLiteral("%1 does not have the announced digest.").arg(file.url));
    co_return body;
}

// Streams one object to path and checks its digest at the end, resuming with range requests when
// the transfer breaks off. onBytes gets changes, not totals, and a change can be negative. The
// path is truncated at the start, so a resume relies only on bytes received within this call.
QCoro::Task<> UpdateService::_fetchObject(QString reference, QString digest, qint64 size, QString path,
                                          std::function<void(qint64)> onBytes)
{
    Platform &platform = Platform::instance();
    const auto stall = platform.timeLimits().downloadStall;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw PlatformFailure(QStringLiteral("Could not write %1: %2").arg(native(path), file.errorString()));
    qint64 received = 0;
    int resumes = 0;
    while (true) {
        HttpRequest request{"GET", _endpoint(reference), _headers(), {}, 4 * 1024 * 1024};
        // Ranges count from 0, so the number of bytes received is also the offset of the next one:
        // after 4000000 bytes the header reads "bytes=4000000-".
        if (received > 0)
            request.headers.append({"Range", "bytes=" + QByteArray::number(received) + '-'});
        try {
            const QDeadlineTimer headDeadline(platform.timeLimits().downloadHead);
            std::unique_ptr<HttpResponse> response = co_await client->send(std::move(request), headDeadline);
            const int status = response->status();
            // A 200 in answer to a range request carries the object from byte 0; appending it to
            // what is there would spoil the file.
            if (status == 200 && received > 0) {
                // The server sent the whole object again: start over.
                file.resize(0);
                // resize() does not bring the write position back to the start, so it is moved
                // separately.
                file.seek(0);
                if (onBytes)
                    onBytes(-received);
                // Reset after onBytes has taken the old count back. With 300 bytes received the
                // caller's total drops by 300, and the bytes sent again are not counted twice.
                received = 0;
            } else if (status != (received > 0 ? 206 : 200)) {
                throw failure(QStringLiteral("The object %1 could not be fetched (%2).").arg(digest).arg(status));
            }
            while (true) {
                std::optional<QByteArray> chunk = co_await response->readChunk(QDeadlineTimer(stall));
                if (!chunk)
                    break;
                if (chunk->size() > size - received)
                    throw failure(QStringLiteral("The object %1 is longer than announced.").arg(digest));
                if (file.write(*chunk) != chunk->size())
                    throw PlatformFailure(QStringLiteral("Could not write %1: %2").arg(native(path), file.errorString()));
                // Counted only after the write succeeded, so a resume never skips bytes that did
                // not get into the file.
                received += chunk->size();
                if (onBytes)
                    onBytes(chunk->size());
            }
        } catch (const ConnectionFailure &) {
            // broke off: asked for again below, from where it broke off
        } catch (const HttpTimeout &) {
            // stalled: the same
        }
        // A body that ended early, with or without an error, is asked for again from there on.
        if (received == size)
            break;
        // The first request is not a resume: with maxResumes at 3, up to four requests go out, and
        // the fourth incomplete one throws. The count is for the whole object and is not reset by
        // progress.
        if (++resumes > maxResumes)
            throw failure(QStringLiteral("The object %1 could not be fetched whole.").arg(digest));
    }
    if (!file.flush())
        throw PlatformFailure(QStringLiteral("Could not write %1: %2").arg(native(path), file.errorString()));
    // Flushed and closed before hashing, because sha256OfFile opens the file by its path and must
    // find all the bytes there.
    file.close();
    // Covers the file as a whole, so pieces from different responses that do not fit together are
    // caught here.
    const QString actual = co_await sha256OfFile(path);
    if (actual != digest)
        throw failure(QStringLiteral("The object %1 does not have its digest.").arg(digest));
}

// Fetches and checks the manifest and the index, hashes the installed files and leaves the choice
// of sources to DeltaUpdate::plan. It writes nothing; stageDelta carries the plan out.
QCoro::Task<DeltaPlan> UpdateService::planDelta(AppRelease release)
{
    // The manifest and delta optionals are dereferenced below on the strength of this check.
    if (!offersDelta(release))
        throw failure(QStringLiteral("The update has no signed manifest and patch index."));
    auto fetchingManifest = _fetchAnnounced(*release.manifest);
    const QByteArray manifest = co_await fetchingManifest;
    auto fetchingIndex = _fetchAnnounced(*release.delta);
    const QByteArray index = co_await fetchingIndex;
    const QList<DeltaUpdate::ManifestEntry> entries = DeltaUpdate::parseManifest(manifest);
    const DeltaUpdate::PatchIndex patches = DeltaUpdate::parseIndex(index);

    // The installed files at the same paths, by content: the bases the patches apply to.
    const QString installFolder = QFileInfo(Platform::instance().executablePath()).absolutePath();
    // Keyed by the manifest's path, as plan() looks it up. Installed files that the manifest does
    // not name are never hashed.
    QHash<QString, QString> installed;
    for (const DeltaUpdate::ManifestEntry &entry : entries) {
        const QString path = QDir(installFolder).filePath(entry.path);
        if (!QFileInfo(path).isFile())
            continue;
        try {
            auto hashing = sha256OfFile(path);
            installed.insert(entry.path, co_await hashing);
        } catch (const PlatformFailure &) {
            // Unreadable: as if it were not there, so the whole file is fetched.
        }
    }
    DeltaPlan plan = DeltaUpdate::plan(entries, patches, installed, installFolder);
    // The bytes as fetched, not the parsed entries written out again: stageDelta puts exactly
    // these into the staging folder.
    plan.manifest = manifest;
    co_return plan;
}

// Fetches the plan's objects, rebuilds and checks each file, and returns the staging folder. The
// manifest is written last, so it is there only after each file has passed. On any exception both
// work folders are cleared and the exception goes on to the caller.
QCoro::Task<QString> UpdateService::stageDelta(AppRelease release, DeltaPlan plan, std::function<void(double)> onProgress)
{
    const QString staging = DeltaUpdate::stagingFolder();
    const QString objects = DeltaUpdate::objectsFolder();
    try {
        // Whatever an earlier update left there goes first: the folder must hold this release alone.
        DeltaUpdate::removeWorkFolders();
        if (!QDir().mkpath(staging) || !QDir().mkpath(objects))
            throw PlatformFailure(QStringLiteral("Could not make %1.").arg(native(staging)));

        // The objects and the rebuilt files lie on the disk together until the end, so their sizes
        // add up: 10 MB of objects for 80 MB of files needs 90 MB, plus the manifest and the
        // margin.
        qint64 needed = plan.fetchBytes + plan.manifest.size();
        for (const DeltaPlan::File &file : std::as_const(plan.files))
            needed += file.size;
        // Asked after mkpath, since the storage is looked up through a folder that must exist. If
        // the free space is unknown, the check is skipped.
        const QStorageInfo storage(staging);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && needed > storage.bytesAvailable() - freeSpaceMargin)
            throw failure(QStringLiteral("There is not enough free space in the temporary folder for the update."));

        qint64 fetched = 0;
        // Captures this coroutine's locals by reference, which holds because each fetch is awaited
        // before they go out of scope. The fraction falls when an object starts over. fetchBytes
        // is 0 when each file is reused, hence the test before dividing.
        const auto onBytes = [&fetched, &plan, &onProgress](qint64 bytes) {
            fetched += bytes;
            if (onProgress && plan.fetchBytes > 0)
                onProgress(double(fetched) / double(plan.fetchBytes));
        };
        for (const auto &[digest, size] : std::as_const(plan.objects)) {
            // The digest is joined to release.objects without a separator, so that reference must
            // already end with whatever belongs between them.
            auto fetching = _fetchObject(release.objects + digest, digest, size, QDir(objects).filePath(digest), onBytes);
            co_await fetching;
        }

        // One limit for the whole plan, taken from its largest file.
        const int windowLogMax = windowLogFor(plan.largestFile);
        for (const DeltaPlan::File &file : std::as_const(plan.files)) {
            const QString target = QDir(staging).filePath(file.path);
            // Manifest paths can contain folders, and QFile does not create missing ones.
            if (!QDir().mkpath(QFileInfo(target).absolutePath()))
                throw PlatformFailure(QStringLiteral("Could not make the folder of %1.").arg(native(target)));
            // Off the window's thread: a large file takes a while to decompress or copy.
            QFuture<WorkResult> rebuilding = QtConcurrent::run(rebuildBlocking, file, QDir(objects).filePath(file.object),
                                                               target, windowLogMax);
            const WorkResult problem = co_await rebuilding;
            // The worker returns its error as text, and it becomes an exception here, back in the
            // coroutine.
            if (!problem.isEmpty())
                throw failure(problem);
#ifndef Q_OS_WIN
            constexpr auto executableBits = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
            // A decompressed file starts without execute bits, while a copied one brings the
            // installed file's permissions along. Setting or clearing the bits makes both follow
            // the manifest.
            const QFile::Permissions permissions = QFile::permissions(target);
            QFile::setPermissions(target, file.executable ? permissions | executableBits : permissions & ~executableBits);
#endif
            auto hashing = sha256OfFile(target);
            const QString digest = co_await hashing;
            // The check that decides for all three sources alike: it catches an installed file
            // that changed after planDelta hashed it, a patch listed for the wrong base and an
            // output that came out too short.
            if (QFileInfo(target).size() != file.size || digest != file.sha256)
                throw failure(QStringLiteral("%1 does not match the update's manifest once rebuilt.").arg(file.path));
        }

        const QString manifestPath = QDir(staging).filePath(QLatin1String(UpdaterContract::manifestName));
        QFile manifest(manifestPath);
        if (!manifest.open(QIODevice::WriteOnly | QIODevice::Truncate) || manifest.write(plan.manifest) != plan.manifest.size()
            || !manifest.flush())
            throw PlatformFailure(QStringLiteral("Could not write %1: %2").arg(native(manifestPath), manifest.errorString()));
        manifest.close();
        // The objects have done their work once the files are rebuilt; the staging folder alone is
        // handed on.
        QDir(objects).removeRecursively();
    } catch (...) {
        DeltaUpdate::removeWorkFolders();
        throw;
    }
    co_return staging;
}
