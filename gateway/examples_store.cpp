/*
 * Appends examples to a file of lines and answers for each whether it was stored, was there
 * already, did not fit or failed. Opening repairs the end of the file and fills an in-memory set
 * of recent keys, and appending consults that set, repairs the tail again, writes and syncs. One
 * mutex covers both operations, so file and keys change together. Opening has to come first, or
 * keys from an earlier run are not recognised.
 */
#include "examples_store.h"

#include "requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace velmor {

namespace {

// Carries on after a short write and retries when a signal interrupts, so true means every byte
// was handed to the system, though not yet synced.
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

// Reaching the end of the file early counts as a failure. pread leaves the descriptor's own
// position alone.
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
constexpr std::size_t keysKept = 200000;

} // namespace

ExamplesStore::ExamplesStore(std::string path, std::uint64_t maxBytes)
    : m_path(std::move(path))
    , m_maxBytes(maxBytes)
{
}

// Searches backwards in blocks for the last newline and truncates just after it. For "a\nbc" the
// size is 4, the newline is at 1, so keep is 2 and 2 bytes are dropped.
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
    std::uint64_t keep = 0;
    // A keep of 0 means no newline has been found yet; if that still holds at the start of the
    // file, the whole content is one unfinished line and goes.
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
    if (::ftruncate(fd, off_t(keep)) != 0 || ::fsync(fd) != 0)
        return -1;
    const long long dropped = (long long)(size - keep);
    // The caller's size must follow the cut, because it is used afterwards for the limit and for
    // undoing a write.
    size = keep;
    return dropped;
}

void ExamplesStore::remember(const std::string &key)
{
    // A key already in the set is not queued again, so set and queue hold the same keys and
    // dropping the oldest stays correct.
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
    // There is no O_CREAT here: a file that cannot be opened gives no note, and the first append
    // creates it.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return "examples file: cannot be read";
    }
    std::uint64_t size = std::uint64_t(info.st_size);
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
    std::lock_guard lock(m_mutex);
    if (!key.empty() && m_keys.contains(key))
        return Outcome::AlreadyStored;
    std::error_code ignored;
    const bool existed = fs::exists(m_path, ignored);
    const int fd = ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Outcome::Failed;
    struct stat info{};
    std::uint64_t size = 0;
    // The comma expression sets size from fstat before repairTail reads and adjusts it.
    if (::fstat(fd, &info) != 0 || (size = std::uint64_t(info.st_size), repairTail(fd, size) < 0)) {
        ::close(fd);
        return Outcome::Failed;
    }
    if (size + line.size() > m_maxBytes) {
        ::close(fd);
        return Outcome::Full;
    }
    // One write of the whole line, then to the disk; a failure is cut off again, so the file
    // never keeps half a line from this gateway.
    bool ok = writeAll(fd, line) && ::fdatasync(fd) == 0;
    // size is the length after the repair and before this write, so truncating to it removes just
    // the new line.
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
    // The key is learned only after a successful sync, so a failed example can be sent again under
    // the same key.
    remember(key);
    return Outcome::Stored;
}

} // namespace velmor
