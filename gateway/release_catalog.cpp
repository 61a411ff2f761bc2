/*
 * Finds release files on disk and hands out their SHA-256 digests. Lookups read the folder tree
 * anew on each call and return resolved paths, which describe() takes to answer from the digest
 * cache or to queue for the worker started by start(). The worker in work() alternates between
 * that queue and a periodic scan that hashes each platform's newest release ahead of demand.
 * Cache, queue and stop flag are shared under one mutex, which is released while files are hashed
 * and callbacks run.
 */
#include "release_catalog.h"

#include "requests.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace velmor {

// The match is exact, so "Linux" is refused. It also keeps arbitrary text from becoming a path
// component in object() and newest(). A platform added here belongs in the list in work() too, or
// its digests are not prepared ahead and each scan drops them.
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
        // Setting the flag under the mutex keeps the worker from missing the wake-up between
        // testing its condition and falling asleep.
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

namespace {

// Where `path` really leads, when that is a regular file inside `root` (itself resolved). A
// name may be plain and still a symlink, or lie in a symlinked folder.
std::optional<fs::path> resolveInside(const fs::path &root, const fs::path &path)
{
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    // Comparing whole components avoids the trap of a text prefix: with root /srv/rel,
    // /srv/rel/linux/7/a gives linux/7/a and passes, while /srv/rel-old/a gives ../rel-old/a and
    // is refused. The root itself gives "." and is refused as well.
    const fs::path inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
        return std::nullopt;
    if (!fs::is_regular_file(resolved, error))
        return std::nullopt;
    return resolved;
}

} // namespace

std::optional<fs::path> ReleaseCatalog::object(const std::string &platform, const std::string &name) const
{
    if (m_dir.empty() || !isKnownPlatform(platform) || !isObjectName(name))
        return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(m_dir, error);
    if (error)
        return std::nullopt;
    return resolveInside(root, root / platform / "objects" / name);
}

std::optional<Release> ReleaseCatalog::newest(const std::string &platform) const
{
    if (m_dir.empty() || !isKnownPlatform(platform))
        return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(m_dir, error);
    if (error)
        return std::nullopt;
    std::optional<Release> newest;
    // With the error argument, a platform folder that is absent yields an empty loop, and so no
    // release.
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
        Release release{meta->version, meta->build, meta->file, {}, meta->signature, {}, {}, {}, {}, {}};
        // The name is plain, but the file (or its folder) may still be a symlink: what gets served
        // is where it really leads, and only when that lies inside the releases folder.
        const auto archive = resolveInside(root, entry.path() / release.file);
        if (!archive)
            continue;
        release.path = *archive;
        // Without these the release is still whole: clients take the archive.
        if (const auto manifest = meta->manifest.empty() ? std::nullopt : resolveInside(root, entry.path() / meta->manifest)) {
            release.manifestFile = meta->manifest;
            release.manifestPath = *manifest;
            release.manifestSignature = meta->manifestSignature;
        }
        if (const auto delta = meta->delta.empty() ? std::nullopt : resolveInside(root, entry.path() / meta->delta)) {
            release.deltaFile = meta->delta;
            release.deltaPath = *delta;
        }
        // Directory order is unspecified, so every entry is compared; if two share a build number,
        // the one met first stays.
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
    return Stamp{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
                 info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                 info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
}

std::optional<std::pair<std::string, std::uint64_t>> ReleaseCatalog::known(const fs::path &path)
{
    // The stamp is taken before locking, so no file system call holds up other threads. A file
    // that has vanished counts as unknown even while its digest is still cached.
    const auto stamp = stampOf(path);
    if (!stamp)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto it = m_digests.find(path.string());
    if (it == m_digests.end() || !(it->second.first == *stamp))
        return std::nullopt;
    return std::make_pair(it->second.second, stamp->size);
}

// A cached digest reaches `done` on the caller's thread before this returns; otherwise `done` runs
// later on the worker, so start() must have been called.
void ReleaseCatalog::describe(const fs::path &path, std::function<void(const std::string &, std::uint64_t)> done)
{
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
            // Checked after each read of up to 65536 bytes, so that the destructor's join need not
            // wait for a large file to be hashed to its end.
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
        // After three attempts with differing stamps the caller gets an empty digest, and nothing
        // is cached.
        if (!before || !after || !(*before == *after))
            continue;
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: byte 175 gives 10 and 15, hence "af". The 32 bytes become 64
            // characters.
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
        // A timeout with an empty queue makes a scan due; a request ends the wait early and is
        // served without one.
        if (!scanDue)
            scanDue = !m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping)
            return;
        // Taking the whole queue lets callbacks run unlocked, so one may call describe() again
        // without deadlock.
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        lock.unlock();
        for (auto &[path, done] : waiting) {
            // Looked up again because the same path may be queued several times; the first entry
            // computes the digest and later ones find it.
            const auto digest = known(path);
            const auto result = digest ? *digest : compute(path);
            done(result.first, result.second);
        }
        if (scanDue) {
            std::set<std::string> current;
            for (const char *platform : {"windows", "linux"}) {
                if (const auto release = newest(platform)) {
                    for (const fs::path &path : {release->path, release->manifestPath, release->deltaPath}) {
                        if (path.empty())
                            continue;
                        current.insert(path.string());
                        if (!known(path))
                            compute(path);
                    }
                }
            }
            std::lock_guard pruneLock(m_mutex);
            // Digests of superseded builds and of other files asked for go here, which bounds the
            // cache; a later request computes them afresh. The inner lock ends with this block,
            // before the outer one is taken again on the same non-recursive mutex.
            std::erase_if(m_digests, [&](const auto &entry) { return !current.contains(entry.first); });
            scanDue = false;
        }
        lock.lock();
    }
}

} // namespace velmor
