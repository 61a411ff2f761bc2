#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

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

} // namespace velmor
