#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An event-driven HTTP/1.1 server (Boost.Beast on Asio) that the gateway's endpoints sit on.
// Every limit applies before a request reaches a handler, so a client that has not even sent a
// complete head holds no thread and cannot grow the server's memory:
//  - the whole head (and, on a new connection, the TLS handshake) must arrive within headTimeout,
//    however slowly it trickles in; an idle kept-alive connection gets the same time;
//  - the head may be at most maxHeadBytes in total (431), the body at most maxBodyBytes whatever
//    its framing (413), and it must arrive within bodyTimeout;
//  - one client address holds at most maxConnectionsPerAddress connections and all together at
//    most maxConnections; when a new connection would pass either, the oldest one of that
//    address (or of all) that is still waiting for its head makes room, else the new one is shut.
namespace velmor::http {

using Clock = std::chrono::steady_clock;

struct Limits {
    std::size_t maxHeadBytes = 32 * 1024;
    std::size_t maxBodyBytes = 1 << 20;
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds bodyTimeout{120000};
    std::chrono::milliseconds writeTimeout{60000};
    int maxConnectionsPerAddress = 32;
    int maxConnections = 768;
    int threads = 2;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target; // as sent
    std::string path; // the target up to '?', not decoded
    std::string query; // after '?', not decoded
    std::vector<Header> headers;
    std::string body;
    std::string clientAddress; // the peer's IP address, as text
    std::string clientKey; // what limits count by: the IPv4 address, or the /64 of an IPv6 one

    // The first header of that name (case-insensitive), or an empty text.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<Header> headers;
};

class Connection;

// How a handler answers one request. Every call may come from any thread; the work is done on
// the connection's own executor, and so are the callbacks. Exactly one of send, startStream or
// sendFile is called once per request.
class Reply {
public:
    explicit Reply(std::shared_ptr<Connection> connection);

    void send(Response response) const;

    // A chunked response of lines; written(true) once the data is on its way, written(false)
    // when the client has gone, after which nothing more is sent.
    void startStream(int status, const std::string &contentType) const;
    void write(std::string data, std::function<void(bool written)> done) const;
    void finish() const;

    // Streams `length` bytes of the open file `fd` (taken over) from `offset`, read in slices so
    // that a large file never sits in memory.
    void sendFile(int fd, std::uint64_t offset, std::uint64_t length, int status, std::vector<Header> headers,
                  const std::string &contentType) const;

    // The connection's executor, for timers and sockets that belong to this exchange.
    boost::asio::any_io_executor executor() const;

private:
    std::shared_ptr<Connection> m_connection;
};

struct Handlers {
    // Called once the head is in, before the body is read: a response refuses the request there,
    // so a refused client never gets to send its body.
    std::function<std::optional<Response>(const Request &head)> checkHead;
    std::function<void(Request request, Reply reply)> handle;
    // One line per answered request: method, path (escaped), status, milliseconds.
    std::function<void(const std::string &line)> log;
};

struct TlsFiles {
    std::string certificateFile;
    std::string keyFile;
};

class Server {
public:
    Server(Limits limits, Handlers handlers);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Loads the certificate (when given) and starts listening; false with a reason otherwise.
    bool listen(const std::string &host, int port, const std::optional<TlsFiles> &tls, std::string &failure);
    int port() const;
    // Serves on `limits.threads` threads, this one among them, until stop().
    void run();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The text with every control character, backslash and non-ASCII byte written as \xNN, cut to
// at most `limit` characters: what a log line may safely show of what a client sent.
std::string escapeForLog(std::string_view text, std::size_t limit = 200);

// The TLS 1.2 cipher suites offered: forward secret and authenticated encryption only (the
// widely used "intermediate" server profile). TLS 1.3 suites are all of that kind anyway.
extern const char tls12Ciphers[];

} // namespace velmor::http
