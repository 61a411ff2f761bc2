#pragma once

// The gateway's state beside the network: failed sign-ins, the examples file and the releases.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor {

using Clock = std::chrono::steady_clock;

// Failed train sign-ins, counted per client address (an IPv6 /64 counts as one). Each address
// has a few free tries for typos; after that every failure makes it wait twice as long as the
// last time before its next try is even looked at: 1 s, 2 s, 4 s … up to 15 minutes. In its
// first hour one address gets at most about 18 tries, after that 4 an hour. Its record is
// forgotten an hour after its last failure, or at once when it signs in.
//
// Above that, all addresses together may fail `globalCeiling` times an hour. Past the ceiling,
// addresses with a failure on record are refused outright, while an address with a clean record
// is still heard: someone else's failures never lock the owner out. Reaching the ceiling takes
// over a hundred addresses each used up to its own limit; past it, every further guess costs the
// attacker a fresh address.
class LoginGuard {
public:
    static constexpr int freeFailures = 5;
    static constexpr std::chrono::seconds longestWait{15 * 60};
    static constexpr std::chrono::hours memory{1};
    static constexpr std::size_t globalCeiling = 2000;
    static constexpr std::size_t maxTracked = 65536;

    // How long `address` has to wait before its next try; zero when it may try now.
    std::chrono::seconds wait(const std::string &address, Clock::time_point now);
    void failed(const std::string &address, Clock::time_point now);
    void succeeded(const std::string &address);

private:
    struct Record {
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point lockedUntil;
    };
    void forgetOld(Clock::time_point now);

    std::mutex m_mutex;
    std::unordered_map<std::string, Record> m_records;
    std::deque<Clock::time_point> m_recent; // all failures of the last hour
};

// The JSON-lines file of training examples. An example counts as stored once its whole line
// (with its newline) has reached the disk; only then is it acknowledged. A line cut short by a
// crash is cut off again before anything else is written, so it can never glue itself to the
// next one. An example is stored once per Idempotency-Key: the key is kept in the line, and the
// keys of the recent lines are read back on start, so a resubmission after a crash finds it.
class ExamplesStore {
public:
    enum class Outcome { Stored, AlreadyStored, Full, Failed };

    ExamplesStore(std::string path, std::uint64_t maxBytes);
    // Repairs the tail and learns the recent keys. Returns a note for the log, or an empty text.
    std::string open();
    Outcome append(const std::string &line, const std::string &key);

private:
    // Cuts the file back to its last whole line; returns the bytes dropped, or -1 on failure.
    long long repairTail(int fd, std::uint64_t &size);
    void remember(const std::string &key);

    std::mutex m_mutex;
    std::string m_path;
    std::uint64_t m_maxBytes;
    std::unordered_set<std::string> m_keys;
    std::deque<std::string> m_keyOrder;
};

bool isKnownPlatform(const std::string &platform);

struct Release {
    std::string version;
    long long build = 0;
    std::string file;
    std::filesystem::path path; // resolved, inside the releases folder
    std::string signature; // the publisher's, passed on to clients as it is; may be empty
};

// Releases live in <releasesDir>/<platform>/<build>/release.json with {"version", "build", "file"}
// (and a "signature" when the release is signed) and the archive beside it; the newest of a platform is the one with the highest build. The
// archives' SHA-256 digests are worked out on a thread of their own, at start, whenever a new
// release shows up, and when asked for one not yet known, never on a network thread; a digest
// is kept for the file's identity, size, modification and change times together.
class ReleaseCatalog {
public:
    explicit ReleaseCatalog(std::string dir);
    ~ReleaseCatalog();
    void start();

    std::optional<Release> newest(const std::string &platform) const;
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

// A single "bytes=" range of a file of `size` bytes. Anything else (several ranges, other
// units, nonsense) is ignored and the whole file is sent, as HTTP allows.
struct ByteRange {
    bool partial = false;
    bool unsatisfiable = false; // starts at or past the end: 416
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
ByteRange parseRange(const std::string &header, std::uint64_t size);

} // namespace velmor
