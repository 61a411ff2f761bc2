/*
 * Runs an HTTP/1.1 server, plain or over TLS, on one io_context shared by several threads.
 * Accepted sockets pass the connection limits in Impl::admit and then live as ConnectionOf
 * objects, each on its own strand, so their state needs no lock. A connection reads a head, lets
 * checkHead refuse it, reads the body, calls the handler and then sends a whole response, a
 * chunked stream or a file, after which it reads the next head or closes. Handlers answer through
 * Reply, which posts each call to the connection's strand and may therefore be used from other
 * threads. The registry is shared between strands and guarded by its mutex. A server must listen
 * before connections can arrive, and run() serves them until stop().
 */
#include "http_server.h"

#include "http_head.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

namespace velmor::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Applies to TLS 1.2 only, since OpenSSL configures the TLS 1.3 suites separately. The DHE entries
// need the Diffie-Hellman parameters that listen() turns on with SSL_CTX_set_dh_auto.
const char tls12Ciphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Keeps client-supplied text on one log line: a newline becomes the four characters \x0a, and the
// backslash is escaped too, so that an escape cannot be confused with literal text.
std::string escapeForLog(std::string_view text, std::size_t limit)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        // The limit is tested before each character, so an escape may overrun it. With a limit of
        // 20 and 19 characters written, a newline brings the text to 23, and "..." follows only if
        // more input remains.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give an empty string; hasHeader tells them apart.
std::string Request::header(std::string_view name) const
{
    for (const auto &h : headers)
        if (beast::iequals(h.name, name))
            return h.value;
    return {};
}

bool Request::hasHeader(std::string_view name) const
{
    for (const auto &h : headers)
        if (beast::iequals(h.name, name))
            return true;
    return false;
}

Request requestOfHead(const bhttp::request_header<> &head)
{
    Request request;
    request.method = std::string(head.method_string());
    const std::string_view target = head.target();
    request.target = std::string(target);
    // Only the first '?' splits: "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without a
    // '?', find returns npos, so substr takes the whole target and the query stays empty.
    request.path = std::string(target.substr(0, target.find('?')));
    if (const auto q = target.find('?'); q != std::string_view::npos)
        request.query = std::string(target.substr(q + 1));
    for (const auto &field : head)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return request;
}

bool bodyRunsToEnd(const bhttp::request_parser<bhttp::string_body> &parser)
{
    const auto method = parser.get().method();
    // Beast treats a request with neither a length nor chunks as having no body, so its parser is
    // done right after the head. The method is what separates a POST with an undeclared body from
    // an ordinary GET.
    return parser.is_done() && !parser.content_length() && !parser.chunked()
        && (method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::patch);
}

namespace {

// IPv6 users commonly get a whole /64, so it counts as one address.
std::string clientKeyOf(const net::ip::address &address)
{
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        // An IPv4 client reaching an IPv6 socket shows up as a mapped address. It gets its plain
        // IPv4 key, because all mapped addresses share their first 8 bytes and would otherwise
        // count as one client.
        if (v6.is_v4_mapped())
            return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return net::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

// Sole owner of a descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice, and by the second time it might belong to another file.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }
    void reset(int newFd = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = newFd;
    }
};

} // namespace

// The part of a connection that replies, the registry and the server see; the stream type
// (plain or TLS) lives in the template below.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    virtual void send(Response response) = 0;
    virtual void startStream(int status, std::string contentType) = 0;
    virtual void write(std::string data, std::function<void(bool)> done) = 0;
    virtual void finish() = 0;
    virtual void sendFile(int fd, std::uint64_t offset, std::uint64_t length, int status, std::vector<Header> headers,
                          std::string contentType) = 0;
    // The strand that serialises this connection. Except for evict(), the members above must be
    // called on it, which Reply does by posting.
    virtual net::any_io_executor executor() = 0;
    // Closes the connection if it is still waiting for a request head; called on any thread.
    virtual void evict() = 0;

    // Atomic because the connection writes it on its own strand while admit() reads and clears it
    // from the acceptor's strand.
    std::atomic<bool> waitingForHead{true};
};

// Who is connected, oldest first, for the connection limits.
struct Registry {
    struct Entry {
        std::string key;
        std::weak_ptr<Connection> connection;
        // Points into the connection itself. It stays valid while the entry is listed, because the
        // connection's destructor removes the entry, under the mutex, before its members go.
        std::atomic<bool> *waitingForHead;
    };
    std::mutex mutex;
    std::list<Entry> entries;
};

