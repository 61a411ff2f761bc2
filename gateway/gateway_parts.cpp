/*
 * Throttles failed sign-ins, appends lines durably to a file, caches file digests worked out by
 * one worker thread, and parses HTTP ranges. The three classes each guard their shared containers
 * with a mutex of their own, while the range parser is a pure function. A sign-in passes through
 * wait() before its outcome goes to failed() or succeeded(). The examples file should be opened
 * once before appends, so that keys from an earlier run are known. The release worker must be
 * started before an unknown digest is asked for, since such requests are only queued for it.
 */
#include "gateway_parts.h"

#include "requests.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace velmor {

// ---- failed sign-ins

void LoginGuard::forgetOld(Clock::time_point now)
{
    // Failures are appended in time order, so the loop can stop at the first one young enough. The
    // caller holds m_mutex.
    while (!m_recent.empty() && now - m_recent.front() > memory)
        m_recent.pop_front();
}

std::chrono::seconds LoginGuard::wait(const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    forgetOld(now);
    const auto it = m_records.find(address);
    if (it == m_records.end())
        return std::chrono::seconds(0);
    // An expired record is dropped here, which restarts the failure count at zero; failed() does
    // not look at the record's age itself.
    if (now - it->second.lastFailure > memory) {
        m_records.erase(it);
        return std::chrono::seconds(0);
    }
    Clock::time_point until = it->second.lockedUntil;
    // Past the ceiling, the wait lasts until enough old failures expire to bring the count below
    // it. With 2500 kept and a ceiling of 2000, that is when entry 500 turns an hour old, leaving
    // 1999. The longer of this and the address's own lock wins.
    if (m_recent.size() >= globalCeiling)
        until = std::max(until, m_recent[m_recent.size() - globalCeiling] + memory);
    if (until <= now)
        return std::chrono::seconds(0);
    // Rounded up, because zero means "try now": 200 ms left must be reported as 1 s.
    return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void LoginGuard::failed(const std::string &address, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    forgetOld(now);
    m_recent.push_back(now);
    // Only whether the ceiling is reached matters, so more than that need not be kept.
    while (m_recent.size() > 2 * globalCeiling)
        m_recent.pop_front();
    // Only a new address in a full table costs another its record, and the one whose last failure
    // is oldest goes. The scan is linear, but runs only in that case.
    if (m_records.size() >= maxTracked && !m_records.contains(address)) {
        const auto stalest = std::min_element(m_records.begin(), m_records.end(), [](const auto &a, const auto &b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        m_records.erase(stalest);
    }
    Record &record = m_records[address];
    ++record.failures;
    record.lastFailure = now;
    if (record.failures > freeFailures) {
        // The sixth failure gives 0 doublings and 1 s, the seventh 2 s, the fifteenth 512 s; the
        // sixteenth would give 1024 s and is capped at 900 s. The limit of 20 keeps the shift in
        // range however high the count climbs.
        const int doublings = std::min(record.failures - freeFailures - 1, 20);
        record.lockedUntil = now + std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), longestWait);
    }
}

void LoginGuard::succeeded(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    // Only the address's own record goes; its past failures stay in m_recent and still count
    // towards the global ceiling.
    m_records.erase(address);
}

// ---- examples

namespace {

// write() may take only part of the text, so the rest is offered again. On failure some bytes may
// already be in the file, and the caller has to cut them off.
bool writeAll(int fd, const std::string &text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        written += std::size_t(n);
    }
    return true;
}

// Reads exactly `length` bytes at a position without moving the descriptor's offset. Reaching the
// end of the file early counts as failure, so true means the buffer is full.
bool readAll(int fd, char *into, std::size_t length, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, into + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

constexpr std::uint64_t keysReadBack = 8 << 20; // the file's tail searched for keys on start
// Bounds the memory used for keys. Once a key has been pushed out, a resubmission with it is
// stored as a new line.
constexpr std::size_t keysKept = 200000;

} // namespace

ExamplesStore::ExamplesStore(std::string path, std::uint64_t maxBytes)
    : m_path(std::move(path))
    , m_maxBytes(maxBytes)
{
}

// Searches backwards in 64 KiB blocks for the last newline and updates `size` to the new length. A
// 100-byte file whose last newline is at offset 79 is cut to 80 bytes, and 20 is returned. The
// caller holds m_mutex.
long long ExamplesStore::repairTail(int fd, std::uint64_t &size)
{
    if (size == 0)
        return 0;
    char last = 0;
    if (!readAll(fd, &last, 1, size - 1))
        return -1;
    if (last == '\n')
        return 0;
    std::vector<char> block(64 * 1024);
    std::uint64_t end = size;
    // Zero means no newline found yet; a newline at offset 0 already gives 1. If none turns up,
    // the whole file is one unfinished line and is cut to nothing.
    std::uint64_t keep = 0;
    while (end > 0 && keep == 0) {
        const std::uint64_t start = end > block.size() ? end - block.size() : 0;
        if (!readAll(fd, block.data(), std::size_t(end - start), start))
            return -1;
        for (std::size_t i = std::size_t(end - start); i-- > 0;) {
            if (block[i] == '\n') {
                keep = start + i + 1;
                break;
            }
        }
        end = start;
    }
    // The cut is flushed before anything is appended behind it.
    if (::ftruncate(fd, off_t(keep)) != 0 || ::fsync(fd) != 0)
        return -1;
    const long long dropped = (long long)(size - keep);
    size = keep;
    return dropped;
}

void ExamplesStore::remember(const std::string &key)
{
    // The set answers lookups and the queue remembers arrival order; both must hold the same keys,
    // so a duplicate is not queued again. The caller holds m_mutex.
    if (key.empty() || !m_keys.insert(key).second)
        return;
    m_keyOrder.push_back(key);
    if (m_keyOrder.size() > keysKept) {
        m_keys.erase(m_keyOrder.front());
        m_keyOrder.pop_front();
    }
}

std::string ExamplesStore::open()
{
    std::lock_guard lock(m_mutex);
    // Opened without O_CREAT: a missing file is no problem at start, as append() creates it with
    // the first line.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return "examples file: cannot be read";
    }
    std::uint64_t size = std::uint64_t(info.st_size);
    // Repaired before the keys are read, so that `size` is already the shortened length and no key
    // is learned from a line that was cut off.
    const long long dropped = repairTail(fd, size);
    const std::uint64_t from = size > keysReadBack ? size - keysReadBack : 0;
    std::string tail(std::size_t(size - from), '\0');
    const bool read = readAll(fd, tail.data(), tail.size(), from);
    ::close(fd);
    if (read) {
        // Past the start of the file, the tail begins inside a line.
        forEachExampleKey(tail, from > 0, [this](const std::string &key) { remember(key); });
    }
    if (dropped < 0)
        return "examples file: its last line could not be checked";
    if (dropped > 0)
        return "examples file: cut off an unfinished last line of " + std::to_string(dropped)
            + " bytes (an interrupted write, never acknowledged)";
    return {};
}

