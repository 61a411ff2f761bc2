/*
 * Drives the gateway over loopback sockets and compares its answers, log lines and stored files
 * with what each case expects. A typical case takes a configuration from baseConfig, lays out
 * releases with publish or writeFile, starts its own RunningGateway, and then sends requests
 * through an HTTP client or, where framing, source address or timing matters, through connectFrom,
 * sendAll and readResponse. Storing a training example first needs a session from sessionToken.
 * Cases that publish releases or count stored examples use a temporary folder of their own,
 * because the class-wide one is shared and has to stay without releases.
 */
#include "running_gateway.h"
#include "test_platform.h"

#include <httplib.h>
#include <liboath/oath.h>
#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// A std::string copy, so that header text can be joined to it with plus; baseConfig hands the
// gateway the same value.
const std::string token = testToken;
// The gateway gets this text form, while totpAt holds the same key as raw bytes. The two must be
// changed together, or the generated codes stop matching.
const std::string totpSecretBase32 = "JBFHX9CSUMMI2IFV";

// Each call makes a separate client, so threads can have one each. The port comes from the running
// gateway because the configuration asks for port 0. The ten-second read limit turns a gateway
// that hangs into a failed result instead of a stuck test.
httplib::Client clientOf(const RunningGateway &gateway)
{
    httplib::Client client("127.0.0.1", gateway.port());
    client.set_read_timeout(10);
    return client;
}

// The paths depend only on the folder, so two calls with the same folder name the same examples
// file; the restart and framing cases rely on that. Nothing is created here: the releases folder
// does not exist until a case publishes into it, which is why an update check answers 404 by
// default.
GatewayConfig baseConfig(const QTemporaryDir &dir)
{
    GatewayConfig config;
    // Asks the system for a free port, so cases do not collide with each other or with a gateway
    // already running on the machine.
    config.port = 0;
    config.apiToken = token;
    // The blanks at both ends belong to the password. A case below sends it without them and
    // expects a refusal, which would pass unnoticed if the blanks were dropped here.
    config.trainPassword = " correct horse ";
    config.totpSecret = totpSecretBase32;
    config.examplesFile = dir.filePath(QStringLiteral("examples.jsonl")).toStdString();
    config.releasesDir = dir.filePath(QStringLiteral("releases")).toStdString();
    config.demoWordDelay = std::chrono::milliseconds(1);
    return config;
}

// The default argument is evaluated at each call, after the token has been initialised. A caller
// that passes its own value has to include the scheme, as the case about upper and lower case
// does.
httplib::Headers auth(const std::string &value = "Bearer " + token)
{
    return {{"Authorization", value}};
}

// Codes count 30-second steps from time 0, so adding 30 to the time moves exactly one step on: 59
// lies in step 1 and 89 in step 2. The cases use this to ask for neighbouring codes.
std::string totpAt(std::time_t when)
{
    // Ten bytes: six letters and signs and four escaped bytes. None of them is zero, so building
    // the string from a literal keeps the whole key.
    std::string key = "Hello!\xde\xad\xbe\xef"; // the decoded form of the base32 secret above
    // Six digits and the terminating zero that the conversion to std::string needs.
    char otp[7] = {};
    oath_totp_generate(key.data(), key.size(), when, 30, 0, 6, otp);
    return otp;
}

// Gives an empty string when the body is not JSON, is not an object or has no text under "error".
// Checking that the result is not empty therefore checks the shape of an error answer as well as
// its presence.
std::string errorOf(const httplib::Result &result)
{
    // The last argument turns parse exceptions off; a bad body becomes a discarded value, for
    // which is_object() is false.
    const json body = json::parse(result->body, nullptr, false);
    return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "";
}

// Signs in with the password and an empty code, so no authenticator code is used up. If the
// gateway refuses, the answer has no token and at() throws, which fails the calling case right
// here rather than at a later request.
std::string sessionToken(httplib::Client &client)
{
    const auto result = client.Post("/api/train/session", auth(),
                                     json{{"password", " correct horse "}, {"verificationCode", ""}}.dump(),
                                     "application/json");
    return json::parse(result->body).at("token");
}

// Lays out one release as the release command does: <root>/<platform>/<build>/ with release.json
// and the archive.
void publish(const fs::path &root, const std::string &platform, int build, const std::string &file,
             const std::string &content)
{
    // The build number becomes the folder name as it is, so -3 gives a folder called "-3", which
    // the case about negative builds needs.
    const fs::path folder = root / platform / std::to_string(build);
    fs::create_directories(folder);
    // The stream is a temporary that closes at the end of this statement, so the metadata is
    // completely on disk before a gateway reads it.
    std::ofstream(folder / "release.json")
        << json{{"version", "1." + std::to_string(build)}, {"build", build}, {"file", file}}.dump();
    // Written by length and in binary mode, so the size and digest the cases compute from the
    // string hold for the file too.
    std::ofstream(folder / file, std::ios::binary) << content;
}

// Adds `members` to a published release's release.json.
void addToRelease(const fs::path &root, const std::string &platform, int build, const json &members)
{
    const fs::path file = root / platform / std::to_string(build) / "release.json";
    // The reading stream is gone at the end of this statement; only then does the last line of
    // this function open the same file for writing, which empties it.
    json meta = json::parse(std::ifstream(file));
    // Replaces members that exist and adds those that do not, so version, build and file survive
    // unless the caller names them.
    meta.update(members);
    std::ofstream(file) << meta.dump();
}

// An output stream does not create folders, so the parents are made first. An existing file is
// replaced.
void writeFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Two platforms with an old and a new release each, a release for a platform the gateway does
// not know, and a file beside them that must never be served.
void publishBothPlatforms(const fs::path &root)
{
    // The build numbers are chosen so that order matters: as numbers 12 is newer than 7, but
    // compared as text "7" would come after "12" and the old release would be offered.
    publish(root, "windows", 7, "velmor-1.7-windows.zip", "old windows");
    // Present on disk and named in the metadata, so the case that asks for the older build's
    // manifest gets its 404 because the build is old, not because the file is missing.
    writeFile(root / "windows/7/runtime-manifest.json", "{}\n");
    addToRelease(root, "windows", 7, {{"manifest", "runtime-manifest.json"}});
    publish(root, "windows", 12, "velmor-1.12-windows.zip", std::string(300000, 'w'));
    publish(root, "linux", 5, "velmor-1.5-linux.zip", "old linux");
    // The length differs from the Windows archive, and so does the fill letter, so an answer taken
    // from the wrong platform shows in size, digest and content.
    publish(root, "linux", 9, "velmor-1.9-linux.zip", std::string(200001, 'l'));
    publish(root, "macos", 30, "velmor.zip", "no such platform");
    // Lies directly in the releases folder, where the paths with dot segments lead if they are
    // resolved.
    std::ofstream(root / "secret.txt") << "not for download";
}

// Lower-case hex of 64 digits, the form in which the gateway reports digests and in which objects
// are named.
std::string sha256Hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// The most memory this process has held at once.
long long peakResidentKiB()
{
    // The value is a high-water mark that does not fall when memory is given back, so a reading
    // before and one after a download bracket its highest use without sampling in between.
    std::ifstream status("/proc/self/status");
    std::string line;
    // The label "VmHWM:" has six characters. The number parser skips the blanks after it and stops
    // at the unit, so "VmHWM:   5120 kB" gives 5120. Without such a line the result is -1.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// A loopback connection from `source` (any address of 127/8), or -1.
int connectFrom(int port, const char *source = "127.0.0.1")
{
    // Binding before connecting sets the client address the gateway sees. Linux accepts any 127/8
    // address for this, which lets one machine appear as several clients in the lockout case.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces set the port to 0, so the system picks a free local port and many connections can
    // share one source address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(uint16_t(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both failures end the same way, with the descriptor closed and -1 returned, so the caller
    // has nothing to clean up.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    // After 15 seconds without data recv fails, and readResponse treats that like the end of the
    // connection. A gateway that stays silent thus gives a status of 0 instead of blocking the
    // test.
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// One send may take only part of the data, so the loop continues from what was accepted. False
// means the connection failed or was closed before everything was handed over.
bool sendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the gateway has closed would raise SIGPIPE
        // and end the whole test program; this way it is an ordinary error.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// A status of 0 stands for no usable answer: no connection, no data, or text that does not begin
// like an HTTP/1.1 response.
struct RawResponse {
    int status = 0;
    std::string head;
    std::string body;
};

// Everything the server sends until it closes, split into head and body.
RawResponse readResponse(int fd)
{
    // Reads until the peer closes, so the request has to ask for "Connection: close" or be one
    // that the gateway ends by itself. On a kept-alive connection it would return only after the
    // receive limit.
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, std::size_t(n));
    }
    RawResponse response;
    // When the blank line is missing, find gives npos: the head is then everything received and
    // the body stays empty. Otherwise the body starts after the four separator bytes.
    const auto headEnd = all.find("\r\n\r\n");
    response.head = all.substr(0, headEnd);
    response.body = headEnd == std::string::npos ? "" : all.substr(headEnd + 4);
    // The prefix has nine characters, and atoi reads the digits behind it up to the next blank:
    // "HTTP/1.1 404 Not Found" gives 404.
    if (all.rfind("HTTP/1.1 ", 0) == 0)
        response.status = std::atoi(all.c_str() + 9);
    return response;
}

// One request on a new connection from `source`; `endSending` ends the client's side after it.
RawResponse exchange(int port, const std::string &request, const char *source = "127.0.0.1", bool endSending = false)
{
    const int fd = connectFrom(port, source);
    if (fd < 0)
        return {};
    // The result is not looked at, because the gateway may answer and close before it has taken
    // the whole request, as with a body over the cap. What it answered is judged instead.
    sendAll(fd, request);
    // Closes only the sending direction, so the answer can still be read. For a body sent with
    // neither a length nor chunks this is what marks its end.
    if (endSending)
        ::shutdown(fd, SHUT_WR);
    RawResponse response = readResponse(fd);
    ::close(fd);
    return response;
}