struct Server::Impl {
    Limits limits;
    Handlers handlers;
    // Declared before the io_context: connections that die with it still unregister here.
    Registry registry;
    std::optional<ssl::context> tls;
    net::io_context ioc;
    // Keeps run() from returning while there is nothing to do; stop() releases it.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::steady_timer acceptPause{acceptor.get_executor()};
    std::atomic<bool> stopped{false};
    int port = -1;

    void accept();
    void onAccepted(tcp::socket socket);

    void log(const std::string &line)
    {
        if (handlers.log)
            handlers.log(line);
    }

    // Makes room for a new connection of `key`, or says there is none. Returns the connections
    // to close (outside the lock).
    bool admit(const std::shared_ptr<Connection> &connection, const std::string &key,
               std::list<Registry::Entry>::iterator &entry, std::vector<std::shared_ptr<Connection>> &evicted)
    {
        std::lock_guard lock(registry.mutex);
        // Entries are appended at the end, so the first match is the oldest. A connection already
        // serving a request is passed over, which means only idle ones or ones still sending a
        // head can be evicted.
        auto oldestWaiting = [&](bool sameKeyOnly) {
            for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
                if (sameKeyOnly && it->key != key)
                    continue;
                // The lock fails for a connection whose last reference is gone but whose
                // destructor has not yet removed the entry.
                if (it->waitingForHead->load())
                    if (auto alive = it->connection.lock())
                        return it;
            }
            return registry.entries.end();
        };
        auto makeRoom = [&](bool sameKeyOnly) {
            const auto victim = oldestWaiting(sameKeyOnly);
            if (victim == registry.entries.end())
                return false;
            evicted.push_back(victim->connection.lock());
            victim->key = std::string(); // counts no more; its owner removes the entry when it ends
            // Clearing the flag keeps a later admit() from choosing this entry again before its
            // posted eviction has run.
            victim->waitingForHead->store(false);
            return true;
        };
        const auto sameKey = std::count_if(registry.entries.begin(), registry.entries.end(),
                                           [&](const Registry::Entry &e) { return e.key == key; });
        if (sameKey >= limits.maxConnectionsPerAddress && !makeRoom(true))
            return false;
        // Counted after the per-address step, so an eviction there also makes room here. With a
        // limit of 100 and 100 counted, evicting one of the same key leaves 99 and no second
        // victim is needed.
        const auto counted = std::count_if(registry.entries.begin(), registry.entries.end(),
                                           [](const Registry::Entry &e) { return !e.key.empty(); });
        if (counted >= limits.maxConnections && !makeRoom(false))
            return false;
        // The new entry is added only once both limits are met, so a refused connection leaves no
        // entry behind. List iterators survive other insertions and removals, which lets the
        // connection keep its own for unregister().
        registry.entries.push_back({key, connection, &connection->waitingForHead});
        entry = std::prev(registry.entries.end());
        return true;
    }

    void unregister(std::list<Registry::Entry>::iterator entry)
    {
        std::lock_guard lock(registry.mutex);
        registry.entries.erase(entry);
    }
};

namespace {

template <class Stream>
class ConnectionOf final : public Connection {
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    // The buffer's cap is the head limit plus one 16 KiB read block. The raw body reads and
    // drain() ask for 16 KiB from an emptied buffer, which fits for every head limit; beyond its
    // cap, prepare() would throw.
    template <class... StreamArgs>
    ConnectionOf(Server::Impl &server, std::string address, std::string key, StreamArgs &&...streamArgs)
        : m_server(server)
        , m_limits(server.limits)
        , m_stream(std::forward<StreamArgs>(streamArgs)...)
        , m_buffer(server.limits.maxHeadBytes + 16 * 1024)
        , m_address(std::move(address))
        , m_key(std::move(key))
    {
    }

    ~ConnectionOf() override
    {
        // A connection that admit() turned away was never given an entry, and its m_entry must not
        // be used.
        if (m_registered)
            m_server.unregister(m_entry);
    }

    const std::string &key() const { return m_key; }
    void registered(std::list<Registry::Entry>::iterator entry)
    {
        m_entry = entry;
        m_registered = true;
    }

    void begin()
    {
        // Called from the acceptor's strand, so the work moves to the connection's own strand
        // before it touches any state.
        net::dispatch(m_stream.get_executor(), [self = self()] { self->start(); });
    }

