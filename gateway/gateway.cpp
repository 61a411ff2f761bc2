#include "gateway.h"

#include <httplib.h>
#include <liboath/oath.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

bool equalSecret(const std::string &given, const std::string &expected)
{
    // Constant time for equal lengths; the length of a secret is not what we hide.
    return !expected.empty() && given.size() == expected.size()
        && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), int(bytes)) != 1)
        throw std::runtime_error("no randomness available");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

void sendError(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), "application/json");
}

bool isLoopback(const std::string &host)
{
    return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

std::string isoTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<std::string> sha256File(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::ostringstream hex;
    for (unsigned int i = 0; i < length; ++i)
        hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
    return hex.str();
}

bool isSafeName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".."
        && std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '_' || c == '-';
           });
}

// Each platform has its own folder of releases; a platform's clients only ever see its own.
bool isKnownPlatform(const std::string &platform)
{
    return platform == "windows" || platform == "linux";
}

struct Release {
    std::string version;
    long long build = 0;
    std::string file;
    fs::path path; // resolved, inside the releases folder
};

// Releases live in <releasesDir>/<platform>/<build>/release.json with {"version", "build", "file"}
// and the archive beside it. The newest is the one with the highest build.
std::optional<Release> newestRelease(const std::string &dir, const std::string &platform)
{
    if (dir.empty() || !isKnownPlatform(platform))
        return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(dir, error);
    if (error)
        return std::nullopt;
    std::optional<Release> newest;
    for (const auto &entry : fs::directory_iterator(root / platform, error)) {
        if (!entry.is_directory())
            continue;
        std::ifstream in(entry.path() / "release.json");
        if (!in)
            continue;
        const json meta = json::parse(in, nullptr, false);
        if (!meta.is_object() || !meta.contains("version") || !meta["version"].is_string()
            || !meta.contains("build") || !meta["build"].is_number_integer() || !meta.contains("file")
            || !meta["file"].is_string())
            continue;
        Release release{meta["version"], meta["build"], meta["file"], {}};
        if (!isSafeName(release.file) || entry.path().filename() != std::to_string(release.build))
            continue;
        // The name is plain, but the file (or its folder) may still be a symlink: what gets served
        // is where it really leads, and only when that lies inside the releases folder.
        std::error_code resolveError;
        release.path = fs::canonical(entry.path() / release.file, resolveError);
        if (resolveError)
            continue;
        const fs::path inside = release.path.lexically_relative(root);
        if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
            continue;
        if (!fs::is_regular_file(release.path, resolveError))
            continue;
        if (!newest || release.build > newest->build)
            newest = release;
    }
    return newest;
}

// An open archive and the read buffer of one download. Reads are positional (pread), so
// sequential calls from the server never seek, and a range request simply reads elsewhere.
struct ArchiveReader {
    static constexpr std::size_t bufferSize = 512 * 1024;

    int fd = -1;
    std::unique_ptr<char[]> buffer;

    ~ArchiveReader()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool provide(std::size_t offset, std::size_t length, httplib::DataSink &sink)
    {
        if (!buffer)
            buffer.reset(new char[bufferSize]);
        ssize_t got = 0;
        do
            got = ::pread(fd, buffer.get(), std::min(length, bufferSize), off_t(offset));
        while (got < 0 && errno == EINTR);
        // A read error or a file that shrank since its size was announced ends the response
        // early; the client then sees fewer bytes than announced and rejects the download.
        return got > 0 && sink.write(buffer.get(), std::size_t(got));
    }
};

struct Upstream {
    std::string origin; // scheme://host:port
    std::string prefix; // path prefix without a trailing slash
};

std::optional<Upstream> parseUpstream(const std::string &url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    const std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    const auto pathStart = url.find('/', schemeEnd + 3);
    Upstream upstream;
    upstream.origin = url.substr(0, pathStart);
    upstream.prefix = pathStart == std::string::npos ? "" : url.substr(pathStart);
    while (!upstream.prefix.empty() && upstream.prefix.back() == '/')
        upstream.prefix.pop_back();
    return upstream;
}

