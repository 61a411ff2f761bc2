#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmor {

bool isKnownPlatform(const std::string &platform);

struct Release {
    std::string version;
    long long build = 0;
    std::string file;
    std::filesystem::path path; // resolved, inside the releases folder
    std::string signature; // the publisher's, passed on to clients as it is; may be empty
    // The files of delta updates, each resolved like the archive; a name stays empty when
    // release.json does not give it or its file is not a regular file inside the releases folder.
    std::string manifestFile;
    std::filesystem::path manifestPath;
    std::string manifestSignature;
    std::string deltaFile;
    std::filesystem::path deltaPath;
};

// Releases live in <releasesDir>/<platform>/<build>/release.json with {"version", "build", "file"}
// (and a "signature" when the release is signed; "manifest", "delta" and "manifestSignature" for
// delta updates) and the archive beside it; the newest of a platform is the one with the highest
// build. Delta objects of a platform live in <releasesDir>/<platform>/objects/<sha256>. The
// archives' SHA-256 digests are worked out on a thread of their own, at start, whenever a new
// release shows up, and when asked for one not yet known, never on a network thread; a digest
// is kept for the file's identity, size, modification and change times together.
class ReleaseCatalog {
public:
    explicit ReleaseCatalog(std::string dir);
    ~ReleaseCatalog();
    void start();

    std::optional<Release> newest(const std::string &platform) const;
    // The object file of that name, resolved inside the releases folder; nothing for a name that
    // is not a SHA-256 in lower-case hex or for what is not a regular file there.
    std::optional<std::filesystem::path> object(const std::string &platform, const std::string &name) const;
    // Calls `done` with the digest and size of the file as it is now (at once when known, else
    // from the digest thread); an empty digest when it cannot be read.
    void describe(const std::filesystem::path &path, std::function<void(const std::string &, std::uint64_t)> done);

private:
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        long long modified = 0, changed = 0; // nanoseconds
        bool operator==(const Stamp &) const = default;
    };
    static std::optional<Stamp> stampOf(const std::filesystem::path &path);
    std::optional<std::pair<std::string, std::uint64_t>> known(const std::filesystem::path &path);
    std::pair<std::string, std::uint64_t> compute(const std::filesystem::path &path);
    void work();

    std::string m_dir;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopping{false};
    std::map<std::string, std::pair<Stamp, std::string>> m_digests;
    std::vector<std::pair<std::filesystem::path, std::function<void(const std::string &, std::uint64_t)>>> m_waiting;
    std::thread m_worker;
};

} // namespace velmor
