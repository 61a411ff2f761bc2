#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace velmor {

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

} // namespace velmor
