/*
 * Tests the steps of UpdateService one by one against local servers: the check, the download, the
 * hand-off to the updater, the result notice, the lock and the staging of changed files. The calls
 * run in small coroutines that turn their result or their exception into text, so one table column
 * can hold successes and failures alike. Each test gets a new folder as TEMP, and the files with
 * fixed names in it (archive, script, marker, lock, result) are the state under test. Keys for
 * signatures are made anew in each test that needs one, so no key is stored here.
 */
#include "update_service.h"

#include "delta_fixture.h"

#include "scripted_server.h"
#include "wait.h"
#include "test_platform.h"
#include "text_util.h"

#include "updater_handshake.h"

#include <QCryptographicHash>
#include <QElapsedTimer>

#include <openssl/evp.h>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace script;

namespace {
// Turns an exception into its type and message, so a test can compare both as one string. The
// pointer must not be null, as rethrowing a null one is undefined.
QString describeFailure(std::exception_ptr failure)
{
    try {
        // The handlers are tried from top to bottom. std::exception has to stay last, and a new
        // type that derives from another one listed here has to stand before it, or its own prefix
        // would not be reached.
        std::rethrow_exception(failure);
    } catch (const UpdateException &e) {
        return QStringLiteral("UpdateException: ") + e.message();
    } catch (const ConnectionFailure &e) {
        return QStringLiteral("ConnectionFailure: ") + e.message();
    } catch (const ProgramNotFound &e) {
        return QStringLiteral("ProgramNotFound: ") + QString::fromUtf8(e.what());
    } catch (const PlatformFailure &e) {
        return QStringLiteral("PlatformFailure: ") + QString::fromUtf8(e.what());
    } catch (const FormatException &e) {
        return QStringLiteral("FormatException: ") + QString::fromUtf8(e.what());
    } catch (const InvalidUrl &e) {
        return QStringLiteral("InvalidUrl: ") + QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
}

// The service takes the publisher key from the platform as it is built, so a test that wants
// another key sets platform->publisherKey before this call or replaces the member afterwards. The
// caller has to keep the result alive for as long as it waits for one of its tasks.
std::unique_ptr<UpdateService> service(const QUrl &base)
{
    return UpdateService::fromConnection(Connection::resolve(base.toString(), QString::fromLatin1(testToken)));
}

// Gives "none", "release" with the five values, or the failure as text. The address is taken by
// value because a coroutine can outlive the expression that called it, and a reference to a
// temporary would dangle after the first wait.
QCoro::Task<QString> checkOutcome(QUrl base)
{
    try {
        // The service lives in the coroutine's frame, so it is there until the awaited check has
        // ended.
        const auto updates = service(base);
        const std::optional<AppRelease> release = co_await updates->checkForUpdate();
        if (!release)
            co_return QStringLiteral("none");
        co_return QStringLiteral("release %1 %2 %3 %4 %5")
            .arg(release->version)
            .arg(release->build)
            .arg(release->url, release->sha256)
            .arg(release->size);
    } catch (...) {
        co_return describeFailure(std::current_exception());
    }
}

struct DownloadOutcome {
    QString result; // the file's path, or the failure
    QList<double> progress;
};

// The release is taken by value for the same reason as the address in checkOutcome(). Fractions
// reported before a failure stay in the outcome, so a test can see how far a failed download came.
QCoro::Task<DownloadOutcome> downloadOutcome(QUrl base, AppRelease release, int throwAfterChunks = -1)
{
    DownloadOutcome outcome;
    try {
        const auto updates = service(base);
        // The listener refers to the outcome in this coroutine's frame, which stays valid until
        // the download has ended.
        outcome.result = co_await updates->download(release, [&outcome, throwAfterChunks](double fraction) {
            outcome.progress.append(fraction);
            if (outcome.progress.size() == throwAfterChunks)
                throw std::runtime_error("progress listener failed");
        });
    } catch (...) {
        outcome.result = describeFailure(std::current_exception());
    }
    co_return outcome;
}

// Lower-case hex, the form that AppRelease::fromJson() gives to an announced digest.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// An Ed25519 key pair made for the test: the raw public key and a signer.
struct TestSigner {
    // Each signer makes a new key pair, so two signers in one test are strangers to each other.
    // The deleter frees the key with the object.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free};

    QByteArray publicKey() const
    {
        // A raw Ed25519 public key has 32 bytes. OpenSSL reads the length as the room available
        // and writes back the bytes used, so it has to be set before the call.
        QByteArray raw(32, Qt::Uninitialized);
        std::size_t length = std::size_t(raw.size());
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length);
        return raw;
    }

    QString sign(const QByteArray &message) const
    {
        // Ed25519 signs the message itself and not a digest of it. The digest argument of the init
        // call therefore has to be null, and the whole message goes through a single
        // EVP_DigestSign call.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        QByteArray signature(64, Qt::Uninitialized);
        std::size_t length = std::size_t(signature.size());
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), std::size_t(message.size()));
        // The 64 bytes become 88 characters of Base64, the form in which an announcement carries a
        // signature.
        return QString::fromLatin1(signature.toBase64());
    }
};

// For replies that declare their type. A test about a missing Content-Type calls reply() directly.
QByteArray jsonReply(int status, const QByteArray &body, const QByteArray &contentType = "application/json")
{
    return reply(status, body, {{"Content-Type", contentType}});
}

// A file that is missing reads the same as an empty one. A test that needs a file to be gone has
// to ask QFile::exists() instead.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what was in the file. A failed QVERIFY returns only from this helper: the test is
// marked as failed, but the caller goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The update lock as the updater script holds it: made exclusively and kept open, on Windows
// shared with nobody and deleted as it closes, elsewhere under flock(LOCK_EX).
class UpdaterHeldLock
{
public:
    // Does not throw. A file that is already there, a lock that is refused and an incomplete write
    // all leave held() false, so a test has to ask for it before relying on the lock.
    UpdaterHeldLock(const QString &path, const QByteArray &content)
        : m_path(path)
    {
#ifdef Q_OS_WIN
        // Share mode 0 makes every other attempt to open the file fail while this handle is open,
        // including the one that deleting needs. CREATE_NEW fails if the file exists. The text
        // from utf16() belongs to a temporary, which lives until the call has returned.
        m_handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        DWORD written = 0;
        // The content counts as well: it names the process that holds the lock, and the tests
        // depend on what the client reads there.
        m_held = m_handle != INVALID_HANDLE_VALUE
            && WriteFile(m_handle, content.constData(), DWORD(content.size()), &written, nullptr)
            && written == DWORD(content.size());
#else
        // O_EXCL makes the creation fail when the file exists, so this cannot take over a lock
        // that is already there.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // LOCK_NB gives up at once where the lock is taken instead of blocking the test. A flock
        // belongs to the opened file and not to the process, so it also counts against a second
        // opening of the file within this same program.
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0
            && ::write(m_fd, content.constData(), size_t(content.size())) == content.size();
#endif
    }
    ~UpdaterHeldLock()
    {
#ifdef Q_OS_WIN
        // Closing is enough on Windows, since the file was opened to be deleted with its last
        // handle.
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
#else
        // The file is removed while the lock is still held. The other way round, someone could
        // take the lock between the two steps and then lose the file under it.
        if (m_fd >= 0) {
            QFile::remove(m_path);
            ::close(m_fd);
        }
#endif
    }
    // A copy would close the same handle a second time, so copying is ruled out.
    UpdaterHeldLock(const UpdaterHeldLock &) = delete;
    UpdaterHeldLock &operator=(const UpdaterHeldLock &) = delete;

    // True only if the file was created, locked where a lock is needed, and written completely.
    bool held() const { return m_held; }

private:
    QString m_path;
    bool m_held = false;
#ifdef Q_OS_WIN
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
};

// Plays the updater script's first act for a start the test platform recorded: the started
// marker beside the archive, put in place only where none is yet (the script renames it there,
// which fails when the place is taken).
void answerAsUpdater(const TestPlatform::Started &start, const QByteArray &kind, const QByteArray &reason = {})
{
    const QStringList &arguments = start.arguments; // options, script, pid, archive, folder, name, digest, build
    // The place is derived from argument 7, so the marker lands in the folder in which the client
    // put the archive.
    const QString folder = QFileInfo(QDir::fromNativeSeparators(arguments.value(7))).absolutePath();
    QFile marker(QDir(folder).filePath(QStringLiteral("corvane-update-started.txt")));
    // Tabs separate the fields. A start with process id 4242 and build 11 gives "started", 4242
    // and 11, and a reason would follow as the fourth field.
    QByteArray line = kind + '\t' + arguments.value(6).toUtf8() + '\t' + arguments.value(11).toUtf8();
    if (!reason.isEmpty())
        line += '\t' + reason;
    if (marker.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        marker.write(line + '\n');
}

// The message lockUpdate() fails with, or "taken".
QString lockOutcome()
{
    // The lock is only a temporary in the return expression and is freed as soon as it has been
    // tested. Asking therefore changes nothing for the next caller.
    try {
        return UpdateService::lockUpdate() ? QStringLiteral("taken") : QStringLiteral("none");
    } catch (...) {
        return describeFailure(std::current_exception());
    }
}
} // namespace

// The tests share no state but the installed platform and the TEMP folder, and init() replaces
// both.
class UpdateServiceTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;
    // Assigning a new folder in init() destroys the old one and deletes whatever the previous test
    // left in it.
    std::unique_ptr<QTemporaryDir> temp;

    // The service uses this one name for every archive, so tests can prepare a leftover there and
    // look for the result in the same place.
    QString archivePath() const { return temp->filePath(QStringLiteral("corvane-update.zip")); }