    net::any_io_executor executor() override { return m_stream.get_executor(); }

    void evict() override
    {
        net::post(m_stream.get_executor(), [self = self()] {
            // Checked again on the strand: the head may have arrived between admit() choosing this
            // connection and this handler running, and a request under way is then left to finish.
            if (self->m_phase == Phase::Head)
                self->closeNow();
        });
    }

    // The first reply wins: leaving Phase::Handling makes a later send() or startStream() for the
    // same request do nothing.
    void send(Response response) override
    {
        if (m_closed || m_phase != Phase::Handling)
            return;
        m_phase = Phase::Responding;
        m_status = response.status;
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status(unsigned(response.status)), 11);
        message->set(bhttp::field::content_type, response.contentType);
        // set() replaces a field of the same name, so a handler's header can override the content
        // type, and of two headers with one name only the last is sent.
        for (const auto &header : response.headers)
            message->set(header.name, header.value);
        message->body() = std::move(response.body);
        message->keep_alive(m_keepAlive);
        message->prepare_payload();
        lowest().expires_after(m_limits.writeTimeout);
        // async_write keeps only a reference to the message, so the handler holds the shared
        // pointer until the write ends.
        bhttp::async_write(m_stream, *message, [self = self(), message](error_code ec, std::size_t) {
            self->responseDone(ec);
        });
    }

    void startStream(int status, std::string contentType) override
    {
        if (m_closed || m_phase != Phase::Handling)
            return;
        m_phase = Phase::Streaming;
        m_status = status;
        auto message = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status(unsigned(status)), 11);
        message->set(bhttp::field::content_type, contentType);
        message->keep_alive(m_keepAlive);
        // The length is unknown at this point, and chunks let the client see the end of the body
        // without the connection closing.
        message->chunked(true);
        Out out;
        // The header goes through the same queue as the data, so chunks written at once still
        // follow it. The serializer refers to the message, and holding both by shared pointer
        // keeps the message's address fixed when the Out is moved.
        out.header = message;
        out.serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
        m_out.push_back(std::move(out));
        pump();
    }

    void write(std::string data, std::function<void(bool)> done) override
    {
        if (m_closed || m_phase != Phase::Streaming) {
            // Posted rather than called here, so the callback does not run inside the caller's own
            // write().
            if (done)
                net::post(m_stream.get_executor(), [done] { done(false); });
            return;
        }
        // A chunk of length zero marks the end of a chunked body, so empty data must never reach
        // the wire. It reports success without being queued.
        if (data.empty()) {
            if (done)
                net::post(m_stream.get_executor(), [done] { done(true); });
            return;
        }
        Out out;
        out.data = std::move(data);
        out.done = std::move(done);
        m_out.push_back(std::move(out));
        pump();
    }

    void finish() override
    {
        if (m_closed || m_phase != Phase::Streaming)
            return;
        Out out;
        // Queued behind the data, so the closing chunk goes out after everything already written.
        out.last = true;
        m_out.push_back(std::move(out));
        pump();
    }

    void sendFile(int fd, std::uint64_t offset, std::uint64_t length, int status, std::vector<Header> headers,
                  std::string contentType) override
    {
        // Ownership of the descriptor passes here, ahead of the phase check, so it is closed even
        // when the reply itself is ignored.
        m_file.reset(fd);
        if (m_closed || m_phase != Phase::Handling)
            return;
        m_phase = Phase::Responding;
        m_status = status;
        m_fileOffset = offset;
        m_fileRemaining = length;
        auto message = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status(unsigned(status)), 11);
        message->set(bhttp::field::content_type, contentType);
        for (const auto &header : headers)
            message->set(header.name, header.value);
        message->keep_alive(m_keepAlive);
        // The file's bytes follow outside Beast's message, so the length has to be announced by
        // hand; pumpFile() then sends exactly that many or fails the response.
        message->content_length(length);
        auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
        lowest().expires_after(m_limits.writeTimeout);
        bhttp::async_write_header(m_stream, *serializer,
                                  [self = self(), message, serializer](error_code ec, std::size_t) {
                                      if (ec)
                                          return self->responseDone(ec);
                                      self->pumpFile();
                                  });
    }