ExamplesStore::Outcome ExamplesStore::append(const std::string &line, const std::string &key)
{
    // Held through the disk writes, so appends run one at a time and `size` stays the right point
    // to cut back to.
    std::lock_guard lock(m_mutex);
    if (!key.empty() && m_keys.contains(key))
        return Outcome::AlreadyStored;
    std::error_code ignored;
    // Has to be asked before the open below, which creates the file.
    const bool existed = fs::exists(m_path, ignored);
    const int fd = ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Outcome::Failed;
    struct stat info{};
    std::uint64_t size = 0;
    // The comma expression sets `size` first, then lets repairTail() shrink it. Checking on each
    // append also catches a partial line that an earlier failed write could not remove.
    if (::fstat(fd, &info) != 0 || (size = std::uint64_t(info.st_size), repairTail(fd, size) < 0)) {
        ::close(fd);
        return Outcome::Failed;
    }
    // A line that fills the file exactly to the limit is still accepted.
    if (size + line.size() > m_maxBytes) {
        ::close(fd);
        return Outcome::Full;
    }
    // One write of the whole line, then to the disk; a failure is cut off again, so the file
    // never keeps half a line from this gateway.
    bool ok = writeAll(fd, line) && ::fdatasync(fd) == 0;
    if (!ok && ::ftruncate(fd, off_t(size)) == 0)
        ::fsync(fd);
    ::close(fd);
    if (!ok)
        return Outcome::Failed;
    if (!existed) {
        // Make the new file's directory entry durable too.
        const fs::path dir = fs::absolute(m_path).parent_path();
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    // Remembered only after success, so a failed example can be sent again under the same key.
    remember(key);
    return Outcome::Stored;
}

// ---- releases

bool isKnownPlatform(const std::string &platform)
{
    // Each platform has its own folder of releases; a platform's clients only ever see its own.
    return platform == "windows" || platform == "linux";
}

ReleaseCatalog::ReleaseCatalog(std::string dir)
    : m_dir(std::move(dir))
{
}

ReleaseCatalog::~ReleaseCatalog()
{
    {
        // Set under the mutex, so the worker cannot check the flag, miss the notification and then
        // go to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void ReleaseCatalog::start()
{
    if (!m_worker.joinable())
        m_worker = std::thread([this] { work(); });
}

std::optional<Release> ReleaseCatalog::newest(const std::string &platform) const
{
    if (m_dir.empty() || !isKnownPlatform(platform))
        return std::nullopt;
    std::error_code error;
    // Resolved first, so that it can be compared with the resolved archive paths below.
    const fs::path root = fs::canonical(m_dir, error);
    if (error)
        return std::nullopt;
    std::optional<Release> newest;
    for (const auto &entry : fs::directory_iterator(root / platform, error)) {
        if (!entry.is_directory())
            continue;
        std::ifstream in(entry.path() / "release.json", std::ios::binary);
        if (!in)
            continue;
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto meta = readReleaseMeta(text, entry.path().filename().string());
        if (!meta)
            continue;
        Release release{meta->version, meta->build, meta->file, {}, meta->signature};
        // The name is plain, but the file (or its folder) may still be a symlink: what gets served
        // is where it really leads, and only when that lies inside the releases folder.
        std::error_code resolveError;
        release.path = fs::canonical(entry.path() / release.file, resolveError);
        if (resolveError)
            continue;
        // With root /r, the path /r/linux/7/a.zip becomes linux/7/a.zip and passes, while /etc/x
        // becomes ../etc/x and is skipped.
        const fs::path inside = release.path.lexically_relative(root);
        if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
            continue;
        if (!fs::is_regular_file(release.path, resolveError))
            continue;
        // Builds are compared as numbers; the version text plays no part.
        if (!newest || release.build > newest->build)
            newest = release;
    }
    return newest;
}

std::optional<ReleaseCatalog::Stamp> ReleaseCatalog::stampOf(const fs::path &path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // The change time is included because a program can set a file's modification time back, while
    // the system updates the change time itself.
    return Stamp{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
                 info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                 info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

std::optional<std::pair<std::string, std::uint64_t>> ReleaseCatalog::known(const fs::path &path)
{
    const auto stamp = stampOf(path);
    if (!stamp)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto it = m_digests.find(path.string());
    // An entry with an outdated stamp counts as unknown; compute() later overwrites it.
    if (it == m_digests.end() || !(it->second.first == *stamp))
        return std::nullopt;
    return std::make_pair(it->second.second, stamp->size);
}

void ReleaseCatalog::describe(const fs::path &path, std::function<void(const std::string &, std::uint64_t)> done)
{
    // `done` may run right here on the caller's thread or later on the worker, so it has to cope
    // with both. Neither path holds m_mutex during the call.
    if (const auto digest = known(path))
        return done(digest->first, digest->second);
    {
        std::lock_guard lock(m_mutex);
        m_waiting.emplace_back(path, std::move(done));
    }
    m_wake.notify_all();
}

std::pair<std::string, std::uint64_t> ReleaseCatalog::compute(const fs::path &path)
{
    // The file is read between two looks at its stamp; a file that changed meanwhile is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        const auto before = stampOf(path);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
        std::vector<char> buffer(1 << 16);
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(n));
            // Checked after each block, so the destructor's join does not wait for a large archive
            // to be read to its end.
            if (m_stopping)
                ok = false;
            if (!ok)
                break;
        }
        ::close(fd);
        if (!ok)
            return {};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        const auto after = stampOf(path);
        // A difference throws the digest away and starts over; after three such attempts the
        // result is empty.
        if (!before || !after || !(*before == *after))
            continue;
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: the byte 0xa7 becomes "a7".
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 15];
        }
        std::lock_guard lock(m_mutex);
        m_digests[path.string()] = {*after, hex};
        return {hex, after->size};
    }
    return {};
}

