/*
 * Asks the update server for a newer build, downloads and checks its archive, and starts a script
 * outside the program that installs it. checkForUpdate turns the reply into an AppRelease, and
 * that value is passed on to offersDelta, download and install, so the digests and signatures read
 * at the check are the ones compared later. The archive, the script, the lock and the result line
 * lie in the platform's temporary folder, shared by running copies of the program, so lockUpdate
 * must be held from before the download until the program ends. takeUpdateResult belongs to the
 * next start and reads what the updater left there.
 */
#include "update_service.h"

#include "delta_update.h"
#include "platform.h"
#include "release_json.h"
#include "text_util.h"
#include "updater_handshake.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <charconv>

#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
#include <openssl/evp.h>
#endif

using ReleaseJson::member;
using ReleaseJson::readInteger;
using ReleaseJson::readText;

namespace {
// A reply that is not JSON gets invalidData; JSON without a usable required member gets
// invalidMetadata. signatureMismatch serves for the archive and the manifest alike.
const QString invalidData = QStringLiteral("The update server returned invalid data.");
const QString invalidMetadata = QStringLiteral("The update server returned invalid metadata.");
const QString signatureMismatch = QStringLiteral("The update signature did not match.");

// How much of a download may wait unread in memory before the connection waits for the disk.
constexpr qint64 downloadBufferSize = 4 * 1024 * 1024;

// {"url": text, "sha256": 64 hex digits, "size": integer >= 0}, or none.
std::optional<ReleaseFile> readReleaseFile(const nlohmann::json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto url = readText(member(value, "url"));
    const auto sha256 = readText(member(value, "sha256"));
    const auto size = readInteger(member(value, "size"));
    // One unusable member drops the whole entry, so whatever is returned here has all three parts.
    // A size of 0 passes, a negative one does not.
    if (!url || url->isEmpty() || !sha256 || !DeltaUpdate::isDigest(sha256->toLower()) || !size || *size < 0)
        return std::nullopt;
    return ReleaseFile{*url, sha256->toLower(), *size};
}

// The running build: the text after "+" in the product version; absent or unreadable is 0.
qint64 runningBuild()
{
    const QByteArray text = Platform::instance().buildNumber().toUtf8();
    qint64 build = 0;
    const char *end = text.constData() + text.size();
    // from_chars stops at the first character it cannot use, so the end is compared as well: "57"
    // gives 57, while "57-dev" stops after the 7 and counts as unreadable. The 0 returned then
    // makes checkForUpdate treat a release with any positive build number as newer.
    const auto [stop, error] = std::from_chars(text.constData(), end, build);
    if (text.isEmpty() || error != std::errc() || stop != end)
        return 0;
    return build;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that may stand in a path as they are: unreserved, sub-delims, ":", "@" and "/".
bool allowedInPath(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // "?" and "#" are not in the list, so inside a path they are encoded and cannot begin a query
    // or a fragment.
    return QByteArrayView("-._~!$&'()*+,;=:@/").contains(char(c));
}

// Percent-encodes what may not stand in a path; valid escapes stay as they are.
QByteArray encodePath(const QByteArray &path)
{
    QByteArray out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path.at(i));
        // Only the percent sign is copied here; its two hex digits follow as ordinary characters
        // on the next turns. The output holds nothing but allowed characters and valid escapes, so
        // encoding it again changes nothing, and _endpoint may encode a path twice. "a b%2F%"
        // becomes "a%20b%2F%25".
        if (c == '%' && i + 2 < path.size() && isHex(path.at(i + 1)) && isHex(path.at(i + 2))) {
            out += '%';
            continue;
        }
        if (c != '%' && allowedInPath(c)) {
            out += char(c);
            continue;
        }
        out += '%';
        // A byte below 16 yields a single hex digit and needs the padding: a tab becomes "%09".
        // Callers pass UTF-8, so a letter outside ASCII turns into one escape for each of its
        // bytes.
        out += QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

// RFC 3986, 5.2.4: removes "." and ".." segments, keeping empty segments ("//") as they are.
QByteArray removeDotSegments(QByteArray input)
{
    // Segments move from input to output one at a time, each with its leading slash, and every
    // branch shortens the input, so the loop ends. For "/a/b/../c" the output grows to "/a/b",
    // then "/../c" becomes "/c" and cuts the output back to "/a", and the result is "/a/c".
    QByteArray output;
    while (!input.isEmpty()) {
        if (input.startsWith("../")) {
            input.remove(0, 3);
        } else if (input.startsWith("./")) {
            input.remove(0, 2);
        } else if (input.startsWith("/./")) {
            input.remove(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.startsWith("/../") || input == "/..") {
            input = input == "/.." ? QByteArray("/") : input.mid(3);
            // With nothing left to go back over, as in "/../x", the output stays empty and the
            // result is "/x".
            const qsizetype last = output.lastIndexOf('/');
            output.truncate(last < 0 ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search starts behind a leading slash because that slash belongs to the segment
            // being moved. In "//x" the first segment is thus "/" alone, which is how empty
            // segments survive.
            const qsizetype next = input.indexOf('/', input.startsWith('/') ? 1 : 0);
            const qsizetype length = next < 0 ? input.size() : next;
            output += input.left(length);
            input.remove(0, length);
        }
    }
    return output;
}

QString hexDigest(const QByteArray &digest)
{
    // toHex writes lower case. AppRelease::fromJson and readReleaseFile lower the server's digests
    // to match, so digests can be compared as plain text.
    return QString::fromLatin1(digest.toHex());
}

// The digest, or the reason the file could not be read. Exceptions stay on this side of the
// thread boundary so the caller can throw a failure that keeps its text.
struct DigestResult {
    // One of the two is filled, never both; sha256OfFile takes a non-empty failure as its sign to
    // throw.
    QString digest;
    QString failure;
};

DigestResult sha256Blocking(const QString &path)
{
    const auto unreadable = [&path](const QFile &file) {
        return DigestResult{{}, QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString())};
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unreadable(file);
    // One buffer of 1 MiB serves the whole file, so memory use does not grow with the size of the
    // archive.
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return DigestResult{{}, QStringLiteral("SHA-256 is not available.")};
#else
    QCryptographicHash hash(QCryptographicHash::Sha256);
#endif
    while (true) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        // A negative count is a read error and must not pass for the end of the file, or the
        // digest of a part would be returned as that of the whole.
        if (read < 0)
            return unreadable(file);
        if (read == 0)
            break;
#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
        EVP_DigestUpdate(context.get(), buffer.constData(), std::size_t(read));
#else
        hash.addData(QByteArrayView(buffer.constData(), read));
#endif
    }
#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return DigestResult{hexDigest(QByteArray(reinterpret_cast<const char *>(digest), int(length))), {}};
#else
    return DigestResult{hexDigest(hash.result()), {}};
#endif
}

// A failed removal is not reported: the callers are about to throw the error that matters to the
// user, and the next download truncates the file in any case.
void removeFile(const QString &path)
{
    QFile::remove(path);
}

bool signatureMatches(const QByteArray &publicKey, const QString &signatureText, const QByteArray &message)
{
    const auto decoded = QByteArray::fromBase64Encoding(signatureText.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // An Ed25519 signature has 64 bytes and its raw public key 32, and both sizes are tested
    // before OpenSSL sees the data. A signature the server did not send arrives as empty text and
    // fails here, so callers need no test of their own for it.
    if (!decoded || decoded.decoded.size() != 64 || publicKey.size() != 32 || signatureText.isEmpty())
        return false;
#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                    std::size_t(publicKey.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing. For the same reason the message is
    // passed whole, in one EVP_DigestVerify call, and not fed in pieces.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match. A mismatch gives 0 and other errors may give a negative number, so the
    // result must not be used as a plain truth value.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(decoded.decoded.constData()),
                            std::size_t(decoded.decoded.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            std::size_t(message.size()))
        == 1;
#else
    Q_UNUSED(message);
    return false; // a build with a key always has OpenSSL (CMake refuses otherwise)
#endif
}
} // namespace

QByteArray UpdateService::signedMessage(const QString &platform, qint64 build, const QString &sha256)
{
    // The signer has to produce exactly these bytes, the last newline included; changing the
    // layout makes existing signatures fail. The first line differs from the one in
    // manifestSignedMessage, so a signature made for an archive does not verify for a manifest,
    // even with the same platform, build and digest.
    return "velmor-release-v1\n" + platform.toUtf8() + '\n' + QByteArray::number(build) + '\n' + sha256.toUtf8() + '\n';
}

QByteArray UpdateService::manifestSignedMessage(const QString &platform, qint64 build, const QString &sha256)
{
    return "velmor-manifest-v1\n" + platform.toUtf8() + '\n' + QByteArray::number(build) + '\n' + sha256.toUtf8() + '\n';
}

std::optional<QString> UpdateService::trustedManifestSha256(const AppRelease &release) const
{
    if (!release.manifest)
        return std::nullopt;
    // With a publisher key, the signature has to cover platform, build and digest together, so a
    // manifest signed for build 41 does not count in a release that says 42. Without a key, the
    // digest is returned as the server sent it.
    if (!publisherKey.isEmpty()
        && !signatureMatches(publisherKey, release.manifestSignature,
                             manifestSignedMessage(Platform::instance().updatePlatform(), release.build,
                                                   release.manifest->sha256)))
        return std::nullopt;
    return release.manifest->sha256;
}

bool UpdateService::offersDelta(const AppRelease &release) const
{
    // All three parts are needed: a manifest digest that passes, the delta file and a non-empty
    // objects text. If one is absent the caller goes straight to the full archive.
    return trustedManifestSha256(release) && release.delta && !release.objects.isEmpty();
}

// The path is taken by value so that the coroutine owns it while suspended; a reference could
// outlive the caller's string. A read failure is thrown here, after the wait, as a PlatformFailure
// with the worker's text.
QCoro::Task<QString> sha256OfFile(QString path)
{
    // Read on a worker thread: a large archive takes a while, and the window keeps drawing.
    QFuture<DigestResult> running = QtConcurrent::run(sha256Blocking, path);
    const DigestResult result = co_await running;
    if (!result.failure.isEmpty())
        throw PlatformFailure(result.failure);
    co_return result.digest;
}

AppRelease AppRelease::fromJson(const nlohmann::json &object)
{
    const auto version = readText(member(object, "version"));
    const auto build = readInteger(member(object, "build"));
    const auto url = readText(member(object, "url"));
    const auto sha256 = readText(member(object, "sha256"));
    const auto size = readInteger(member(object, "size"));
    // These five are required, and a release lacking one is refused. The signature is not among
    // them: an absent one becomes empty text, which matters only once a publisher key is set.
    if (!version || !build || !url || !sha256 || !size)
        throw UpdateException(invalidMetadata);
    const auto signature = readText(member(object, "signature"));
    AppRelease release{*version, *build, *url, sha256->toLower(), *size, signature.value_or(QString())};

    // The members for updates made of changes: older servers send none, and one that cannot be
    // read leaves the release as an archive alone.
    const nlohmann::json manifest = member(object, "manifest");
    release.manifest = readReleaseFile(manifest);
    if (release.manifest)
        release.manifestSignature = readText(member(manifest, "signature")).value_or(QString());
    release.delta = readReleaseFile(member(object, "delta"));
    release.objects = readText(member(object, "objects")).value_or(QString());
    return release;
}

// The publisher key is read once, so every check made by one service uses the same key. An empty
// key means that checkForUpdate, trustedManifestSha256 and download skip their signature tests.
UpdateService::UpdateService(QUrl baseUri, QString token, std::unique_ptr<HttpClient> client)
    : baseUri(std::move(baseUri))
    , token(std::move(token))
    , publisherKey(Platform::instance().updatePublisherKey())
    , client(std::move(client))
{
}

std::unique_ptr<UpdateService> UpdateService::fromConnection(const Connection &connection)
{
    return std::make_unique<UpdateService>(connection.usableBaseUrl(), connection.apiToken,
                                           std::make_unique<HttpClient>(connection.pin));
}

QUrl UpdateService::_endpoint(const QString &reference) const
{
    // The reference is placed below the path of the base address. With the base path "/velmor/"
    // and the reference "/api/update?platform=x", the path becomes "/velmor/api/update" and the
    // query "platform=x". The slash at the end is cut first because removeDotSegments keeps empty
    // segments and would leave "/velmor//api/update".
    QByteArray basePath = baseUri.path(QUrl::FullyEncoded).toUtf8();
    if (basePath.endsWith('/'))
        basePath.chop(1);

    // Tolerant, as a browser reads a link: characters that may not stand in a URI are encoded
    // below rather than refused; what cannot be read at all (a broken host) still fails.
    const QUrl parsed(reference, QUrl::TolerantMode);
    if (!parsed.isValid())
        throw InvalidUrl(("Invalid update reference: " + parsed.errorString()).toStdString());

    const QByteArray referencePath = parsed.path(QUrl::FullyEncoded).toUtf8();
    QByteArray path = referencePath.startsWith('/') ? basePath + referencePath
                                                    : basePath + '/' + encodePath(reference.toUtf8());
    path = removeDotSegments(encodePath(path));

    // Scheme, host and port come from the base address. A reference that names a host of its own
    // does not replace them, so the token from _headers is sent to the server the connection
    // names.
    QUrl url = baseUri;
    url.setPath(QString::fromUtf8(path), QUrl::TolerantMode);
    const QString query = parsed.query(QUrl::FullyEncoded);
    if (!query.isEmpty())
        url.setQuery(query, QUrl::TolerantMode);
    return url;
}

HttpHeaders UpdateService::_headers() const
{
    return {{"Authorization", "Bearer " + token.toUtf8()}};
}

nlohmann::json UpdateService::_decodeReply(const QByteArray &body, const QByteArray &contentType)
{
    nlohmann::json object;
    try {
        const QString text = decodeByContentType(body, contentType);
        object = nlohmann::json::parse(text.toStdString());
    } catch (const FormatException &) {
        throw UpdateException(invalidData);
    } catch (const nlohmann::json::exception &) {
        // Not only syntax errors: a number too large for a double (9e999) fails to parse too.
        throw UpdateException(invalidData);
    }
    // An array or a bare number is valid JSON but has no members. As an empty object it takes the
    // ordinary paths in checkForUpdate: invalid metadata with status 200, the message with the
    // status number otherwise.
    if (!object.is_object())
        return nlohmann::json::object();
    return object;
}

QByteArray UpdateService::updaterScript()
{
    QFile script(QStringLiteral(":/velmor/updater.ps1"));
    if (!script.open(QIODevice::ReadOnly))
        throw PlatformFailure(QStringLiteral("The updater script is missing from this build."));
    return script.readAll();
}

QCoro::Task<UpdateService::CheckReply> UpdateService::_requestRelease(QDeadlineTimer deadline)
{
    HttpRequest request{"GET", _endpoint(QStringLiteral("/api/update?platform=") + Platform::instance().updatePlatform()),
                        _headers(), {}};
    // Declared outside the try block so that the timeout handler can still reach it. It is null
    // there when the time ran out before the head of the reply arrived.
    std::unique_ptr<HttpResponse> response;
    try {
        // The same deadline goes to the head and to the body, so a server that answers at once and
        // then sends slowly does not get extra time.
        response = co_await client->send(std::move(request), deadline);
        CheckReply reply;
        reply.body = co_await response->readAll(deadline);
        reply.status = response->status();
        reply.contentType = response->header("Content-Type");
        co_return reply;
    } catch (const HttpTimeout &) {
        if (response)
            response->abandon();
        throw;
    }
}

QCoro::Task<std::optional<AppRelease>> UpdateService::checkForUpdate()
{
    // An empty result means that the server has nothing newer. A failed request or a refused reply
    // is thrown instead, so the caller can tell the two apart.
    const qint64 running = runningBuild();
    const QDeadlineTimer deadline(Platform::instance().timeLimits().updateCheck);

    CheckReply reply;
    try {
        reply = co_await _requestRelease(deadline);
    } catch (const HttpTimeout &) {
        throw UpdateException(QStringLiteral("The update server did not respond in time."));
    } catch (const HttpException &failure) {
        // A refused handshake is as much a failed connection as a refused socket.
        throw UpdateException(QStringLiteral("Could not check for updates: ") + failure.message());
    }

    // Read before the status: a reply that is not JSON text fails the same way whatever it says.
    const nlohmann::json object = _decodeReply(reply.body, reply.contentType);

    const int status = reply.status;
    if (status != 200) {
        if (const auto error = readText(member(object, "error")))
            throw UpdateException(*error);
        throw UpdateException(QStringLiteral("Update check failed (%1).").arg(status));
    }
    AppRelease release = AppRelease::fromJson(object);
    // Equal builds count as up to date: with 41 running, a release 41 ends here and 42 goes on.
    // The test stands before the signature checks, so a release that would not be offered anyway
    // raises no signature error.
    if (running >= release.build)
        co_return std::nullopt;
    // A release that could not pass the check after the download is not offered at all.
    if (!publisherKey.isEmpty()
        && !signatureMatches(publisherKey, release.signature,
                             signedMessage(Platform::instance().updatePlatform(), release.build, release.sha256)))
        throw UpdateException(signatureMismatch);
    if (!publisherKey.isEmpty() && release.manifest) {
        // Unsigned, the manifest is left out (the archive alone is used); signed by someone
        // else, the whole release is refused as a wrong archive signature is.
        if (release.manifestSignature.isEmpty()) {
            // Without the manifest offersDelta returns false, and the updater is later handed an
            // empty manifest digest.
            release.manifest.reset();
        } else if (!trustedManifestSha256(release)) {
            throw UpdateException(signatureMismatch);
        }
    }
    co_return release;
}

QCoro::Task<QString> UpdateService::download(AppRelease release, std::function<void(double)> onProgress)
{
    Platform &platform = Platform::instance();
    const QString folder = platform.tempDirectory();
    // Refused before a byte is fetched: an archive that could never fit, or would fill the disk.
    if (release.size > maxArchiveSize)
        throw UpdateException(QStringLiteral("The update is too large to download."));
    const QStorageInfo storage(folder);
    // A negative number of free bytes means that the amount is unknown; the download is then tried
    // rather than refused. The margin is what must remain free beside the finished archive.
    if (storage.isValid() && storage.bytesAvailable() >= 0 && release.size > storage.bytesAvailable() - freeSpaceMargin)
        throw UpdateException(QStringLiteral("There is not enough free space in the temporary folder for the update."));

    HttpRequest request{"GET", _endpoint(release.url), _headers(), {}, downloadBufferSize};
    // This limit ends with the head of the reply. The body has no limit as a whole: each chunk
    // gets a fresh stall deadline below, so a slow but steady transfer may take as long as it
    // needs.
    const QDeadlineTimer headDeadline(platform.timeLimits().downloadHead);

    std::unique_ptr<HttpResponse> response;
    try {
        response = co_await client->send(std::move(request), headDeadline);
    } catch (const HttpTimeout &) {
        throw UpdateException(QStringLiteral("The update download did not start in time."));
    } catch (const HttpException &failure) {
        throw UpdateException(QStringLiteral("Could not download the update: ") + failure.message());
    }
    if (response->status() != 200)
        throw UpdateException(QStringLiteral("Update download failed (%1).").arg(response->status()));

    const QString path = QDir(folder).filePath(archiveName());
    const auto stall = platform.timeLimits().downloadStall;
    qint64 received = 0;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw PlatformFailure(
                QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
        // Ends the download with the partial file gone; the response is dropped on the way out,
        // which stops the transfer.
        const auto abandon = [&](const QString &message) {
            // Closed before the removal, because Windows does not normally delete a file that is
            // still open.
            file.close();
            removeFile(path);
            return UpdateException(message);
        };
        const auto unwritable = [&] {
            // The error text is read before abandon runs, since closing the file there could
            // replace it.
            return abandon(QStringLiteral("The update could not be saved: ") + file.errorString());
        };
        // A transfer that breaks off, or a failing progress listener, leaves the partial file for
        // the next download to empty.
        while (true) {
            std::optional<QByteArray> chunk;
            try {
                chunk = co_await response->readChunk(QDeadlineTimer(stall));
            } catch (const HttpTimeout &) {
                throw abandon(QStringLiteral("The update download stalled: nothing arrived for a minute."));
            }
            if (!chunk)
                break;
            // Never more than announced: a body without end would otherwise fill the disk.
            if (chunk->size() > release.size - received)
                throw abandon(QStringLiteral("The update download was incomplete."));
            if (file.write(*chunk) != chunk->size())
                throw unwritable();
            // The size test above keeps this sum at or below release.size, so the reported share
            // never passes 1: 3 of 12 bytes give 0.25.
            received += chunk->size();
            if (onProgress)
                onProgress(release.size == 0 ? 0.0 : double(received) / double(release.size));
        }
        // QFile buffers its writes, so a full disk may show only here or on closing. Both are
        // checked before the file counts as saved.
        if (!file.flush())
            throw unwritable();
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw unwritable();
    }
    // The body has been read to its end, so the response need not be kept while the whole file is
    // read again for its digest.
    response.reset();

    // A body that was too long has already been stopped in the loop, so a difference here means
    // that it ended early.
    if (received != release.size) {
        removeFile(path);
        throw UpdateException(QStringLiteral("The update download was incomplete."));
    }
    const QString digest = co_await sha256OfFile(path);
    if (digest != release.sha256) {
        removeFile(path);
        throw UpdateException(QStringLiteral("The update checksum did not match."));
    }
    // Checked over the digest of the bytes on disk, computed just above.
    if (!publisherKey.isEmpty()
        && !signatureMatches(publisherKey, release.signature,
                             signedMessage(Platform::instance().updatePlatform(), release.build, digest))) {
        removeFile(path);
        throw UpdateException(signatureMismatch);
    }
    co_return path;
}

QCoro::Task<bool> UpdateService::install(QString archive, AppRelease release)
{
    // Coming back from this call means that the updater's start was confirmed. Failures are
    // thrown, so the result is never false; on true, the caller ends the program, which the
    // updater waits for.
    co_await _startWindowsUpdater(std::move(archive), std::move(release));
    co_return true;
}

QCoro::Task<> UpdateService::_startWindowsUpdater(QString archive, AppRelease release)
{
    Platform &platform = Platform::instance();
    const QFileInfo executable(platform.executablePath());
    const QString installFolder = QDir::toNativeSeparators(executable.absolutePath());
    const QString executableName = executable.fileName();
    const QString temp = platform.tempDirectory();
    const QString script = QDir(temp).filePath(scriptName());

    {
        // The block closes the script before the interpreter is started, so the updater cannot be
        // run from a file that is only partly written.
        const QByteArray text = updaterScript();
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush())
            throw PlatformFailure(
                QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(script), file.errorString()));
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw PlatformFailure(
                QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(script), file.errorString()));
    }

