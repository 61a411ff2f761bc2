/*
 * Answers the gateway's HTTP requests for chat, train sessions, training examples, update checks
 * and release downloads. The constructor prepares the secret, upstream, stores and server, and
 * gives the server callbacks: checkHead can refuse a request on its head, and handle picks a
 * handler by route. A handler replies at once, or keeps a copy of the Reply and finishes from a
 * timer, the disk pool or a digest callback. Sessions and the last accepted code step are shared
 * between requests under one mutex. bind() must come before run(), because it opens the examples
 * file, starts listening and starts the release catalog.
 */
#include "gateway.h"

#include "byte_range.h"
#include "examples_store.h"
#include "http_server.h"
#include "login_guard.h"
#include "release_catalog.h"
#include "requests.h"
#include "upstream_chat.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <liboath/oath.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
namespace net = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using velmor::http::Reply;
using velmor::http::Request;
using velmor::http::Response;

namespace {

// Gives two lower-case digits per byte, so 24 bytes make a 48-character token. A failing generator
// throws, because the buffer would still hold its initial zeros and the result would be
// predictable.
std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), int(bytes)) != 1)
        throw std::runtime_error("no randomness available");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        // High half first: 0xa7 becomes "a7". The loop variable is unsigned, so a byte above 0x7f
        // cannot turn into a negative index.
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// dump() throws on a string that is not valid UTF-8, so keep raw request bytes out of the message.
Response jsonError(int status, const std::string &message)
{
    return {status, "application/json", json{{"error", message}}.dump(), {}};
}

Response jsonReply(int status, const json &body)
{
    return {status, "application/json", body.dump(), {}};
}

// Only an address that cannot leave this machine: a literal loopback address or "localhost".
bool isLoopback(const std::string &host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string isoTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's struct. Plain gmtime shares one static buffer, which requests on
    // different threads could overwrite for each other.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Walks backwards to count the words of the newest user message; with no user message the count is
// 0. value() throws on a wrong type, so the messages must have passed readChatBody first.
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

// Streams the demo reply a word at a time, as a model would.
class DemoStream : public std::enable_shared_from_this<DemoStream> {
public:
    DemoStream(Reply reply, std::string text, std::chrono::milliseconds delay)
        : m_reply(std::move(reply))
        , m_timer(m_reply.executor())
        , m_delay(delay)
    {
        // Splitting at white space drops line breaks and repeated spaces; step() puts a single
        // space back between words.
        std::istringstream in(text);
        std::string word;
        while (in >> word)
            m_words.push_back(word);
    }

    // The object must already be owned by a shared_ptr, as step() calls shared_from_this(), which
    // throws otherwise.
    void start()
    {
        m_reply.startStream(200, "application/x-ndjson");
        step();
    }

private:
    void step()
    {
        // Past the last word, or at once for an empty text, a closing line with "done" true tells
        // the client that the reply is complete.
        if (m_next == m_words.size()) {
            m_reply.write(json{{"model", "velmor"}, {"done", true}}.dump() + "\n", {});
            m_reply.finish();
            return;
        }
        // Words after the first carry their leading space, so "Hi there" goes out as "Hi" and "
        // there" and the client can simply join the pieces.
        const json line{{"model", "velmor"},
                        {"message", {{"role", "assistant"}, {"content", (m_next ? " " : "") + m_words[m_next]}}},
                        {"done", false}};
        // The line is already built, so moving on here is safe for it and has the next step() find
        // the following word.
        ++m_next;
        // The captured self is what keeps the stream alive once start() has returned. When a write
        // fails nothing new is scheduled, and the stream ends with its last reference.
        m_reply.write(line.dump() + "\n", [self = shared_from_this()](bool written) {
            if (!written)
                return; // the client went away
            self->m_timer.expires_after(self->m_delay);
            self->m_timer.async_wait([self](boost::system::error_code) { self->step(); });
        });
    }

    // Must stay declared before m_timer, whose initialiser asks m_reply for its executor: members
    // are initialised in declaration order.
    Reply m_reply;
    net::steady_timer m_timer;
    std::chrono::milliseconds m_delay;
    std::vector<std::string> m_words;
    std::size_t m_next = 0;
};

} // namespace

