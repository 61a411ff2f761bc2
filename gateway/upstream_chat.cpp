/*
 * Turns the configured address of Ollama into its parts and relays one chat to it, streaming the
 * reply back to the client. relayChat picks a plain or a TLS stream at run time, and the Relay
 * made for it runs as a chain of callbacks: resolve, connect, handshake for TLS, write the
 * request, read the header, then alternate between reading a piece and writing whole lines to the
 * client. The pending callback holds a shared_ptr to the relay, which keeps it alive and lets its
 * members carry the state between steps. Because the 200 head goes out first, later failures can
 * only be told inside the body.
 */
#include "upstream_chat.h"

#include "requests.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <type_traits>

namespace velmor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using json = nlohmann::json;

std::optional<Upstream> parseUpstream(const std::string &url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    const std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    Upstream upstream;
    upstream.tls = scheme == "https";
    const auto pathStart = url.find('/', schemeEnd + 3);
    std::string authority = url.substr(schemeEnd + 3, pathStart == std::string::npos ? std::string::npos : pathStart - schemeEnd - 3);
    upstream.prefix = pathStart == std::string::npos ? "" : url.substr(pathStart);
    // sendRequest appends "/api/chat" to the prefix, so a slash left here would be doubled. A lone
    // "/" becomes empty.
    while (!upstream.prefix.empty() && upstream.prefix.back() == '/')
        upstream.prefix.pop_back();
    if (authority.find('@') != std::string::npos)
        return std::nullopt;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. The host is
    // stored without them, as the resolver wants it: "[::1]:11434" gives "::1" and "11434".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        upstream.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        upstream.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (upstream.host.empty())
        return std::nullopt;
    if (port.empty())
        port = upstream.tls ? "443" : "80";
    // Length and digits are checked first, so std::stoi sees at most 99999 and can neither throw
    // nor overflow. "0" and "65536" are refused by the range.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1
        || std::stoi(port) > 65535)
        return std::nullopt;
    upstream.port = port;
    return upstream;
}

namespace {

// One exchange with Ollama. It must be owned by a shared_ptr before start() is called, because the
// callbacks use shared_from_this().
template <class Stream>
class Relay : public std::enable_shared_from_this<Relay<Stream>> {
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    // `streamArgs` are what the stream needs besides the executor: the ssl context for TLS,
    // nothing for plain TCP. The resolver and the stream take their executor from m_reply, so
    // m_reply must stay declared before them.
    template <class... StreamArgs>
    Relay(Upstream upstream, std::string body, http::Reply reply, StreamArgs &&...streamArgs)
        : m_upstream(std::move(upstream))
        , m_body(std::move(body))
        , m_reply(std::move(reply))
        , m_resolver(m_reply.executor())
        , m_stream(m_reply.executor(), std::forward<StreamArgs>(streamArgs)...)
    {
    }

    void start()
    {
        // The head goes out at once: the client's wait for the reply to begin is then over even
        // while Ollama is still loading the model.
        m_reply.startStream(200, "application/x-ndjson");
        m_resolver.async_resolve(m_upstream.host, m_upstream.port,
                                 [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                                     if (ec)
                                         return self->fail(unreachable(ec));
                                     // This deadline also covers the TLS handshake, since
                                     // onConnected does not renew it.
                                     self->lowest().expires_after(std::chrono::seconds(10));
                                     self->lowest().async_connect(results, [self](error_code ec, const tcp::endpoint &) {
                                         self->onConnected(ec);
                                     });
                                 });
    }

private:
    static std::string unreachable(const error_code &ec) { return "The gateway could not reach Ollama: " + ec.message(); }

    beast::tcp_stream &lowest() { return beast::get_lowest_layer(m_stream); }

