/*
 * Turns raw request text, release metadata and stored example lines into checked values, or into a
 * refusal, an empty value or nothing. JSON is parsed with exceptions switched off, so malformed
 * text comes back as a discarded value that fails the `is_object()` test heading each check. That
 * test has to stay first, because the member lookups after it rely on having an object. The body
 * readers return at the first failed check with `refusal` set, so a caller looks at `refusal`
 * before using the other fields. The small name and key predicates are shared by the larger
 * readers, and nothing is kept between calls.
 */
#include "requests.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

using json = nlohmann::json;

namespace velmor {

// The size test must come before the comparison, which reads `expected.size()` bytes from both
// buffers. An unset secret is refused even when the given one is empty too, so leaving a secret
// unconfigured never lets a request match.
bool equalSecret(const std::string &given, const std::string &expected)
{
    // Constant time for equal lengths; the length of a secret is not what we hide.
    return !expected.empty() && given.size() == expected.size()
        && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool bearerMatches(const std::string &authorization, const std::string &token)
{
    // Without a space `find` gives `npos`; the `min` then takes the whole header as the scheme,
    // and the next test refuses it.
    const auto space = authorization.find(' ');
    std::string scheme = authorization.substr(0, std::min(space, authorization.size()));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (space == std::string::npos || scheme != "bearer")
        return false;
    // Skips the run of spaces after the scheme. What follows is compared to its very end, so a
    // trailing space makes the token differ, and a header of "Bearer" and spaces alone has no
    // token and fails.
    const auto tokenStart = authorization.find_first_not_of(' ', space);
    return tokenStart != std::string::npos && equalSecret(authorization.substr(tokenStart), token);
}

// Methods and paths match exactly and case-sensitively, so a path with its query still attached
// misses the fixed routes. Download is chosen by prefix alone; whether the rest has the right
// shape is for `splitReleasePath` to decide.
Route routeOf(std::string_view method, std::string_view path)
{
    if (method == "POST") {
        if (path == "/api/chat")
            return Route::Chat;
        if (path == "/api/train/session")
            return Route::Session;
        if (path == "/api/train/examples")
            return Route::Example;
    } else if (method == "GET") {
        if (path == "/api/update")
            return Route::Update;
        if (path.rfind("/api/releases/", 0) == 0)
            return Route::Download;
    }
    return Route::None;
}

// Walks the pairs between '&' signs; the first pair with the name wins, and names are compared as
// sent, without decoding. For "a=1&b=x%20y" and "b", the second pair starts at 4 and its raw
// "x%20y" becomes "x y". A parameter without '=' gives the same empty text as one that is absent.
std::string queryValue(const std::string &query, const std::string &name)
{
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        if (pair.substr(0, equals) == name) {
            const std::string raw = equals == std::string::npos ? "" : pair.substr(equals + 1);
            std::string value;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    // Only a '%' with two hex digits after it is decoded, which also keeps `stoi`
                    // from throwing. Any other '%' is copied as it stands, so "100%" stays "100%".
                    value += ' ';
                } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1]))
                           && std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                    value += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += raw[i];
                }
            }
            return value;
        }
        // After the last pair `end` is the query's size, so this steps one past it and ends the
        // loop.
        start = end + 1;
    }
    return {};
}

