#pragma once

// What the gateway reads out of a request (and out of the files and replies it is handed), as
// pure functions: no sockets, no state, the same answer for the same bytes. The endpoints in
// gateway.cpp use them, and so do the fuzz targets in fuzz/.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Compares in constant time for equal lengths (the length of a secret is not what we hide); an
// empty `expected` matches nothing.
bool equalSecret(const std::string &given, const std::string &expected);

// Whether an Authorization header value is "Bearer" (the scheme in any case, RFC 9110 §11.1),
// one or more spaces, then exactly `token` (compared as by equalSecret).
bool bearerMatches(const std::string &authorization, const std::string &token);

enum class Route { None, Chat, Session, Example, Update, Download };
Route routeOf(std::string_view method, std::string_view path);

// The decoded value of a query parameter, or an empty text.
std::string queryValue(const std::string &query, const std::string &name);

bool isSixDigits(const std::string &code);

// An Idempotency-Key is the client's name for one example: short and printable.
bool isUsableKey(const std::string &key);

// Each reader gives what the endpoint needs, or the text of its 400 refusal in `refusal`.
struct ChatBody {
    nlohmann::json messages; // an array of objects, each with a string "role" and "content"
    std::string refusal;
};
ChatBody readChatBody(const std::string &body);

struct SessionBody {
    std::string password;
    std::string verificationCode;
    std::string refusal;
};
SessionBody readSessionBody(const std::string &body);

// The example as it is stored (its "receivedAt" comes later), from the body and the
// Idempotency-Key header (empty when there is none).
struct ExampleBody {
    nlohmann::json line; // "prompt", "response" and, when given, "idempotencyKey"
    std::string key;
    std::string refusal;
};
ExampleBody readExampleBody(const std::string &body, const std::string &idempotencyKey);

// /api/releases/<platform>/<build>/<file>, taken as sent: nothing is decoded, so no escaped
// separator or dot segment can lead anywhere else. Nothing when the path has another shape.
struct ReleasePath {
    std::string platform;
    std::string build;
    std::string file;
};
std::optional<ReleasePath> splitReleasePath(const std::string &path);

// A release's metadata file, <platform>/<build>/release.json: {"version", "build", "file"} and
// an optional "signature". Nothing when it is unusable: not such an object, a negative build, a
// build other than the folder's name, or a file name that is not plain. The files of delta
// updates, "manifest" and "delta", and the manifest's "manifestSignature" are optional too: one
// that is not a plain name (or not a string) is taken as absent, and the archive still serves.
struct ReleaseMeta {
    std::string version;
    long long build = 0;
    std::string file;
    std::string signature; // may be empty
    std::string manifest; // may be empty
    std::string delta; // may be empty
    std::string manifestSignature; // may be empty
};
std::optional<ReleaseMeta> readReleaseMeta(std::string_view text, const std::string &folderName);
bool isSafeName(const std::string &name);

// An object of delta updates is named by its SHA-256: exactly 64 lower-case hex digits.
bool isObjectName(std::string_view name);

// Calls `take` with the Idempotency-Key of each line of the examples file's `tail` that has one,
// in order; when `partialFirst` (the tail does not start at the beginning of the file) its first
// line is a fragment and is skipped.
void forEachExampleKey(std::string_view tail, bool partialFirst, const std::function<void(const std::string &)> &take);

// The failure line for a chat that Ollama refused with `status` and (the start of) `body`.
std::string ollamaFailure(int status, const std::string &body);

} // namespace velmor