// Writes whole lines to the client as they complete.
class LineForwarder {
public:
    explicit LineForwarder(httplib::DataSink &sink)
        : m_sink(sink)
    {
    }
    bool feed(const char *data, std::size_t length)
    {
        m_pending.append(data, length);
        const auto lastNewline = m_pending.rfind('\n');
        if (lastNewline == std::string::npos)
            return m_sink.is_writable();
        const bool ok = m_sink.write(m_pending.data(), lastNewline + 1);
        m_pending.erase(0, lastNewline + 1);
        return ok;
    }
    bool finish()
    {
        if (m_pending.empty())
            return true;
        m_pending += '\n';
        return m_sink.write(m_pending.data(), m_pending.size());
    }

private:
    httplib::DataSink &m_sink;
    std::string m_pending;
};

std::string demoReply(const json &messages)
{
    std::size_t words = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->value("role", "") == "user") {
            std::istringstream in(it->value("content", ""));
            std::string word;
            while (in >> word)
                ++words;
            break;
        }
    }
    return "[Demo gateway] No Ollama is configured, so this is a canned reply rather than the velmor "
           "model. Your message had "
        + std::to_string(words) + (words == 1 ? " word" : " words")
        + ". Start velmor-gateway with --ollama-url to talk to your model.";
}

} // namespace