void ReleaseCatalog::work()
{
    bool scanDue = true; // at start: the current releases are ready before anyone asks
    std::unique_lock lock(m_mutex);
    for (;;) {
        // wait_for() returns false only when ten seconds pass without a request or stop, and that
        // makes a scan due. A request wakes the worker without a scan.
        if (!scanDue)
            scanDue = !m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping)
            return;
        // Taken out as a batch so the lock can be released: hashing is slow, and callbacks may
        // call describe() again, which needs the mutex.
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        lock.unlock();
        for (auto &[path, done] : waiting) {
            // Looked up again, because an earlier request in the same batch may have just computed
            // this file.
            const auto digest = known(path);
            const auto result = digest ? *digest : compute(path);
            done(result.first, result.second);
        }
        if (scanDue) {
            std::set<std::string> current;
            for (const char *platform : {"windows", "linux"}) {
                if (const auto release = newest(platform)) {
                    current.insert(release->path.string());
                    if (!known(release->path))
                        compute(release->path);
                }
            }
            // Keeps only each platform's newest archive in the cache. This lock ends with the
            // block, before lock.lock() takes the same mutex again.
            std::lock_guard pruneLock(m_mutex);
            std::erase_if(m_digests, [&](const auto &entry) { return !current.contains(entry.first); });
            scanDue = false;
        }
        lock.lock();
    }
}