    // A staged folder has no digest of its own: the manifest's covers every file in it.
    const bool staged = QFileInfo(archive).isDir();
    const UpdaterContract::HandOff handOff{
        QDir::toNativeSeparators(script),
        platform.processId(),
        QDir::toNativeSeparators(archive),
        installFolder,
        executableName,
        staged ? QString() : release.sha256,
        release.build,
        trustedManifestSha256(release).value_or(QString()),
    };
    // Cleared before the start and not after it: a marker from an earlier run must not pass for
    // this updater's, and one the new updater has just left must not be wiped.
    UpdaterHandshake::clearStartedMarker(temp);
    const QString interpreter = platform.updaterInterpreter();
    try {
        platform.startDetached(interpreter, UpdaterContract::commandLine(handOff));
    } catch (const ProgramNotFound &) {
        // Only pwsh gets the advice to install PowerShell 7; for another interpreter the original
        // exception, with its own text, goes on to the caller.
        if (interpreter == QLatin1String("pwsh"))
            throw ProgramNotFound(QStringLiteral("PowerShell 7 (pwsh) is needed to install updates."));
        throw;
    }
    // Started is not yet running: execution policies, application control and security software
    // stop scripts without a word to the program that started them.
    co_await UpdaterHandshake::awaitUpdaterStart(handOff, temp, platform.timeLimits().updaterStart);
}