// Returns the first problem found as a message, or an empty text for a usable configuration. The
// Gateway constructor does not repeat these checks, so call this before building one.
std::string validateConfig(const GatewayConfig &config)
{
    if (config.apiToken.size() != 48
        || !std::all_of(config.apiToken.begin(), config.apiToken.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return "The API token must be 48 lower-case hexadecimal characters (VELMOR_API_TOKEN or --api-token-file).";
    // Either file alone counts as wanting TLS. Half a pair is then reported here instead of being
    // taken for a plain-text setup.
    const bool tls = !config.certificateFile.empty() || !config.keyFile.empty();
    if (tls && (config.certificateFile.empty() || config.keyFile.empty()))
        return "Give both a TLS certificate and its key.";
    if (config.host.empty())
        return "Give the address to listen on (HOST:PORT).";
    if (!tls && !isLoopback(config.host))
        return "Without a TLS certificate the gateway listens on loopback only: the token would travel in clear.";
    // Port 0 is accepted; for a socket it means that the system picks a free port.
    if (config.port < 0 || config.port > 65535)
        return "The port must be from 0 to 65535.";
    // An empty URL is valid and selects the canned demo replies.
    if (!config.ollamaUrl.empty() && !velmor::parseUpstream(config.ollamaUrl))
        return "The Ollama URL must be an absolute http or https URL.";
    return {};
}

// Callbacks and posted work hold a plain pointer to this object, so it must keep its address and
// outlive them. Gateway keeps it behind a unique_ptr for its whole life.
struct Gateway::Impl {
    GatewayConfig config;
    std::string totpKey; // decoded secret
    std::function<void(const std::string &)> log = [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
    };

    std::mutex sessionsMutex;
    // Expiry is on the steady clock, so changing the system time neither ends nor extends a
    // session. Expired entries may linger until the next successful login; validSession ignores
    // them.
    std::map<std::string, Clock::time_point> sessions; // token -> expiry
    // The highest time step whose code was accepted. The initial -1 lies below real step numbers,
    // so the first valid code passes.
    long long lastUsedTotpStep = -1; // under sessionsMutex
    velmor::LoginGuard loginGuard;
    // Empty means demo mode. upstreamTls is filled just for an upstream that uses TLS.
    std::optional<velmor::Upstream> upstream;
    std::optional<net::ssl::context> upstreamTls;

    std::unique_ptr<velmor::ExamplesStore> examples;
    // Declared after what their work uses, so that they end first.
    std::unique_ptr<velmor::http::Server> server;
    std::unique_ptr<velmor::ReleaseCatalog> releases;
    net::thread_pool diskWork{2}; // fsync and the like, off the network threads

    ~Impl()
    {
        // Lets queued appends run to their end while the members they use still exist. The pool's
        // own destructor would stop it first and could drop examples that are still waiting.
        diskWork.join();
    }

    bool authorized(const Request &req) const
    {
        return velmor::bearerMatches(req.header("Authorization"), config.apiToken);
    }

    using Route = velmor::Route;
    static Route routeOf(const Request &req)
    {
        return velmor::routeOf(req.method, req.path);
    }

    // A returned response refuses the request; nullopt lets it go on. The token is checked before
    // the route, so a caller without it gets 401 for known and unknown paths alike.
    std::optional<Response> checkHead(const Request &head)
    {
        if (!authorized(head))
            return jsonError(401, "Missing or wrong API token.");
        const Route route = routeOf(head);
        if (route == Route::None)
            return jsonError(404, "Not found.");
        // A locked-out address is turned away on the head alone, before its password or code is
        // looked at.
        if (route == Route::Session)
            if (auto refusal = lockedOut(head.clientKey))
                return refusal;
        return std::nullopt;
    }

    std::optional<Response> lockedOut(const std::string &clientKey)
    {
        const auto wait = loginGuard.wait(clientKey, Clock::now());
        if (wait.count() == 0)
            return std::nullopt;
        Response refusal = jsonError(429, "Too many failed attempts. Try again in a few minutes.");
        // The count is passed on unchanged, and HTTP reads a plain number in Retry-After as
        // seconds, so the guard's wait has to be counted in seconds.
        refusal.headers.push_back({"Retry-After", std::to_string(wait.count())});
        return refusal;
    }

    void handle(Request req, Reply reply)
    {
        switch (routeOf(req)) {
        case Route::Chat:
            return handleChat(req, reply);
        case Route::Session:
            return reply.send(handleSession(req));
        case Route::Example:
            return handleExample(req, reply);
        case Route::Update:
            return handleUpdate(req, reply);
        case Route::Download:
            return handleDownload(req, reply);
        // Naming None instead of writing a default lets the compiler warn when a new route has no
        // case.
        case Route::None:
            break;
        }
        reply.send(jsonError(404, "Not found."));
    }

    void handleChat(const Request &req, const Reply &reply)
    {
        const velmor::ChatBody chat = velmor::readChatBody(req.body);
        if (!chat.refusal.empty())
            return reply.send(jsonError(400, chat.refusal));
        const json &messages = chat.messages;
        if (!upstream) {
            std::make_shared<DemoStream>(reply, demoReply(messages), config.demoWordDelay)->start();
            return;
        }
        // Just the messages come from the client; the model name and streaming are set here,
        // whatever else the body asked for. The TLS pointer is null for a plain http upstream.
        velmor::relayChat(*upstream, json{{"model", "velmor"}, {"messages", messages}, {"stream", true}}.dump(), reply,
                          upstreamTls ? &*upstreamTls : nullptr);
    }

    // Whether the code is valid now and newer than every code accepted before. A code is good
    // for its 30 s step and one step either side; once used, it and every older one are
    // refused (RFC 6238 §5.2), so a code seen over someone's shoulder is worth nothing.
    bool acceptCode(const std::string &code)
    {
        // Call with sessionsMutex held: the last used step is read and then written below. An
        // empty key means that codes are not enabled.
        if (totpKey.empty() || !velmor::isSixDigits(code))
            return false;
        const std::time_t now = std::time(nullptr);
        int offset = 0;
        if (oath_totp_validate2(totpKey.data(), totpKey.size(), now, OATH_TOTP_DEFAULT_TIME_STEP_SIZE,
                                OATH_TOTP_DEFAULT_START_TIME, 1, &offset, code.c_str())
            < 0)
            return false;
        // The offset says which neighbouring step matched. At time 1000 the current step is 33,
        // and a code from the step before gives offset -1, so step 32; if 33 was accepted earlier,
        // that code is refused.
        const long long step = (long long)(now / OATH_TOTP_DEFAULT_TIME_STEP_SIZE) + offset;
        if (step <= lastUsedTotpStep)
            return false;
        lastUsedTotpStep = step;
        return true;
    }

    Response handleSession(const Request &req)
    {
        const velmor::SessionBody body = velmor::readSessionBody(req.body);
        if (!body.refusal.empty())
            return jsonError(400, body.refusal);
        const std::string &password = body.password;
        const std::string &code = body.verificationCode;
        // A malformed body has already been refused above, and neither that nor this reply counts
        // as a failed login.
        if (config.trainPassword.empty() && totpKey.empty())
            return jsonError(403, "Train mode is not enabled on this gateway.");

        // Held until the session is stored, so two requests bringing the same code at once cannot
        // both be granted.
        std::lock_guard lock(sessionsMutex);
        // Asked again here: other attempts from the same address may have failed meanwhile.
        if (auto refusal = lockedOut(req.clientKey))
            return *refusal;
        // An empty password is skipped, otherwise it would equal an unset train password. The
        // password is tried first, so when it matches, a code sent along is not used up.
        const bool granted = (!password.empty() && velmor::equalSecret(password, config.trainPassword)) || acceptCode(code);
        const auto now = Clock::now();
        if (!granted) {
            loginGuard.failed(req.clientKey, now);
            return jsonError(401, "The train password or verification code is not valid.");
        }
        loginGuard.succeeded(req.clientKey);
        // Clearing out at each successful login keeps the map from growing with old tokens. An
        // entry expiring exactly now goes too, which agrees with the strict comparison in
        // validSession.
        std::erase_if(sessions, [now](const auto &entry) { return entry.second <= now; });
        const std::string token = randomHex(24);
        sessions[token] = now + config.trainSessionLifetime;
        return jsonReply(200, json{{"token", token}});
    }

    bool validSession(const std::string &token)
    {
        std::lock_guard lock(sessionsMutex);
        // find() rather than [] keeps unknown tokens from adding entries to the map.
        const auto it = sessions.find(token);
        return it != sessions.end() && it->second > Clock::now();
    }

    void handleExample(const Request &req, const Reply &reply)
    {
        if (!validSession(req.header("X-Train-Token")))
            return reply.send(jsonError(401, "Train mode session has expired."));
        velmor::ExampleBody example = velmor::readExampleBody(req.body, req.header("Idempotency-Key"));
        if (!example.refusal.empty())
            return reply.send(jsonError(400, example.refusal));
        const std::string key = example.key;
        json line = std::move(example.line);
        // Set after the body has been read, so the stored time is the gateway's own.
        line["receivedAt"] = isoTimeNow();
        // The work outlives this call, so it takes copies of the reply, key and text. JSON escapes
        // line breaks inside strings, which leaves the appended one as the sole newline of the
        // record.
        net::post(diskWork, [this, reply, key, text = line.dump() + "\n"] {
            using Outcome = velmor::ExamplesStore::Outcome;
            switch (examples->append(text, key)) {
            // A repeated key gets the same 201 as a first store, so a client that missed the first
            // answer can send the example again and see success.
            case Outcome::Stored:
            case Outcome::AlreadyStored:
                return reply.send(jsonReply(201, json{{"stored", true}}));
            case Outcome::Full:
                return reply.send(jsonError(507, "The gateway's examples file is full."));
            case Outcome::Failed:
                return reply.send(jsonError(500, "The gateway could not store the example."));
            }
        });
    }

    void handleUpdate(const Request &req, const Reply &reply)
    {
        const std::string platform = velmor::queryValue(req.query, "platform");
        if (!velmor::isKnownPlatform(platform))
            return reply.send(jsonError(404, "No releases for that platform."));
        const auto release = releases->newest(platform);
        if (!release)
            return reply.send(jsonError(404, "No release is available."));
        // The archive, then the files of delta updates, each described by the digest thread.
        std::vector<fs::path> paths{release->path};
        // The order matters: the callback reads the results by position, with the archive at 0 and
        // absent files taking no place.
        for (const fs::path *path : {&release->manifestPath, &release->deltaPath})
            if (!path->empty())
                paths.push_back(*path);
        // The release is copied into the callback, which may run after this function has returned.
        describeAll(std::move(paths), [reply, platform, release = *release](const std::vector<Described> &files) {
            const auto &[digest, size] = files.front();
            // An empty digest marks an unreadable file. For the archive that fails the whole
            // check, as there would be nothing to install.
            if (digest.empty())
                return reply.send(jsonError(500, "The release cannot be read."));
            const std::string folder = "/api/releases/" + platform + "/" + std::to_string(release.build) + "/";
            json meta{{"version", release.version},
                      {"build", release.build},
                      {"url", folder + release.file},
                      {"sha256", digest},
                      {"size", size}};
            if (!release.signature.empty())
                meta["signature"] = release.signature;
            // Members older clients ignore. A file that cannot be read is left out, and clients
            // take the archive.
            std::size_t next = 1;
            if (!release.manifestPath.empty()) {
                // next moves on even when the digest is empty. With an unreadable manifest, index
                // 1 is passed over and the delta is still found at 2; without a manifest the delta
                // is at 1.
                const auto &[manifestDigest, manifestSize] = files[next++];
                if (!manifestDigest.empty()) {
                    meta["manifest"] = json{{"url", folder + release.manifestFile}, {"sha256", manifestDigest}, {"size", manifestSize}};
                    if (!release.manifestSignature.empty())
                        meta["manifest"]["signature"] = release.manifestSignature;
                }
            }
            if (!release.deltaPath.empty()) {
                const auto &[deltaDigest, deltaSize] = files[next++];
                if (!deltaDigest.empty()) {
                    meta["delta"] = json{{"url", folder + release.deltaFile}, {"sha256", deltaDigest}, {"size", deltaSize}};
                    // Ends in a slash so that an object's name can be appended; handleDownload
                    // then sees "objects" where a build number would stand.
                    meta["objects"] = "/api/releases/" + platform + "/objects/";
                }
            }
            reply.send(jsonReply(200, meta));
        });
    }

    using Described = std::pair<std::string, std::uint64_t>; // digest (empty: unreadable), size

    // Describes each file in turn and calls `done` with all of them, in the same order.
    void describeAll(std::vector<fs::path> paths, std::function<void(const std::vector<Described> &)> done)
    {
        struct Pending {
            std::vector<fs::path> paths;
            std::vector<Described> described;
            std::function<void(const std::vector<Described> &)> done;
        };
        // Shared, so the list, the results so far and the final callback live on between digests,
        // after the request's handler has returned.
        auto pending = std::make_shared<Pending>(Pending{std::move(paths), {}, std::move(done)});
        describeNext(pending);
    }

    template<typename Pending>
    void describeNext(const std::shared_ptr<Pending> &pending)
    {
        // The number of results doubles as the index of the next path, so the two lists must stay
        // in step.
        if (pending->described.size() == pending->paths.size())
            return pending->done(pending->described);
        releases->describe(pending->paths[pending->described.size()],
                           [this, pending](const std::string &digest, std::uint64_t size) {
                               // Unreadable files are added as well, with their empty digest,
                               // which keeps results and paths aligned. The next file is asked for
                               // after this one is recorded, so the list has one writer at a time.
                               pending->described.emplace_back(digest, size);
                               describeNext(pending);
                           });
    }

    void handleDownload(const Request &req, const Reply &reply)
    {
        const auto where = velmor::splitReleasePath(req.path);
        if (!where)
            return reply.send(jsonError(404, "No such release."));
        const std::string &platform = where->platform;
        const std::string &build = where->build;
        const std::string &file = where->file;
        if (build == "objects") {
            // Delta objects, shared by every build of the platform, by their digest only.
            const auto object = releases->object(platform, file);
            if (!object)
                return reply.send(jsonError(404, "No such object."));
            return serveFile(req, reply, *object, "application/octet-stream", "No such object.");
        }
        // The build is compared as text below, so "042" does not match build 42.
        const auto release = releases->newest(platform);
        // Only the archive, manifest and patch index that the newest release of this platform
        // names can be fetched; nothing else in the folder.
        if (!release || std::to_string(release->build) != build)
            return reply.send(jsonError(404, "No such release."));
        if (file == release->file)
            return serveFile(req, reply, release->path, "application/zip", "No such release.");
        // The empty check is needed because a path such as "/api/releases/linux/42/" has an empty
        // file name, which would equal the name of a manifest that does not exist.
        if (!release->manifestFile.empty() && file == release->manifestFile)
            return serveFile(req, reply, release->manifestPath, "application/json", "No such release.");
        if (!release->deltaFile.empty() && file == release->deltaFile)
            return serveFile(req, reply, release->deltaPath, "application/json", "No such release.");
        reply.send(jsonError(404, "No such release."));
    }

    // `path` has been resolved and checked to lie inside the releases folder.
    void serveFile(const Request &req, const Reply &reply, const fs::path &path, const char *contentType,
                   const char *notFound)
    {
        // O_NOFOLLOW guards the last component only; the folders on the way were resolved and
        // checked to lie inside the releases folder when the file was found.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info{};
        // The check is made on the open descriptor, so it describes the very file that will be
        // sent. Folders and devices get the same 404 as a missing file.
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return reply.send(jsonError(404, notFound));
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // The length comes from the open file, so it matches the bytes read even if the release
        // is replaced on disk meanwhile. The archive is streamed, never held in memory.
        const auto size = std::uint64_t(info.st_size);
        const velmor::ByteRange range = velmor::parseRange(req.header("Range"), size);
        if (range.unsatisfiable) {
            ::close(fd);
            Response refusal = jsonError(416, "The requested range lies beyond the file.");
            refusal.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
            return reply.send(refusal);
        }
        std::vector<velmor::http::Header> headers{{"Accept-Ranges", "bytes"}};
        // The last position is inclusive, hence the -1: 100 bytes from 200 of a 1000-byte file
        // give "bytes 200-299/1000". A partial range holds at least one byte, so the subtraction
        // cannot go below first.
        if (range.partial)
            headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-"
                                                    + std::to_string(range.first + range.length - 1) + "/"
                                                    + std::to_string(size)});
        // The descriptor is handed over here and must not be closed afterwards in this function.
        // Without a range the whole file goes out with 200.
        reply.sendFile(fd, range.partial ? range.first : 0, range.partial ? range.length : size, range.partial ? 206 : 200,
                       std::move(headers), contentType);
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
        // Secrets are often written in spaced groups, so "abcd efgh" is accepted like "abcdefgh".
        std::erase_if(secret, [](unsigned char c) { return std::isspace(c); });
        if (oath_base32_decode(secret.c_str(), secret.size(), &decoded, &length) != OATH_OK)
            throw std::runtime_error("The TOTP secret is not valid base32.");
        // The key is binary and may contain zero bytes, so its length is passed explicitly.
        // liboath allocated the buffer, and it is freed once copied.
        d->totpKey.assign(decoded, length);
        free(decoded);
    }
    if (!d->config.ollamaUrl.empty()) {
        d->upstream = velmor::parseUpstream(d->config.ollamaUrl);
        if (d->upstream && d->upstream->tls) {
            d->upstreamTls.emplace(net::ssl::context::tls_client);
            d->upstreamTls->set_default_verify_paths();
            // Without this an OpenSSL client would finish the handshake even when the certificate
            // fails verification against the system's authorities set above.
            d->upstreamTls->set_verify_mode(net::ssl::verify_peer);
        }
    }
    d->examples = std::make_unique<velmor::ExamplesStore>(d->config.examplesFile, d->config.maxExamplesBytes);

    velmor::http::Limits limits;
    limits.maxHeadBytes = d->config.maxHeadBytes;
    limits.maxBodyBytes = d->config.maxBodyBytes;
    limits.headTimeout = d->config.headTimeout;
    limits.maxConnectionsPerAddress = d->config.maxConnectionsPerAddress;
    limits.maxConnections = d->config.maxConnections;
    limits.threads = d->config.threads;
    // The server that stores these callbacks belongs to Impl, so the pointer suits its lifetime.
    // The log callback looks up the sink at each call, which lets setLogSink work after
    // construction.
    Impl *impl = d.get();
    velmor::http::Handlers handlers;
    handlers.checkHead = [impl](const Request &head) { return impl->checkHead(head); };
    handlers.handle = [impl](Request req, Reply reply) { impl->handle(std::move(req), std::move(reply)); };
    // Method, path (escaped; no query, no headers, no body), status and duration: never a secret.
    handlers.log = [impl](const std::string &line) { impl->log(line); };
    d->server = std::make_unique<velmor::http::Server>(limits, std::move(handlers));
    d->releases = std::make_unique<velmor::ReleaseCatalog>(d->config.releasesDir);
}