// Builds the bytes by hand so that exchange can send them from a chosen address. The length is
// counted from the serialised body, and the connection is closed after the answer because
// readResponse waits for that.
std::string sessionRequest(const std::string &password, const std::string &code = "")
{
    const std::string body = json{{"password", password}, {"verificationCode", code}}.dump();
    return "POST /api/train/session HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
        + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

// Whether the server has closed `fd` within `ms` milliseconds (reading whatever came first).
bool closedWithin(int fd, int ms)
{
    // Data that arrives is read and thrown away, so a caller cannot read the response afterwards
    // if it had already come.
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    // The condition is tested after the first pass, so even a limit of 0 polls once; closedNow
    // depends on that.
    do {
        pollfd p{fd, POLLIN, 0};
        // The remaining time is held at 0 or above, because poll takes a negative timeout as
        // waiting without end. The continue jumps to the loop condition, which decides whether
        // time is left.
        if (::poll(&p, 1, int(std::max<qint64>(0, ms - timer.elapsed()))) <= 0)
            continue;
        // A result of 0 is an orderly close, and an error other than "nothing to read yet" is a
        // broken connection; both count as closed. A positive result was only data, so the loop
        // goes on.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    } while (timer.elapsed() < ms);
    return false;
}

// Whether the server has closed `fd` by now (reading whatever came first, without waiting).
bool closedNow(int fd)
{
    return closedWithin(fd, 0);
}

// Unlike the high-water mark, this value can fall again, so a caller interested in a short rise
// has to sample it repeatedly.
long long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

// A file that does not exist gives no lines, which is what the refused cases expect to count. A
// last line without its newline is still returned as a line.
std::vector<std::string> linesOf(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Each piece is preceded by its length in hex, and a piece of length zero ends the body: "abc"
// becomes "3\r\nabc\r\n0\r\n\r\n". An empty body is just the ending. The chunk size must be above
// 0, or the loop would not advance.
std::string chunked(const std::string &body, std::size_t chunk = 65536)
{
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A self-signed RSA certificate and its key, as PEM files in `dir`.
std::pair<std::string, std::string> makeCertificate(const QTemporaryDir &dir)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago for one hour, so a slight difference between clocks does not put its
    // start in the future.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    // The name belongs to the certificate and is changed in place, so it is not freed separately.
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    // The issuer is the subject itself, which makes the certificate self-signed. It is set before
    // signing because the signature covers every field.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    const std::string certFile = dir.filePath(QStringLiteral("cert.pem")).toStdString();
    const std::string keyFile = dir.filePath(QStringLiteral("key.pem")).toStdString();
    FILE *out = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(keyFile.c_str(), "w");
    // No cipher and no passphrase are given, so the key file is plain PEM that a gateway can load
    // without being asked for anything.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return {certFile, keyFile};
}
} // namespace

// Each slot is one case, and a slot whose name ends in _data supplies the rows with which its
// partner runs, once per row. A row thus gets its own gateway, so failed sign-ins or open
// connections of one row do not affect the next.
class GatewayTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private Q_SLOTS:
    // Initialises liboath before the first code is generated.
    void initTestCase() { oath_init(); }

    void everyEndpointRefusesAWrongToken_data()
    {
        // The column name and type must match the QFETCH in the partner function. An empty text
        // here stands for sending no header at all.
        QTest::addColumn<QString>("header");
        QTest::newRow("missing") << QString();
        QTest::newRow("wrong token") << QStringLiteral("Bearer %1").arg(QString(48, QLatin1Char('a')));
        QTest::newRow("short token") << QStringLiteral("Bearer 0123");
        // The token is right and only the scheme is wrong, so a gateway that compared just the
        // text after the blank would let it through.
        QTest::newRow("other scheme") << QStringLiteral("Basic %1").arg(QString::fromLatin1(testToken));
    }
    void everyEndpointRefusesAWrongToken()
    {
        QFETCH(QString, header);
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        const httplib::Headers headers = header.isEmpty() ? httplib::Headers{} : auth(header.toStdString());
        // The body is an empty object, which chat would refuse with 400 from an authorised client.
        // Getting 401 shows that the token is checked before the body.
        for (const char *path : {"/api/chat", "/api/train/session", "/api/train/examples"}) {
            const auto result = client.Post(path, headers, "{}", "application/json");
            // Tests that an answer arrived at all; the result must not be dereferenced otherwise.
            QVERIFY(result);
            QCOMPARE(result->status, 401);
            QVERIFY(!errorOf(result).empty());
        }
        // Nothing is published in this folder, so with the right token these would be 404. The 401
        // shows that a caller without the token does not even learn what exists.
        for (const char *path : {"/api/update?platform=windows", "/api/releases/windows/12/velmor-1.12-windows.zip",
                                 "/api/releases/windows/12/runtime-manifest.json",
                                 "/api/releases/windows/objects/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
            const auto result = client.Get(path, headers);
            QVERIFY(result);
            QCOMPARE(result->status, 401);
        }
    }

    void demoChatStreamsLines()
    {
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        std::vector<std::string> chunks;
        httplib::Request request;
        // The nested braces matter: the outer pair around the message makes a list and the inner
        // pairs make one object in it, so "messages" is an array with a single entry.
        const auto result = client.Post("/api/chat", auth(),
                                        json{{"model", "velmor"}, {"messages", {{{"role", "user"}, {"content", "one two three"}}}}}.dump(),
                                        "application/json");
        QCOMPARE(result->status, 200);
        // The client has collected the whole body by now, so this checks that each line is a JSON
        // object of its own, not when it arrived.
        std::istringstream lines(result->body);
        std::string line, text;
        bool done = false;
        while (std::getline(lines, line)) {
            const json object = json::parse(line);
            // A line without a message, such as a closing one, adds no text; parse throws if a
            // line is not JSON.
            if (object.contains("message"))
                text += object["message"]["content"].get<std::string>();
            done = done || object.value("done", false);
        }
        QVERIFY(done);
        QVERIFY(text.rfind("[Demo gateway]", 0) == 0);
        // The prompt "one two three" has three words, so the count ties the reply to this request.
        QVERIFY(text.find("3 words") != std::string::npos);
    }

    void badInputAnswers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("chat: not JSON") << "/api/chat" << QByteArray("{oops") << 400;
        QTest::newRow("chat: no messages") << "/api/chat" << QByteArray("{\"model\":\"velmor\"}") << 400;
        QTest::newRow("chat: bad message") << "/api/chat" << QByteArray("{\"messages\":[{\"role\":1}]}") << 400;
        // Sending neither credential is malformed input and gives 400, whereas a wrong one gives
        // 401.
        QTest::newRow("session: both empty") << "/api/train/session"
                                             << QByteArray("{\"password\":\"\",\"verificationCode\":\"\"}") << 400;
        QTest::newRow("session: missing field") << "/api/train/session" << QByteArray("{\"password\":\"x\"}") << 400;
        // 2 << 20 is 2,097,152 bytes. The letters are not JSON either, so 413 instead of 400 shows
        // that the size is judged before the body is parsed.
        QTest::newRow("chat: too large") << "/api/chat" << QByteArray(2 << 20, 'x') << 413;
    }
    void badInputAnswers()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        const auto result = client.Post(path.toStdString(), auth(), body.toStdString(), "application/json");
        QVERIFY(result);
        QCOMPARE(result->status, status);
        QVERIFY(!errorOf(result).empty());
        // The server is still fine afterwards.
        QCOMPARE(client.Get("/api/update?platform=windows", auth())->status, 404);
    }

    void trainSessionCredentials_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("codeOffsetSeconds"); // 9999: no code
        QTest::addColumn<int>("status");
        QTest::newRow("password exactly") << " correct horse " << 9999 << 200;
        // Together with the next row this pins down an exact comparison: a gateway that trimmed
        // its input or its configuration would fail one of the two.
        QTest::newRow("password trimmed is wrong") << "correct horse" << 9999 << 401;
        QTest::newRow("code now") << "" << 0 << 200;
        // One 30-second step to either side is accepted, to allow for clocks that differ a little;
        // the rows below lie beyond that.
        QTest::newRow("code one step early") << "" << -30 << 200;
        QTest::newRow("code one step late") << "" << 30 << 200;
        QTest::newRow("code two steps early") << "" << -60 << 401;
        // Three steps rather than two, because time passes between making the code and checking
        // it. If a step boundary falls in between, a code 60 seconds ahead is only one step ahead
        // and would be accepted, while this one is still two.
        QTest::newRow("code three steps late") << "" << 90 << 401;
        // One valid credential is enough: the wrong password does not spoil the good code.
        QTest::newRow("wrong password, good code") << "nope" << 0 << 200;
    }
    void trainSessionCredentials()
    {
        QFETCH(QString, password);
        QFETCH(int, codeOffsetSeconds);
        QFETCH(int, status);
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        // The code is made just before the request, so its distance from the gateway's clock is
        // the offset in the row, give or take one step boundary.
        const std::string code = codeOffsetSeconds == 9999 ? "" : totpAt(std::time(nullptr) + codeOffsetSeconds);
        const auto result = client.Post("/api/train/session", auth(),
                                        json{{"password", password.toStdString()}, {"verificationCode", code}}.dump(),
                                        "application/json");
        QCOMPARE(result->status, status);
        if (status == 200)
            QCOMPARE(json::parse(result->body).at("token").get<std::string>().size(), std::size_t(48));
        else
            QVERIFY(!errorOf(result).empty());
        // Searches the log for part of the password, the code and the API token, whether or not
        // the sign-in succeeded.
        for (const auto &line : gateway.logLines()) {
            QVERIFY(line.find("horse") == std::string::npos);
            // An empty code has to be skipped, because an empty string is found in any line and
            // the check would fail.
            QVERIFY(code.empty() || line.find(code) == std::string::npos);
            QVERIFY(line.find(token) == std::string::npos);
        }
    }

    void repeatedFailuresAreThrottled()
    {
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        int last = 0;
        // The attempts come one after another from the same address, and only the last status is
        // kept. Where exactly the limit begins is narrowed down in the lockout case further on.
        for (int i = 0; i < 11; ++i)
            last = client.Post("/api/train/session", auth(), json{{"password", "guess"}, {"verificationCode", ""}}.dump(),
                               "application/json")
                       ->status;
        QCOMPARE(last, 429);
    }

    void examplesNeedASessionAndAreStoredWhole()
    {
        // The examples file is read in full at the end, so it must not hold lines from other
        // cases.
        QTemporaryDir local;
        RunningGateway gateway(baseConfig(local));
        auto client = clientOf(gateway);
        // The API token is right and only the session is unknown. The message is compared too,
        // because a wrong API token gives the same 401 and the client needs to tell them apart.
        const auto refused = client.Post("/api/train/examples", {{"Authorization", "Bearer " + token}, {"X-Train-Token", "stale"}},
                                         json{{"prompt", "p"}, {"response", "r"}}.dump(), "application/json");
        QCOMPARE(refused->status, 401);
        QCOMPARE(errorOf(refused), std::string("Train mode session has expired."));

        const std::string session = sessionToken(client);
        // 8 threads with 25 requests each make 200 examples.
        constexpr int threads = 8, perThread = 25;
        std::atomic<int> created{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value, since the loop variable changes while the
            // thread runs; everything else is shared by reference and outlives the join.
            workers.emplace_back([&, t] {
                auto c = clientOf(gateway);
                for (int i = 0; i < perThread; ++i) {
                    // The euro sign tests text beyond ASCII, and the newline has to be escaped or
                    // it would split the stored line. Lengths run from 500 to 500 + 37 * 24 = 1388
                    // fill letters, so writes that ran into each other would leave broken JSON.
                    const std::string prompt = "prompt " + std::to_string(t) + "/" + std::to_string(i) + " \xe2\x82\xac\n"
                        + std::string(std::size_t(500 + 37 * i), 'x');
                    const auto r = c.Post("/api/train/examples", {{"Authorization", "Bearer " + token}, {"X-Train-Token", session}},
                                          json{{"prompt", prompt}, {"response", "ideal"}}.dump(), "application/json");
                    // A worker only counts successes. The Qt checks return from the function they
                    // stand in, so inside a thread they would not end the case.
                    if (r && r->status == 201)
                        ++created;
                }
            });
        }
        for (auto &worker : workers)
            worker.join();
        QCOMPARE(created.load(), threads * perThread);

        std::ifstream in(local.filePath(QStringLiteral("examples.jsonl")).toStdString());
        std::set<std::string> prompts;
        std::string line;
        while (std::getline(in, line)) {
            const json example = json::parse(line, nullptr, false);
            QVERIFY2(example.is_object(), line.c_str());
            QCOMPARE(example.at("response").get<std::string>(), std::string("ideal"));
            // The client did not send this member, so it has to come from the gateway.
            QVERIFY(example.at("receivedAt").is_string());
            // Twelve bytes hold the longest number, "prompt 7/24 ". For shorter ones the first
            // byte of the euro sign comes along, which is the same for each, so the 200 keys stay
            // distinct.
            prompts.insert(example.at("prompt").get<std::string>().substr(0, 12));
        }
        // A set drops duplicates, so 200 entries mean that no acknowledged example was lost or
        // overwritten by another.
        QCOMPARE(int(prompts.size()), threads * perThread);
        for (const auto &logLine : gateway.logLines())
            QVERIFY(logLine.find("prompt") == std::string::npos && logLine.find(session) == std::string::npos);
    }

    void upstreamIsAbortedWhenTheClientLeaves()
    {
        // A fake Ollama that streams until its client (the gateway) goes away.
        httplib::Server ollama;
        // Set on the upstream server's thread and polled from the test's own, hence atomic; the
        // forwarded body is guarded by a mutex for the same reason.
        std::atomic<bool> upstreamClosed{false};
        std::string forwardedBody;
        std::mutex bodyMutex;
        ollama.Post("/api/chat", [&](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(bodyMutex);
                forwardedBody = req.body;
            }
            res.set_chunked_content_provider("application/x-ndjson", [&](std::size_t, httplib::DataSink &sink) {
                // 2000 lines with 20 ms between them take at least 40 seconds, longer than the 30
                // seconds waited below. The stream therefore does not run out by itself before the
                // wait is over.
                for (int i = 0; i < 2000; ++i) {
                    const std::string line = "{\"message\":{\"role\":\"assistant\",\"content\":\"w\"},\"done\":false}\n";
                    // A failed write is how this server learns that its client has gone, and it is
                    // the one place where the flag is set.
                    if (!sink.write(line.data(), line.size())) {
                        upstreamClosed = true;
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                sink.done();
                return true;
            });
        });
        // Binding here rather than in the thread gives the port number in time for the gateway's
        // configuration.
        const int ollamaPort = ollama.bind_to_any_port("127.0.0.1");
        std::thread ollamaThread([&] { ollama.listen_after_bind(); });

        GatewayConfig config = baseConfig(dir);
        // The address ends in a slash on purpose, while the upstream server answers only
        // /api/chat, so the gateway has to join the two without doubling it.
        config.ollamaUrl = "http://127.0.0.1:" + std::to_string(ollamaPort) + "/";
        {
            // The inner scope ends the gateway before the upstream server is stopped, so no
            // request is still open between them by then.
            RunningGateway gateway(config);
            httplib::Client client("127.0.0.1", gateway.port());
            int received = 0;
            httplib::Request request;
            request.method = "POST";
            request.path = "/api/chat";
            request.headers = auth();
            request.body = json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump();
            request.set_header("Content-Type", "application/json");
            // The first two pieces return true and the third returns false, which makes the client
            // drop the connection in the middle of the stream.
            request.content_receiver = [&](const char *, std::size_t, uint64_t, uint64_t) { return ++received < 3; };
            httplib::Response response;
            httplib::Error error;
            // Breaking off is reported as an error, which is the intended outcome here, so the
            // result is not checked; the count of received pieces is.
            client.send(request, response, error);
            QVERIFY(received >= 3);
            QTRY_VERIFY_WITH_TIMEOUT(upstreamClosed.load(), 30000);
        }
        {
            std::lock_guard lock(bodyMutex);
            const json forwarded = json::parse(forwardedBody);
            // The request named no model, so this value was filled in by the gateway.
            QCOMPARE(forwarded.at("model").get<std::string>(), std::string("velmor"));
            QCOMPARE(forwarded.at("messages").size(), std::size_t(1));
        }
        // Makes the listening call return; without it the join below would wait for ever.
        ollama.stop();
        ollamaThread.join();
    }

    void unreachableOllamaIsReportedAsAnErrorLine()
    {
        GatewayConfig config = baseConfig(dir);
        // Nothing is expected to listen on port 1 of the loopback address, so connecting is
        // refused at once rather than timing out.
        config.ollamaUrl = "http://127.0.0.1:1";
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const auto result = client.Post("/api/chat", auth(), json{{"messages", json::array()}}.dump(), "application/json");
        // The failure is not in the status: a client has to read the lines to see it, which is why
        // the next step parses the first one.
        QCOMPARE(result->status, 200);
        const json line = json::parse(result->body.substr(0, result->body.find('\n')));
        QVERIFY(line.at("error").get<std::string>().find("could not reach Ollama") != std::string::npos);
    }

    void releasesAreServedPerPlatform_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("build");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        QTest::addColumn<char>("fill");
        // The expected values repeat what publishBothPlatforms writes for the newest build of each
        // platform, so both places have to be changed together.
        QTest::newRow("windows") << "windows" << 12 << "velmor-1.12-windows.zip" << 300000 << 'w';
        QTest::newRow("linux") << "linux" << 9 << "velmor-1.9-linux.zip" << 200001 << 'l';
    }
    void releasesAreServedPerPlatform()
    {
        QFETCH(QString, platform);
        QFETCH(int, build);
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(char, fill);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const std::string query = "/api/update?platform=" + platform.toStdString();
        // The gateway is already running when the releases are laid out below, so the second check
        // also shows that new releases are found without a restart.
        QCOMPARE(client.Get(query, auth())->status, 404); // nothing published yet

        publishBothPlatforms(config.releasesDir);
        const std::string content(std::size_t(size), fill);
        const auto meta = client.Get(query, auth());
        QCOMPARE(meta->status, 200);
        QCOMPARE(meta->get_header_value("Content-Type"), std::string("application/json"));
        const json release = json::parse(meta->body);
        QCOMPARE(release.at("build").get<int>(), build);
        QCOMPARE(release.at("version").get<std::string>(), "1." + std::to_string(build));
        QCOMPARE(release.at("size").get<int>(), size);
        QCOMPARE(release.at("sha256").get<std::string>(), sha256Hex(content));
        QCOMPARE(release.at("url").get<std::string>(),
                 "/api/releases/" + platform.toStdString() + "/" + std::to_string(build) + "/" + file.toStdString());

        // Follows the address from the metadata instead of building one, as a client would.
        const auto archive = client.Get(release.at("url").get<std::string>(), auth());
        QCOMPARE(archive->status, 200);
        QCOMPARE(archive->get_header_value("Content-Length"), std::to_string(size));
        // Compared inside QVERIFY, so a mismatch does not try to print hundreds of thousands of
        // bytes.
        QVERIFY(archive->body == content);
    }

    void requestsBesideTheNewestArchivesAreRefused_data()
    {
        // Many of these rows point at files that really exist after publishBothPlatforms, so a 404
        // there is a refusal and not merely a missing file.
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown platform") << "/api/update?platform=macos";
        QTest::newRow("no platform") << "/api/update";
        QTest::newRow("platform in capitals") << "/api/update?platform=Windows";
        QTest::newRow("platform with a path") << "/api/update?platform=../windows";
        QTest::newRow("older build") << "/api/releases/windows/7/velmor-1.7-windows.zip";
        QTest::newRow("older build's manifest") << "/api/releases/windows/7/runtime-manifest.json";
        QTest::newRow("metadata file") << "/api/releases/linux/9/release.json";
        // The file exists under linux/9; the next row turns it round and asks for the Windows
        // archive under Linux. Platform, build and name have to belong together.
        QTest::newRow("other platform's archive") << "/api/releases/windows/9/velmor-1.9-linux.zip";
        QTest::newRow("other platform's archive, this build") << "/api/releases/linux/12/velmor-1.12-windows.zip";
        QTest::newRow("unknown platform's archive") << "/api/releases/macos/30/velmor.zip";
        QTest::newRow("platform in capitals, download") << "/api/releases/Windows/12/velmor-1.12-windows.zip";
        QTest::newRow("without a platform") << "/api/releases/12/velmor-1.12-windows.zip";
        QTest::newRow("dot segments") << "/api/releases/windows/12/../../secret.txt";
        // %2F is an encoded slash, so the router sees one path segment. Decoded and joined to the
        // folder, it would reach the same file as the row above.
        QTest::newRow("encoded dot segments") << "/api/releases/windows/12/..%2F..%2Fsecret.txt";
        QTest::newRow("encoded platform escape") << "/api/releases/%2e%2e/12/secret.txt";
        QTest::newRow("past the archive") << "/api/releases/windows/12/velmor-1.12-windows.zip/../../../secret.txt";
    }
    void requestsBesideTheNewestArchivesAreRefused()
    {
        QFETCH(QString, path);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        // Published before the gateway starts, so valid releases are there to be confused with the
        // refused ones.
        publishBothPlatforms(config.releasesDir);
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const auto refused = client.Get(path.toStdString(), auth());
        QVERIFY(refused);
        QCOMPARE(refused->status, 404);
        QVERIFY(!errorOf(refused).empty());
    }

    void symlinksLeadingOutsideTheReleasesFolderAreNotServed_data()
    {
        QTest::addColumn<QString>("link"); // what is a symlink
        QTest::addColumn<int>("offered"); // build in the metadata, 0: none
        // Build 20 is the one behind the link, so falling back to build 5 shows that the bad
        // release is passed over without hiding the older one.
        QTest::newRow("archive") << "archive" << 5;
        QTest::newRow("build folder") << "build" << 5;
        // With the platform folder itself a link there is no other Linux release left, so nothing
        // can be offered.
        QTest::newRow("platform folder") << "platform" << 0;
        QTest::newRow("releases folder itself") << "root" << 20; // the operator's choice of where it lives
    }
    void symlinksLeadingOutsideTheReleasesFolderAreNotServed()
    {
        QFETCH(QString, link);
        QFETCH(int, offered);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        const fs::path root = config.releasesDir;
        const fs::path outside = local.filePath(QStringLiteral("outside")).toStdString();
        fs::create_directories(outside);
        // Each branch leaves exactly one link and an otherwise complete release, so the link is
        // the only thing that can make the gateway refuse.
        if (link == "archive") {
            publish(root, "linux", 5, "velmor.zip", "old");
            publish(root, "linux", 20, "velmor.zip", "replaced below");
            std::ofstream(outside / "secret.zip") << "secret";
            // The real archive has to go first, since a link cannot be created over an existing
            // file.
            fs::remove(root / "linux/20/velmor.zip");
            fs::create_symlink(outside / "secret.zip", root / "linux/20/velmor.zip");
        } else if (link == "build") {
            publish(root, "linux", 5, "velmor.zip", "old");
            publish(outside, "linux", 20, "velmor.zip", "secret");
            fs::create_symlink(outside / "linux/20", root / "linux/20");
        } else if (link == "platform") {
            fs::create_directories(root);
            publish(outside, "linux", 20, "velmor.zip", "secret");
            fs::create_symlink(outside / "linux", root / "linux");
        } else {
            publish(outside, "linux", 20, "velmor.zip", "secret");
            // Works because baseConfig only names the releases folder; had it been created, making
            // the link would fail.
            fs::create_symlink(outside, root);
        }
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const auto meta = client.Get("/api/update?platform=linux", auth());
        QCOMPARE(meta->status, offered ? 200 : 404);
        if (offered)
            QCOMPARE(json::parse(meta->body).at("build").get<int>(), offered);
        // Asked for directly whatever the metadata offered, because hiding a release from the
        // check does not by itself keep its address from being served.
        const auto archive = client.Get("/api/releases/linux/20/velmor.zip", auth());
        QVERIFY(archive);
        if (offered == 20) {
            QCOMPARE(archive->status, 200);
            QCOMPARE(archive->body, std::string("secret"));
        } else {
            QCOMPARE(archive->status, 404);
            // Looks into the error text as well, so that no part of the outside file comes back
            // with the refusal.
            QVERIFY(archive->body.find("secret") == std::string::npos);
        }
    }

    void aLargeArchiveIsStreamed()
    {
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        // Creates the metadata and an empty archive, which is then filled through its path.
        publish(config.releasesDir, "windows", 40, "velmor.zip", "");
        // 512 MiB without using the disk: a sparse file, with a marker in every MiB so that bytes
        // served from the wrong place change the digest.
        constexpr std::size_t size = std::size_t(512) << 20;
        const std::string path = config.releasesDir + "/windows/40/velmor.zip";
        {
            // Opened for reading and writing so that the existing file is kept and can be written
            // at chosen places.
            std::fstream archive(path, std::ios::in | std::ios::out | std::ios::binary);
            for (std::size_t mib = 0; mib < 512; ++mib) {
                // The marker's place within its MiB shifts from one to the next: for 300 it is 300
                // * 977 % 4096 = 2284. The range request near the end uses the same formula.
                archive.seekp(std::streamoff((mib << 20) + mib * 977 % 4096));
                archive << "MiB " << mib;
            }
        }
        // Done after the stream has closed, so its buffered markers are in the file before the
        // length is set. The part added at the end reads as zeros.
        fs::resize_file(path, size);
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        // The answer waits for the archive's digest: 512 MiB of SHA-256, which a busy machine
        // under the sanitizers takes well over the usual ten seconds for.
        client.set_read_timeout(300);
        const auto check = client.Get("/api/update?platform=windows", auth());
        QVERIFY(check);
        const json release = json::parse(check->body);
        QCOMPARE(release.at("size").get<std::size_t>(), size);

        // Taken after the update check, so the memory used for computing the digest is already in
        // the peak and only the download can raise it.
        const long long peakBefore = peakResidentKiB();
        QCryptographicHash digest(QCryptographicHash::Sha256);
        std::size_t received = 0;
        // Client and gateway share this process and its peak. The receiver hashes each piece and
        // lets it go; a client that kept the body would spoil the measurement.
        const auto result = client.Get(release.at("url").get<std::string>(), auth(), [&](const char *data, std::size_t length) {
            digest.addData(QByteArrayView(data, qsizetype(length)));
            received += length;
            return true;
        });
        QVERIFY(result);
        QCOMPARE(result->status, 200);
        QCOMPARE(received, size);
        QCOMPARE(digest.result().toHex().toStdString(), release.at("sha256").get<std::string>());
        // Holding the archive in memory would raise the peak by at least its size.
        QVERIFY2(peakResidentKiB() - peakBefore < 128 * 1024, std::to_string(peakResidentKiB() - peakBefore).c_str());

        // A range starts reading anywhere, not only where the previous read stopped.
        const std::size_t from = (std::size_t(300) << 20) + 300 * 977 % 4096 - 2;
        // Starts two bytes before the marker of MiB 300 and, both ends being included, asks for
        // ten bytes: two zeros, the seven characters "MiB 300" and one more zero.
        const auto range = client.Get(release.at("url").get<std::string>(),
                                      {{"Authorization", "Bearer " + token},
                                       {"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 9)}});
        QCOMPARE(range->status, 206);
        // The length is given because the text contains zero bytes; without it the string would
        // end before the first character.
        QCOMPARE(range->body, std::string("\0\0MiB 300\0", 10));
    }

    // Proven by order, not by a stopwatch: the slow connections are given far longer than the
    // test lasts to finish their heads, so a gateway that waited for them would never answer in
    // time, and after the answer they are all still open.
    void aSlowClientDoesNotStallOthers()
    {
        GatewayConfig config = baseConfig(dir);
        // Far beyond the client's ten-second read limit, so an answer in time cannot be due to the
        // slow connections having been dropped.
        config.headTimeout = std::chrono::minutes(10);
        RunningGateway gateway(config);
        // Open a few connections that send half a request and then nothing.
        std::vector<std::unique_ptr<httplib::Client>> idle;
        std::vector<int> sockets;
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(gateway.port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            const char partial[] = "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
            // One less than the array size leaves out the terminating zero. The text has no blank
            // line, so the gateway is still waiting for the rest of the head.
            QVERIFY(::send(fd, partial, sizeof partial - 1, 0) > 0);
            sockets.push_back(fd);
        }
        auto client = clientOf(gateway);
        const auto result = client.Get("/api/update?platform=windows", auth());
        QVERIFY(result);
        QCOMPARE(result->status, 404);
        for (int fd : sockets) {
            // An open connection shows that the gateway was serving others beside it and had not
            // got rid of it first.
            QVERIFY(!closedNow(fd));
            ::close(fd);
        }
    }

    // A head that arrives a line at a time, however steadily, gets the same few seconds as any
    // other: past them the connection is closed unanswered. A head that completes in time is
    // answered even when it came slowly. A line goes every quarter second at the most, so the
    // dripping head would take 25 s in all: closed while still dripping is closed at its deadline.
    void aDrippedHeadIsClosedAtItsDeadline_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("headTimeout");
        QTest::addColumn<bool>("answered");
        // Three lines with a quarter of a second before each take about 750 ms, well within the 10
        // seconds allowed.
        QTest::newRow("finishes in time") << 3 << 10000 << true;
        QTest::newRow("drips past the deadline") << 100 << 1500 << false;
    }
    void aDrippedHeadIsClosedAtItsDeadline()
    {
        QFETCH(int, lines);
        QFETCH(int, headTimeout);
        QFETCH(bool, answered);
        GatewayConfig config = baseConfig(dir);
        config.headTimeout = std::chrono::milliseconds(headTimeout);
        RunningGateway gateway(config);
        const int fd = connectFrom(gateway.port());
        QVERIFY(fd >= 0);
        QElapsedTimer timer;
        timer.start();
        // The token is held back until the end, so while the head is dripping the gateway cannot
        // know who is asking.
        QVERIFY(sendAll(fd, "GET /api/update?platform=windows HTTP/1.1\r\n"));
        bool closed = false;
        for (int i = 0; i < lines && !closed; ++i) {
            // Serves as the pause between two lines and as the watch for a close, so the loop ends
            // soon after the gateway gives up.
            closed = closedWithin(fd, 250);
            if (!closed)
                sendAll(fd, "X-Drip-" + std::to_string(i) + ": still here\r\n");
        }
        if (answered) {
            QVERIFY(!closed);
            // The empty line at the end completes the head. The 404 that follows shows that it was
            // read whole and the token in it accepted.
            QVERIFY(sendAll(fd, "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n"));
            QCOMPARE(readResponse(fd).status, 404);
        } else {
            QVERIFY(closed);
            // Never before the deadline (the gateway's clock starts once the connection is made).
            QVERIFY2(timer.elapsed() >= headTimeout - 100, std::to_string(timer.elapsed()).c_str());
        }
        ::close(fd);
    }

    // 200 connections from one address that never finish their heads neither hold the gateway
    // up nor stay: the address keeps at most its share, the oldest waiting ones making room.
    // Proven by order, not by a stopwatch: the slow connections have far longer than the test
    // lasts to finish their heads, so a gateway that waited for any of them would not answer,
    // and the newest of them are still open after the answers.
    void slowUnauthenticatedConnectionsDoNotDelayOthers()
    {
        GatewayConfig config = baseConfig(dir);
        config.headTimeout = std::chrono::minutes(10);
        RunningGateway gateway(config);
        // Read from the configuration instead of written as a number, so the case follows the
        // default if that changes.
        const int share = config.maxConnectionsPerAddress;
        std::vector<int> slow;
        for (int i = 0; i < 200; ++i) {
            const int fd = connectFrom(gateway.port());
            QVERIFY(fd >= 0);
            sendAll(fd, "POST /api/chat HTTP/1.1\r\nHost: x\r\n");
            slow.push_back(fd);
        }
        // The number decides which slow connections must survive. If the share were 32, three
        // answers would displace three of the last 32, and the newest 29, numbers 171 to 199,
        // would still have to be open.
        const int attempts = 3;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            // A new client for each attempt means a new connection, which has to be given a place
            // each time.
            auto client = clientOf(gateway);
            const auto result = client.Get("/api/update?platform=windows", auth());
            QVERIFY(result);
            QCOMPARE(result->status, 404);
        }
        // Each answered connection took the place of the oldest slow one; the rest stay open.
        for (auto fd = slow.end() - (share - attempts); fd != slow.end(); ++fd)
            QVERIFY2(!closedNow(*fd), std::to_string(fd - slow.begin()).c_str());
        // The ones that made room are closed (the gateway closes them on its own threads).
        auto open = [&] { return std::count_if(slow.begin(), slow.end(), [](int fd) { return !closedNow(fd); }); };
        // The count is taken anew on each try, because the closing happens in the background. At
        // most one share of the 200 may remain.
        QTRY_VERIFY2_WITH_TIMEOUT(open() <= share, std::to_string(open()).c_str(), 30000);
        for (int fd : slow)
            ::close(fd);
    }

    // The head is capped as a whole, not line by line: a flood of header lines is refused with
    // 431 after the first few KiB and never held in memory.
    void anOversizedHeadIsRefused_data()
    {
        QTest::addColumn<int>("headerKiB");
        QTest::addColumn<int>("status");
        // Sends 28 lines of 1 KiB each; the 404 shows that such a head is still read and routed.
        QTest::newRow("just under the cap") << 28 << 404;
        QTest::newRow("64 MiB of headers") << 64 * 1024 << 431;
    }
    void anOversizedHeadIsRefused()
    {
        QFETCH(int, headerKiB);
        QFETCH(int, status);
        RunningGateway gateway(baseConfig(dir));
        const long long before = residentKiB();
        std::atomic<long long> highest{before};
        std::atomic<bool> done{false};
        // Samples the current memory use every 5 ms, as a rise could be over by the time the
        // answer is read. Only this thread writes the maximum while it runs, so a separate load
        // and store are enough.
        std::thread sampler([&] {
            while (!done) {
                highest = std::max(highest.load(), residentKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const int fd = connectFrom(gateway.port());
        QVERIFY(fd >= 0);
        // Sending has a thread of its own because the gateway may answer long before the flood
        // ends, and the answer has to be read while data is still going out.
        std::thread sender([&] {
            // 8 characters of name, 1014 of filling and 2 for the line end make 1024 bytes, so the
            // row's number counts lines as well as KiB.
            std::string line = "X-Fill: " + std::string(1014, 'f') + "\r\n"; // 1 KiB
            std::string block;
            for (int i = 0; i < 64; ++i)
                block += line;
            sendAll(fd, "GET /api/update?platform=windows HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
                            + "\r\nConnection: close\r\n");
            // Sends whole blocks of 64 lines. For 28 KiB no block fits and the loop below sends 28
            // single lines; for 65536 KiB it is 1024 blocks and no single line. A failed send
            // means the gateway has closed, so the rest is dropped.
            for (int kib = 0; kib + 64 <= headerKiB; kib += 64)
                if (!sendAll(fd, block))
                    return;
            for (int kib = headerKiB / 64 * 64; kib < headerKiB; ++kib)
                sendAll(fd, line);
            sendAll(fd, "\r\n");
        });
        const RawResponse response = readResponse(fd);
        // The sender uses the same descriptor, so it must have ended before the descriptor is
        // closed.
        sender.join();
        ::close(fd);
        done = true;
        sampler.join();
        QCOMPARE(response.status, status);
        // The parser is told not to throw, and a discarded value contains nothing, so a body that
        // is not JSON fails here.
        QVERIFY(json::parse(response.body, nullptr, false).contains("error"));
        // Both numbers are in KiB, so the limit is 16 MiB, a quarter of what the large row sends.
        // Keeping the flood in memory would go well past it.
        QVERIFY2(highest - before < 16 * 1024, std::to_string(highest - before).c_str());
        QCOMPARE(clientOf(gateway).Get("/api/update?platform=windows", auth())->status, 404);
        if (status == 431) {
            // Refused before routing, still timed from when the request was awaited, not from boot.
            const auto lines = gateway.logLines();
            const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.find(" 431 ") != std::string::npos; });
            QVERIFY(line != lines.end());
            // The duration stands behind the last blank of the line, and the number parser ignores
            // any unit after the digits.
            QVERIFY2(std::stoll(line->substr(line->rfind(' ') + 1)) < 60000, line->c_str());
        }
    }

    // The body cap holds however the body is framed; within it, each framing is accepted.
    void bodiesOverTheCapAreRefusedWhateverTheirFraming_data()
    {
        QTest::addColumn<QString>("framing");
        QTest::addColumn<int>("promptBytes");
        QTest::addColumn<int>("status");
        QTest::newRow("chunked, 2 MiB") << "chunked" << (2 << 20) << 413;
        // With neither a length nor chunks the gateway cannot know the size beforehand, so it has
        // to stop while reading.
        QTest::newRow("no length, 2 MiB") << "none" << (2 << 20) << 413;
        QTest::newRow("length, 2 MiB") << "length" << (2 << 20) << 413;
        QTest::newRow("chunked, small") << "chunked" << 100 << 201;
        QTest::newRow("no length, small") << "none" << 100 << 201;
    }
    void bodiesOverTheCapAreRefusedWhateverTheirFraming()
    {
        QFETCH(QString, framing);
        QFETCH(int, promptBytes);
        QFETCH(int, status);
        QTemporaryDir local;
        RunningGateway gateway(baseConfig(local));
        auto client = clientOf(gateway);
        // A valid session is needed even for the refused rows; without it a 401 could hide whether
        // the size was checked.
        const std::string session = sessionToken(client);
        const std::string body = json{{"prompt", std::string(std::size_t(promptBytes), 'p')}, {"response", "r"}}.dump();
        std::string request = "POST /api/train/examples HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
            + "\r\nX-Train-Token: " + session + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
        if (framing == "chunked")
            request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
        else if (framing == "length")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        else
            request += "\r\n" + body;
        // Only the body without a length needs the sending side closed; the other two framings
        // carry their own end.
        const RawResponse response = exchange(gateway.port(), request, "127.0.0.1", framing == "none");
        QCOMPARE(response.status, status);
        QVERIFY(json::parse(response.body, nullptr, false).is_object());
        // Calling baseConfig again gives the same path, since it depends on the folder alone. A
        // refused body must leave no line, not even a shortened one.
        QCOMPARE(int(linesOf(baseConfig(local).examplesFile).size()), status == 201 ? 1 : 0);
    }

    // A crash mid-write leaves a last line without its newline. It was never acknowledged; it
    // is cut off on start and before each append, so the next example starts a line of its own.
    void aTornLastLineIsRepaired()
    {
        QTemporaryDir local;
        const GatewayConfig config = baseConfig(local);
        const std::string whole = json{{"prompt", "one"}, {"response", "1"}}.dump() + "\n"
            + json{{"prompt", "two"}, {"response", "2"}}.dump() + "\n";
        // Writes two complete lines and the beginning of a third that has neither a closing brace
        // nor a newline.
        std::ofstream(config.examplesFile, std::ios::binary) << whole << "{\"prompt\":\"thr";
        RunningGateway gateway(config);
        std::ifstream in(config.examplesFile, std::ios::binary);
        // Compared byte for byte right after the start: the torn part is gone and the complete
        // lines before it are untouched.
        QCOMPARE(std::string(std::istreambuf_iterator<char>(in), {}), whole);
        const auto log = gateway.logLines();
        QVERIFY(std::any_of(log.begin(), log.end(), [](const std::string &l) { return l.find("unfinished last line") != std::string::npos; }));

        // Torn again while running (another writer's crash): repaired before the next append.
        std::ofstream(config.examplesFile, std::ios::binary | std::ios::app) << "{\"prompt\":\"half";
        auto client = clientOf(gateway);
        const auto stored = client.Post("/api/train/examples", {{"Authorization", "Bearer " + token}, {"X-Train-Token", sessionToken(client)}},
                                        json{{"prompt", "four"}, {"response", "4"}}.dump(), "application/json");
        QCOMPARE(stored->status, 201);
        const auto lines = linesOf(config.examplesFile);
        // "one" and "two" from the beginning and "four" from the request; neither torn beginning
        // has left a line or been joined to the new one.
        QCOMPARE(int(lines.size()), 3);
        for (const auto &line : lines)
            QVERIFY2(json::parse(line, nullptr, false).is_object(), line.c_str());
        QCOMPARE(json::parse(lines[2]).at("prompt").get<std::string>(), std::string("four"));
    }

    // The client names each example with an Idempotency-Key; a resubmission, even one racing the
    // first or coming after a restart, is acknowledged again and stored once.
    void anExampleIsStoredOncePerIdempotencyKey()
    {
        QTemporaryDir local;
        const GatewayConfig config = baseConfig(local);
        // Each call uses its own client, so the racing threads do not share a connection. With no
        // answer the status is 0, which no comparison below accepts.
        auto submit = [&](RunningGateway &gateway, const std::string &session, const std::string &key, const std::string &prompt) {
            auto client = clientOf(gateway);
            const auto result = client.Post("/api/train/examples",
                                            {{"Authorization", "Bearer " + token}, {"X-Train-Token", session}, {"Idempotency-Key", key}},
                                            json{{"prompt", prompt}, {"response", "r"}}.dump(), "application/json");
            return result ? result->status : 0;
        };
        {
            RunningGateway gateway(config);
            auto client = clientOf(gateway);
            const std::string session = sessionToken(client);
            QCOMPARE(submit(gateway, session, "key-1", "first"), 201);
            // The repetition gets the same 201 as the first, so a client that missed the first
            // answer need not treat it as an error.
            QCOMPARE(submit(gateway, session, "key-1", "first"), 201);
            std::vector<std::thread> racers;
            std::atomic<int> acknowledged{0};
            // Adding the comparison counts 1 for each 201. All eight have to be acknowledged
            // although only one line may be written.
            for (int i = 0; i < 8; ++i)
                racers.emplace_back([&] { acknowledged += submit(gateway, session, "key-2", "second") == 201; });
            for (auto &racer : racers)
                racer.join();
            QCOMPARE(acknowledged.load(), 8);
            // A key of 201 characters is refused as bad input, and the line count at the end shows
            // that nothing was stored for it.
            QCOMPARE(submit(gateway, session, std::string(201, 'k'), "bad key"), 400);
        }
        // The first gateway ended with the scope above, so its knowledge of key-1 can only have
        // come from the examples file, where the key is stored with its line.
        RunningGateway restarted(config);
        auto client = clientOf(restarted);
        const std::string session = sessionToken(client);
        QCOMPARE(submit(restarted, session, "key-1", "first"), 201);
        QCOMPARE(submit(restarted, session, "key-3", "third"), 201);
        const auto lines = linesOf(config.examplesFile);
        // One line each for key-1, key-2 and key-3, out of twelve accepted submissions.
        QCOMPARE(int(lines.size()), 3);
        QCOMPARE(json::parse(lines[0]).at("idempotencyKey").get<std::string>(), std::string("key-1"));
    }

    void theExamplesFileHasACap()
    {
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        // The first example fits easily, while the second has a prompt of 400 letters and would
        // exceed the cap even in an empty file.
        config.maxExamplesBytes = 400;
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const httplib::Headers headers{{"Authorization", "Bearer " + token}, {"X-Train-Token", sessionToken(client)}};
        QCOMPARE(client.Post("/api/train/examples", headers, json{{"prompt", "p"}, {"response", "r"}}.dump(), "application/json")->status, 201);
        const auto full = client.Post("/api/train/examples", headers,
                                      json{{"prompt", std::string(400, 'p')}, {"response", "r"}}.dump(), "application/json");
        QCOMPARE(full->status, 507);
        QVERIFY(!errorOf(full).empty());
        // The check comes before the write, so the refused example leaves no part of a line
        // behind.
        QCOMPARE(int(linesOf(config.examplesFile).size()), 1);
    }

    // An authenticator code opens one session: seen and replayed within its window, it is
    // refused, and so is any older code.
    void aUsedCodeIsRefused()
    {
        RunningGateway gateway(baseConfig(dir));
        // Read once, so the codes below keep their distance from each other even if a step
        // boundary passes while the case runs.
        const std::time_t now = std::time(nullptr);
        auto signIn = [&](const std::string &password, const std::string &code) {
            return exchange(gateway.port(), sessionRequest(password, code)).status;
        };
        QCOMPARE(signIn("", totpAt(now)), 200);
        QCOMPARE(signIn("", totpAt(now)), 401);
        // One step back is normally within the accepted window, as the credentials case shows;
        // here it is refused because a later code has already been used.
        QCOMPARE(signIn("", totpAt(now - 30)), 401);
        // The password does not depend on which codes were used, and the two refusals before it
        // have not locked the address.
        QCOMPARE(signIn(" correct horse ", ""), 200);
        // The next step is newer than the used one and so opens another session.
        QCOMPARE(signIn("", totpAt(now + 30)), 200);
    }

    // Failures are counted per address: one address guessing is slowed down and locked out,
    // while the owner elsewhere signs in as usual.
    void failedSignInsLockOutOnlyTheirAddress()
    {
        RunningGateway gateway(baseConfig(dir));
        int status = 0;
        int failures = 0;
        // The attempt that gets 429 is counted too: after five refusals and one 429 the number is
        // 6. The limit of 20 keeps the loop finite if no lock ever comes.
        for (; failures < 20 && status != 429; ++failures)
            status = exchange(gateway.port(), sessionRequest("guess"), "127.0.0.2").status;
        QCOMPARE(status, 429);
        // The lower bound leaves room for a few typing mistakes, the upper one keeps guessing
        // short.
        QVERIFY2(failures > 3 && failures <= 10, std::to_string(failures).c_str());
        // The password is right this time, so the 429 shows that the lock is decided before the
        // credentials are looked at.
        const RawResponse locked = exchange(gateway.port(), sessionRequest(" correct horse "), "127.0.0.2");
        QCOMPARE(locked.status, 429);
        QVERIFY(locked.head.find("Retry-After: ") != std::string::npos);
        QCOMPARE(exchange(gateway.port(), sessionRequest(" correct horse "), "127.0.0.1").status, 200);
        // A single mistake from a third address is answered with 401 and does not stop the correct
        // sign-in that follows.
        QCOMPARE(exchange(gateway.port(), sessionRequest("typo"), "127.0.0.3").status, 401);
        QCOMPARE(exchange(gateway.port(), sessionRequest(" correct horse "), "127.0.0.3").status, 200);
    }

    // What a client puts in the path cannot forge or colour a log line: every line is one line
    // of printable text.
    void theLogShowsPathsEscaped_data()
    {
        QTest::addColumn<QByteArray>("target");
        // Decoded, %0a is a line break, and the text after it is shaped like a log line of its own
        // for a successful sign-in.
        QTest::newRow("encoded newline") << QByteArray("/api/x%0aPOST%20/api/train/session%20200%201ms");
        QTest::newRow("raw escape") << QByteArray("/api/\x1b[31mred");
        QTest::newRow("raw carriage return") << QByteArray("/api/x\rPOST");
        QTest::newRow("raw high bytes") << QByteArray("/api/\xc3\xa9\x7f");
    }
    void theLogShowsPathsEscaped()
    {
        QFETCH(QByteArray, target);
        RunningGateway gateway(baseConfig(dir));
        // Sent through a raw socket so that the bytes of the row reach the gateway unchanged; an
        // HTTP client could encode them first.
        const RawResponse response = exchange(gateway.port(), "GET " + target.toStdString() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                                                  + token + "\r\nConnection: close\r\n\r\n");
        // Both are accepted, because a path with raw control bytes may be refused as malformed
        // before it is looked up.
        QVERIFY(response.status == 404 || response.status == 400);
        // Retried, since the line may be written just after the answer has been received. Exactly
        // one line has to exist, so a split entry fails here.
        QTRY_COMPARE(int(gateway.logLines().size()), 1);
        const std::string line = gateway.logLines().front();
        // The range runs from the blank to the tilde. The parameter is unsigned because bytes from
        // 0x80 up could otherwise be negative.
        QVERIFY2(std::all_of(line.begin(), line.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; }), line.c_str());
        QVERIFY2(line.rfind("GET ", 0) == 0 || line.rfind("- ", 0) == 0, line.c_str());
    }

    // Streamed lines go out as they are written (no Nagle delay): on a kept-alive connection the
    // later requests are as quick as the first. With Nagle's algorithm on, every reply of several
    // small writes waits for the client's delayed acknowledgement, which Linux holds back for at
    // least 40 ms; so the quickest of several requests tells, and a busy machine only slows some.
    void keptAliveRequestsAreNotDelayed()
    {
        GatewayConfig config = baseConfig(dir);
        // Without a pause between words, whatever time is left comes from the connection and the
        // processing.
        config.demoWordDelay = std::chrono::milliseconds(0);
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true); // the client's own small writes must not be what waits
        std::vector<qint64> times;
        for (int i = 0; i < 12; ++i) {
            QElapsedTimer timer;
            timer.start();
            const auto result = client.Post("/api/chat", auth(), json{{"messages", {{{"role", "user"}, {"content", "a b"}}}}}.dump(),
                                            "application/json");
            QCOMPARE(result->status, 200);
            times.push_back(timer.elapsed());
        }
        // The first two requests are left out, as they include the connection set-up and the first
        // use of it. The limit of 35 ms lies just under the 40 ms that a held-back acknowledgement
        // would cost.
        const qint64 quickestLater = *std::min_element(times.begin() + 2, times.end());
        QVERIFY2(quickestLater < 35, std::to_string(quickestLater).c_str());
    }

    // TLS 1.2 at least, and in TLS 1.2 only forward-secret AEAD suites.
    void tlsOffersOnlyForwardSecretAeadSuites_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("ciphers");
        QTest::addColumn<bool>("accepted");
        // The cipher list is empty because the call that sets it governs TLS 1.2 and below, not
        // the suites of TLS 1.3.
        QTest::newRow("TLS 1.3") << TLS1_3_VERSION << "" << true;
        QTest::newRow("TLS 1.2 ECDHE AES-GCM") << TLS1_2_VERSION << "ECDHE-RSA-AES128-GCM-SHA256" << true;
        QTest::newRow("TLS 1.2 ECDHE ChaCha20") << TLS1_2_VERSION << "ECDHE-RSA-CHACHA20-POLY1305" << true;
        // These are AEAD suites but without an ephemeral key exchange, so they fail on forward
        // secrecy alone.
        QTest::newRow("TLS 1.2 RSA key exchange") << TLS1_2_VERSION << "AES128-GCM-SHA256:AES256-GCM-SHA384" << false;
        // The first two have forward secrecy but use CBC with SHA-1, and the third has neither
        // property, so the mode is tested apart from the key exchange.
        QTest::newRow("TLS 1.2 CBC with SHA-1") << TLS1_2_VERSION << "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-SHA" << false;
        // The client's own limits are lowered so that it really offers the old version; the
        // refusal then comes from the gateway.
        QTest::newRow("TLS 1.1") << TLS1_1_VERSION << "ALL:@SECLEVEL=0" << false;
    }
    void tlsOffersOnlyForwardSecretAeadSuites()
    {
        QFETCH(int, version);
        QFETCH(QString, ciphers);
        QFETCH(bool, accepted);
        // Static, so the folder and the certificate in it are made once and serve all rows;
        // generating an RSA key each time would be slow.
        static QTemporaryDir certDir;
        static const auto files = makeCertificate(certDir);
        GatewayConfig config = baseConfig(dir);
        config.certificateFile = files.first;
        config.keyFile = files.second;
        RunningGateway gateway(config);
        SSL_CTX *context = SSL_CTX_new(TLS_client_method());
        // At a higher level the client's library could itself turn down old versions and suites,
        // and a refusal would say nothing about the gateway.
        SSL_CTX_set_security_level(context, 0);
        // Lowest and highest version are the same, so the handshake can use only the version of
        // the row.
        SSL_CTX_set_min_proto_version(context, version);
        SSL_CTX_set_max_proto_version(context, version);
        if (!ciphers.isEmpty())
            QVERIFY(SSL_CTX_set_cipher_list(context, ciphers.toStdString().c_str()) == 1);
        SSL *ssl = SSL_new(context);
        const int fd = connectFrom(gateway.port());
        SSL_set_fd(ssl, fd);
        // No verification was asked for on this context, so the self-signed certificate does not
        // make the handshake fail.
        const bool connected = SSL_connect(ssl) == 1;
        if (connected) {
            const std::string request = "GET /api/update?platform=windows HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
                + "\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, request.data(), int(request.size()));
            char buffer[512] = {};
            // Reading one byte less than the buffer holds keeps its last zero in place, so it can
            // be used as a C string.
            SSL_read(ssl, buffer, sizeof buffer - 1);
            QVERIFY2(std::string(buffer).rfind("HTTP/1.1 404", 0) == 0, buffer);
        }
        // A refused handshake leaves entries in this thread's OpenSSL error queue, which would
        // confuse later calls if they stayed.
        ERR_clear_error();
        // Setting the descriptor does not hand over its ownership, so it is closed separately
        // below.
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
        // Compared last, so that a mismatch, which returns from the function, does not skip the
        // clean-up.
        QCOMPARE(connected, accepted);
    }

    void theBearerSchemeIsCaseInsensitive_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("Bearer") << "Bearer";
        QTest::newRow("bearer") << "bearer";
        QTest::newRow("BEARER") << "BEARER";
    }
    void theBearerSchemeIsCaseInsensitive()
    {
        QFETCH(QString, scheme);
        RunningGateway gateway(baseConfig(dir));
        // The 404 means the token was accepted and only the release is missing; a scheme that was
        // not recognised would give 401.
        QCOMPARE(clientOf(gateway).Get("/api/update?platform=windows", auth(scheme.toStdString() + " " + token))->status, 404);
    }

    // A single range within the archive is served; one that starts past its end is refused
    // with 416 (never a 206 with a wrapped-around length); nonsense ranges get the whole file.
    void rangesOfAnArchive_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("length");
        QTest::newRow("start") << "bytes=0-9" << 206 << 0 << 10;
        // Without an end the range runs to the last byte, number 299999, which makes ten bytes
        // from 299990.
        QTest::newRow("to the end") << "bytes=299990-" << 206 << 299990 << 10;
        // A leading minus counts from the end: the last five bytes begin at 300000 - 5 = 299995.
        QTest::newRow("suffix") << "bytes=-5" << 206 << 299995 << 5;
        // The end lies beyond the file and is cut back to it, leaving the one byte at 299999.
        QTest::newRow("end clamped") << "bytes=299999-400000" << 206 << 299999 << 1;
        QTest::newRow("at the end") << "bytes=300000-" << 416 << 0 << 0;
        // The number does not fit into 64 bits. It has to count as past the end rather than
        // overflow into some valid position.
        QTest::newRow("far past the end") << "bytes=99999999999999999999999-" << 416 << 0 << 0;
        QTest::newRow("backwards") << "bytes=5-2" << 200 << 0 << 300000;
        QTest::newRow("two ranges") << "bytes=0-1,5-6" << 200 << 0 << 300000;
        QTest::newRow("other unit") << "items=0-1" << 200 << 0 << 300000;
    }
    void rangesOfAnArchive()
    {
        QFETCH(QString, range);
        QFETCH(int, status);
        QFETCH(int, first);
        QFETCH(int, length);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        // The letters step by seven through the alphabet, a, h, o, v and so on, and repeat every
        // 26 bytes, so a range shifted by a few bytes gives different text.
        std::string content(300000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char('a' + i * 7 % 26);
        publish(config.releasesDir, "windows", 3, "velmor.zip", content);
        RunningGateway gateway(config);
        const auto result = clientOf(gateway).Get("/api/releases/windows/3/velmor.zip",
                                                  {{"Authorization", "Bearer " + token}, {"Range", range.toStdString()}});
        QVERIFY(result);
        QCOMPARE(result->status, status);
        if (status == 416) {
            // A refused range reports the full size, so the client can ask again with a position
            // that exists.
            QCOMPARE(result->get_header_value("Content-Range"), std::string("bytes */300000"));
            QVERIFY(!errorOf(result).empty());
        } else {
            QCOMPARE(result->get_header_value("Content-Length"), std::to_string(length));
            QVERIFY(result->body == content.substr(std::size_t(first), std::size_t(length)));
        }
    }

    // A signed release's signature reaches the client with the metadata; an unsigned one has none.
    void theSignatureIsPassedOn()
    {
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        publish(config.releasesDir, "windows", 8, "velmor.zip", "signed");
        publish(config.releasesDir, "linux", 8, "velmor.zip", "unsigned");
        const fs::path meta = fs::path(config.releasesDir) / "windows/8/release.json";
        json signedMeta = json::parse(std::ifstream(meta));
        // Has the length of 64 bytes in base64 but signs nothing. It is expected back unchanged,
        // so the gateway passes a signature on without judging it.
        signedMeta["signature"] = std::string(86, 'A') + "==";
        std::ofstream(meta) << signedMeta.dump();
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        QCOMPARE(json::parse(client.Get("/api/update?platform=windows", auth())->body).at("signature").get<std::string>(),
                 signedMeta["signature"].get<std::string>());
        // The member is absent rather than empty, so a client can tell an unsigned release by its
        // mere presence.
        QVERIFY(!json::parse(client.Get("/api/update?platform=linux", auth())->body).contains("signature"));
    }

    // The check announces the manifest, the patch index and the objects' place when release.json
    // names them and they can be read; without them the release is offered as before.
    void theCheckAnnouncesTheFilesOfDeltaUpdates_data()
    {
        // The three flags are separate because the parts fail separately: a manifest that cannot
        // be used takes its signature with it but leaves the patch index announced.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("manifest");
        QTest::addColumn<bool>("signature");
        QTest::addColumn<bool>("delta");
        QTest::newRow("signed") << "signed" << true << true << true;
        QTest::newRow("unsigned") << "unsigned" << true << false << true;
        QTest::newRow("not named") << "not named" << false << false << false;
        QTest::newRow("manifest named but missing") << "missing" << false << false << true;
        QTest::newRow("manifest name not plain") << "not plain" << false << false << true;
        QTest::newRow("manifest leading outside") << "outside" << false << false << true;
        // Members of the wrong JSON type count as absent and do not keep the release from being
        // offered.
        QTest::newRow("malformed members") << "malformed" << false << false << false;
    }
    void theCheckAnnouncesTheFilesOfDeltaUpdates()
    {
        QFETCH(QString, setup);
        QFETCH(bool, manifest);
        QFETCH(bool, signature);
        QFETCH(bool, delta);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        const fs::path root = config.releasesDir;
        // The second literal adds the line break, since an escape inside the raw one would be
        // taken as two characters.
        const std::string manifestText = R"({"contents": {}, "files": ["runtime-manifest.json"]})" "\n";
        const std::string deltaText = R"({"files": {}})" "\n";
        publish(root, "linux", 9, "velmor.zip", "archive");
        writeFile(root / "linux/9/runtime-manifest.json", manifestText);
        writeFile(root / "linux/9/delta.json", deltaText);
        const std::string manifestSignature = std::string(86, 'M') + "==";
        json members{{"manifest", "runtime-manifest.json"}, {"delta", "delta.json"}};
        if (setup == "signed")
            members["manifestSignature"] = manifestSignature;
        // Nothing is added to the metadata while both files stay in the folder, so this row shows
        // that lying there is not enough to be served.
        if (setup == "not named")
            members = json::object();
        if (setup == "missing")
            fs::remove(root / "linux/9/runtime-manifest.json");
        if (setup == "not plain") {
            // The file exists where the name leads, so only the path inside the name can be the
            // reason for refusing it.
            writeFile(root / "linux/manifest.json", manifestText);
            members["manifest"] = "../manifest.json";
        }
        if (setup == "outside") {
            const fs::path outside = local.filePath(QStringLiteral("outside.json")).toStdString();
            writeFile(outside, manifestText);
            fs::remove(root / "linux/9/runtime-manifest.json");
            // The name itself is plain here; it is the link behind it that leaves the releases
            // folder.
            fs::create_symlink(outside, root / "linux/9/runtime-manifest.json");
        }
        if (setup == "malformed")
            members = {{"manifest", 7}, {"delta", json::array()}, {"manifestSignature", false}};
        addToRelease(root, "linux", 9, members);

        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const auto check = client.Get("/api/update?platform=linux", auth());
        QCOMPARE(check->status, 200);
        const json release = json::parse(check->body);
        QCOMPARE(release.at("sha256").get<std::string>(), sha256Hex("archive")); // the archive as before
        QCOMPARE(release.contains("manifest"), manifest);
        QCOMPARE(release.contains("delta"), delta);
        // The place of the objects follows the patch index: it is announced whenever the index is
        // and left out otherwise.
        QCOMPARE(release.contains("objects"), delta);
        // Each entry holds the member, the file name, whether it should be offered and its text,
        // so one loop checks both files in both directions.
        const std::vector<std::tuple<std::string, std::string, bool, std::string>> files{
            {"manifest", "runtime-manifest.json", manifest, manifestText}, {"delta", "delta.json", delta, deltaText}};
        for (const auto &[member, name, offered, content] : files) {
            const std::string url = "/api/releases/linux/9/" + name;
            const auto download = client.Get(url, auth());
            if (!offered) {
                // What is not announced is not served either, though it may lie in the folder.
                QCOMPARE(download->status, 404);
                continue;
            }
            const json announced = release.at(member);
            // Digest and size are compared with the text written above, and the download with the
            // same text, so the announcement and the served bytes have to agree.
            QCOMPARE(announced.at("url").get<std::string>(), url);
            QCOMPARE(announced.at("sha256").get<std::string>(), sha256Hex(content));
            QCOMPARE(announced.at("size").get<std::size_t>(), content.size());
            QCOMPARE(download->status, 200);
            QCOMPARE(download->get_header_value("Content-Type"), std::string("application/json"));
            QCOMPARE(download->body, content);
        }
        if (manifest) {
            QCOMPARE(release.at("manifest").contains("signature"), signature);
            if (signature)
                QCOMPARE(release.at("manifest").at("signature").get<std::string>(), manifestSignature);
        }
        if (delta)
            QCOMPARE(release.at("objects").get<std::string>(), std::string("/api/releases/linux/objects/"));
        // The signature belongs inside the manifest's own entry; the name used in release.json
        // must not appear beside it.
        QVERIFY(!release.contains("manifestSignature"));
    }

    void objectsAreServedWithRanges_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("length");
        QTest::newRow("whole") << "" << 200 << 0 << 70000;
        // A download broken off after 65536 bytes continues there, with 70000 - 65536 = 4464 bytes
        // left.
        QTest::newRow("resumed") << "bytes=65536-" << 206 << 65536 << 4464;
        QTest::newRow("inner") << "bytes=10-19" << 206 << 10 << 10;
        QTest::newRow("past the end") << "bytes=70000-" << 416 << 0 << 0;
    }
    void objectsAreServedWithRanges()
    {
        QFETCH(QString, range);
        QFETCH(int, status);
        QFETCH(int, first);
        QFETCH(int, length);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        // The pattern repeats every 251 bytes, which divides no power of two, so a block read from
        // a wrong offset of such a size differs.
        std::string content(70000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char(i * 131 % 251);
        // The object is named by the digest of its own bytes, the form of name the address
        // accepts.
        const std::string name = sha256Hex(content);
        // No release is published here, so objects are served without any release.json beside
        // them.
        writeFile(fs::path(config.releasesDir) / "windows/objects" / name, content);
        RunningGateway gateway(config);
        httplib::Headers headers = auth();
        // The whole file is requested with no Range header at all, not with an empty one.
        if (!range.isEmpty())
            headers.emplace("Range", range.toStdString());
        const auto result = clientOf(gateway).Get("/api/releases/windows/objects/" + name, headers);
        QVERIFY(result);
        QCOMPARE(result->status, status);
        if (status == 416) {
            QCOMPARE(result->get_header_value("Content-Range"), std::string("bytes */70000"));
            return;
        }
        QCOMPARE(result->get_header_value("Content-Type"), std::string("application/octet-stream"));
        QCOMPARE(result->get_header_value("Accept-Ranges"), std::string("bytes"));
        QCOMPARE(result->get_header_value("Content-Length"), std::to_string(length));
        QVERIFY(result->body == content.substr(std::size_t(first), std::size_t(length)));
        // The last position is included in the header, so the resumed row has to read 65536 to
        // 65536 + 4464 - 1 = 69999.
        if (status == 206)
            QCOMPARE(result->get_header_value("Content-Range"),
                     "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/70000");
    }

    // Objects are found by their digest only, inside the releases folder; each refused name below
    // exists on disk, so a 404 means it was refused, not missed.
    void objectsAreConfinedToTheReleasesFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        // The same digest is computed again in the test function to create the file, so both have
        // to use the same text.
        const QString good = QString::fromStdString(sha256Hex("object"));
        QTest::newRow("an object") << "/api/releases/linux/objects/" + good << 200;
        // The name has the right form but is not the digest of the archive it leads to. It is
        // served all the same, so the gateway goes by the name and does not hash the content.
        QTest::newRow("symlink inside the releases folder") << "/api/releases/linux/objects/" + QString(64, QLatin1Char('b')) << 200;
        QTest::newRow("symlink leading outside") << "/api/releases/linux/objects/" + QString(64, QLatin1Char('a')) << 404;
        QTest::newRow("objects folder leading outside") << "/api/releases/windows/objects/" + good << 404;
        QTest::newRow("upper-case name") << "/api/releases/linux/objects/" + good.toUpper() << 404;
        QTest::newRow("63 digits") << "/api/releases/linux/objects/" + good.left(63) << 404;
        QTest::newRow("65 digits") << "/api/releases/linux/objects/" + good + "0" << 404;
        QTest::newRow("not hex") << "/api/releases/linux/objects/notes.txt" << 404;
        // A folder with a well-formed name must not be mistaken for an object.
        QTest::newRow("a folder") << "/api/releases/linux/objects/" + QString(64, QLatin1Char('c')) << 404;
        QTest::newRow("dot dot") << "/api/releases/linux/objects/.." << 404;
        QTest::newRow("dot segments") << "/api/releases/linux/objects/../9/velmor.zip" << 404;
        QTest::newRow("encoded dot segments") << "/api/releases/linux/objects/..%2F9%2Fvelmor.zip" << 404;
        QTest::newRow("the folder itself") << "/api/releases/linux/objects/" << 404;
        QTest::newRow("unknown platform") << "/api/releases/macos/objects/" + good << 404;
    }
    void objectsAreConfinedToTheReleasesFolder()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        const fs::path root = config.releasesDir;
        const fs::path outside = local.filePath(QStringLiteral("outside")).toStdString();
        const std::string good = sha256Hex("object");
        publish(root, "linux", 9, "velmor.zip", "archive");
        const fs::path objects = root / "linux/objects";
        writeFile(objects / good, "object");
        // The relative target is resolved from the folder of the link, so it leads to
        // linux/9/velmor.zip, still inside the releases folder.
        fs::create_symlink("../9/velmor.zip", objects / std::string(64, 'b'));
        writeFile(outside / "secret", "secret");
        fs::create_symlink(outside / "secret", objects / std::string(64, 'a'));
        // The outside folder holds a file under the valid name, so following the link from
        // windows/objects would find it and give the secret away.
        writeFile(outside / "objects" / good, "secret");
        fs::create_directories(root / "windows");
        fs::create_symlink(outside / "objects", root / "windows/objects");
        // Puts a real file under each malformed name. One that slipped through would return 200
        // with the word the last check looks for.
        for (const std::string &name : {QString::fromStdString(good).toUpper().toStdString(), good.substr(0, 63), good + "0",
                                        std::string("notes.txt")})
            writeFile(objects / name, "secret");
        fs::create_directories(objects / std::string(64, 'c'));
        writeFile(root / "macos/objects" / good, "secret");

        RunningGateway gateway(config);
        const auto result = clientOf(gateway).Get(path.toStdString(), auth());
        QVERIFY(result);
        QCOMPARE(result->status, status);
        // The second text belongs to the row whose link leads to the archive; the plain object has
        // the first.
        if (status == 200)
            QVERIFY(result->body == "object" || result->body == "archive");
        else
            QVERIFY(result->body.find("secret") == std::string::npos);
    }

    void aNegativeBuildIsNotOffered()
    {
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        // The metadata and the folder agree on -3 and the archive exists, so the sign of the
        // number is the only reason to refuse it.
        publish(config.releasesDir, "linux", -3, "velmor.zip", "negative");
        RunningGateway gateway(config);
        QCOMPARE(clientOf(gateway).Get("/api/update?platform=linux", auth())->status, 404);
    }

    // The digest belongs to the file as it is: replaced in place with the same size and its old
    // modification time put back, the archive gets its new digest.
    void theDigestFollowsTheFileNotItsModificationTime()
    {
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        publish(config.releasesDir, "linux", 4, "velmor.zip", std::string(5000, 'a'));
        const fs::path archive = fs::path(config.releasesDir) / "linux/4/velmor.zip";
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const json before = json::parse(client.Get("/api/update?platform=linux", auth())->body);
        QCOMPARE(before.at("sha256").get<std::string>(), sha256Hex(std::string(5000, 'a')));
        const auto modified = fs::last_write_time(archive);
        // Opened for reading and writing without emptying the file, so seven of its 5000 bytes are
        // overwritten and the length stays.
        std::fstream(archive, std::ios::in | std::ios::out | std::ios::binary) << "changed";
        // Size and modification time are now what they were at the first check, so a digest
        // remembered by those two alone would be the old one.
        fs::last_write_time(archive, modified);
        const json after = json::parse(client.Get("/api/update?platform=linux", auth())->body);
        // The seven new letters and the 4993 that remain add up to 5000.
        QCOMPARE(after.at("sha256").get<std::string>(), sha256Hex("changed" + std::string(4993, 'a')));
    }

    // The command line refuses what it cannot honour, and says why.
    void theCommandLineRefusesBadAddresses_data()
    {
        // The second column is a piece of the expected message, so a refusal for some other reason
        // does not pass.
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("says");
        // The highest port is 65535. A number cut down to 16 bits would become 34463 and be used
        // silently.
        QTest::newRow("port too large") << "127.0.0.1:99999" << "65535";
        QTest::newRow("port not a number") << "127.0.0.1:abc" << "port";
        QTest::newRow("no host") << ":8787" << "HOST:PORT";
        // A name can resolve to any address, whatever it begins with, so it must not pass as
        // loopback.
        QTest::newRow("a name that only starts like loopback") << "127.example.com:8787" << "loopback";
    }
    void theCommandLineRefusesBadAddresses()
    {
        QFETCH(QString, listen);
        QFETCH(QString, says);
        QProcess gateway;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A usable token is supplied so that the address is the only thing left to complain about.
        environment.insert(QStringLiteral("VELMOR_API_TOKEN"), QString::fromLatin1(testToken));
        gateway.setProcessEnvironment(environment);
        gateway.start(QStringLiteral(VELMOR_GATEWAY_EXE), {QStringLiteral("--listen"), listen});
        // A gateway that accepted the address would go on running, so the wait would time out and
        // fail here.
        QVERIFY(gateway.waitForFinished(10000));
        QVERIFY(gateway.exitCode() != 0);
        const QString output = QString::fromUtf8(gateway.readAllStandardError());
        QVERIFY2(output.contains(says), qPrintable(output));
        QVERIFY(!output.contains(QString::fromLatin1(testToken)));
    }

    void configurationIsChecked()
    {
        // An empty text from validateConfig means the configuration is accepted. The object is
        // changed step by step, so each value is put back before the next one is tried and a
        // refusal has one cause.
        GatewayConfig config = baseConfig(dir);
        QVERIFY(validateConfig(config).empty());
        config.host = "0.0.0.0";
        QVERIFY(!validateConfig(config).empty()); // plain http beyond loopback would expose the token
        config.host = "127.0.0.1";
        config.apiToken = "short";
        QVERIFY(!validateConfig(config).empty());
        // The message may name the problem but must not repeat the token that was configured.
        QVERIFY(validateConfig(config).find("short") == std::string::npos);
        config.apiToken = token;
        for (const char *host : {"127.example.com", "127.0.0.1.example.com", "0.0.0.0", "::"}) {
            config.host = host;
            QVERIFY2(!validateConfig(config).empty(), host); // only a literal loopback address stays on the machine
        }
        for (const char *host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
            config.host = host;
            QVERIFY2(validateConfig(config).empty(), host);
        }
    }
};

// Gives the cases a core application without a GUI, so they run where there is no display.
QTEST_GUILESS_MAIN(GatewayTest)
#include "gateway_test.moc"