private:
    // A request goes Head, Body, Handling, then Responding or Streaming, and from there back to
    // Head or on to Closing. Head also covers the TLS handshake, so a client stuck in it can be
    // evicted.
    enum class Phase { Head, Body, Handling, Responding, Streaming, Closing };

    // One step of a streamed response: the header if serializer is set, the closing chunk if last
    // is set, otherwise one data chunk. done is told whether that step was written.
    struct Out {
        std::shared_ptr<bhttp::response<bhttp::empty_body>> header;
        std::shared_ptr<bhttp::response_serializer<bhttp::empty_body>> serializer;
        std::string data;
        bool last = false;
        std::function<void(bool)> done;
    };

    // Asynchronous handlers capture this pointer, which keeps the connection alive while an
    // operation is pending. When the last one is gone, the destructor runs and frees the place in
    // the registry.
    std::shared_ptr<ConnectionOf> self()
    {
        return std::static_pointer_cast<ConnectionOf>(shared_from_this());
    }

    beast::tcp_stream &lowest() { return beast::get_lowest_layer(m_stream); }

    void start()
    {
        error_code ignored;
        lowest().socket().set_option(tcp::no_delay(true), ignored);
        // One deadline from the first byte on: a TLS handshake and the first head share it.
        m_waitStart = Clock::now();
        lowest().expires_after(m_limits.headTimeout);
        if constexpr (isTls) {
            m_stream.async_handshake(ssl::stream_base::server, [self = self()](error_code ec) {
                if (ec)
                    return self->closeNow();
                self->readHead();
            });
        } else {
            readHead();
        }
    }

    void readHead()
    {
        if (m_closed)
            return;
        m_phase = Phase::Head;
        waitingForHead = true;
        m_status = 0;
        m_logged = false;
        m_bodyUnread = false;
        m_method.clear();
        m_path.clear();
        // A Beast parser handles one message, so each request gets a new one. m_buffer is kept,
        // because it may already hold the start of a pipelined request.
        m_parser.emplace();
        // header_limit takes 32 bits. Without the clamp a limit of 5 GiB would wrap round to 1
        // GiB.
        m_parser->header_limit(std::uint32_t(std::min<std::size_t>(m_limits.maxHeadBytes, UINT32_MAX)));
        m_parser->body_limit(m_limits.maxBodyBytes);
        bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                                 [self = self()](error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(error_code ec)
    {
        if (m_closed)
            return;
        waitingForHead = false;
        const auto &message = m_parser->get();
        // Copied before the error check so that the log line of a refused head shows whatever was
        // parsed, and kept apart from m_request because that is moved into the handler.
        m_method = std::string(message.method_string());
        const std::string_view target = message.target();
        m_path = std::string(target.substr(0, target.find('?')));
        if (ec) {
            if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
                return refuse(431, "The request head is too large.");
            if (ec == bhttp::error::body_limit)
                return refuse(413, "The request body is too large.");
            // A client that went away or let the deadline pass gets no answer: nothing to say.
            if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() && ec != bhttp::error::end_of_stream
                && ec != bhttp::error::partial_message)
                return refuse(400, "The request is not valid HTTP.");
            return closeNow();
        }
        m_headDone = Clock::now();
        m_phase = Phase::Body;

        m_request = requestOfHead(message);
        m_request.clientAddress = m_address;
        m_request.clientKey = m_key;
        m_keepAlive = message.keep_alive();

        // With "Content-Length: 5" the parser is not done and a body follows. A GET without a body
        // is done, and so is a POST without a length, which is why lengthless is worked out
        // separately.
        const bool bodyFollows = !m_parser->is_done();
        // A body-carrying request with neither a length nor chunks: its body is what arrives until
        // the client ends its side, still under the same cap.
        const bool lengthless = bodyRunsToEnd(*m_parser);

        std::optional<Response> refusal;
        // Runs before the body is read, so a refused upload costs no body memory, and a client
        // that sent Expect is never told to go on.
        try {
            if (m_server.handlers.checkHead)
                refusal = m_server.handlers.checkHead(m_request);
        } catch (const std::exception &) {
            refusal = Response{500, "application/json", R"({"error":"The gateway failed to handle the request."})", {}};
        }
        if (refusal) {
            m_bodyUnread = bodyFollows || lengthless;
            // The unread body would otherwise be parsed as the next request's head.
            if (m_bodyUnread)
                m_keepAlive = false;
            // send() ignores calls in any other phase.
            m_phase = Phase::Handling;
            return send(std::move(*refusal));
        }
        if (!bodyFollows && !lengthless)
            return dispatchRequest();
        if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
            // Static because the asynchronous write reads it after this function has returned.
            static const std::string goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
            lowest().expires_after(m_limits.writeTimeout);
            return net::async_write(m_stream, net::buffer(goAhead), [self = self(), lengthless](error_code ec, std::size_t) {
                if (ec)
                    return self->closeNow();
                self->readBody(lengthless);
            });
        }
        readBody(lengthless);
    }

    void readBody(bool lengthless)
    {
        // One deadline for the whole body. readUntilEnd() does not renew it, so a client that
        // trickles data cannot stretch the time.
        lowest().expires_after(m_limits.bodyTimeout);
        if (lengthless) {
            // The body ends only when the client stops sending, so no further request can follow
            // on this connection.
            m_keepAlive = false;
            // Bytes read along with the head are already the start of the body. They are moved
            // over first, which also empties the buffer for the 16 KiB reads that follow.
            m_request.body = beast::buffers_to_string(m_buffer.data());
            m_buffer.consume(m_buffer.size());
            return readUntilEnd();
        }
        bhttp::async_read(m_stream, m_buffer, *m_parser, [self = self()](error_code ec, std::size_t) {
            if (self->m_closed)
                return;
            if (ec == bhttp::error::body_limit)
                return self->refuse(413, "The request body is too large.");
            if (ec)
                return self->closeNow();
            self->m_request.body = std::move(self->m_parser->get().body());
            self->m_keepAlive = self->m_keepAlive && self->m_parser->keep_alive();
            self->dispatchRequest();
        });
    }

    void readUntilEnd()
    {
        // Checks what has arrived before asking for more, so the body exceeds the cap by at most
        // one block before it is refused. A body of exactly maxBodyBytes passes.
        if (m_request.body.size() > m_limits.maxBodyBytes)
            return refuse(413, "The request body is too large.");
        m_stream.async_read_some(m_buffer.prepare(16 * 1024), [self = self()](error_code ec, std::size_t n) {
            if (self->m_closed)
                return;
            self->m_buffer.commit(n);
            self->m_request.body += beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            // Over TLS, a client that closes without the closing alert gives stream_truncated,
            // which counts as the end of the body like a plain eof. The size is tested again
            // because the last block does not pass through the check at the top.
            if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
                if (self->m_request.body.size() > self->m_limits.maxBodyBytes)
                    return self->refuse(413, "The request body is too large.");
                return self->dispatchRequest();
            }
            if (ec)
                return self->closeNow();
            self->readUntilEnd();
        });
    }

    void dispatchRequest()
    {
        m_phase = Phase::Handling;
        lowest().expires_never(); // the handler may take its time; writes set their own deadline
        try {
            m_server.handlers.handle(std::move(m_request), Reply(shared_from_this()));
        } catch (const std::exception &) {
            // Reply posts its calls, so an answer the handler gave before throwing has not run
            // yet. This 500 goes first, and the posted answer then finds the phase changed and is
            // ignored.
            if (m_phase == Phase::Handling)
                send({500, "application/json", R"({"error":"The gateway failed to handle the request."})", {}});
        }
    }

    // Answers a request that never reaches a handler and ends the connection afterwards.
    void refuse(int status, const char *message)
    {
        // A head that failed to parse never set m_headDone. The log then measures from when
        // waiting began rather than from the clock's zero.
        if (m_headDone == Clock::time_point())
            m_headDone = m_waitStart;
        // The client may still be sending, so the close has to drain first.
        m_bodyUnread = true;
        m_keepAlive = false;
        m_phase = Phase::Handling;
        send({status, "application/json", std::string(R"({"error":")") + message + "\"}", {}});
    }

    // Starts the next queued step unless one is in flight, since two overlapping writes would mix
    // their bytes. Called after each push and after each completed write, it keeps the queue
    // moving one step at a time.
    void pump()
    {
        if (m_writing || m_out.empty() || m_closed)
            return;
        m_writing = true;
        lowest().expires_after(m_limits.writeTimeout);
        // The step stays at the front until written() removes it, and appending to a deque does
        // not move its elements, so the buffers remain valid during the write.
        Out &out = m_out.front();
        auto onWritten = [self = self()](error_code ec, std::size_t) { self->written(ec); };
        if (out.serializer)
            bhttp::async_write_header(m_stream, *out.serializer, std::move(onWritten));
        else if (out.last)
            net::async_write(m_stream, bhttp::make_chunk_last(), std::move(onWritten));
        else
            net::async_write(m_stream, bhttp::make_chunk(net::buffer(out.data)), std::move(onWritten));
    }

    void written(error_code ec)
    {
        m_writing = false;
        // closeNow() has already emptied the queue and reported failure to its callbacks.
        if (m_out.empty())
            return;
        Out out = std::move(m_out.front());
        m_out.pop_front();
        // After a failure only this step is reported here; the steps still queued are reported by
        // closeNow(), reached through responseDone().
        if (ec) {
            if (out.done)
                out.done(false);
            return responseDone(ec);
        }
        if (out.done)
            out.done(true);
        if (out.last)
            return responseDone(ec);
        pump();
    }

    void pumpFile()
    {
        if (m_closed)
            return;
        // Also the path of an empty file, whose response is the header alone.
        if (m_fileRemaining == 0) {
            m_file.reset();
            return responseDone({});
        }
        if (!m_fileBuffer)
            m_fileBuffer.reset(new char[fileSlice]);
        ssize_t got = 0;
        // Reads at an explicit offset, so the descriptor's own position does not matter. A file of
        // 600 KiB goes out in slices of 256, 256 and 88 KiB, each with a fresh write deadline.
        do
            got = ::pread(m_file.fd, m_fileBuffer.get(), std::size_t(std::min<std::uint64_t>(m_fileRemaining, fileSlice)),
                          off_t(m_fileOffset));
        while (got < 0 && errno == EINTR);
        // A read error or a file that shrank since its length was announced ends the response
        // early; the client then sees fewer bytes than announced and rejects the download.
        if (got <= 0)
            return responseDone(net::error::broken_pipe);
        lowest().expires_after(m_limits.writeTimeout);
        net::async_write(m_stream, net::buffer(m_fileBuffer.get(), std::size_t(got)),
                         [self = self()](error_code ec, std::size_t n) {
                             if (ec)
                                 return self->responseDone(ec);
                             self->m_fileOffset += n;
                             self->m_fileRemaining -= n;
                             self->pumpFile();
                         });
    }

    void logOnce()
    {
        // A status of 0 means nothing was answered, so an idle connection that closes leaves no
        // line. m_logged stops a second line when responseDone() is followed by closeNow().
        if (m_logged || m_status == 0)
            return;
        m_logged = true;
        // Covers the time from the end of the head to the end of the response, including the body
        // upload and the handler.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_headDone).count();
        m_server.log((m_method.empty() ? std::string("-") : escapeForLog(m_method, 20)) + " "
                     + (m_path.empty() ? std::string("-") : escapeForLog(m_path)) + " " + std::to_string(m_status) + " "
                     + std::to_string(ms) + "ms");
    }

    void responseDone(error_code ec)
    {
        logOnce();
        m_file.reset();
        if (ec || m_closed)
            return closeNow();
        // Reuse needs the client's consent and no unread body. The timers restart here because the
        // wait for the next head counts from this response, and m_headDone is cleared so that
        // refuse() can tell a head that never completed.
        if (m_keepAlive && !m_bodyUnread) {
            m_waitStart = Clock::now();
            lowest().expires_after(m_limits.headTimeout);
            m_headDone = {};
            return readHead();
        }
        closeGracefully();
    }

    // Ends the sending side and, when the client may still be sending a body nobody will read,
    // reads and drops a little more first: closing with unread data resets the connection,
    // and the reset can destroy the answer before the client has read it.
    void closeGracefully()
    {
        m_phase = Phase::Closing;
        if constexpr (isTls) {
            // Limits the wait for the client's closing alert to two seconds.
            lowest().expires_after(std::chrono::seconds(2));
            m_stream.async_shutdown([self = self()](error_code) { self->closeNow(); });
        } else {
            error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            if (!m_bodyUnread)
                return closeNow();
            m_drained = 0;
            lowest().expires_after(std::chrono::seconds(2));
            drain();
        }
    }

    // Discards input until the client ends its side, more than 4 MiB have come, or the two seconds
    // set by closeGracefully() run out. The reads do not extend that deadline.
    void drain()
    {
        m_buffer.consume(m_buffer.size());
        m_stream.async_read_some(m_buffer.prepare(16 * 1024), [self = self()](error_code ec, std::size_t n) {
            self->m_drained += n;
            if (ec || self->m_drained > 4 * 1024 * 1024)
                return self->closeNow();
            self->drain();
        });
    }

    // The single exit for the socket, and harmless to repeat. m_closed is set before callbacks
    // run, and pending operations that complete later see it or an error and stop.
    void closeNow()
    {
        if (m_closed)
            return;
        logOnce();
        m_closed = true;
        m_phase = Phase::Closing;
        waitingForHead = false;
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
        m_file.reset();
        // Taken out of the member first, so the callbacks run while the connection's own queue is
        // already empty.
        auto pending = std::move(m_out);
        m_out.clear();
        for (auto &out : pending)
            if (out.done)
                out.done(false);
    }

    static constexpr std::size_t fileSlice = 256 * 1024;

    Server::Impl &m_server;
    const Limits &m_limits;
    Stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
    Request m_request;
    const std::string m_address;
    const std::string m_key;
    std::list<Registry::Entry>::iterator m_entry;
    bool m_registered = false;

    Phase m_phase = Phase::Head;
    Clock::time_point m_waitStart;
    Clock::time_point m_headDone;
    std::string m_method;
    std::string m_path;
    int m_status = 0;
    bool m_logged = false;
    bool m_keepAlive = false;
    // Set when the client may still be sending a body that will not be read; it rules out reuse
    // and makes a plain connection drain before it closes.
    bool m_bodyUnread = false;
    bool m_closed = false;
    std::size_t m_drained = 0;

    std::deque<Out> m_out;
    bool m_writing = false;

    FileDescriptor m_file;
    std::uint64_t m_fileOffset = 0;
    std::uint64_t m_fileRemaining = 0;
    std::unique_ptr<char[]> m_fileBuffer;
};