std::string validateConfig(const GatewayConfig &config)
{
    if (config.apiToken.size() != 48
        || !std::all_of(config.apiToken.begin(), config.apiToken.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return "The API token must be 48 lower-case hexadecimal characters (VELMOR_API_TOKEN or --api-token-file).";
    const bool tls = !config.certificateFile.empty() || !config.keyFile.empty();
    if (tls && (config.certificateFile.empty() || config.keyFile.empty()))
        return "Give both a TLS certificate and its key.";
    if (!tls && !isLoopback(config.host))
        return "Without a TLS certificate the gateway listens on loopback only: the token would travel in clear.";
    if (!config.ollamaUrl.empty() && !parseUpstream(config.ollamaUrl))
        return "The Ollama URL must be an absolute http or https URL.";
    return {};
}

struct Gateway::Impl {
    GatewayConfig config;
    std::unique_ptr<httplib::Server> server;
    int boundPort = -1;
    std::string totpKey; // decoded secret
    std::function<void(const std::string &)> log = [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    };

    std::mutex sessionsMutex;
    std::map<std::string, Clock::time_point> sessions; // token -> expiry
    std::deque<Clock::time_point> recentFailures;

    std::mutex examplesMutex;

    std::mutex digestMutex;
    std::map<std::string, std::pair<fs::file_time_type, std::string>> digests;

    bool authorized(const httplib::Request &req)
    {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        return header.rfind(prefix, 0) == 0 && equalSecret(header.substr(prefix.size()), config.apiToken);
    }

    bool tooManyFailures()
    {
        const auto now = Clock::now();
        while (!recentFailures.empty() && now - recentFailures.front() > std::chrono::minutes(5))
            recentFailures.pop_front();
        return recentFailures.size() >= 10;
    }

    std::string digestOf(const fs::path &path)
    {
        std::error_code error;
        const auto stamp = fs::last_write_time(path, error);
        std::lock_guard lock(digestMutex);
        auto it = digests.find(path.string());
        if (it != digests.end() && it->second.first == stamp)
            return it->second.second;
        const auto digest = sha256File(path).value_or("");
        digests[path.string()] = {stamp, digest};
        return digest;
    }

    void handleChat(const httplib::Request &req, httplib::Response &res)
    {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
            return sendError(res, 400, "The request needs a \"messages\" array.");
        for (const auto &message : body["messages"]) {
            if (!message.is_object() || !message.contains("role") || !message["role"].is_string()
                || !message.contains("content") || !message["content"].is_string())
                return sendError(res, 400, "Each message needs a \"role\" and a \"content\" string.");
        }
        json messages = body["messages"];
        if (config.ollamaUrl.empty()) {
            const std::string reply = demoReply(messages);
            const auto delay = config.demoWordDelay;
            res.set_chunked_content_provider("application/x-ndjson", [reply, delay](std::size_t, httplib::DataSink &sink) {
                std::istringstream words(reply);
                std::string word;
                bool first = true;
                while (words >> word) {
                    const json line{{"model", "velmor"},
                                    {"message", {{"role", "assistant"}, {"content", (first ? "" : " ") + word}}},
                                    {"done", false}};
                    first = false;
                    const std::string text = line.dump() + "\n";
                    if (!sink.write(text.data(), text.size()))
                        return false; // the client went away
                    std::this_thread::sleep_for(delay);
                }
                const std::string done = json{{"model", "velmor"}, {"done", true}}.dump() + "\n";
                sink.write(done.data(), done.size());
                sink.done();
                return true;
            });
            return;
        }

        const Upstream upstream = *parseUpstream(config.ollamaUrl);
        const std::string upstreamBody = json{{"model", "velmor"}, {"messages", messages}, {"stream", true}}.dump();
        res.set_chunked_content_provider("application/x-ndjson", [upstream, upstreamBody](std::size_t, httplib::DataSink &sink) {
            httplib::Client client(upstream.origin);
            client.set_connection_timeout(10);
            client.set_read_timeout(300);
            LineForwarder forward(sink);
            int upstreamStatus = 0;
            std::string errorBody;
            httplib::Request request;
            request.method = "POST";
            request.path = upstream.prefix + "/api/chat";
            request.body = upstreamBody;
            request.set_header("Content-Type", "application/json");
            request.response_handler = [&](const httplib::Response &response) {
                upstreamStatus = response.status;
                return true;
            };
            request.content_receiver = [&](const char *data, std::size_t length, uint64_t, uint64_t) {
                if (upstreamStatus != 200) {
                    errorBody.append(data, std::min<std::size_t>(length, 4096));
                    return true;
                }
                return forward.feed(data, length); // false aborts the upstream request
            };
            httplib::Response response;
            httplib::Error error = httplib::Error::Success;
            const bool ok = client.send(request, response, error);
            if (!sink.is_writable())
                return false;
            std::string failure;
            if (!ok && error != httplib::Error::Canceled)
                failure = "The gateway could not reach Ollama: " + httplib::to_string(error);
            else if (upstreamStatus != 200 && upstreamStatus != 0) {
                const json parsed = json::parse(errorBody, nullptr, false);
                failure = parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                    ? "Ollama: " + parsed["error"].get<std::string>()
                    : "Ollama returned " + std::to_string(upstreamStatus) + ".";
            }
            if (!failure.empty()) {
                const std::string line = json{{"error", failure}}.dump() + "\n";
                sink.write(line.data(), line.size());
            } else {
                forward.finish();
            }
            sink.done();
            return true;
        });
    }

    void handleSession(const httplib::Request &req, httplib::Response &res)
    {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("password", json()).is_string()
            || !body.value("verificationCode", json()).is_string())
            return sendError(res, 400, "The request needs \"password\" and \"verificationCode\" strings.");
        const std::string password = body["password"];
        const std::string code = body["verificationCode"];
        if (password.empty() && code.empty())
            return sendError(res, 400, "Give the train password or a verification code.");
        if (config.trainPassword.empty() && totpKey.empty())
            return sendError(res, 403, "Train mode is not enabled on this gateway.");

        std::lock_guard lock(sessionsMutex);
        if (tooManyFailures())
            return sendError(res, 429, "Too many failed attempts. Try again in a few minutes.");
        bool granted = !password.empty() && equalSecret(password, config.trainPassword);
        if (!granted && !code.empty() && !totpKey.empty() && code.size() == 6
            && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            granted = oath_totp_validate(totpKey.data(), totpKey.size(), std::time(nullptr),
                                         OATH_TOTP_DEFAULT_TIME_STEP_SIZE, OATH_TOTP_DEFAULT_START_TIME, 1,
                                         code.c_str())
                >= 0;
        }
        if (!granted) {
            recentFailures.push_back(Clock::now());
            return sendError(res, 401, "The train password or verification code is not valid.");
        }
        const auto now = Clock::now();
        std::erase_if(sessions, [now](const auto &entry) { return entry.second <= now; });
        const std::string token = randomHex(24);
        sessions[token] = now + config.trainSessionLifetime;
        res.set_content(json{{"token", token}}.dump(), "application/json");
    }

    bool validSession(const std::string &token)
    {
        std::lock_guard lock(sessionsMutex);
        const auto it = sessions.find(token);
        return it != sessions.end() && it->second > Clock::now();
    }

    // Appends one line and flushes it to disk before answering. One writer at a time, one write
    // call per line, and a failed write is cut off again, so the file never holds half a line.
    bool appendExample(const std::string &line, std::string &failure)
    {
        std::lock_guard lock(examplesMutex);
        const bool existed = fs::exists(config.examplesFile);
        const int fd = ::open(config.examplesFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            failure = "The gateway cannot open its examples file.";
            return false;
        }
        struct stat before{};
        ::fstat(fd, &before);
        std::size_t written = 0;
        bool ok = true;
        while (written < line.size()) {
            const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            written += std::size_t(n);
        }
        if (ok && ::fsync(fd) != 0)
            ok = false;
        if (!ok) {
            if (::ftruncate(fd, before.st_size) == 0)
                ::fsync(fd);
            failure = "The gateway could not store the example.";
        }
        ::close(fd);
        if (ok && !existed) {
            // Make the new file's directory entry durable too.
            const fs::path dir = fs::absolute(config.examplesFile).parent_path();
            const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd >= 0) {
                ::fsync(dirFd);
                ::close(dirFd);
            }
        }
        return ok;
    }

    void handleExample(const httplib::Request &req, httplib::Response &res)
    {
        if (!validSession(req.get_header_value("X-Train-Token")))
            return sendError(res, 401, "Train mode session has expired.");
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("prompt", json()).is_string() || !body.value("response", json()).is_string())
            return sendError(res, 400, "The request needs \"prompt\" and \"response\" strings.");
        const json line{{"prompt", body["prompt"]}, {"response", body["response"]}, {"receivedAt", isoTimeNow()}};
        std::string failure;
        if (!appendExample(line.dump() + "\n", failure))
            return sendError(res, 500, failure);
        res.status = 201;
        res.set_content(json{{"stored", true}}.dump(), "application/json");
    }

    void handleUpdate(const httplib::Request &req, httplib::Response &res)
    {
        const std::string platform = req.get_param_value("platform");
        if (!isKnownPlatform(platform))
            return sendError(res, 404, "No releases for that platform.");
        const auto release = newestRelease(config.releasesDir, platform);
        if (!release)
            return sendError(res, 404, "No release is available.");
        std::error_code error;
        const auto size = fs::file_size(release->path, error);
        const std::string digest = digestOf(release->path);
        if (error || digest.empty())
            return sendError(res, 500, "The release cannot be read.");
        res.set_content(json{{"version", release->version},
                             {"build", release->build},
                             {"url", "/api/releases/" + platform + "/" + std::to_string(release->build) + "/" + release->file},
                             {"sha256", digest},
                             {"size", size}}
                            .dump(),
                        "application/json");
    }

    void handleDownload(const httplib::Request &req, httplib::Response &res)
    {
        const std::string platform = req.matches[1];
        const std::string build = req.matches[2];
        const std::string file = req.matches[3];
        const auto release = newestRelease(config.releasesDir, platform);
        // Only the archive that the newest release of this platform names can be fetched;
        // nothing else in the folder.
        if (!release || std::to_string(release->build) != build || release->file != file)
            return sendError(res, 404, "No such release.");
        auto archive = std::make_shared<ArchiveReader>();
        archive->fd = ::open(release->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info{};
        if (archive->fd < 0 || ::fstat(archive->fd, &info) != 0 || !S_ISREG(info.st_mode))
            return sendError(res, 404, "No such release.");
        ::posix_fadvise(archive->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // The length comes from the open file, so it matches the bytes read below even if the
        // release is replaced on disk meanwhile. The archive is streamed, never held in memory.
        res.set_content_provider(std::size_t(info.st_size), "application/zip",
                                 [archive](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                     return archive->provide(offset, length, sink);
                                 });
    }
};

Gateway::Gateway(GatewayConfig config)
    : d(std::make_unique<Impl>())
{
    d->config = std::move(config);
    if (!d->config.totpSecret.empty()) {
        oath_init();
        char *decoded = nullptr;
        std::size_t length = 0;
        std::string secret = d->config.totpSecret;
        std::erase_if(secret, [](unsigned char c) { return std::isspace(c); });
        if (oath_base32_decode(secret.c_str(), secret.size(), &decoded, &length) != OATH_OK)
            throw std::runtime_error("The TOTP secret is not valid base32.");
        d->totpKey.assign(decoded, length);
        free(decoded);
    }

    if (!d->config.certificateFile.empty())
        d->server = std::make_unique<httplib::SSLServer>(d->config.certificateFile.c_str(), d->config.keyFile.c_str());
    else
        d->server = std::make_unique<httplib::Server>();
    auto &server = *d->server;
    // Streaming replies hold a worker each; a generous pool keeps one slow client from stalling others.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_read_timeout(std::chrono::seconds(15));
    server.set_write_timeout(std::chrono::seconds(15));
    server.set_payload_max_length(d->config.maxBodyBytes);

    Impl *impl = d.get();
    thread_local Clock::time_point requestStart;
    server.set_pre_routing_handler([impl](const httplib::Request &req, httplib::Response &res) {
        requestStart = Clock::now();
        if (!impl->authorized(req)) {
            sendError(res, 401, "Missing or wrong API token.");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            const char *text = res.status == 413 ? "The request body is too large."
                : res.status == 404             ? "Not found."
                                                : "The request could not be handled.";
            res.set_content(json{{"error", text}}.dump(), "application/json");
        }
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        sendError(res, 500, "The gateway failed to handle the request.");
    });
    server.set_logger([impl](const httplib::Request &req, const httplib::Response &res) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestStart).count();
        // Method, path (no query, no headers, no body), status and duration: never a secret.
        impl->log(req.method + " " + req.path + " " + std::to_string(res.status) + " " + std::to_string(ms) + "ms");
    });

    server.Post("/api/chat", [impl](const httplib::Request &req, httplib::Response &res) { impl->handleChat(req, res); });
    server.Post("/api/train/session",
                [impl](const httplib::Request &req, httplib::Response &res) { impl->handleSession(req, res); });
    server.Post("/api/train/examples",
                [impl](const httplib::Request &req, httplib::Response &res) { impl->handleExample(req, res); });
    server.Get("/api/update", [impl](const httplib::Request &req, httplib::Response &res) { impl->handleUpdate(req, res); });
    server.Get(R"(/api/releases/([a-z]+)/(\d+)/([A-Za-z0-9._-]+))",
               [impl](const httplib::Request &req, httplib::Response &res) { impl->handleDownload(req, res); });
}

Gateway::~Gateway()
{
    stop();
}

bool Gateway::bind()
{
    if (!d->server->is_valid()) {
        std::fprintf(stderr, "velmor-gateway: the TLS certificate or key cannot be loaded\n");
        return false;
    }
    if (d->config.port == 0)
        d->boundPort = d->server->bind_to_any_port(d->config.host);
    else
        d->boundPort = d->server->bind_to_port(d->config.host, d->config.port) ? d->config.port : -1;
    if (d->boundPort < 0) {
        std::fprintf(stderr, "velmor-gateway: cannot listen on %s:%d\n", d->config.host.c_str(), d->config.port);
        return false;
    }
    return true;
}

int Gateway::port() const
{
    return d->boundPort;
}

void Gateway::run()
{
    d->server->listen_after_bind();
}

void Gateway::stop()
{
    if (d && d->server)
        d->server->stop();
}

void Gateway::setLogSink(std::function<void(const std::string &)> sink)
{
    d->log = std::move(sink);
}