bool isSixDigits(const std::string &code)
{
    return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty key passes, and `readExampleBody` depends on that for requests without the header.
// Spaces, control characters and bytes above ASCII are refused.
bool isUsableKey(const std::string &key)
{
    return key.size() <= 200
        && std::all_of(key.begin(), key.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

ChatBody readChatBody(const std::string &body)
{
    ChatBody chat;
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array()) {
        chat.refusal = "The request needs a \"messages\" array.";
        return chat;
    }
    // Every message is checked before any is handed over, so one bad entry refuses the whole chat.
    // An empty array passes, and further members of a message are kept.
    for (const auto &message : parsed["messages"]) {
        if (!message.is_object() || !message.contains("role") || !message["role"].is_string()
            || !message.contains("content") || !message["content"].is_string()) {
            chat.refusal = "Each message needs a \"role\" and a \"content\" string.";
            return chat;
        }
    }
    chat.messages = std::move(parsed["messages"]);
    return chat;
}

SessionBody readSessionBody(const std::string &body)
{
    SessionBody session;
    const json parsed = json::parse(body, nullptr, false);
    // The null default makes an absent member fail the string test just like one of the wrong
    // type. Both members must therefore be present, though one of them may be empty.
    if (!parsed.is_object() || !parsed.value("password", json()).is_string()
        || !parsed.value("verificationCode", json()).is_string()) {
        session.refusal = "The request needs \"password\" and \"verificationCode\" strings.";
        return session;
    }
    session.password = parsed["password"];
    session.verificationCode = parsed["verificationCode"];
    if (session.password.empty() && session.verificationCode.empty())
        session.refusal = "Give the train password or a verification code.";
    return session;
}

ExampleBody readExampleBody(const std::string &body, const std::string &idempotencyKey)
{
    ExampleBody example;
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.value("prompt", json()).is_string() || !parsed.value("response", json()).is_string()) {
        example.refusal = "The request needs \"prompt\" and \"response\" strings.";
        return example;
    }
    if (!isUsableKey(idempotencyKey)) {
        example.refusal = "The Idempotency-Key header must be at most 200 printable characters.";
        return example;
    }
    example.key = idempotencyKey;
    // Built afresh from the two checked strings, so other members a client sends are not stored.
    example.line = json{{"prompt", parsed["prompt"]}, {"response", parsed["response"]}};
    // `forEachExampleKey` looks for this same member name when it reads stored lines back; the two
    // must change together.
    if (!idempotencyKey.empty())
        example.line["idempotencyKey"] = idempotencyKey;
    return example;
}

std::optional<ReleasePath> splitReleasePath(const std::string &path)
{
    static const std::string prefix = "/api/releases/";
    if (path.rfind(prefix, 0) != 0)
        return std::nullopt;
    // Exactly two slashes must remain after the prefix. "linux/42/app.zip" has them at 5 and 8,
    // giving "linux", "42" and "app.zip"; a third slash refuses the path. The parts may be empty,
    // as their content is not checked here.
    const std::string rest = path.substr(prefix.size());
    const auto first = rest.find('/');
    const auto second = first == std::string::npos ? std::string::npos : rest.find('/', first + 1);
    if (second == std::string::npos || rest.find('/', second + 1) != std::string::npos)
        return std::nullopt;
    return ReleasePath{rest.substr(0, first), rest.substr(first + 1, second - first - 1), rest.substr(second + 1)};
}

// With no slash, backslash or colon allowed, the name stays a single path component. "." and ".."
// consist of allowed characters, so they need their own exclusion.
bool isSafeName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".."
        && std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '_' || c == '-';
           });
}

bool isObjectName(std::string_view name)
{
    return name.size() == 64
        && std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ReleaseMeta> readReleaseMeta(std::string_view text, const std::string &folderName)
{
    const json meta = json::parse(text, nullptr, false);
    if (!meta.is_object() || !meta.contains("version") || !meta["version"].is_string() || !meta.contains("build")
        || !meta["build"].is_number_integer() || !meta.contains("file") || !meta["file"].is_string())
        return std::nullopt;
    // The initialiser follows the field order of `ReleaseMeta`; the four empty values are the
    // optional texts filled in below.
    ReleaseMeta release{meta["version"], meta["build"], meta["file"], {}, {}, {}, {}};
    if (meta.contains("signature") && meta["signature"].is_string())
        release.signature = meta["signature"].get<std::string>();
    const auto optionalText = [&meta](const char *key) {
        return meta.contains(key) && meta[key].is_string() ? meta[key].get<std::string>() : std::string();
    };
    if (const std::string manifest = optionalText("manifest"); isSafeName(manifest))
        release.manifest = manifest;
    if (const std::string delta = optionalText("delta"); isSafeName(delta))
        release.delta = delta;
    release.manifestSignature = optionalText("manifestSignature");
    // A build is a whole number, as the download URL spells it.
    if (release.build < 0 || !isSafeName(release.file) || folderName != std::to_string(release.build))
        return std::nullopt;
    return release;
}

void forEachExampleKey(std::string_view tail, bool partialFirst, const std::function<void(const std::string &)> &take)
{
    std::size_t pos = 0;
    // A tail with no newline at all is one fragment, so the position goes to the end and nothing
    // is reported.
    if (partialFirst)
        pos = tail.find('\n') == std::string_view::npos ? tail.size() : tail.find('\n') + 1;
    while (pos < tail.size()) {
        const auto newline = tail.find('\n', pos);
        // Each line is parsed on its own, so a blank or damaged one is passed over without losing
        // those after it. A last line without a newline is still read.
        const json example = json::parse(tail.begin() + std::ptrdiff_t(pos),
                                         tail.begin() + std::ptrdiff_t(newline == std::string_view::npos ? tail.size() : newline),
                                         nullptr, false);
        if (example.is_object() && example.contains("idempotencyKey") && example["idempotencyKey"].is_string())
            take(example["idempotencyKey"].get<std::string>());
        pos = newline == std::string_view::npos ? tail.size() : newline + 1;
    }
}

std::string ollamaFailure(int status, const std::string &body)
{
    // A body cut short no longer parses and falls back to the status, for example "Ollama returned
    // 404."
    const json parsed = json::parse(body, nullptr, false);
    return parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
        ? "Ollama: " + parsed["error"].get<std::string>()
        : "Ollama returned " + std::to_string(status) + ".";
}

} // namespace velmor