using PlainConnection = ConnectionOf<beast::tcp_stream>;
using TlsConnection = ConnectionOf<beast::ssl_stream<beast::tcp_stream>>;

} // namespace

void Server::Impl::accept()
{
    // Each accepted socket gets its own strand, so connections run in parallel while the handlers
    // of one never overlap. Accepting, the pause timer and the posted close share the acceptor's
    // strand.
    acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
        if (stopped || !acceptor.is_open())
            return;
        if (ec) {
            // Usually out of file descriptors: wait a moment rather than spin.
            acceptPause.expires_after(std::chrono::milliseconds(100));
            acceptPause.async_wait([this](error_code waitError) {
                if (!waitError)
                    accept();
            });
            return;
        }
        onAccepted(std::move(socket));
        accept();
    });
}

void Server::Impl::onAccepted(tcp::socket socket)
{
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    // The client can be gone before its address is read. Returning destroys the socket, and
    // accept() carries on with the next one.
    if (ec)
        return;
    const std::string key = clientKeyOf(peer.address());
    auto admitAndBegin = [&](auto connection) {
        std::list<Registry::Entry>::iterator entry;
        std::vector<std::shared_ptr<Connection>> evicted;
        if (!admit(connection, key, entry, evicted))
            return; // the socket closes with the connection
        // Must come before begin(): once the connection runs on another thread it may end at any
        // time, and its destructor needs the entry to unregister.
        connection->registered(entry);
        for (auto &victim : evicted)
            victim->evict();
        connection->begin();
    };
    if (tls)
        admitAndBegin(std::make_shared<TlsConnection>(*this, peer.address().to_string(), key, std::move(socket), *tls));
    else
        admitAndBegin(std::make_shared<PlainConnection>(*this, peer.address().to_string(), key, std::move(socket)));
}

