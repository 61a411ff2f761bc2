// What the gateway reads from its files and from Ollama: the tail of the examples file (its
// Idempotency-Keys, read back on start), a release's release.json, Ollama's failure body, and
// the Ollama URL of its configuration. The first byte chooses the reader; the rest is its input.
#include "fuzz_check.h"

#include "requests.h"
#include "upstream_chat.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using json = nlohmann::json;

namespace {

bool dumps(const json &value)
{
    try {
        (void)value.dump();
        return true;
    } catch (const json::exception &) {
        return false;
    }
}

std::vector<std::string> keysOf(std::string_view tail, bool partialFirst)
{
    std::vector<std::string> keys;
    velmor::forEachExampleKey(tail, partialFirst, [&keys](const std::string &key) { keys.push_back(key); });
    return keys;
}

void examplesTail(std::string_view tail)
{
    const std::vector<std::string> keys = keysOf(tail, false);
    FUZZ_CHECK(keys.size() <= std::size_t(std::count(tail.begin(), tail.end(), '\n')) + 1);
    // A tail that starts inside a line loses exactly that first line.
    const auto newline = tail.find('\n');
    const std::vector<std::string> afterFirst = keysOf(tail, true);
    FUZZ_CHECK(afterFirst == keysOf(newline == std::string_view::npos ? std::string_view() : tail.substr(newline + 1), false));
    FUZZ_CHECK(afterFirst.size() <= keys.size());
    // Each line is read alone: the keys of the whole are those of its lines, in order.
    std::vector<std::string> lineByLine;
    for (std::size_t pos = 0; pos < tail.size();) {
        const auto end = std::min(tail.find('\n', pos), tail.size());
        for (std::string &key : keysOf(tail.substr(pos, end - pos), false))
            lineByLine.push_back(std::move(key));
        pos = end + 1;
    }
    FUZZ_CHECK(lineByLine == keys);
}

void releaseMeta(std::string_view input)
{
    // The folder's name, a LF, then release.json.
    const auto newline = input.find('\n');
    const std::string folder(input.substr(0, newline));
    const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const auto meta = velmor::readReleaseMeta(text, folder);
    if (!meta)
        return;
    FUZZ_CHECK(meta->build >= 0 && std::to_string(meta->build) == folder);
    FUZZ_CHECK(velmor::isSafeName(meta->file) && meta->file.find('/') == std::string::npos);
    // The download URL the update check hands out leads back to this very release.
    for (const std::string platform : {"windows", "linux"}) {
        const std::string url = "/api/releases/" + platform + "/" + std::to_string(meta->build) + "/" + meta->file;
        const auto where = velmor::splitReleasePath(url);
        FUZZ_CHECK(where && where->platform == platform && where->build == folder && where->file == meta->file);
        FUZZ_CHECK(velmor::routeOf("GET", url) == velmor::Route::Download);
        json reply{{"version", meta->version}, {"build", meta->build}, {"url", url}, {"sha256", std::string(64, 'a')}, {"size", 1}};
        if (!meta->signature.empty())
            reply["signature"] = meta->signature;
        FUZZ_CHECK(dumps(reply));
    }
}

void ollamaReply(std::string_view input)
{
    if (input.size() < 2)
        return;
    const int status = (static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1])) % 600;
    // The gateway keeps at most the first 4 KiB of a failure body.
    const std::string body(input.substr(2, 4096));
    const std::string failure = velmor::ollamaFailure(status, body);
    FUZZ_CHECK(failure.rfind("Ollama: ", 0) == 0 || failure == "Ollama returned " + std::to_string(status) + ".");
    // The failure travels to the client as the reply's last line.
    FUZZ_CHECK(dumps(json{{"error", failure}}));
}

void upstreamUrl(std::string_view input)
{
    const auto upstream = velmor::parseUpstream(std::string(input));
    if (!upstream)
        return;
    FUZZ_CHECK(!upstream->host.empty());
    FUZZ_CHECK(!upstream->port.empty() && upstream->port.size() <= 5
               && upstream->port.find_first_not_of("0123456789") == std::string::npos);
    const int port = std::stoi(upstream->port);
    FUZZ_CHECK(port >= 1 && port <= 65535);
    FUZZ_CHECK(upstream->prefix.empty() || (upstream->prefix.front() == '/' && upstream->prefix.back() != '/'));
    FUZZ_CHECK(input.rfind(upstream->tls ? "https://" : "http://", 0) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        examplesTail(input);
        break;
    case 1:
        releaseMeta(input);
        break;
    case 2:
        ollamaReply(input);
        break;
    case 3:
        upstreamUrl(input);
        break;
    }
    return 0;
}
