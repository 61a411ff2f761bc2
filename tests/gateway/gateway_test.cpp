#include "running_gateway.h"
#include "test_platform.h"

#include <httplib.h>
#include <liboath/oath.h>
#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
const std::string token = testToken;
const std::string totpSecretBase32 = "JBSWY3DPEHPK3PXP";

httplib::Client clientOf(const RunningGateway &gateway)
{
    httplib::Client client("127.0.0.1", gateway.port());
    client.set_read_timeout(10);
    return client;
}

GatewayConfig baseConfig(const QTemporaryDir &dir)
{
    GatewayConfig config;
    config.port = 0;
    config.apiToken = token;
    config.trainPassword = " correct horse ";
    config.totpSecret = totpSecretBase32;
    config.examplesFile = dir.filePath(QStringLiteral("examples.jsonl")).toStdString();
    config.releasesDir = dir.filePath(QStringLiteral("releases")).toStdString();
    config.demoWordDelay = std::chrono::milliseconds(1);
    return config;
}

httplib::Headers auth(const std::string &value = "Bearer " + token)
{
    return {{"Authorization", value}};
}

std::string totpAt(std::time_t when)
{
    std::string key = "Hello!\xde\xad\xbe\xef"; // the decoded form of the base32 secret above
    char otp[7] = {};
    oath_totp_generate(key.data(), key.size(), when, 30, 0, 6, otp);
    return otp;
}

std::string errorOf(const httplib::Result &result)
{
    const json body = json::parse(result->body, nullptr, false);
    return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "";
}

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
    const fs::path folder = root / platform / std::to_string(build);
    fs::create_directories(folder);
    std::ofstream(folder / "release.json")
        << json{{"version", "1." + std::to_string(build)}, {"build", build}, {"file", file}}.dump();
    std::ofstream(folder / file, std::ios::binary) << content;
}

// Two platforms with an old and a new release each, a release for a platform the gateway does
// not know, and a file beside them that must never be served.
void publishBothPlatforms(const fs::path &root)
{
    publish(root, "windows", 7, "velmor-1.7-windows.zip", "old windows");
    publish(root, "windows", 12, "velmor-1.12-windows.zip", std::string(300000, 'w'));
    publish(root, "linux", 5, "velmor-1.5-linux.zip", "old linux");
    publish(root, "linux", 9, "velmor-1.9-linux.zip", std::string(200001, 'l'));
    publish(root, "macos", 30, "velmor.zip", "no such platform");
    std::ofstream(root / "secret.txt") << "not for download";
}

std::string sha256Hex(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// The most memory this process has held at once.
long long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}
} // namespace

class GatewayTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private Q_SLOTS:
    void initTestCase() { oath_init(); }

    void everyEndpointRefusesAWrongToken_data()
    {
        QTest::addColumn<QString>("header");
        QTest::newRow("missing") << QString();
        QTest::newRow("wrong token") << QStringLiteral("Bearer %1").arg(QString(48, QLatin1Char('a')));
        QTest::newRow("short token") << QStringLiteral("Bearer 0123");
        QTest::newRow("other scheme") << QStringLiteral("Basic %1").arg(QString::fromLatin1(testToken));
    }
    void everyEndpointRefusesAWrongToken()
    {
        QFETCH(QString, header);
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        const httplib::Headers headers = header.isEmpty() ? httplib::Headers{} : auth(header.toStdString());
        for (const char *path : {"/api/chat", "/api/train/session", "/api/train/examples"}) {
            const auto result = client.Post(path, headers, "{}", "application/json");
            QVERIFY(result);
            QCOMPARE(result->status, 401);
            QVERIFY(!errorOf(result).empty());
        }
        for (const char *path : {"/api/update?platform=windows", "/api/releases/windows/12/velmor-1.12-windows.zip"}) {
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
        const auto result = client.Post("/api/chat", auth(),
                                        json{{"model", "velmor"}, {"messages", {{{"role", "user"}, {"content", "one two three"}}}}}.dump(),
                                        "application/json");
        QCOMPARE(result->status, 200);
        std::istringstream lines(result->body);
        std::string line, text;
        bool done = false;
        while (std::getline(lines, line)) {
            const json object = json::parse(line);
            if (object.contains("message"))
                text += object["message"]["content"].get<std::string>();
            done = done || object.value("done", false);
        }
        QVERIFY(done);
        QVERIFY(text.rfind("[Demo gateway]", 0) == 0);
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
        QTest::newRow("session: both empty") << "/api/train/session"
                                             << QByteArray("{\"password\":\"\",\"verificationCode\":\"\"}") << 400;
        QTest::newRow("session: missing field") << "/api/train/session" << QByteArray("{\"password\":\"x\"}") << 400;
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
        QTest::newRow("password trimmed is wrong") << "correct horse" << 9999 << 401;
        QTest::newRow("code now") << "" << 0 << 200;
        QTest::newRow("code one step early") << "" << -30 << 200;
        QTest::newRow("code one step late") << "" << 30 << 200;
        QTest::newRow("code two steps early") << "" << -60 << 401;
        QTest::newRow("code three steps late") << "" << 90 << 401;
        QTest::newRow("wrong password, good code") << "nope" << 0 << 200;
    }
    void trainSessionCredentials()
    {
        QFETCH(QString, password);
        QFETCH(int, codeOffsetSeconds);
        QFETCH(int, status);
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        const std::string code = codeOffsetSeconds == 9999 ? "" : totpAt(std::time(nullptr) + codeOffsetSeconds);
        const auto result = client.Post("/api/train/session", auth(),
                                        json{{"password", password.toStdString()}, {"verificationCode", code}}.dump(),
                                        "application/json");
        QCOMPARE(result->status, status);
        if (status == 200)
            QCOMPARE(json::parse(result->body).at("token").get<std::string>().size(), std::size_t(48));
        else
            QVERIFY(!errorOf(result).empty());
        for (const auto &line : gateway.logLines()) {
            QVERIFY(line.find("horse") == std::string::npos);
            QVERIFY(code.empty() || line.find(code) == std::string::npos);
            QVERIFY(line.find(token) == std::string::npos);
        }
    }

    void repeatedFailuresAreThrottled()
    {
        RunningGateway gateway(baseConfig(dir));
        auto client = clientOf(gateway);
        int last = 0;
        for (int i = 0; i < 11; ++i)
            last = client.Post("/api/train/session", auth(), json{{"password", "guess"}, {"verificationCode", ""}}.dump(),
                               "application/json")
                       ->status;
        QCOMPARE(last, 429);
    }

    void examplesNeedASessionAndAreStoredWhole()
    {
        QTemporaryDir local;
        RunningGateway gateway(baseConfig(local));
        auto client = clientOf(gateway);
        const auto refused = client.Post("/api/train/examples", {{"Authorization", "Bearer " + token}, {"X-Train-Token", "stale"}},
                                         json{{"prompt", "p"}, {"response", "r"}}.dump(), "application/json");
        QCOMPARE(refused->status, 401);
        QCOMPARE(errorOf(refused), std::string("Train mode session has expired."));

        const std::string session = sessionToken(client);
        constexpr int threads = 8, perThread = 25;
        std::atomic<int> created{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                auto c = clientOf(gateway);
                for (int i = 0; i < perThread; ++i) {
                    const std::string prompt = "prompt " + std::to_string(t) + "/" + std::to_string(i) + " \xe2\x82\xac\n"
                        + std::string(std::size_t(500 + 37 * i), 'x');
                    const auto r = c.Post("/api/train/examples", {{"Authorization", "Bearer " + token}, {"X-Train-Token", session}},
                                          json{{"prompt", prompt}, {"response", "ideal"}}.dump(), "application/json");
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
            QVERIFY(example.at("receivedAt").is_string());
            prompts.insert(example.at("prompt").get<std::string>().substr(0, 12));
        }
        QCOMPARE(int(prompts.size()), threads * perThread);
        for (const auto &logLine : gateway.logLines())
            QVERIFY(logLine.find("prompt") == std::string::npos && logLine.find(session) == std::string::npos);
    }

    void upstreamIsAbortedWhenTheClientLeaves()
    {
        // A fake Ollama that streams until its client (the gateway) goes away.
        httplib::Server ollama;
        std::atomic<bool> upstreamClosed{false};
        std::string forwardedBody;
        std::mutex bodyMutex;
        ollama.Post("/api/chat", [&](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(bodyMutex);
                forwardedBody = req.body;
            }
            res.set_chunked_content_provider("application/x-ndjson", [&](std::size_t, httplib::DataSink &sink) {
                for (int i = 0; i < 2000; ++i) {
                    const std::string line = "{\"message\":{\"role\":\"assistant\",\"content\":\"w\"},\"done\":false}\n";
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
        const int ollamaPort = ollama.bind_to_any_port("127.0.0.1");
        std::thread ollamaThread([&] { ollama.listen_after_bind(); });

        GatewayConfig config = baseConfig(dir);
        config.ollamaUrl = "http://127.0.0.1:" + std::to_string(ollamaPort) + "/";
        {
            RunningGateway gateway(config);
            httplib::Client client("127.0.0.1", gateway.port());
            int received = 0;
            httplib::Request request;
            request.method = "POST";
            request.path = "/api/chat";
            request.headers = auth();
            request.body = json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump();
            request.set_header("Content-Type", "application/json");
            request.content_receiver = [&](const char *, std::size_t, uint64_t, uint64_t) { return ++received < 3; };
            httplib::Response response;
            httplib::Error error;
            client.send(request, response, error);
            QVERIFY(received >= 3);
            QTRY_VERIFY_WITH_TIMEOUT(upstreamClosed.load(), 5000);
        }
        {
            std::lock_guard lock(bodyMutex);
            const json forwarded = json::parse(forwardedBody);
            QCOMPARE(forwarded.at("model").get<std::string>(), std::string("velmor"));
            QCOMPARE(forwarded.at("messages").size(), std::size_t(1));
        }
        ollama.stop();
        ollamaThread.join();
    }

    void unreachableOllamaIsReportedAsAnErrorLine()
    {
        GatewayConfig config = baseConfig(dir);
        config.ollamaUrl = "http://127.0.0.1:1";
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const auto result = client.Post("/api/chat", auth(), json{{"messages", json::array()}}.dump(), "application/json");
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

        const auto archive = client.Get(release.at("url").get<std::string>(), auth());
        QCOMPARE(archive->status, 200);
        QCOMPARE(archive->get_header_value("Content-Length"), std::to_string(size));
        QVERIFY(archive->body == content);
    }

    void requestsBesideTheNewestArchivesAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown platform") << "/api/update?platform=macos";
        QTest::newRow("no platform") << "/api/update";
        QTest::newRow("platform in capitals") << "/api/update?platform=Windows";
        QTest::newRow("platform with a path") << "/api/update?platform=../windows";
        QTest::newRow("older build") << "/api/releases/windows/7/velmor-1.7-windows.zip";
        QTest::newRow("metadata file") << "/api/releases/linux/9/release.json";
        QTest::newRow("other platform's archive") << "/api/releases/windows/9/velmor-1.9-linux.zip";
        QTest::newRow("other platform's archive, this build") << "/api/releases/linux/12/velmor-1.12-windows.zip";
        QTest::newRow("unknown platform's archive") << "/api/releases/macos/30/velmor.zip";
        QTest::newRow("platform in capitals, download") << "/api/releases/Windows/12/velmor-1.12-windows.zip";
        QTest::newRow("without a platform") << "/api/releases/12/velmor-1.12-windows.zip";
        QTest::newRow("dot segments") << "/api/releases/windows/12/../../secret.txt";
        QTest::newRow("encoded dot segments") << "/api/releases/windows/12/..%2F..%2Fsecret.txt";
        QTest::newRow("encoded platform escape") << "/api/releases/%2e%2e/12/secret.txt";
        QTest::newRow("past the archive") << "/api/releases/windows/12/velmor-1.12-windows.zip/../../../secret.txt";
    }
    void requestsBesideTheNewestArchivesAreRefused()
    {
        QFETCH(QString, path);
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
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
        QTest::newRow("archive") << "archive" << 5;
        QTest::newRow("build folder") << "build" << 5;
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
        if (link == "archive") {
            publish(root, "linux", 5, "velmor.zip", "old");
            publish(root, "linux", 20, "velmor.zip", "replaced below");
            std::ofstream(outside / "secret.zip") << "secret";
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
            fs::create_symlink(outside, root);
        }
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const auto meta = client.Get("/api/update?platform=linux", auth());
        QCOMPARE(meta->status, offered ? 200 : 404);
        if (offered)
            QCOMPARE(json::parse(meta->body).at("build").get<int>(), offered);
        const auto archive = client.Get("/api/releases/linux/20/velmor.zip", auth());
        QVERIFY(archive);
        if (offered == 20) {
            QCOMPARE(archive->status, 200);
            QCOMPARE(archive->body, std::string("secret"));
        } else {
            QCOMPARE(archive->status, 404);
            QVERIFY(archive->body.find("secret") == std::string::npos);
        }
    }

    void aLargeArchiveIsStreamed()
    {
        QTemporaryDir local;
        GatewayConfig config = baseConfig(local);
        publish(config.releasesDir, "windows", 40, "velmor.zip", "");
        // 512 MiB without using the disk: a sparse file, with a marker in every MiB so that bytes
        // served from the wrong place change the digest.
        constexpr std::size_t size = std::size_t(512) << 20;
        const std::string path = config.releasesDir + "/windows/40/velmor.zip";
        {
            std::fstream archive(path, std::ios::in | std::ios::out | std::ios::binary);
            for (std::size_t mib = 0; mib < 512; ++mib) {
                archive.seekp(std::streamoff((mib << 20) + mib * 977 % 4096));
                archive << "MiB " << mib;
            }
        }
        fs::resize_file(path, size);
        RunningGateway gateway(config);
        auto client = clientOf(gateway);
        const json release = json::parse(client.Get("/api/update?platform=windows", auth())->body);
        QCOMPARE(release.at("size").get<std::size_t>(), size);

        const long long peakBefore = peakResidentKiB();
        QCryptographicHash digest(QCryptographicHash::Sha256);
        std::size_t received = 0;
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
        const auto range = client.Get(release.at("url").get<std::string>(),
                                      {{"Authorization", "Bearer " + token},
                                       {"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + 9)}});
        QCOMPARE(range->status, 206);
        QCOMPARE(range->body, std::string("\0\0MiB 300\0", 10));
    }

    void aSlowClientDoesNotStallOthers()
    {
        RunningGateway gateway(baseConfig(dir));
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
            QVERIFY(::send(fd, partial, sizeof partial - 1, 0) > 0);
            sockets.push_back(fd);
        }
        auto client = clientOf(gateway);
        QElapsedTimer timer;
        timer.start();
        const auto result = client.Get("/api/update?platform=windows", auth());
        QVERIFY(result);
        QCOMPARE(result->status, 404);
        QVERIFY(timer.elapsed() < 2000);
        for (int fd : sockets)
            ::close(fd);
    }

    void configurationIsChecked()
    {
        GatewayConfig config = baseConfig(dir);
        QVERIFY(validateConfig(config).empty());
        config.host = "0.0.0.0";
        QVERIFY(!validateConfig(config).empty()); // plain http beyond loopback would expose the token
        config.host = "127.0.0.1";
        config.apiToken = "short";
        QVERIFY(!validateConfig(config).empty());
        QVERIFY(validateConfig(config).find("short") == std::string::npos);
    }
};

QTEST_GUILESS_MAIN(GatewayTest)
#include "gateway_test.moc"