Reply::Reply(std::shared_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

// Posting makes the call possible from any thread, and the captured pointer keeps the connection
// alive until it has run. Calls made one after another from one thread keep their order on the
// strand, so startStream, write and finish arrive as issued.
void Reply::send(Response response) const
{
    net::post(m_connection->executor(), [c = m_connection, r = std::move(response)]() mutable { c->send(std::move(r)); });
}

void Reply::startStream(int status, const std::string &contentType) const
{
    net::post(m_connection->executor(), [c = m_connection, status, contentType] { c->startStream(status, contentType); });
}

void Reply::write(std::string data, std::function<void(bool)> done) const
{
    net::post(m_connection->executor(),
              [c = m_connection, d = std::move(data), f = std::move(done)]() mutable { c->write(std::move(d), std::move(f)); });
}

void Reply::finish() const
{
    net::post(m_connection->executor(), [c = m_connection] { c->finish(); });
}

void Reply::sendFile(int fd, std::uint64_t offset, std::uint64_t length, int status, std::vector<Header> headers,
                     const std::string &contentType) const
{
    net::post(m_connection->executor(), [c = m_connection, fd, offset, length, status, h = std::move(headers), contentType]() mutable {
        c->sendFile(fd, offset, length, status, std::move(h), contentType);
    });
}

net::any_io_executor Reply::executor() const
{
    return m_connection->executor();
}

Server::Server(Limits limits, Handlers handlers)
    : d(std::make_unique<Impl>())
{
    d->limits = limits;
    // At least one, because the thread that calls run() always serves.
    d->limits.threads = std::max(1, d->limits.threads);
    d->handlers = std::move(handlers);
}

Server::~Server()
{
    stop();
}

// Loads the TLS files before touching the socket, so a bad certificate never leaves a port open.
// On failure it returns false with a message in failure.
bool Server::listen(const std::string &host, int port, const std::optional<TlsFiles> &tls, std::string &failure)
{
    if (port < 0 || port > 65535) {
        failure = "the port must be from 0 to 65535";
        return false;
    }
    if (tls) {
        try {
            d->tls.emplace(ssl::context::tls_server);
            SSL_CTX *context = d->tls->native_handle();
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
            if (SSL_CTX_set_cipher_list(context, tls12Ciphers) != 1)
                throw std::runtime_error("cipher list");
            // Lets OpenSSL choose the Diffie-Hellman parameters; without any, the DHE suites in
            // the list could not be negotiated.
            SSL_CTX_set_dh_auto(context, 1);
            d->tls->use_certificate_chain_file(tls->certificateFile);
            d->tls->use_private_key_file(tls->keyFile, ssl::context::pem);
            if (SSL_CTX_check_private_key(context) != 1)
                throw std::runtime_error("key mismatch");
        } catch (const std::exception &) {
            // onAccepted() picks TLS by whether this is set, so a half-configured context must not
            // stay behind.
            d->tls.reset();
            failure = "the TLS certificate or key cannot be loaded";
            return false;
        }
    }
    error_code ec;
    tcp::endpoint endpoint;
    // localhost becomes the IPv4 loopback without a lookup. Other text that is not a literal
    // address leaves an error in ec and goes to the resolver, whose first result is used.
    const auto address = net::ip::make_address(host == "localhost" ? std::string("127.0.0.1") : host, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, std::uint16_t(port));
    } else {
        tcp::resolver resolver(d->ioc);
        const auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec || results.empty()) {
            failure = "cannot resolve " + host;
            return false;
        }
        endpoint = results.begin()->endpoint();
    }
    // Each step runs only if the one before succeeded, so ec still holds the first failure when
    // the message is built.
    d->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        d->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        d->acceptor.bind(endpoint, ec);
    if (!ec)
        d->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        failure = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
        error_code ignored;
        d->acceptor.close(ignored);
        return false;
    }
    // Asked of the socket because port 0 lets the system choose one; port() then returns the real
    // number.
    d->port = d->acceptor.local_endpoint().port();
    d->accept();
    return true;
}

int Server::port() const
{
    return d->port;
}

// Blocks until stop(). The calling thread is one of the workers, so a setting of 4 starts 3 more.
void Server::run()
{
    auto runLoop = [this] {
        for (;;) {
            try {
                d->ioc.run();
                return;
            } catch (const std::exception &failure) {
                // An exception from a handler leaves ioc.run(), which may simply be entered again.
                // Without the loop it would end the thread, and in a started thread the whole
                // process.
                d->log(std::string("internal error: ") + escapeForLog(failure.what()));
            }
        }
    };
    std::vector<std::thread> others;
    for (int i = 1; i < d->limits.threads; ++i)
        others.emplace_back(runLoop);
    runLoop();
    for (auto &thread : others)
        thread.join();
}

void Server::stop()
{
    // exchange lets only the first call through, so the destructor can call stop() again after an
    // explicit one.
    if (!d || d->stopped.exchange(true))
        return;
    net::post(d->acceptor.get_executor(), [impl = d.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptPause.cancel();
    });
    d->work.reset();
    // Makes run() return once the handlers now executing finish, without waiting for open
    // responses. Handlers still queued are destroyed with the io_context, and the connections they
    // hold unregister then.
    d->ioc.stop();
}

} // namespace velmor::http