std::unique_ptr<QLockFile> UpdateService::lockUpdate()
{
    // The lock is released when the returned object is destroyed, so the caller has to keep it for
    // as long as the update runs. Dropping the result at once would protect nothing.
    auto lock = std::make_unique<QLockFile>(QDir(Platform::instance().tempDirectory()).filePath(lockName()));
    // Only a lock whose program has ended is stale; a download may take far longer than the
    // default age limit.
    lock->setStaleLockTime(0);
    // A wait of 0 fails at once when another program holds the lock. That case gets a message of
    // its own; other errors, such as a folder that cannot be written, are reported as a failure to
    // lock.
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError)
            throw UpdateException(QStringLiteral("An update is already being installed."));
        throw PlatformFailure(QStringLiteral("Could not lock %1.").arg(QDir::toNativeSeparators(lock->fileName())));
    }
    return lock;
}

std::optional<QString> UpdateService::takeUpdateResult()
{
    Platform &platform = Platform::instance();
    QString path;
    try {
        path = QDir(platform.tempDirectory()).filePath(resultName());
    } catch (const PlatformFailure &) {
        // No temporary folder means no result to show. The exception stops here because this runs
        // while the program starts.
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only the first line counts, and no more than 64 KiB is read however large the file is. It is
    // removed before its content is judged, so a line that cannot be understood is dropped and
    // does not come back at each start.
    const QString line = QString::fromUtf8(file.read(64 * 1024)).section(u'\n', 0, 0).trimmed();
    file.close();
    file.remove();

    // The result line, as updater_contract.h describes it.
    const QStringList fields = line.split(u'\t');
    // value() gives empty text for a field that is not there, where an index would be out of
    // range. The number of fields is therefore tested together with the kind below.
    const QString kind = fields.value(0);
    if (kind == QLatin1String(UpdaterContract::resultInstalled) && fields.size() == 2) {
        const QString build = fields[1];
        const QString own = platform.productVersion();
        // If the product version is "2.3.0+57" and the result names build "57", the text after "+"
        // matches and the notice reads "Velmor was updated to 2.3.0 (57)." If another build is
        // running, its version would be the wrong one to show, so only the build from the result
        // is named.
        const qsizetype plus = own.indexOf(u'+');
        if (plus >= 0 && own.mid(plus + 1) == build)
            return QStringLiteral("Velmor was updated to %1 (%2).").arg(own.left(plus), build);
        return QStringLiteral("Velmor was updated to build %1.").arg(build);
    }
    const QString reason = fields.value(1).trimmed();
    // The space is part of the optional text, so a message without a reason does not end in a
    // stray blank.
    const QString because = reason.isEmpty() ? QString() : QLatin1Char(' ') + reason;
    if (kind == QLatin1String(UpdaterContract::resultRestored) && fields.size() == 2)
        return QStringLiteral("The update could not be installed; the previous version was restored.") + because;
    if (kind == QLatin1String(UpdaterContract::resultNotRestored) && fields.size() == 3)
        return QStringLiteral("The update could not be installed, and the previous version could not be fully "
                              "restored.")
            + because + QStringLiteral(" The files that were not put back are in %1.").arg(QDir::toNativeSeparators(fields[2]));
    // An unknown kind, or a known one with the wrong number of fields, gives no notice.
    return std::nullopt;
}
