#pragma once

#include "http_server.h"

#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace velmor {

// Where Ollama listens: http or https, host, port, and a path prefix without a trailing slash.
struct Upstream {
    bool tls = false;
    std::string host;
    std::string port;
    std::string prefix;
};

std::optional<Upstream> parseUpstream(const std::string &url);

// Starts a 200 stream of JSON lines on `reply`, sends the chat to Ollama and passes its reply
// on line by line as the lines complete. Reading from Ollama waits until the client has taken
// the previous lines, and stops (closing the upstream connection) when the client goes away.
// A failure becomes a last line {"error": ...}. `clientTls` is needed for an https upstream.
void relayChat(const Upstream &upstream, std::string body, http::Reply reply, boost::asio::ssl::context *clientTls);

} // namespace velmor
