// Whole requests as the gateway reads them, without a socket: the bytes go through Beast's parser
// under the server's head and body limits, become the handler's Request as the server builds it,
// and then through everything the gateway itself reads from a request: the bearer token, the
// route, the chat, session and example bodies, the Idempotency-Key, the update query, the release
// path and the Range header, and the log line's escaping. Each reader's answer is checked against
// what it promises.
#include "fuzz_check.h"

#include "byte_range.h"
#include "http_head.h"
#include "release_catalog.h"
#include "requests.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace bhttp = boost::beast::http;
using json = nlohmann::json;

namespace {

const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// What the gateway writes of a JSON value must not fail: a reply, or a line of the examples file.
bool dumps(const json &value)
{
    try {
        (void)value.dump();
        return true;
    } catch (const json::exception &) {
        return false;
    }
}

void checkLogText(const std::string &text, std::size_t limit)
{
    const std::string logged = velmor::http::escapeForLog(text, limit);
    // At most one escape past the limit, then "...".
    FUZZ_CHECK(logged.size() <= limit + 3 + 3);
    for (const unsigned char c : logged)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    if (text.size() <= limit / 4)
        FUZZ_CHECK(logged.find("...") == std::string::npos || text.find("...") != std::string::npos);
}

void checkAuthorization(const velmor::http::Request &request)
{
    const std::string header = request.header("Authorization");
    const bool matches = velmor::bearerMatches(header, token);
    // "Bearer" in any case, at least one space, then the token and nothing else.
    const auto afterScheme = header.find_first_not_of(' ', 6);
    const bool expected = header.size() > 7 && lower(header.substr(0, 6)) == "bearer" && header[6] == ' '
        && afterScheme != std::string::npos && header.substr(afterScheme) == token;
    FUZZ_CHECK(matches == expected);
    FUZZ_CHECK(!velmor::bearerMatches(header, std::string()));
}

void checkChat(const std::string &body)
{
    const velmor::ChatBody chat = velmor::readChatBody(body);
    if (!chat.refusal.empty()) {
        FUZZ_CHECK(chat.refusal == "The request needs a \"messages\" array."
                   || chat.refusal == "Each message needs a \"role\" and a \"content\" string.");
        return;
    }
    FUZZ_CHECK(chat.messages.is_array());
    for (const json &message : chat.messages) {
        FUZZ_CHECK(message.is_object());
        FUZZ_CHECK(message.at("role").is_string() && message.at("content").is_string());
    }
    // What goes upstream to Ollama.
    FUZZ_CHECK(dumps(json{{"model", "velmor"}, {"messages", chat.messages}, {"stream", true}}));
}

void checkSession(const std::string &body)
{
    const velmor::SessionBody session = velmor::readSessionBody(body);
    if (!session.refusal.empty()) {
        FUZZ_CHECK(session.refusal == "The request needs \"password\" and \"verificationCode\" strings."
                   || session.refusal == "Give the train password or a verification code.");
        return;
    }
    FUZZ_CHECK(!session.password.empty() || !session.verificationCode.empty());
    if (velmor::isSixDigits(session.verificationCode))
        FUZZ_CHECK(session.verificationCode.find_first_not_of("0123456789") == std::string::npos);
}

void checkExample(const velmor::http::Request &request)
{
    const std::string key = request.header("Idempotency-Key");
    const velmor::ExampleBody example = velmor::readExampleBody(request.body, key);
    if (!example.refusal.empty()) {
        FUZZ_CHECK(example.refusal == "The request needs \"prompt\" and \"response\" strings."
                   || example.refusal == "The Idempotency-Key header must be at most 200 printable characters.");
        FUZZ_CHECK(example.refusal[4] != 'I' || !velmor::isUsableKey(key));
        return;
    }
    FUZZ_CHECK(example.key == key && velmor::isUsableKey(key));
    FUZZ_CHECK(key.size() <= 200 && key.find_first_of(" \t\r\n") == std::string::npos);
    FUZZ_CHECK(example.line.at("prompt").is_string() && example.line.at("response").is_string());
    FUZZ_CHECK(example.line.size() == (key.empty() ? 2u : 3u));
    if (!key.empty())
        FUZZ_CHECK(example.line.at("idempotencyKey") == key);
    // The stored line is one line, and its key reads back from the file as it was given.
    json line = example.line;
    line["receivedAt"] = "2026-01-01T00:00:00Z";
    FUZZ_CHECK(dumps(line));
    const std::string text = line.dump() + "\n";
    FUZZ_CHECK(text.find('\n') == text.size() - 1);
    int keys = 0;
    velmor::forEachExampleKey(text, false, [&](const std::string &stored) {
        FUZZ_CHECK(stored == key);
        ++keys;
    });
    FUZZ_CHECK(keys == (key.empty() ? 0 : 1));
}

void checkUpdate(const velmor::http::Request &request)
{
    const std::string platform = velmor::queryValue(request.query, "platform");
    FUZZ_CHECK(platform.size() <= request.query.size());
    if (velmor::isKnownPlatform(platform))
        FUZZ_CHECK(platform == "windows" || platform == "linux");
}

void checkDownload(const velmor::http::Request &request)
{
    const auto where = velmor::splitReleasePath(request.path);
    if (where) {
        for (const std::string *part : {&where->platform, &where->build, &where->file})
            FUZZ_CHECK(part->find('/') == std::string::npos);
        FUZZ_CHECK("/api/releases/" + where->platform + "/" + where->build + "/" + where->file == request.path);
    } else {
        FUZZ_CHECK(std::count(request.path.begin(), request.path.end(), '/') != 5
                   || request.path.rfind("/api/releases/", 0) != 0);
    }
    // The archive's size comes from the file; the body's length stands in for it.
    const std::string range = request.header("Range");
    for (const std::uint64_t size : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(request.body.size()),
                                     std::uint64_t(1) << 40, UINT64_MAX}) {
        const velmor::ByteRange parsed = velmor::parseRange(range, size);
        FUZZ_CHECK(!(parsed.partial && parsed.unsatisfiable));
        if (parsed.partial) {
            FUZZ_CHECK(parsed.length >= 1 && parsed.first < size && parsed.length <= size - parsed.first);
        } else {
            FUZZ_CHECK(parsed.first == 0 && parsed.length == 0);
        }
        if (range.find(',') != std::string::npos || lower(range.substr(0, 6)) != "bytes=")
            FUZZ_CHECK(!parsed.partial && !parsed.unsatisfiable);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The server's own limits (http::Limits), and its parser.
    const velmor::http::Limits limits;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(std::uint32_t(limits.maxHeadBytes));
    parser.body_limit(limits.maxBodyBytes);
    boost::beast::error_code ec;
    const auto *bytes = reinterpret_cast<const char *>(data);
    std::size_t used = 0;
    while (!parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(bytes + used, size - used), ec);
        used += n;
        if (ec || n == 0)
            return 0; // refused, or waiting for more of the head
    }