// ---- ranges

ByteRange parseRange(const std::string &header, std::uint64_t size)
{
    ByteRange range;
    // "bytes=" is six characters, so a usable header is longer. The untouched default result
    // stands for the whole file.
    if (header.size() <= 6 || header.find(',') != std::string::npos)
        return range;
    std::string unit = header.substr(0, 6);
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (unit != "bytes=")
        return range;
    std::string bounds = header.substr(6);
    std::erase(bounds, ' ');
    const auto dash = bounds.find('-');
    if (dash == std::string::npos)
        return range;
    // 0: not a number, 1: a number, 2: a number too large for 64 bits
    auto number = [](const std::string &text, std::uint64_t &value) {
        // Digits only, so signs and a second dash are refused: "5-6-7" leaves "6-7" as its last
        // part and is ignored.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        return result.ec == std::errc::result_out_of_range ? 2 : 1;
    };
    const std::string firstText = bounds.substr(0, dash);
    const std::string lastText = bounds.substr(dash + 1);
    if (firstText.empty()) { // the last n bytes
        std::uint64_t n = 0;
        const int kind = number(lastText, n);
        if (kind == 0)
            return range;
        // More bytes than any file has simply means all of it.
        if (kind == 2)
            n = UINT64_MAX;
        if (n == 0 || size == 0) {
            range.unsatisfiable = true;
            return range;
        }
        range.partial = true;
        // For a size of 1000, "bytes=-300" gives first 700 and length 300; "bytes=-5000" gives all
        // 1000 bytes, still as a partial answer.
        range.length = std::min(n, size);
        range.first = size - range.length;
        return range;
    }
    // The maximum stands for an open end, as in "bytes=500-".
    std::uint64_t first = 0, last = UINT64_MAX;
    const int firstKind = number(firstText, first);
    if (firstKind == 0)
        return range;
    if (!lastText.empty()) {
        const int lastKind = number(lastText, last);
        // The order is compared only when both numbers fit, since a number that is too large
        // leaves its variable unchanged.
        if (lastKind == 0 || (lastKind == 1 && firstKind == 1 && last < first))
            return range;
        if (lastKind == 2)
            last = UINT64_MAX;
    }
    // An empty file always ends here, so size - 1 below cannot wrap around.
    if (firstKind == 2 || first >= size) {
        range.unsatisfiable = true;
        return range;
    }
    last = std::min(last, size - 1);
    range.partial = true;
    range.first = first;
    // Both ends are inclusive: "bytes=900-2000" of 1000 bytes is clipped to 900-999, which is 100
    // bytes.
    range.length = last - first + 1;
    return range;
}

} // namespace velmor