private Q_SLOTS:
    // Once per run: the servers in Mode::Tls show a certificate of the test authority, which has
    // to be trusted before the first connection. Mode::UntrustedTls must still be refused after
    // this.
    void initTestCase() { TestCertificates::trustTestCa(); }

    // Runs before each test and each data row. The tests count starts from zero and shorten time
    // limits without setting them back, so they depend on the platform being installed anew here.
    void init()
    {
        platform = &TestPlatform::install();
        temp = std::make_unique<QTemporaryDir>();
        platform->temp = temp->path();
    }

    // The path of the reference is joined to the path of the base; scheme, host and port come from
    // the base alone. The rows cover slashes at the seam, queries, dot segments and characters
    // that are already encoded.
    void endpoint_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("expected");
        const QString update = QStringLiteral("/api/update?platform=windows");
        QTest::newRow("no path") << "https://h.example" << update << "https://h.example/api/update?platform=windows";
        QTest::newRow("root") << "https://h.example/" << update << "https://h.example/api/update?platform=windows";
        QTest::newRow("prefix/") << "https://h.example/gateway/" << update
                                 << "https://h.example/gateway/api/update?platform=windows";
        // A prefix without a slash at its end gives the same address as one with it.
        QTest::newRow("prefix") << "https://h.example/gateway" << update
                                << "https://h.example/gateway/api/update?platform=windows";
        // Only one slash is taken off at the seam, so the second one stays in the address.
        QTest::newRow("prefix//") << "https://h.example/gateway//" << update
                                  << "https://h.example/gateway//api/update?platform=windows";
        // A query in the reference replaces that of the base. The next row has none in the
        // reference, and there the base keeps its own.
        QTest::newRow("base query replaced") << "https://h.example/g?key=1" << update
                                             << "https://h.example/g/api/update?platform=windows";
        QTest::newRow("base query kept") << "https://h.example/g?key=1" << "/api/releases/7/a.zip"
                                         << "https://h.example/g/api/releases/7/a.zip?key=1";
        // Host, port and fragment of the reference are dropped and only path and query are used.
        // The request, which carries the token, thus goes to the configured server whatever the
        // announcement says.
        QTest::newRow("other host ignored") << "https://h.example:8443/g/" << "https://evil.example:99/x/a.zip?t=2#frag"
                                            << "https://h.example:8443/g/x/a.zip?t=2";
        QTest::newRow("relative") << "https://h.example/g/" << "releases/a.zip"
                                  << "https://h.example/g/releases/a.zip";
        // Dot segments are removed after the prefix is joined, so they can climb out of it (but
        // never off the server).
        QTest::newRow("dot segments") << "https://h.example/g/" << "/api/.././x/a.zip"
                                      << "https://h.example/g/x/a.zip";
        // Joined, the path is /g/../../x/a.zip. The first pair of dots removes g, the second finds
        // nothing left to remove, so the path ends at the root of the same server.
        QTest::newRow("dot segments past the prefix") << "https://h.example/g/" << "/../../x/a.zip"
                                                      << "https://h.example/x/a.zip";
        // %2F is a slash within one segment. If it were decoded on the way, a%2Fb would turn into
        // the two segments a and b and name another place.
        QTest::newRow("encoded base kept") << "https://h.example/a%2Fb/" << "/api/update"
                                           << "https://h.example/a%2Fb/api/update";
        QTest::newRow("space encoded") << "https://h.example/" << "releases/a b.zip"
                                       << "https://h.example/releases/a%20b.zip";
        // What the reference does not replace stays as it is in the base: the fragment in this row
        // and the user name in the next.
        QTest::newRow("base fragment kept") << "https://h.example/g#top" << "/x" << "https://h.example/g/x#top";
        QTest::newRow("user info kept") << "https://u@h.example/" << "/x" << "https://u@h.example/x";
    }

    void endpoint()
    {
        QFETCH(QString, base);
        QFETCH(QString, reference);
        QFETCH(QString, expected);
        // The fully encoded form is compared, since a decoded one would hide the difference
        // between %2F and a slash or between %20 and a space.
        QCOMPARE(service(QUrl(base))->_endpoint(reference).toString(QUrl::FullyEncoded), expected);
    }

    // The size is checked first, so a header added later for every request fails this test and has
    // to be a deliberate change.
    void headersCarryOnlyTheToken()
    {
        const HttpHeaders headers = service(QUrl(QStringLiteral("https://h.example")))->_headers();
        QCOMPARE(headers.size(), 1);
        QCOMPARE(headers.first().first, QByteArray("Authorization"));
        QCOMPARE(headers.first().second, QByteArray("Bearer ") + testToken);
    }

    void metadata_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        const QString invalid = QStringLiteral("invalid");
        // The digest comes out in lower case and the unknown member x is ignored.
        QTest::newRow("whole") << QByteArray(R"({"version":"2.0","build":11,"url":"/a.zip","sha256":"AB12","size":3,"x":1})")
                               << "2.0 11 /a.zip ab12 3";
        // Only types are checked when the announcement is read. Empty texts, a negative build and
        // a size of 0 pass here, so whoever uses the values has to cope with them.
        QTest::newRow("empty and negative accepted")
            << QByteArray(R"({"version":"","build":-4,"url":"","sha256":"","size":0})") << " -4   0";
        // The largest value of a signed 64-bit number is still exact. One more, in the next row,
        // is refused and does not wrap round to a negative build.
        QTest::newRow("largest build") << QByteArray(R"({"version":"v","build":9223372036854775807,"url":"u","sha256":"s","size":1})")
                                       << "v 9223372036854775807 u s 1";
        QTest::newRow("build past 64 bits") << QByteArray(R"({"version":"v","build":9223372036854775808,"url":"u","sha256":"s","size":1})")
                                            << invalid;
        // 12.0 and 1e3 are whole numbers in value, but JSON written this way is read as floating
        // point, and only integers are accepted.
        QTest::newRow("build 12.0") << QByteArray(R"({"version":"v","build":12.0,"url":"u","sha256":"s","size":1})")
                                    << invalid;
        QTest::newRow("size 1e3") << QByteArray(R"({"version":"v","build":12,"url":"u","sha256":"s","size":1e3})")
                                  << invalid;
        // Text is not converted to a number, even if it holds one.
        QTest::newRow("build as text") << QByteArray(R"({"version":"v","build":"12","url":"u","sha256":"s","size":1})")
                                       << invalid;
        QTest::newRow("version missing") << QByteArray(R"({"build":12,"url":"u","sha256":"s","size":1})") << invalid;
        QTest::newRow("url null") << QByteArray(R"({"version":"v","build":12,"url":null,"sha256":"s","size":1})")
                                  << invalid;
        QTest::newRow("sha256 number") << QByteArray(R"({"version":"v","build":12,"url":"u","sha256":5,"size":1})")
                                       << invalid;
    }

    // Reads each text as JSON and hands it to AppRelease::fromJson(). All five values are joined
    // into one line, so a single comparison covers them.
    void metadata()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        QString outcome;
        try {
            const AppRelease release = AppRelease::fromJson(nlohmann::json::parse(json.toStdString()));
            outcome = QStringLiteral("%1 %2 %3 %4 %5")
                          .arg(release.version)
                          .arg(release.build)
                          .arg(release.url, release.sha256)
                          .arg(release.size);
        } catch (const UpdateException &e) {
            // The message is the same for every defect and does not name the member that was
            // wrong.
            QCOMPARE(e.message(), QStringLiteral("The update server returned invalid metadata."));
            outcome = QStringLiteral("invalid");
        }
        QCOMPARE(outcome, expected);
    }

    void check_data()
    {
        QTest::addColumn<QString>("runningVersion");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("expected");
        // Everything but the build is fixed. The digest is sent in upper case and expected in
        // lower case, so these rows also show that the check goes through the same reading as
        // above.
        const auto release = [](const char *build) {
            return jsonReply(200, QByteArray(R"({"version":"2.1.0","build":)") + build
                                      + R"(,"url":"/api/releases/x.zip","sha256":"ABCDEF","size":42})");
        };
        // The running build is the number after the plus sign. A release has to be greater than
        // it: 11 is offered against 10, while 10 and 9 are not.
        QTest::newRow("newer") << "1.0.0+10" << release("11") << "release 2.1.0 11 /api/releases/x.zip abcdef 42";
        QTest::newRow("equal") << "1.0.0+10" << release("10") << "none";
        QTest::newRow("older") << "1.0.0+10" << release("9") << "none";
        // A version without a build counts as build 0, so 1 is newer and 0 is not.
        QTest::newRow("no build: 1 is newer") << "1.0.0" << release("1") << "release 2.1.0 1 /api/releases/x.zip abcdef 42";
        QTest::newRow("no build: 0 is not") << "1.0.0" << release("0") << "none";
        // Text after the plus sign that is no number counts as 0 too, and -1 is not above that.
        QTest::newRow("unreadable build: negative is not") << "1.0.0+beta" << release("-1") << "none";
        QTest::newRow("empty build") << "1.0.0+" << release("1") << "release 2.1.0 1 /api/releases/x.zip abcdef 42";
        // The two builds differ by one at the top of the 64-bit range. As doubles they would be
        // the same number, so this row passes only if they are compared as integers.
        QTest::newRow("big running build") << "1.0.0+9223372036854775806" << release("9223372036854775807")
                                           << "release 2.1.0 9223372036854775807 /api/releases/x.zip abcdef 42";
        const QString invalidMetadata = QStringLiteral("UpdateException: The update server returned invalid metadata.");
        const QString invalidData = QStringLiteral("UpdateException: The update server returned invalid data.");
        // Valid JSON of the wrong shape gives "invalid metadata"; a body that cannot be read as
        // JSON gives "invalid data", whatever the status.
        QTest::newRow("200 array") << "1.0.0+10" << jsonReply(200, "[]") << invalidMetadata;
        QTest::newRow("200 null") << "1.0.0+10" << jsonReply(200, "null") << invalidMetadata;
        QTest::newRow("200 empty object") << "1.0.0+10" << jsonReply(200, "{}") << invalidMetadata;
        QTest::newRow("200 build 12.0") << "1.0.0+10"
                                        << jsonReply(200, R"({"version":"v","build":12.0,"url":"u","sha256":"s","size":1})")
                                        << invalidMetadata;
        QTest::newRow("503 html") << "1.0.0+10" << jsonReply(503, "<html>busy</html>", "text/html") << invalidData;
        QTest::newRow("404 error text") << "1.0.0+10" << jsonReply(404, R"({"error":"No release is available."})")
                                        << "UpdateException: No release is available.";
        // An empty error text is still text and is used as it is. A number in its place, as in the
        // next row, is not, and the message falls back to the status code.
        QTest::newRow("404 empty error") << "1.0.0+10" << jsonReply(404, R"({"error":""})") << "UpdateException: ";
        QTest::newRow("500 numeric error") << "1.0.0+10" << jsonReply(500, R"({"error":5})")
                                           << "UpdateException: Update check failed (500).";
        QTest::newRow("500 no error") << "1.0.0+10" << jsonReply(500, R"({"detail":"x"})")
                                      << "UpdateException: Update check failed (500).";
        // Only 200 counts as success, so another status of the 2xx group takes the failure path.
        QTest::newRow("201 is a failure") << "1.0.0+10" << jsonReply(201, R"({"x":1})")
                                          << "UpdateException: Update check failed (201).";
        // The number is correct JSON but too large for a double. The parser refuses the whole text
        // for this, so it is reported as invalid data and not as wrong metadata.
        QTest::newRow("number beyond a double") << "1.0.0+10"
                                                << jsonReply(200, R"({"version":"v","build":9e1337,"url":"u","sha256":"s","size":1})")
                                                << invalidData;
        // A 204 has no body, and an empty text is not JSON.
        QTest::newRow("204 empty") << "1.0.0+10" << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << invalidData;
        // The byte 0xE9 is not complete UTF-8 here. JSON without a declared charset is read as
        // UTF-8, so the body is refused instead of being shown with a replacement character.
        QTest::newRow("json not utf-8") << "1.0.0+10" << jsonReply(404, "{\"error\":\"caf\xe9\"}") << invalidData;
        // The same bytes with their charset declared are readable, and 0xE9 becomes the accented
        // letter.
        QTest::newRow("latin-1 declared") << "1.0.0+10"
                                          << jsonReply(404, "{\"error\":\"caf\xe9\"}", "application/json; charset=iso-8859-1")
                                          << QStringLiteral("UpdateException: caf\u00e9");
        QTest::newRow("no content type is latin-1")
            << "1.0.0+10" << reply(404, "{\"error\":\"caf\xe9\"}") << QStringLiteral("UpdateException: caf\u00e9");
    }

    // Sends one prepared reply over TLS and compares the outcome, then the request itself. The
    // base address has the prefix /gw/, so each row also shows that the prefix is kept.
    void check()
    {
        QFETCH(QString, runningVersion);
        QFETCH(QByteArray, response);
        QFETCH(QString, expected);
        // Has to be set before the check runs, as the comparison of builds goes by the platform's
        // version.
        platform->version = runningVersion;
        ScriptedServer server(ScriptedServer::Mode::Tls);
        server.enqueue({send(response), close()});
        QCOMPARE(waitOrThrow(checkOutcome(server.url(QStringLiteral("/gw/")))), expected);

        const RecordedRequest request = server.requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/gw/api/update?platform=windows"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ") + testToken);
        // A GET without a body has no content to describe, so neither a type nor a body may be
        // sent.
        QVERIFY(!request.hasHeader("Content-Type"));
        QVERIFY(request.body.isEmpty());
    }

    // The platform's name goes into the query, so a client asks for releases made for its own
    // system.
    void checkAsksForThisPlatform()
    {
        platform->platformName = QStringLiteral("linux");
        ScriptedServer server;
        server.enqueue({send(jsonReply(404, R"({"error":"none"})"))});
        QCOMPARE(waitOrThrow(checkOutcome(server.url())), QStringLiteral("UpdateException: none"));
        QCOMPARE(server.requests().value(0).path, QByteArray("/api/update?platform=linux"));
    }

    // The limit has to run until the body is complete. If it covered the head alone, the outcome
    // would be the error text "late".
    void checkTimeLimitCoversTheBody()
    {
        platform->limits.updateCheck = std::chrono::milliseconds(400);
        ScriptedServer server;
        const QByteArray body = R"({"error":"late"})";
        // The head announces the whole body of 16 bytes, but only the opening brace comes with it.
        // The other 15 follow after 1200 ms, three times the limit.
        server.enqueue({send("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\n\r\n{"),
                        delay(1200), send(body.mid(1))});
        QCOMPARE(waitOrThrow(checkOutcome(server.url())),
                 QStringLiteral("UpdateException: The update server did not respond in time."));
    }

    void checkConnectionFailure()
    {
        // The certificate is refused during the handshake. The count of 0 requests shows that
        // nothing, the token included, was sent to that server.
        ScriptedServer untrusted(ScriptedServer::Mode::UntrustedTls);
        const QString tls = waitOrThrow(checkOutcome(untrusted.url()));
        // Only the beginning is compared, because the rest of the text comes from the network
        // library and differs between systems.
        QVERIFY2(tls.startsWith(QStringLiteral("UpdateException: Could not check for updates: ")), qPrintable(tls));
        QCOMPARE(untrusted.requestCount(), 0);

        quint16 port = 0;
        {
            // This server exists just to get a free port. It is gone at the end of the block, so
            // the connection after it finds nobody listening.
            ScriptedServer closed;
            port = closed.port();
        }
        const QString refused = waitOrThrow(checkOutcome(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
        QVERIFY2(refused.startsWith(QStringLiteral("UpdateException: Could not check for updates: ")), qPrintable(refused));
    }

    void download_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("digestOf"); // "body", "other" or "upper"
        QTest::addColumn<QString>("expected"); // "file" or the failure
        // 102,400 bytes and three more, 102,403 in all, so the length is no round number and the
        // end is not like the rest.
        const QByteArray body = QByteArray(100 * 1024, 'v') + "end";
        const QString incomplete = QStringLiteral("UpdateException: The update download was incomplete.");
        QTest::newRow("exact") << body << qint64(body.size()) << "body" << "file";
        QTest::newRow("upper-case digest") << body << qint64(body.size()) << "upper" << "file";
        // Too few and too many bytes give the same message, as both are found by the length and
        // before the digest matters.
        QTest::newRow("one byte short") << body.left(body.size() - 1) << qint64(body.size()) << "body" << incomplete;
        QTest::newRow("one byte long") << body + "x" << qint64(body.size()) << "body" << incomplete;
        // One letter is replaced by another, so the length stays right and only the digest can
        // tell.
        QTest::newRow("one byte changed") << QByteArray(body).replace(500, 1, "w") << qint64(body.size()) << "body"
                                          << "UpdateException: The update checksum did not match.";
        // An empty archive with the digest of no bytes is accepted: the service checks that the
        // file is the announced one, not that it is useful.
        QTest::newRow("empty, size 0") << QByteArray() << qint64(0) << "body" << "file";
        QTest::newRow("not empty, size 0") << QByteArray("abc") << qint64(0) << "body" << incomplete;
    }

    // Downloads over TLS into a place that already holds an older file, then checks the file, the
    // request and the reported fractions. A refused download has to leave no file at all.
    void download()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, size);
        QFETCH(QString, digestOf);
        QFETCH(QString, expected);
        // Whatever an earlier download left is emptied first.
        writeFile(archivePath(), QByteArray(300 * 1024, 'o'));

        // The announced digest is the body's, except where one byte of the body was changed.
        const QByteArray announced = QTest::currentDataTag() == QByteArray("one byte changed")
            ? QByteArray(body).replace(500, 1, "v")
            : body;
        QString digest = sha256(announced);
        if (digestOf == QLatin1String("upper"))
            digest = digest.toUpper();

        // The longest rows arrive as pieces of 40,000, 40,000 and about 22,400 bytes. For the
        // short bodies the first piece holds everything and the others are empty.
        ScriptedServer server(ScriptedServer::Mode::Tls);
        // The body in pieces, so progress is reported more than once.
        server.enqueue({send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"),
                        send(body.left(40000)), delay(30), send(body.mid(40000, 40000)), delay(30),
                        send(body.mid(80000))});
        // Read from JSON and not put together by hand, since reading is where the digest becomes
        // lower case. The row with the upper-case digest needs that.
        const AppRelease release = AppRelease::fromJson({{"version", "2.0"},
                                                         {"build", 11},
                                                         {"url", "/api/releases/11/a.zip"},
                                                         {"sha256", digest.toStdString()},
                                                         {"size", size}});
        const DownloadOutcome outcome = waitOrThrow(downloadOutcome(server.url(), release));

        if (expected == QLatin1String("file")) {
            QCOMPARE(outcome.result, archivePath());
            QCOMPARE(readFile(archivePath()), body);
        } else {
            QCOMPARE(outcome.result, expected);
            // The file is removed together with the failure, so nobody can take a refused archive
            // for a good one.
            QVERIFY(!QFile::exists(archivePath()));
        }
        const RecordedRequest request = server.requests().value(0);
        QCOMPARE(request.path, QByteArray("/api/releases/11/a.zip"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ") + testToken);

        // Bytes beyond the announced size end the download before they are written or reported:
        // the fraction never passes 1, and a size of 0 with a body reports nothing.
        if (body.isEmpty() || (size == 0 && !body.isEmpty())) {
            // With a size of 0 there is no fraction to compute, so the listener must not be called
            // at all.
            QVERIFY(outcome.progress.isEmpty());
        } else {
            QVERIFY(outcome.progress.size() >= 2);
            QVERIFY(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
            // The row that is one byte short ends at 102,402 / 102,403, just below 1. The bar may
            // be full only when everything that was announced has arrived.
            if (body.size() > size)
                QVERIFY(outcome.progress.last() < 1.0); // the chunk that went past the end was not taken
            else
                QCOMPARE(outcome.progress.last(), double(body.size()) / double(size));
        }
    }

    void downloadFailsBeforeTheBody_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<int>("headDelay");
        QTest::addColumn<QString>("expected");
        // The message gives the status and not the text of the body, unlike a failed check.
        QTest::newRow("404") << reply(404, R"({"error":"gone"})") << 0 << "UpdateException: Update download failed (404).";
        QTest::newRow("head too late") << reply(200, "abc") << 1500
                                       << "UpdateException: The update download did not start in time.";
    }

    // Both failures happen before there is any content to save, so the file from an earlier
    // download must be untouched at the end.
    void downloadFailsBeforeTheBody()
    {
        QFETCH(QByteArray, response);
        QFETCH(int, headDelay);
        QFETCH(QString, expected);
        // The late head comes after 1500 ms, well past this limit.
        platform->limits.downloadHead = std::chrono::milliseconds(400);
        writeFile(archivePath(), "earlier");
        ScriptedServer server;
        server.enqueue({delay(headDelay), send(response)});
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256("abc"), 3, {}};
        QCOMPARE(waitOrThrow(downloadOutcome(server.url(), release)).result, expected);
        // This shows the order of the steps: the file is opened and emptied only after a good head
        // has arrived.
        QCOMPARE(readFile(archivePath()), QByteArray("earlier"));
    }

    // Nothing a server sends may fill the disk or hold the (unclosable) progress dialog for good:
    // each ends the download at once, with the partial file gone and a plain message.
    void downloadIsBounded_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("requests");
        const QString incomplete = QStringLiteral("UpdateException: The update download was incomplete.");
        // The server would send 400 chunks of 16 KB, about 6.5 MB, against 100,000 announced
        // bytes. The client has to stop on its own count, as a chunked body names no length.
        QTest::newRow("endless body") << "endless" << qint64(100000) << incomplete << 1;
        QTest::newRow("body longer than announced") << "longer" << qint64(100000) << incomplete << 1;
        QTest::newRow("stall after the first chunk")
            << "stall" << qint64(100000) << "UpdateException: The update download stalled: nothing arrived for a minute." << 1;
        // One byte over the limit is refused before anything is asked for, hence 0 requests.
        QTest::newRow("size over the cap") << "whole" << UpdateService::maxArchiveSize + 1
                                           << "UpdateException: The update is too large to download." << 0;
        // Only the start of the message is fixed. What follows is the reason given by the system.
        QTest::newRow("write failure") << "disk full" << qint64(100000)
                                       << "UpdateException: The update could not be saved: " << 1;
    }

    // Builds the server's script for the kind of misbehaviour, downloads, and checks that the
    // failure is the expected one, that nothing is left at the archive's place and that no
    // fraction went past 1.
    void downloadIsBounded()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, size);
        QFETCH(QString, expected);
        QFETCH(int, requests);
        // Injected: the real limit is a minute. Long enough that a loaded machine (or wine) never
        // pauses that long between the pieces it does send (300 ms did, under wine), far shorter
        // than the stalled server's 20 s. The stalled download is waited out, so it gets a short
        // one: a pause before its first piece would end it the same way.
        platform->limits.downloadStall = std::chrono::milliseconds(kind == QLatin1String("stall") ? 500 : 5000);
        // The row with the oversized archive never gets to send a body, so one byte stands in for
        // it. Building a body of that size would only cost memory.
        const QByteArray body(size <= 100000 ? int(size) : 1, 'b');
        ScriptedServer server;
        if (kind == QLatin1String("endless")) {
            // Chunked, without a length and without end.
            Script steps{send(chunkedHead(200))};
            for (int i = 0; i < 400; ++i)
                steps.append(send(chunk(QByteArray(16 * 1024, 'e'))));
            // The server keeps the connection open, so the download can end in time only if the
            // client ends it.
            steps.append(delay(20000));
            server.enqueue(steps);
        } else if (kind == QLatin1String("longer")) {
            // 400,000 bytes where 100,000 were announced in the metadata.
            server.enqueue({send(reply(200, body + QByteArray(300000, 'l')))});
        } else if (kind == QLatin1String("stall")) {
            // 4096 bytes arrive and then nothing for 20 seconds, much longer than the limit of 500
            // ms for this row.
            server.enqueue({send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"),
                            send(body.left(4096)), delay(20000), send(body.mid(4096))});
        } else {
            server.enqueue({send(reply(200, body))});
        }
        // Writing to /dev/full fails on Linux as on a full disk. The link makes the archive's path
        // lead there, and systems without the device skip the row.
        if (kind == QLatin1String("disk full")) {
            if (!QFileInfo(QStringLiteral("/dev/full")).exists())
                QSKIP("no /dev/full here");
            QVERIFY(QFile::link(QStringLiteral("/dev/full"), archivePath()));
        }
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256(body), size, {}};
        const DownloadOutcome outcome = waitOrThrow(downloadOutcome(server.url(), release));
        QVERIFY2(outcome.result.startsWith(expected), qPrintable(outcome.result));
        // exists() follows a link and isSymLink() looks at the link itself, so together they show
        // that neither a file nor a dangling link is left.
        QVERIFY(!QFileInfo(archivePath()).exists() && !QFileInfo(archivePath()).isSymLink());
        QCOMPARE(server.requestCount(), requests);
        for (double fraction : outcome.progress)
            QVERIFY(fraction <= 1.0);
        // Checked only for the kinds whose server is still waiting or sending when the download
        // fails. In the others the whole reply may have gone out already.
        if (requests > 0 && kind != QLatin1String("longer") && kind != QLatin1String("disk full"))
            QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), 1, 5000); // the transfer was stopped
    }

    // The body takes about a second against a head limit of 300 ms. Once the head has arrived that
    // limit must no longer count, or every archive on a slow line would fail.
    void slowBodyIsNotCutOffByTheHeadLimit()
    {
        platform->limits.downloadHead = std::chrono::milliseconds(300);
        const QByteArray body = "slow but whole";
        ScriptedServer server;
        // Pieces of 4, 4 and 6 bytes with 500 ms before the second and the third.
        server.enqueue({send("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"),
                        send(body.left(4)), delay(500), send(body.mid(4, 4)), delay(500), send(body.mid(8))});
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256(body), body.size(), {}};
        QCOMPARE(waitOrThrow(downloadOutcome(server.url(), release)).result, archivePath());
    }

    // The announced address names another host, port and scheme. Only /r/a.zip?k=1 is taken from
    // it and joined to the prefix /gw, so the token is sent to the configured server.
    void absoluteUrlStaysOnTheServer()
    {
        const QByteArray body = "archive";
        ScriptedServer server;
        server.enqueue({send(reply(200, body))});
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("https://elsewhere.example:444/r/a.zip?k=1"),
                                 sha256(body), body.size(), {}};
        QCOMPARE(waitOrThrow(downloadOutcome(server.url(QStringLiteral("/gw")), release)).result, archivePath());
        const RecordedRequest request = server.requests().value(0);
        QCOMPARE(request.path, QByteArray("/gw/r/a.zip?k=1"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ") + testToken);
    }

    // A connection lost after 400 of 1000 bytes is a ConnectionFailure, and the 400 bytes stay.
    // This differs from a wrong length or digest, which removes the file; the next download
    // empties it anyway.
    void brokenTransferKeepsThePartialFile()
    {
        ScriptedServer server;
        server.enqueue({send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), send(QByteArray(400, 'p')), close()});
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256("x"), 1000, {}};
        const DownloadOutcome outcome = waitOrThrow(downloadOutcome(server.url(), release));
        QVERIFY2(outcome.result.startsWith(QStringLiteral("ConnectionFailure: ")), qPrintable(outcome.result));
        QCOMPARE(readFile(archivePath()), QByteArray(400, 'p'));
    }

    // The listener throws at its first call. Its exception has to reach the caller unchanged, and
    // the connection has to be closed although the service is still there.
    void failedListenerStopsTheTransfer()
    {
        // The service (and its client) stay alive after the failure; the transfer must still end
        // at once rather than run on until the network manager goes away.
        ScriptedServer server;
        server.enqueue({send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n"), send(QByteArray(4096, 'p')),
                        delay(5000), send(QByteArray(4096, 'q'))});
        const auto updates = service(server.url());
        QString failure;
        // A coroutine made from a lambda finds its captures in the lambda object and not in its
        // own frame. The lambda therefore has a name and lives until waitOrThrow() returns.
        auto attempt = [&]() -> QCoro::Task<> {
            try {
                const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256("x"), 100000000, {}};
                co_await updates->download(release, [](double) { throw std::runtime_error("listener failed"); });
            } catch (...) {
                failure = describeFailure(std::current_exception());
            }
        };
        waitOrThrow(attempt());
        // The prefix "other" shows that the listener's exception was not turned into an
        // UpdateException on the way.
        QCOMPARE(failure, QStringLiteral("other: listener failed"));
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), 1, 30000);
    }

    // Without a temporary folder the download fails with a PlatformFailure, not with a guess at
    // some other place for the file.
    void noTemporaryFolder()
    {
        platform->temp.clear();
        ScriptedServer server;
        server.enqueue({send(reply(200, "abc"))});
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256("abc"), 3, {}};
        QCOMPARE(waitOrThrow(downloadOutcome(server.url(), release)).result,
                 QStringLiteral("PlatformFailure: There is no temporary folder."));
    }

    // The bracket of the address is not closed, so it cannot be parsed. The failure keeps its own
    // type and comes before any request.
    void unparsableUrlPassesThrough()
    {
        ScriptedServer server;
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("http://[::1"), sha256("abc"), 3, {}};
        const QString result = waitOrThrow(downloadOutcome(server.url(), release)).result;
        QVERIFY2(result.startsWith(QStringLiteral("InvalidUrl: ")), qPrintable(result));
        QCOMPARE(server.requestCount(), 0);
    }

    // The hand-off as a whole: the script is written, the old marker removed, the interpreter
    // started with its arguments, and install() gives true once the updater has answered.
    void installWritesTheScriptAndStartsTheUpdater()
    {
        const QString script = temp->filePath(QStringLiteral("corvane-update.ps1"));
        // An old script of 200 KB is in the way. The comparison below fails if any of it survives
        // behind the new content.
        writeFile(script, QByteArray(200 * 1024, '#'));
        writeFile(archivePath(), "abc");
        // An earlier hand-off's marker goes first, or the new script would find its place taken.
        const QString marker = temp->filePath(QStringLiteral("corvane-update-started.txt"));
        // The process id and the build are those of another hand-off, so this marker could not be
        // taken for the answer to this one.
        writeFile(marker, "started\t4100\t9\n");
        // The answer creates the marker only where none exists. If install() left the old one in
        // place, the answer would be lost and the hand-off would time out.
        platform->whenStarted = [](const TestPlatform::Started &start) { answerAsUpdater(start, "started"); };
        const auto updates = service(QUrl(QStringLiteral("https://h.example")));
        const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256("abc"), 3, {}};
        const bool started = waitOrThrow(updates->install(archivePath(), release));
        QVERIFY(started);

        // The file has to be exactly the built-in script: no byte order mark, no carriage returns
        // and only ASCII. Windows PowerShell reads a file without a mark in the system's code
        // page, and ASCII text is the same in all of them.
        const QByteArray written = readFile(script);
        QCOMPARE(written, UpdateService::updaterScript());
        QVERIFY(!written.startsWith("\xEF\xBB\xBF"));
        QVERIFY(!written.contains('\r'));
        for (char c : written)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);

        QCOMPARE(platform->started.size(), 1);
        QCOMPARE(platform->started[0].program, QStringLiteral("powershell.exe"));
        // The script takes these by position. The last one, for the manifest's digest, is empty as
        // the release has no manifest, but it must still be there as an argument.
        const QStringList expected{QStringLiteral("-NoProfile"),  QStringLiteral("-NonInteractive"),
                                   QStringLiteral("-ExecutionPolicy"),
                                   QStringLiteral("Bypass"),      QStringLiteral("-File"),
                                   QDir::toNativeSeparators(script), QStringLiteral("4242"),
                                   QDir::toNativeSeparators(archivePath()),
                                   // the folder as the system writes it (with its drive on Windows)
                                   QDir::toNativeSeparators(QFileInfo(platform->executable).absolutePath()),
                                   QStringLiteral("velmor"), sha256("abc"), QStringLiteral("11"),
                                   QString()};
        QCOMPARE(platform->started[0].arguments, expected);
        // The archive and the marker stay for the updater, which removes them; the program ends now.
        QCOMPARE(readFile(marker), QByteArray("started\t4242\t11\n"));
        QCOMPARE(readFile(archivePath()), QByteArray("abc"));
    }

    // An updater that does not take over: the program stays, says why, and removes the archive
    // and the script. After silence it keeps the marker's place taken (a script that starts late
    // then leaves everything alone). A marker of another hand-off (another build) is no answer.
    void updaterThatDoesNotTakeOver_data()
    {
        QTest::addColumn<QByteArray>("answer"); // the marker's line, written as the updater starts
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("left"); // what stays in TEMP
        const QString notStarted = QStringLiteral("UpdateException: ") + UpdaterHandshake::notStartedMessage();
        // After silence the marker stays behind, so its place is taken when a late updater tries
        // to put its own there.
        QTest::newRow("never says it started") << QByteArray() << notStarted
                                               << QStringList{QStringLiteral("corvane-update-started.txt")};
        // The fourth field holds the reason, which goes into the message. The updater has given
        // its answer, so nothing needs to stay in the folder.
        QTest::newRow("cannot run") << QByteArray("cannot run\t4242\t11\tPowerShell runs scripts in ConstrainedLanguage mode.")
                                    << QStringLiteral("UpdateException: ")
                + UpdaterHandshake::cannotRunMessage(QStringLiteral("PowerShell runs scripts in ConstrainedLanguage mode."))
                                    << QStringList{};
        // The process id fits but the build is 10 and not 11. The line is ignored, and the wait
        // goes on to the limit as if nothing had been written.
        QTest::newRow("another hand-off's marker") << QByteArray("started\t4242\t10") << notStarted
                                                   << QStringList{QStringLiteral("corvane-update-started.txt")};
    }

    // The archive is there and the interpreter starts, so the only thing that can fail is the
    // answer. The elapsed time shows whether the client acted on the answer or waited for the
    // limit.
    void updaterThatDoesNotTakeOver()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, outcome);
        QFETCH(QStringList, left);
        // Long enough to tell an answer that ends the wait early from silence, which uses up all
        // of it.
        platform->limits.updaterStart = std::chrono::milliseconds(600);
        writeFile(archivePath(), "archive");
        // The process id and build of this hand-off are 4242 and 11.
        platform->whenStarted = [this, answer](const TestPlatform::Started &) {
            if (!answer.isEmpty())
                writeFile(temp->filePath(QStringLiteral("corvane-update-started.txt")), answer + '\n');
        };
        QString result;
        // Started before the hand-off, so the measured time includes the whole wait.
        QElapsedTimer waited;
        waited.start();
        auto attempt = [&]() -> QCoro::Task<> {
            try {
                const auto updates = service(QUrl(QStringLiteral("https://h.example")));
                const AppRelease release{QStringLiteral("2.0"), 11, QStringLiteral("/a.zip"), sha256("archive"), 7, {}};
                co_await updates->install(archivePath(), release);
                // Reached only if install() returns normally, which would fail the comparison in
                // every row.
                result = QStringLiteral("installed");
            } catch (...) {
                result = describeFailure(std::current_exception());
            }
        };
        waitOrThrow(attempt());
        QCOMPARE(result, outcome);
        QCOMPARE(platform->started.size(), 1);
        // The archive and the script must be gone from the folder in all rows.
        QCOMPARE(QDir(temp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), left);
        // The client writes this line itself. It carries the process id and the build of the
        // hand-off that was given up.
        if (answer.isEmpty())
            QCOMPARE(readFile(temp->filePath(QStringLiteral("corvane-update-started.txt"))), QByteArray("abandoned\t4242\t11\n"));
        // Only silence waits the whole time.
        if (answer.startsWith("cannot run"))
            QVERIFY(waited.elapsed() < 600);
        else
            QVERIFY(waited.elapsed() >= 600);
    }

    void installFailuresPassThrough_data()
    {
        QTest::addColumn<QString>("interpreter");
        QTest::addColumn<QString>("expected");
        // The platform's error would read "pwsh was not found."; for this interpreter it is
        // replaced by a text that says what to install. The type stays ProgramNotFound.
        QTest::newRow("pwsh missing") << "pwsh" << "ProgramNotFound: PowerShell 7 (pwsh) is needed to install updates.";
        QTest::newRow("powershell.exe missing") << "powershell.exe" << "ProgramNotFound: powershell.exe was not found.";
    }

    // Neither the archive nor a filled release is needed, since the start fails before anyone
    // looks at them. The exception must not be wrapped in an UpdateException.
    void installFailuresPassThrough()
    {
        QFETCH(QString, interpreter);
        QFETCH(QString, expected);
        platform->interpreter = interpreter;
        platform->startFailure = [](const QString &program) {
            throw ProgramNotFound(QStringLiteral("%1 was not found.").arg(program));
        };
        QString outcome;
        auto attempt = [&]() -> QCoro::Task<> {
            try {
                const auto updates = service(QUrl(QStringLiteral("https://h.example")));
                co_await updates->install(archivePath(), AppRelease{});
            } catch (...) {
                outcome = describeFailure(std::current_exception());
            }
        };
        waitOrThrow(attempt());
        QCOMPARE(outcome, expected);
    }

    // The production process start, with a recording stand-in for the interpreter on PATH.
    void realStartPassesEveryArgumentExactly()
    {
#ifdef Q_OS_WIN
        QSKIP("the stand-in here is a shell script; on Windows the recording powershell.exe stand-in checks the start");
#endif
        QTemporaryDir bin;
        const QString record = bin.filePath(QStringLiteral("arguments"));
        const QString standIn = bin.filePath(QStringLiteral("velmor-test-interpreter"));
        writeFile(standIn, QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.tmp'\n"
                                          "printf '%s' \"$TEMP\" > '%1.temp'\nmv '%1.tmp' '%1'\n")
                               .arg(record)
                               .toUtf8());
        // Without the execute permission the program would not be found on PATH.
        QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // A program of the same name in the current folder is never started.
        const QString oldPath = qEnvironmentVariable("PATH");
        const QString cwd = QDir::currentPath();
        // The current folder now holds a program of the right name while PATH does not, so the
        // start has to fail. Were the current folder searched, a file lying there could run in
        // place of the interpreter.
        QVERIFY(QDir::setCurrent(bin.path()));
        qputenv("PATH", "/usr/bin:/bin");
        Platform real;
        QVERIFY_THROWS_EXCEPTION(ProgramNotFound, real.startDetached(QStringLiteral("velmor-test-interpreter"), {}));
        QVERIFY(QDir::setCurrent(cwd));

        // The old PATH stays behind the new folder, as the script itself needs mv.
        qputenv("PATH", (bin.path() + u':' + oldPath).toUtf8());
        const QString oldTemp = qEnvironmentVariable("TEMP");
        qunsetenv("TEMP");
        // Spaces, brackets, both kinds of quotes, a tab and an empty argument: each of them would
        // be changed or lost if the arguments went through a shell or were joined into one line.
        const QStringList arguments{QStringLiteral("-File"), QStringLiteral("/tmp/a b/[c] 'd'.ps1"),
                                    QString(), QStringLiteral("say \"hi\""), QStringLiteral("tab\there")};
        real.startDetached(QStringLiteral("velmor-test-interpreter"), arguments);
        // The new process got its environment as it was started, so putting the variables back
        // cannot change it.
        qputenv("PATH", oldPath.toUtf8());
        if (!oldTemp.isEmpty())
            qputenv("TEMP", oldTemp.toUtf8());
        // The process runs detached and tells nobody when it ends, so the test waits for its file
        // to appear.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
        // None of the arguments contains a line break, so each one is exactly one line, and the
        // empty one an empty line.
        QCOMPARE(QString::fromUtf8(readFile(record)), arguments.join(u'\n') + u'\n');
        QCOMPARE(QString::fromUtf8(readFile(record + QStringLiteral(".temp"))), real.tempDirectory());
    }

    // With a key, only a signature by that key over this platform, build and digest is accepted,
    // and a missing one is refused too. Without a key, signatures are not asked for.
    void signedReleases_data()
    {
        QTest::addColumn<QString>("signatureKind");
        QTest::addColumn<bool>("clientHasKey");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("signed") << "valid" << true << true;
        QTest::newRow("no signature") << "none" << true << false;
        QTest::newRow("another key") << "other key" << true << false;
        QTest::newRow("another archive") << "other archive" << true << false;
        QTest::newRow("truncated") << "truncated" << true << false;
        QTest::newRow("not base64") << "not base64" << true << false;
        // The announced digest fits the changed archive, so length and digest both pass. Only the
        // signature, made over the original digest, gives the change away.
        QTest::newRow("archive changed, digest made to match") << "changed archive" << true << false;
        // The signature is real but was made for build 8. Since the build is part of the signed
        // message, an old release cannot be announced under a higher number.
        QTest::newRow("older release passed off as newer") << "other build" << true << false;
        QTest::newRow("client without a key, unsigned") << "none" << false << true;
    }

    // Builds the signature that the row describes, serves the archive and downloads it. A refused
    // archive must not be left on disk.
    void signedReleases()
    {
        QFETCH(QString, signatureKind);
        QFETCH(bool, clientHasKey);
        QFETCH(bool, accepted);
        const TestSigner publisher;
        const TestSigner stranger;
        const QByteArray archive = QByteArray(50000, 'z') + "signed archive";
        QByteArray served = archive;
        // Changes one byte of what is served, while the digest that gets signed is still that of
        // the original.
        if (signatureKind == QLatin1String("changed archive"))
            served[100] = 'y';
        const qint64 build = 11;
        const QString digest = sha256(archive);
        const auto message = [&](qint64 signedBuild, const QString &signedDigest) {
            return UpdateService::signedMessage(QStringLiteral("windows"), signedBuild, signedDigest);
        };
        QString signature;
        // Both kinds carry the same correct signature; what differs is the archive behind it.
        if (signatureKind == QLatin1String("valid") || signatureKind == QLatin1String("changed archive"))
            signature = publisher.sign(message(build, digest));
        else if (signatureKind == QLatin1String("other key"))
            signature = stranger.sign(message(build, digest));
        else if (signatureKind == QLatin1String("other archive"))
            signature = publisher.sign(message(build, sha256("another archive")));
        else if (signatureKind == QLatin1String("truncated"))
            signature = publisher.sign(message(build, digest)).left(60);
        else if (signatureKind == QLatin1String("not base64"))
            signature = QStringLiteral("@@not base64@@");
        else if (signatureKind == QLatin1String("other build"))
            signature = publisher.sign(message(build - 3, digest));

        ScriptedServer server;
        server.enqueue({send(reply(200, served))});
        // Digest and size describe the bytes that are really served, so no other check can refuse
        // them first.
        nlohmann::json metadata{{"version", "2.0"}, {"build", build}, {"url", "/a.zip"},
                                {"sha256", sha256(served).toStdString()}, {"size", served.size()}};
        // The member is left out for an unsigned release and not sent as an empty text.
        if (!signature.isEmpty())
            metadata["signature"] = signature.toStdString();
        const AppRelease release = AppRelease::fromJson(metadata);

        QString result;
        auto attempt = [&]() -> QCoro::Task<> {
            try {
                const auto updates = service(server.url());
                // Set on the service itself, after it was built, and so in place of the key from
                // the platform.
                updates->publisherKey = clientHasKey ? publisher.publicKey() : QByteArray();
                // No listener is passed here; a download without one has to work as well.
                result = co_await updates->download(release, {});
            } catch (...) {
                result = describeFailure(std::current_exception());
            }
        };
        waitOrThrow(attempt());
        if (accepted) {
            QCOMPARE(result, archivePath());
            QCOMPARE(readFile(archivePath()), served);
        } else {
            QCOMPARE(result, QStringLiteral("UpdateException: The update signature did not match."));
            QVERIFY(!QFile::exists(archivePath()));
        }
    }

    // A build with a publisher key never offers a release whose signature cannot pass.
    void checkVerifiesTheSignature_data()
    {
        QTest::addColumn<QString>("signatureKind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("signed") << "valid" << "release";
        QTest::newRow("no signature") << "none" << "UpdateException: The update signature did not match.";
        QTest::newRow("another build") << "other build" << "UpdateException: The update signature did not match.";
        QTest::newRow("another digest") << "other digest" << "UpdateException: The update signature did not match.";
    }

    // The same rule as for the download, applied already at the check, so the user is not asked
    // about a release that would be refused later.
    void checkVerifiesTheSignature()
    {
        QFETCH(QString, signatureKind);
        QFETCH(QString, expected);
        const TestSigner publisher;
        // checkOutcome() builds its service itself, so the key has to be in the platform
        // beforehand.
        platform->publisherKey = publisher.publicKey();
        const QString digest = sha256("archive");
        QString signature;
        if (signatureKind == QLatin1String("valid"))
            signature = publisher.sign(UpdateService::signedMessage(QStringLiteral("windows"), 11, digest));
        else if (signatureKind == QLatin1String("other build"))
            signature = publisher.sign(UpdateService::signedMessage(QStringLiteral("windows"), 12, digest));
        else if (signatureKind == QLatin1String("other digest"))
            signature = publisher.sign(UpdateService::signedMessage(QStringLiteral("windows"), 11, sha256("other")));
        // No archive is served, as the check needs only the announced values to verify the
        // signature.
        nlohmann::json metadata{{"version", "2.0"}, {"build", 11}, {"url", "/a.zip"},
                                {"sha256", digest.toStdString()}, {"size", 7}};
        if (!signature.isEmpty())
            metadata["signature"] = signature.toStdString();
        ScriptedServer server;
        server.enqueue({send(jsonReply(200, QByteArray::fromStdString(metadata.dump())))});
        const QString outcome = waitOrThrow(checkOutcome(server.url()));
        if (expected == QLatin1String("release"))
            QCOMPARE(outcome, QStringLiteral("release 2.0 11 /a.zip %1 7").arg(digest));
        else
            QCOMPARE(outcome, expected);
    }

    // What the updater wrote is shown once at the next start, in the user's words.
    void updateResultIsReadOnce_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("notice");
        // The written build is the running one, so the notice can name the version of the program.
        // In the next row the numbers differ, and only the build from the file is certain.
        QTest::newRow("installed, this build") << QByteArray("installed\t17\n") << "1.4.0+17"
                                               << "Velmor was updated to 1.4.0 (17).";
        QTest::newRow("installed, another build") << QByteArray("installed\t17\n") << "1.3.0+12"
                                                  << "Velmor was updated to build 17.";
        // The second field is the reason as the updater wrote it, and it is appended to the fixed
        // sentence.
        QTest::newRow("restored") << QByteArray("restored\tThe update archive is not the one that was downloaded and verified.\n")
                                  << "1.3.0+12"
                                  << "The update could not be installed; the previous version was restored. The update "
                                     "archive is not the one that was downloaded and verified.";
        // The third field is the folder with the files that were not put back, which the user
        // needs in order to rescue them.
        QTest::newRow("not restored") << QByteArray("not restored\tAccess denied.\t/opt/corvane-backup-1\n") << "1.3.0+12"
                                      << "The update could not be installed, and the previous version could not be fully "
                                         "restored. Access denied. The files that were not put back are in "
                                         "/opt/corvane-backup-1.";
        // An unknown first word gives no notice. The file is removed all the same, so it is not
        // read again at every start.
        QTest::newRow("unknown") << QByteArray("whatever\n") << "1.3.0+12" << "";
    }

    // Writes a result, takes it twice and expects the notice only the first time.
    void updateResultIsReadOnce()
    {
        QFETCH(QByteArray, written);
        QFETCH(QString, version);
        QFETCH(QString, notice);
        platform->version = version;
        const QString path = temp->filePath(QStringLiteral("corvane-update-result.txt"));
        writeFile(path, written);
        // A folder is named as the system writes it (backslashes on Windows).
        QCOMPARE(UpdateService::takeUpdateResult().value_or(QString()),
                 notice.replace(QStringLiteral("/opt/corvane-backup-1"), QDir::toNativeSeparators(QStringLiteral("/opt/corvane-backup-1"))));
        QVERIFY(!QFile::exists(path));
        // The second call finds no file and returns nothing.
        QVERIFY(!UpdateService::takeUpdateResult());
    }

    void oneUpdateAtATime()
    {
        // The lock lasts as long as this object does, and reset() further down is what frees it.
        auto first = UpdateService::lockUpdate();
        QVERIFY(first);
        // A second program (a lock file held by another process looks the same from here).
        QLockFile other(temp->filePath(QStringLiteral("corvane-update.lock")));
        // A timeout of 0 asks once and does not wait for the lock to become free.
        QVERIFY(!other.tryLock(0));
        QString failure;
        // A second call within the same program is refused as well, so a lock is not shared
        // between two users of the service.
        try {
            UpdateService::lockUpdate();
        } catch (const UpdateException &e) {
            failure = e.message();
        }
        QCOMPARE(failure, QStringLiteral("An update is already being installed."));
        first.reset();
        // Shows that the lock can be taken again. The result is not kept, so it is free once more
        // right after this line.
        QVERIFY(UpdateService::lockUpdate());
    }

    // The updater script holds the lock from the program's end until its installation is over.
    // A Velmor started meanwhile must then refuse to update, also when the file names a process
    // that has ended (an updater killed mid-way on Linux leaves such a file, and the program
    // thinks it stale): deleting it must fail while it is held. Its name as QLockFile writes it:
    // the process id, the executable's name (Windows: without extension), the host.
    void lockHeldByTheUpdater_data()
    {
        const qint64 ended = 2147483644; // above any process id there is
        const QFileInfo self(QCoreApplication::applicationFilePath());
#ifdef Q_OS_WIN
        const QString name = self.completeBaseName();
#else
        const QString name = self.fileName();
#endif
        // The first two lines fit a process that is really running, so the lock does not look
        // stale. The host line is left empty.
        const QByteArray running = QByteArray::number(QCoreApplication::applicationPid()) + '\n' + name.toUtf8() + "\n\n";
        const QByteArray gone = QByteArray::number(ended) + "\npwsh\n\n";
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("outcome");
        const QString refused = QStringLiteral("UpdateException: An update is already being installed.");
        QTest::newRow("held, its process runs") << running << true << refused;
        // The important row: going by its content the lock is stale and could be removed, but it
        // is still held, so the update has to be refused.
        QTest::newRow("held, its process has ended") << gone << true << refused;
        // The same content with nobody holding the file is a real leftover, and it must not block
        // updates for good.
        QTest::newRow("not held, its process has ended") << gone << false << "taken";
    }

    // Asks for the lock twice: once while the row's file is in place and once after the holder has
    // gone.
    void lockHeldByTheUpdater()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, held);
        QFETCH(QString, outcome);
        const QString path = temp->filePath(UpdateService::lockName());
        {
            // An optional, so that the holder exists only in the rows that need it and is
            // destroyed at the end of this block, ahead of the second question.
            std::optional<UpdaterHeldLock> holder;
            if (held) {
                holder.emplace(path, content);
                // Without this check a lock that could not be set up would look like a fault of
                // the service.
                QVERIFY(holder->held());
            } else {
                writeFile(path, content);
            }
            QCOMPARE(lockOutcome(), outcome);
            // A refused attempt has to leave the holder's file where it is.
            QCOMPARE(QFile::exists(path), held); // a lock taken is let go of at once here
        }
        // Let go of, the lock is there for the next update.
        QCOMPARE(lockOutcome(), QStringLiteral("taken"));
        QVERIFY(!QFile::exists(path));
    }

    // The members for updates made of changes are optional: one that cannot be read leaves the
    // release as an archive alone, never fails the check.
    void optionalMembers_data()
    {
        QTest::addColumn<QByteArray>("extra"); // members added to a valid announcement, as JSON
        QTest::addColumn<QString>("expected");  // manifest, delta and objects as read
        const std::string digest(64, 'a');
        // A well-formed entry. The variants below each spoil one member of it, so a row fails for
        // a single reason.
        const nlohmann::json file{{"url", "/m.json"}, {"sha256", digest}, {"size", 9}};
        const auto json = [](const nlohmann::json &members) { return QByteArray::fromStdString(members.dump()); };
        nlohmann::json signedFile = file;
        signedFile["signature"] = "c2ln";
        nlohmann::json upper = file;
        upper["sha256"] = std::string(64, 'A');
        nlohmann::json shortDigest = file;
        shortDigest["sha256"] = "abc";
        nlohmann::json negative = file;
        negative["size"] = -1;
        nlohmann::json sizeText = file;
        sizeText["size"] = "9";
        nlohmann::json noUrl = file;
        noUrl.erase("url");
        QTest::newRow("none") << json(nlohmann::json::object()) << "- - -";
        // The expected text gives address and size, for the manifest also the signature, and then
        // the prefix for the objects. A dash stands for a member that is missing or was dropped.
        QTest::newRow("all") << json({{"manifest", signedFile}, {"delta", file}, {"objects", "/o/"}})
                             << "/m.json:9:sig /m.json:9 /o/";
        // The digest is brought to lower case. If it were not, the description would add it in
        // brackets and the comparison would fail.
        QTest::newRow("upper-case digest") << json({{"delta", upper}}) << "- /m.json:9 -";
        // An entry is taken whole or not at all: one bad member drops it, without touching the
        // rest of the release.
        QTest::newRow("digest too short") << json({{"manifest", shortDigest}}) << "- - -";
        QTest::newRow("negative size") << json({{"delta", negative}}) << "- - -";
        QTest::newRow("size as text") << json({{"delta", sizeText}}) << "- - -";
        QTest::newRow("no url") << json({{"manifest", noUrl}}) << "- - -";
        QTest::newRow("not an object") << json({{"manifest", "/m.json"}, {"objects", 5}}) << "- - -";
    }

    // Adds the row's members to a valid announcement and describes what was read. fromJson() must
    // not throw in any row.
    void optionalMembers()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QString, expected);
        nlohmann::json object{{"version", "2.0"}, {"build", 11}, {"url", "/a.zip"}, {"sha256", "ab"}, {"size", 3}};
        object.update(nlohmann::json::parse(extra.toStdString()));
        const AppRelease release = AppRelease::fromJson(object);
        // Prints the digest only when it is not the expected one, which keeps the table short and
        // still shows a wrong value.
        const auto describe = [](const std::optional<ReleaseFile> &file, const QString &signature = {}) {
            if (!file)
                return QStringLiteral("-");
            QString text = file->url + u':' + QString::number(file->size);
            if (!signature.isEmpty())
                text += u':' + QString::fromLatin1(QByteArray::fromBase64(signature.toLatin1()));
            return text + (file->sha256 == QString(64, u'a') ? QString() : QStringLiteral("(digest %1)").arg(file->sha256));
        };
        QCOMPARE(QStringLiteral("%1 %2 %3")
                     .arg(describe(release.manifest, release.manifestSignature), describe(release.delta),
                          release.objects.isEmpty() ? QStringLiteral("-") : release.objects),
                 expected);
        // The digest of the archive is only two characters long and is kept all the same: the
        // strict length applies to the optional entries only.
        QCOMPARE(release.sha256, QStringLiteral("ab")); // the archive as always
    }

    // With a publisher key, the manifest counts only with a signature that covers it for this
    // platform and build; a wrong one refuses the release as a wrong archive signature does.
    void checkVerifiesTheManifestSignature_data()
    {
        QTest::addColumn<QString>("signatureKind");
        QTest::addColumn<bool>("clientHasKey");
        QTest::addColumn<QString>("expected");
        const QString mismatch = QStringLiteral("UpdateException: The update signature did not match.");
        QTest::newRow("signed") << "valid" << true << "manifest";
        // A missing signature for the manifest is no error. The release is still offered, just
        // without its changes. A signature that is there and wrong refuses everything.
        QTest::newRow("no signature: archive alone") << "none" << true << "archive alone";
        QTest::newRow("another key") << "other key" << true << mismatch;
        QTest::newRow("another build") << "other build" << true << mismatch;
        QTest::newRow("another manifest") << "other digest" << true << mismatch;
        // The signature covers the manifest's digest, but in the message form used for archives.
        // The two forms have to differ, or a signature for one kind of file would be good for the
        // other.
        QTest::newRow("the archive's message") << "archive message" << true << mismatch;
        QTest::newRow("client without a key") << "none" << false << "manifest";
    }

    // Signs the manifest as the row says, announces the release and sorts the outcome into a few
    // words.
    void checkVerifiesTheManifestSignature()
    {
        QFETCH(QString, signatureKind);
        QFETCH(bool, clientHasKey);
        QFETCH(QString, expected);
        const TestSigner publisher;
        const TestSigner stranger;
        // An empty key means that the client asks for no signatures. It has to be set before the
        // service is built.
        platform->publisherKey = clientHasKey ? publisher.publicKey() : QByteArray();
        delta::Release release = delta::typicalRelease();
        const QString manifestDigest = delta::sha256(release.manifest);
        const auto message = [](qint64 build, const QString &digest) {
            return UpdateService::manifestSignedMessage(QStringLiteral("windows"), build, digest);
        };
        QString signature;
        if (signatureKind == QLatin1String("valid"))
            signature = publisher.sign(message(11, manifestDigest));
        else if (signatureKind == QLatin1String("other key"))
            signature = stranger.sign(message(11, manifestDigest));
        else if (signatureKind == QLatin1String("other build"))
            signature = publisher.sign(message(12, manifestDigest));
        else if (signatureKind == QLatin1String("other digest"))
            signature = publisher.sign(message(11, delta::sha256("another manifest")));
        else if (signatureKind == QLatin1String("archive message"))
            signature = publisher.sign(UpdateService::signedMessage(QStringLiteral("windows"), 11, manifestDigest));
        // An empty signature stands for a manifest that was announced without one.
        nlohmann::json announced = release.announcement(signature);
        // The archive itself is signed properly in every case.
        announced["signature"] = publisher.sign(UpdateService::signedMessage(QStringLiteral("windows"), 11,
                                                                             delta::sha256(release.archive)))
                                     .toStdString();
        ScriptedServer server;
        server.enqueue({send(jsonReply(200, QByteArray::fromStdString(announced.dump())))});
        QString outcome;
        auto attempt = [&]() -> QCoro::Task<> {
            try {
                const auto updates = service(server.url());
                const std::optional<AppRelease> offered = co_await updates->checkForUpdate();
                // The manifest has to be present and offersDelta() has to agree before the outcome
                // is "manifest", so the row fails if the two ever disagree.
                outcome = !offered ? QStringLiteral("none")
                    : offered->manifest && updates->offersDelta(*offered) ? QStringLiteral("manifest")
                    : offered->manifest ? QStringLiteral("manifest not trusted")
                                        : QStringLiteral("archive alone");
            } catch (...) {
                outcome = describeFailure(std::current_exception());
            }
        };
        waitOrThrow(attempt());
        QCOMPARE(outcome, expected);
    }

    // From the announcement to the staged folder: the installed files are reused, patched or
    // replaced whole, each checked against the manifest; anything that goes wrong fails (the
    // flow then takes the archive) and leaves nothing behind.
    void deltaStaging_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected"); // "staged", or a text the failure contains
        QTest::addColumn<QStringList>("objects"); // fetched, as "path full" or "path patch"
        // Three of the four program files are fetched. lib/libQt6Core.so.6 is unchanged and is
        // taken from the installed folder, so it must not appear among the requests.
        const QStringList typical{"velmor patch", "data/notes.txt full", "data/qml/New.qml full"};
        QTest::newRow("reuse, patch and whole files") << "none" << "staged" << typical;
        // The installed executable is no longer the base of the patch, so the patch could not
        // rebuild the new file. The plan has to fall back to the whole object for this one file.
        QTest::newRow("executable changed by hand") << "edited executable" << "staged"
                                                    << QStringList{"velmor full", "data/notes.txt full",
                                                                   "data/qml/New.qml full"};
        QTest::newRow("transfer broken off, resumed") << "break off" << "staged" << typical;
        // The patch is intact and has the digest the index gives it, but it yields other bytes.
        // Only the check of the finished file against the manifest finds this.
        QTest::newRow("patch rebuilds another file") << "patch for another file"
                                                     << "velmor does not match the update's manifest once rebuilt."
                                                     << typical;
        // The text comes from wherever the damage is noticed, so only the type of the failure is
        // fixed.
        QTest::newRow("patch corrupted") << "corrupt patch" << "UpdateException: " << typical;
        // Here the object itself differs from the digest in its name, and it is refused before it
        // is used for rebuilding.
        QTest::newRow("object not what its name says") << "object swapped" << "does not have its digest" << typical;
        QTest::newRow("object missing") << "object missing" << "could not be fetched (404)" << typical;
        // Found while planning, so no object has been asked for. The same goes for the other rows
        // with an empty list.
        QTest::newRow("index lacks a file") << "index without a file" << "has nothing for data/qml/New.qml"
                                            << QStringList{};
        QTest::newRow("manifest not the announced one") << "manifest changed" << "does not have the announced digest"
                                                        << QStringList{};
        // The path would put a file beside the staging folder and not inside it, so the manifest
        // is refused as a whole.
        QTest::newRow("path out of the folder") << "path out" << "has an entry that cannot be used: ../velmor"
                                                << QStringList{};
        // The manifest promises 2000 bytes and the object holds 3000. The writing has to stop at
        // the promised size.
        QTest::newRow("whole file longer than its manifest says") << "longer whole file"
                                                                  << "came out longer than its manifest says"
                                                                  << typical;
    }

    // Prepares a release, spoils one part of it, plans and stages the update, and then checks the
    // requests, the folder and the outcome. Changes to the manifest or the index have to be made
    // before announcement() is called, because it announces their digests.
    void deltaStaging()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        QFETCH(QStringList, objects);
        QTemporaryDir installFolder;
        // The folder of the executable is what the plan compares with the manifest, so it has to
        // be the one that release.install() fills.
        platform->executable = installFolder.filePath(QStringLiteral("velmor"));
        delta::Release release = delta::typicalRelease();
        // Replaces four bytes in the middle of the file, so the length stays the same and only the
        // digest shows the edit.
        if (change == QLatin1String("edited executable"))
            release.installed[QStringLiteral("velmor")].replace(10, 4, "edit");
        if (change == QLatin1String("path out") || change == QLatin1String("longer whole file")) {
            nlohmann::json manifest = nlohmann::json::parse(release.manifest.toStdString());
            if (change == QLatin1String("path out"))
                manifest["contents"]["../velmor"] = manifest["contents"]["velmor"];
            else
                manifest["contents"]["data/qml/New.qml"]["size"] = 2000; // the object rebuilds 3000
            release.manifest = QByteArray::fromStdString(manifest.dump(2) + "\n");
        }
        if (change == QLatin1String("index without a file")) {
            nlohmann::json index = nlohmann::json::parse(release.index.toStdString());
            // The entries of the index are keyed by the digest of the finished file, not by its
            // path.
            index["files"].erase(delta::sha256(release.next.value(QStringLiteral("data/qml/New.qml"))).toStdString());
            release.index = QByteArray::fromStdString(index.dump());
        }
        // Leaves the file out of the installed version, so it counts as new and has to be fetched
        // whole.
        release.installed.remove(QStringLiteral("data/qml/New.qml"));
        release.install(installFolder.path());

        delta::FileServer server;
        release.serveOn(server);
        const QString patch = release.objectFor(QStringLiteral("velmor"), release.patchBases.value(QStringLiteral("velmor")));
        // The connection breaks once after 1000 bytes of this object. The next request must ask
        // for the rest only.
        if (change == QLatin1String("break off"))
            server.breakOffOnce(release.objectPath(release.objectFor(QStringLiteral("data/qml/New.qml"))), 1000);
        // The index names another patch for the executable, served under its own digest.
        const auto replacePatch = [&](const QByteArray &object) {
            // A patch is found by the digest of the file it produces and then by the digest of the
            // file it starts from. Its entry gives the digest and the size of the object, which
            // fit the new object here, so the fetch succeeds and the fault lies in the content
            // alone.
            nlohmann::json index = nlohmann::json::parse(release.index.toStdString());
            const std::string target = delta::sha256(release.next.value(QStringLiteral("velmor"))).toStdString();
            const std::string base = delta::sha256(release.patchBases.value(QStringLiteral("velmor"))).toStdString();
            index["files"][target]["patches"][base] = {{"object", delta::sha256(object).toStdString()}, {"size", object.size()}};
            release.index = QByteArray::fromStdString(index.dump());
            server.serve(release.objectPath(delta::sha256(object)), object);
        };
        if (change == QLatin1String("patch for another file")) // a valid patch, to other bytes
            replacePatch(delta::compress(delta::noise(60000, 7), release.patchBases.value(QStringLiteral("velmor"))));
        if (change == QLatin1String("corrupt patch")) {
            QByteArray corrupt = release.objects.value(patch);
            // XOR with a value other than 0 changes each of these eight bytes, whatever they were.
            for (qsizetype i = corrupt.size() / 2; i < corrupt.size() / 2 + 8; ++i)
                corrupt[i] = char(corrupt[i] ^ 0x5a);
            replacePatch(corrupt);
        }
        if (change == QLatin1String("object swapped")) {
            QByteArray swapped = release.objects.value(patch);
            // Flips a single bit and serves the result under the old name, so the length is right
            // and the digest is not.
            swapped[swapped.size() / 2] = char(swapped[swapped.size() / 2] ^ 1);
            server.serve(release.objectPath(patch), swapped);
        }
        if (change == QLatin1String("object missing"))
            server.remove(release.objectPath(patch));
        // The replacement has the same length, so only the digest can tell this manifest from the
        // announced one.
        if (change == QLatin1String("manifest changed"))
            server.serve(QByteArray::fromStdString(release.announcement()["manifest"]["url"].get<std::string>()),
                         QByteArray(release.manifest).replace("true", "TRUE"));
        // Served as announced unless changed above.
        const auto announced = release.announcement();
        // The manifest may have been edited after it was first built, so it is served again under
        // the address now announced. The row with the changed manifest skips this, or its altered
        // copy would be replaced by the good one.
        if (change != QLatin1String("manifest changed"))
            server.serve(QByteArray::fromStdString(announced["manifest"]["url"].get<std::string>()), release.manifest);
        // Served again as well, since replacePatch() changes the index after serveOn() has run.
        server.serve(QByteArray::fromStdString(announced["delta"]["url"].get<std::string>()), release.index);
        const AppRelease offered = AppRelease::fromJson(announced);

        // Whatever an earlier update left in the staging folder does not stay.
        const QString staging = temp->filePath(QStringLiteral("corvane-update"));
        // A file that belongs to no release. It would show up in the list of staged files below if
        // the folder were not emptied first.
        QVERIFY(QDir().mkpath(staging + QStringLiteral("/old")));
        writeFile(staging + QStringLiteral("/old/left.dll"), "left over");

        QString outcome;
        QList<double> progress;
        auto attempt = [&]() -> QCoro::Task<> {
            try {
                const auto updates = service(server.url());
                auto planning = updates->planDelta(offered);
                DeltaPlan plan = co_await planning;
                // Within this block, staging is the task and hides the path of the same name
                // outside.
                auto staging = updates->stageDelta(offered, plan, [&progress](double fraction) { progress.append(fraction); });
                outcome = co_await staging;
            } catch (...) {
                outcome = describeFailure(std::current_exception());
            }
        };
        waitOrThrow(attempt());

        // Which objects were asked for, each once but for a resumed one, always with the token.
        QStringList fetched;
        QList<QByteArray> ranges;
        for (const delta::Request &request : server.requests()) {
            // The objects need the token too, so it is checked for every request and not only for
            // the announcement.
            QCOMPARE(request.authorization, QByteArray("Bearer ") + testToken);
            if (!request.path.startsWith(delta::Release::objectsPrefix))
                continue;
            // What follows the prefix is the digest of the object. The loop below turns it back
            // into the path of the file and the kind of object.
            const QString digest = QString::fromLatin1(request.path.mid(qstrlen(delta::Release::objectsPrefix)));
            for (auto it = release.next.cbegin(); it != release.next.cend(); ++it) {
                if (digest == release.objectFor(it.key()))
                    fetched.append(it.key() + QStringLiteral(" full"));
                else if (release.patchBases.contains(it.key()) && digest == release.objectFor(it.key(), release.patchBases.value(it.key())))
                    fetched.append(it.key() + QStringLiteral(" patch"));
            }
            if (!request.range.isEmpty())
                ranges.append(request.range);
        }
        // The replaced patch has a digest that the release does not know, so the loop could not
        // name its request. It is entered by hand to match the expected list.
        if (change == QLatin1String("patch for another file") || change == QLatin1String("corrupt patch"))
            fetched.prepend(QStringLiteral("velmor patch")); // served under another digest
        // An object that was resumed was asked for twice but is expected once.
        fetched.removeDuplicates();
        std::sort(fetched.begin(), fetched.end());
        // The order of the requests is not part of the contract, so both lists are sorted before
        // they are compared.
        std::sort(objects.begin(), objects.end());
        QCOMPARE(fetched, objects);
        // Only the broken transfer may use a range, and it starts exactly behind the 1000 bytes
        // that had arrived.
        QCOMPARE(ranges, change == QLatin1String("break off") ? QList<QByteArray>{"bytes=1000-"} : QList<QByteArray>{});

        QVERIFY(!QFileInfo::exists(temp->filePath(QStringLiteral("corvane-update-objects"))));
        if (expected != QLatin1String("staged")) {
            // The type is checked as well as the text: the flow turns to the archive on such a
            // failure.
            QVERIFY2(outcome.startsWith(QStringLiteral("UpdateException: ")) && outcome.contains(expected), qPrintable(outcome));
            // A failure while staging removes the folder; one while planning never touched it.
            QCOMPARE(QFileInfo::exists(staging), objects.isEmpty());
            return;
        }
        QCOMPARE(outcome, staging);
        QStringList stagedFiles;
        QDirIterator it(staging, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            stagedFiles.append(QDir(staging).relativeFilePath(it.next()));
        std::sort(stagedFiles.begin(), stagedFiles.end());
        // The manifest is staged beside the four files as runtime-manifest.json, and the leftover
        // from the earlier update is gone.
        QCOMPARE(stagedFiles, (QStringList{"data/notes.txt", "data/qml/New.qml", "lib/libQt6Core.so.6",
                                           "runtime-manifest.json", "velmor"}));
        // Compares the full contents, however each file came about: copied, patched or fetched
        // whole.
        for (auto file = release.next.cbegin(); file != release.next.cend(); ++file)
            QVERIFY2(readFile(QDir(staging).filePath(file.key())) == file.value(), qPrintable(file.key()));
        QCOMPARE(readFile(QDir(staging).filePath(QStringLiteral("runtime-manifest.json"))), release.manifest);
#ifndef Q_OS_WIN
        // The executable bit has to be set for the program and must not be set for plain data.
        QVERIFY(QFileInfo(QDir(staging).filePath(QStringLiteral("velmor"))).isExecutable());
        QVERIFY(!QFileInfo(QDir(staging).filePath(QStringLiteral("data/notes.txt"))).isExecutable());
#endif
        // The bar moves with the objects' bytes and ends full.
        QVERIFY(!progress.isEmpty());
        // The last report has to be exactly 1, even though some files were not downloaded: the
        // fractions count the bytes to fetch, not those of the whole release.
        QCOMPARE(progress.last(), 1.0);
    }

    void builtInKeyIsTheConfiguredOne()
    {
        // The program carries exactly the publisher key it was configured with: none in the Linux
        // test builds, the release key's in the Windows build.
        Platform real;
        // An empty configured value decodes to an empty key, so the same comparison works for
        // builds with and without one.
        QCOMPARE(real.updatePublisherKey(), QByteArray::fromBase64(QByteArrayLiteral(VELMOR_CONFIGURED_PUBLIC_KEY)));
        platform->publisherKey = QByteArray(32, 'k');
        // A new service takes over the platform's key, and the signature tests that set only the
        // platform depend on this.
        QCOMPARE(service(QUrl(QStringLiteral("https://h.example")))->publisherKey, QByteArray(32, 'k'));
    }

    void productVersionGivesTheBuild_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::newRow("plain") << "1.4.0+17" << "17";
        QTest::newRow("none") << "1.4.0" << "";
        // Everything after the first plus sign is the build, so a second one remains part of the
        // text.
        QTest::newRow("first plus") << "1.4.0+17+3" << "17+3";
    }

    // The build is asked from Platform::instance(), which is the installed test platform, so the
    // version set here is the one that gets split.
    void productVersionGivesTheBuild()
    {
        QFETCH(QString, version);
        QFETCH(QString, build);
        platform->version = version;
        QCOMPARE(Platform::instance().buildNumber(), build);
    }

    void compiledInVersion()
    {
#ifdef Q_OS_WIN
        QSKIP("on Windows the version comes from the executable's version resource (windows_platform_test)");
#endif
        // A real Platform and not the installed test one, since the version that was compiled in
        // is the point here.
        Platform real;
        QCOMPARE(real.productVersion(), QStringLiteral(VELMOR_PRODUCT_VERSION));
        // Without a build after the plus sign the program would count as build 0, and every
        // release with a positive build would look newer than it.
        QVERIFY(real.productVersion().contains(u'+'));
    }
};

// These tests need an event loop and the application's path but no windows, so a QCoreApplication
// is enough and no display is required. The moc output is included after it because the class is
// declared in this source file.
QTEST_GUILESS_MAIN(UpdateServiceTest)
#include "update_service_test.moc"
