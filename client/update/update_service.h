#pragma once

#include "http_client.h"
#include "message_exception.h"
#include "updater_contract.h"

#include <QDeadlineTimer>
#include <QList>
#include <QLockFile>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// The one failure type of the update client; its message is shown or logged unchanged.
class UpdateException : public MessageException {
public:
    using MessageException::MessageException;
};

// A file the update endpoint announces beside the archive: where to fetch it, and the length and
// digest it must have.
struct ReleaseFile {
    QString url;
    QString sha256; // 64 lower-case hexadecimal digits
    qint64 size = 0;

    bool operator==(const ReleaseFile &) const = default;
};

// The metadata of one release, as the update endpoint announces it.
struct AppRelease {
    QString version;
    qint64 build = 0;
    QString url;
    QString sha256; // lower case
    qint64 size = 0;
    // The publisher's Ed25519 signature (base64), an extra member that older clients ignore;
    // empty when the server sent none.
    QString signature;
    // Extra members for updates that fetch only what changed; each absent when the server sent
    // none or sent it malformed (the archive still works then). The manifest lists every file of
    // the release with its size and digest; its signature (base64 Ed25519) covers its digest.
    std::optional<ReleaseFile> manifest{};
    QString manifestSignature{};
    // The patch index: for each content of the release, the objects it can be rebuilt from.
    std::optional<ReleaseFile> delta{};
    // Where the objects are fetched: this reference followed by the object's digest.
    QString objects{};

    // Fails with UpdateException("The update server returned invalid metadata.") when a member
    // is missing or of the wrong type. Integers must be written without fraction or exponent and
    // fit in 64 signed bits.
    static AppRelease fromJson(const nlohmann::json &object);

    bool operator==(const AppRelease &) const = default;
};

// Client of the gateway's update endpoints: the release check, the verified download and the
// hand-off to the updater script. Made per use from the settings and dropped afterwards.
// How an update made of the changes to the installed files comes together: for each file of
// the new release, where its bytes come from, and the objects to fetch for that.
struct DeltaPlan {
    enum class Source {
        Reuse, // the installed file already has the content
        Patch, // a patch applied to the installed file
        Full,  // the whole content, compressed
    };
    struct File {
        QString path; // relative to the install folder, "/" between the parts
        QString sha256;
        qint64 size = 0;
        bool executable = false;
        Source source = Source::Full;
        QString installed; // the installed file (Reuse, Patch)
        QString object;    // the object's digest (Patch, Full)
    };
    QByteArray manifest; // the manifest's bytes, checked against the release
    QList<File> files;
    // Each object once, in the order they are fetched, with its size.
    QList<std::pair<QString, qint64>> objects;
    qint64 fetchBytes = 0;
    // The largest file of the release: the decompressor's window never needs to be larger.
    qint64 largestFile = 0;
};

class UpdateService {
public:
    UpdateService(QUrl baseUri, QString token, std::unique_ptr<HttpClient> client);
    // From the connection's base URL, token and pin, with a new HTTP client.
    static std::unique_ptr<UpdateService> fromConnection(const Connection &connection);

    const QUrl baseUri;
    const QString token;

    // The publisher's Ed25519 public key (32 raw bytes). A service with a key installs only
    // archives that carry a valid signature; one without behaves as before. The platform's
    // (built in) by default.
    QByteArray publisherKey;
    // What the publisher signs: the platform, the build and the archive's digest, so a signed
    // archive can be neither swapped nor passed off as another build.
    static QByteArray signedMessage(const QString &platform, qint64 build, const QString &sha256);
    // The same for the release's manifest, which names every file of the release with its digest.
    static QByteArray manifestSignedMessage(const QString &platform, qint64 build, const QString &sha256);
    // The manifest's digest when the release announces a manifest that may be trusted here: one
    // with a matching signature, or any when this service has no publisher key.
    std::optional<QString> trustedManifestSha256(const AppRelease &release) const;
    // True when the release can be fetched as the changes to the installed files.
    bool offersDelta(const AppRelease &release) const;

    // The largest archive the program downloads, whatever a release announces.
    static constexpr qint64 maxArchiveSize = qint64(4) * 1024 * 1024 * 1024;
    // Room the temporary folder must keep beside the archive.
    static constexpr qint64 freeSpaceMargin = qint64(256) * 1024 * 1024;