    velmor::http::Request request = velmor::http::requestOfHead(parser.get());
    const std::string &target = request.target;
    FUZZ_CHECK(request.path == target.substr(0, target.find('?')));
    FUZZ_CHECK(request.path.find('?') == std::string::npos);
    if (target.find('?') != std::string::npos)
        FUZZ_CHECK(request.path + "?" + request.query == target);
    else
        FUZZ_CHECK(request.query.empty());

    // The body as the server collects it: framed by Beast, or everything up to the end.
    if (velmor::http::bodyRunsToEnd(parser)) {
        if (size - used > limits.maxBodyBytes)
            return 0;
        request.body.assign(bytes + used, size - used);
    } else if (!parser.is_done()) {
        parser.eager(true);
        while (!parser.is_done()) {
            const std::size_t n = parser.put(boost::asio::buffer(bytes + used, size - used), ec);
            used += n;
            if (ec == bhttp::error::need_more) { // all there is: the client ended its side
                ec = {};
                parser.put_eof(ec);
            }
            if (ec || (n == 0 && !parser.is_done()))
                return 0; // a broken or unfinished body: the server closes, no handler runs
        }
        request.body = parser.get().body();
    }

    checkLogText(request.method, 20);
    checkLogText(request.path, 200);
    checkAuthorization(request);
    const velmor::Route route = velmor::routeOf(request.method, request.path);
    switch (route) {
    case velmor::Route::Chat:
        checkChat(request.body);
        break;
    case velmor::Route::Session:
        checkSession(request.body);
        break;
    case velmor::Route::Example:
        checkExample(request);
        break;
    case velmor::Route::Update:
        checkUpdate(request);
        break;
    case velmor::Route::Download:
        checkDownload(request);
        break;
    case velmor::Route::None:
        break;
    }
    return 0;
}