Gateway::~Gateway()
{
    // Stops the server while the members its handlers use are still there.
    stop();
}

bool Gateway::bind()
{
    // A last line without its newline was being written when the gateway stopped; it was never
    // acknowledged, and left there it would swallow the next example.
    if (const std::string note = d->examples->open(); !note.empty())
        d->log(note);
    std::optional<velmor::http::TlsFiles> tls;
    if (!d->config.certificateFile.empty())
        tls = velmor::http::TlsFiles{d->config.certificateFile, d->config.keyFile};
    std::string failure;
    // The examples file is opened before listening, so its repair comes before new appends. If
    // listening fails, the catalog is not started.
    if (!d->server->listen(d->config.host, d->config.port, tls, failure)) {
        std::fprintf(stderr, "velmor-gateway: %s\n", failure.c_str());
        return false;
    }
    d->releases->start();
    return true;
}

int Gateway::port() const
{
    return d->server->port();
}

void Gateway::run()
{
    d->server->run();
}

// The destructor calls this again after an explicit stop, so stopping twice must stay harmless.
void Gateway::stop()
{
    if (d && d->server)
        d->server->stop();
}

void Gateway::setLogSink(std::function<void(const std::string &)> sink)
{
    // Replaced without a lock while request logging reads it, so set the sink before run().
    d->log = std::move(sink);
}