    // The update check's exchange as the gateway answered it. Failures of the HTTP layer
    // (time-out, connection, certificate) arrive as they are; the connection form tells them
    // apart, the release check turns them into UpdateException.
    struct CheckReply {
        int status = 0;
        QByteArray body;
        QByteArray contentType;
    };
    QCoro::Task<CheckReply> _requestRelease(QDeadlineTimer deadline);

    // A release newer than the running build, or none. With a publisher key, a newer release
    // whose signature does not match fails with UpdateException and is never offered.
    QCoro::Task<std::optional<AppRelease>> checkForUpdate();
    // Fetches the archive to "corvane-update.zip" in the temporary folder, reporting the received
    // fraction after each chunk, and gives its path once its length and digest are verified.
    // Refused before the request: a size above maxArchiveSize or above the temporary folder's
    // free space less freeSpaceMargin. Ended at once, with the partial file deleted: more bytes
    // than announced, no byte for the downloadStall time limit, a write that fails.
    QCoro::Task<QString> download(AppRelease release, std::function<void(double)> onProgress);
    // Hands the archive to the updater script, with the digest and build the release announced
    // (the script checks its own copy of the archive against them); true once the updater has
    // said that it runs. The caller must then end the program. An updater that does not say so
    // in time, or says it cannot work here, fails with UpdateException: the program must stay.
    // `archive` may also name a folder with the release's files already staged (stageDelta).
    QCoro::Task<bool> install(QString archive, AppRelease release);
    QCoro::Task<> _startWindowsUpdater(QString archive, AppRelease release);

    // The update as the changes to the installed files (delta_update.cpp). planDelta fetches the
    // manifest and the patch index and decides, for each file, whether the installed one is kept,
    // patched or fetched whole; stageDelta fetches the objects, rebuilds every file in the staging
    // folder, checks each against the manifest and gives the folder. Either fails with
    // UpdateException (or a failure of the platform) for anything that keeps the delta from
    // being used; the caller then takes the archive.
    QCoro::Task<DeltaPlan> planDelta(AppRelease release);
    QCoro::Task<QString> stageDelta(AppRelease release, DeltaPlan plan, std::function<void(double)> onProgress);
    // Fetches one object into `path`, resuming an interrupted transfer where it broke off.
    // `onBytes` hears of each piece written (a negative count when the server starts over).
    QCoro::Task<> _fetchObject(QString reference, QString digest, qint64 size, QString path,
                               std::function<void(qint64)> onBytes);
    // A small file announced with its size and digest (the manifest, the index), in memory.
    QCoro::Task<QByteArray> _fetchAnnounced(ReleaseFile file);

    // One Velmor at a time downloads and installs an update: a lock file in the temporary
    // folder, held while the returned object lives. The updater script takes the same file once
    // the program has ended and holds it until its installation is over. UpdateException("An
    // update is already being installed.") when another program or an updater holds it.
    static std::unique_ptr<QLockFile> lockUpdate();
    // What the updater wrote about the last installation, as the notice to show, read once: the
    // file is deleted. None when there is no result (or none that can be read).
    static std::optional<QString> takeUpdateResult();

    // An absolute URI on the server of baseUri: a reference contributes only its path and query.
    QUrl _endpoint(const QString &reference) const;
    HttpHeaders _headers() const;
    // A reply body as the check reads it, whatever its status: text by the charset of its
    // Content-Type, then JSON; anything but an object counts as an empty one. Unreadable text or
    // JSON fails with UpdateException("The update server returned invalid data.").
    static nlohmann::json _decodeReply(const QByteArray &body, const QByteArray &contentType);

    // The updater script, byte for byte as it is written out.
    static QByteArray updaterScript();
    static QString archiveName() { return QString::fromLatin1(UpdaterContract::archiveName); }
    static QString scriptName() { return QString::fromLatin1(UpdaterContract::scriptName); }
    static QString resultName() { return QString::fromLatin1(UpdaterContract::resultName); }
    static QString lockName() { return QString::fromLatin1(UpdaterContract::lockName); }

private:
    std::unique_ptr<HttpClient> client;
};

// SHA-256 of a file, read in pieces off the UI thread, as 64 lower-case hexadecimal digits.
// Throws PlatformFailure when the file cannot be read.
QCoro::Task<QString> sha256OfFile(QString path);