    void onConnected(error_code ec)
    {
        if (ec)
            return fail(unreachable(ec));
        error_code ignored;
        lowest().socket().set_option(tcp::no_delay(true), ignored);
        // Has to be decided at compile time: a plain tcp_stream has no handshake or native_handle,
        // so this branch would not compile for it.
        if constexpr (isTls) {
            // The server name lets a host with several certificates choose the right one.
            // verify_peer checks only the chain; the callback adds that the certificate belongs to
            // this host.
            SSL_set_tlsext_host_name(m_stream.native_handle(), m_upstream.host.c_str());
            m_stream.set_verify_mode(ssl::verify_peer);
            m_stream.set_verify_callback(ssl::host_name_verification(m_upstream.host));
            m_stream.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
                if (ec)
                    return self->fail(unreachable(ec));
                self->sendRequest();
            });
        } else {
            sendRequest();
        }
    }

    void sendRequest()
    {
        m_request.method(bhttp::verb::post);
        m_request.target(m_upstream.prefix + "/api/chat");
        m_request.version(11);
        // The Host header leaves out the scheme's default port and puts the brackets back around
        // an IPv6 address: "::1" on port 11434 is sent as "[::1]:11434".
        const bool defaultPort = m_upstream.port == (m_upstream.tls ? "443" : "80");
        const std::string host = m_upstream.host.find(':') != std::string::npos ? "[" + m_upstream.host + "]" : m_upstream.host;
        m_request.set(bhttp::field::host, defaultPort ? host : host + ":" + m_upstream.port);
        m_request.set(bhttp::field::content_type, "application/json");
        m_request.keep_alive(false);
        m_request.body() = std::move(m_body);
        // Sets Content-Length from the body, so it must come after the body is assigned.
        m_request.prepare_payload();
        lowest().expires_after(std::chrono::seconds(30));
        bhttp::async_write(m_stream, m_request, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec)
                return self->fail(unreachable(ec));
            self->m_parser.emplace();
            // Beast limits the size of a body by default, which would cut off a long reply.
            self->m_parser->body_limit(boost::none);
            self->lowest().expires_after(std::chrono::seconds(300));
            bhttp::async_read_header(self->m_stream, self->m_buffer, *self->m_parser, [self](error_code ec, std::size_t) {
                if (ec)
                    return self->fail(unreachable(ec));
                self->m_status = self->m_parser->get().result_int();
                self->readPiece();
            });
        });
    }

    void readPiece()
    {
        // Checked before reading, which also covers a reply that was already complete with its
        // header.
        if (m_parser->is_done())
            return complete();
        auto &body = m_parser->get().body();
        // The parser moves this pointer and size forward as it fills the buffer, so both are set
        // anew for each read.
        body.data = m_piece;
        body.size = sizeof m_piece;
        // A model may think for a while between words, but not forever.
        lowest().expires_after(std::chrono::seconds(300));
        // Some, not all: each piece is passed on as soon as it is here.
        bhttp::async_read_some(m_stream, m_buffer, *m_parser, [self = this->shared_from_this()](error_code ec, std::size_t) {
            // Only says that m_piece is full; the rest follows with the next read.
            if (ec == bhttp::error::need_buffer)
                ec = {};
            if (ec)
                return self->fail("The gateway lost its connection to Ollama: " + ec.message());
            // After the read, `size` is the space left over: with 384 of the 16384 bytes unused,
            // 16000 have arrived.
            const std::size_t got = sizeof self->m_piece - self->m_parser->get().body().size;
            self->onPiece(got);
        });
    }

    void onPiece(std::size_t got)
    {
        // A refusal is not passed on but collected for complete(), up to 4096 bytes. With 4000
        // held and 500 arriving, 96 are added; the inner std::min keeps the subtraction from
        // wrapping below zero.
        if (m_status != 200) {
            m_errorBody.append(m_piece, std::min(got, 4096 - std::min<std::size_t>(4096, m_errorBody.size())));
            return readPiece();
        }
        m_pending.append(m_piece, got);
        const auto lastNewline = m_pending.rfind('\n');
        if (lastNewline == std::string::npos) {
            // One line may be long, but not without end.
            if (m_pending.size() > 16 * 1024 * 1024)
                return fail("Ollama sent a line that is too long.");
            return readPiece();
        }
        // Only whole lines leave; the unfinished rest waits in m_pending. This is also why the
        // error line from fail() starts on a line of its own.
        std::string lines = m_pending.substr(0, lastNewline + 1);
        m_pending.erase(0, lastNewline + 1);
        // The next read starts only in this callback, which holds Ollama to the client's pace.
        // When the write failed nobody is left to be told, hence abort() and not fail().
        m_reply.write(std::move(lines), [self = this->shared_from_this()](bool written) {
            if (!written)
                return self->abort();
            self->readPiece();
        });
    }

    void complete()
    {
        if (m_status != 200) {
            return fail(ollamaFailure(m_status, m_errorBody));
        }
        // A last line without a newline is still passed on, completed with one.
        if (!m_pending.empty())
            m_reply.write(m_pending + "\n", {});
        m_reply.finish();
        abort();
    }

    void fail(const std::string &failure)
    {
        m_reply.write(json{{"error", failure}}.dump() + "\n", {});
        m_reply.finish();
        abort();
    }

    // Ends the upstream exchange; Ollama sees its client go and stops generating.
    void abort()
    {
        // The socket may already be closed or never have been connected, so an error here means
        // nothing.
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Upstream m_upstream;
    std::string m_body;
    http::Reply m_reply;
    tcp::resolver m_resolver;
    Stream m_stream;
    // Shared by the header read and the body reads: bytes of the body that came along with the
    // header wait here.
    beast::flat_buffer m_buffer;
    bhttp::request<bhttp::string_body> m_request;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> m_parser;
    int m_status = 0;
    char m_piece[16 * 1024];
    std::string m_pending;
    std::string m_errorBody;
};

} // namespace

void relayChat(const Upstream &upstream, std::string body, http::Reply reply, ssl::context *clientTls)
{
    if (upstream.tls) {
        if (!clientTls) {
            reply.startStream(200, "application/x-ndjson");
            reply.write(json{{"error", "The gateway cannot reach Ollama over https."}}.dump() + "\n", {});
            reply.finish();
            return;
        }
        std::make_shared<Relay<beast::ssl_stream<beast::tcp_stream>>>(upstream, std::move(body), std::move(reply), *clientTls)
            ->start();
    } else {
        std::make_shared<Relay<beast::tcp_stream>>(upstream, std::move(body), std::move(reply))->start();
    }
}

} // namespace velmor
