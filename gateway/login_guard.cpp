/*
 * Decides how long an address must wait before its next sign-in try, from its own failures and
 * from those of all addresses together. Callers ask wait() first, then report the outcome through
 * failed() or succeeded(). One mutex guards both the per-address map and the queue of failure
 * times.
 */
#include "login_guard.h"

#include <algorithm>

namespace velmor {

void LoginGuard::forgetOld(Clock::time_point now)
{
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
    if (now - it->second.lastFailure > memory) {
        m_records.erase(it);
        return std::chrono::seconds(0);
    }
    Clock::time_point until = it->second.lockedUntil;
    // With 2005 failures queued, the one at index 5 decides: once it is an hour old, 1999 remain
    // and the ceiling is no longer reached.
    if (m_recent.size() >= globalCeiling)
        until = std::max(until, m_recent[m_recent.size() - globalCeiling] + memory);
    if (until <= now)
        return std::chrono::seconds(0);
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
        // The sixth failure locks for 1 s and the seventh for 2 s; the sixteenth would give 1024 s
        // and is held to 900. Capping the exponent keeps the shift in range however high the count
        // climbs.
        const int doublings = std::min(record.failures - freeFailures - 1, 20);
        record.lockedUntil = now + std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), longestWait);
    }
}

void LoginGuard::succeeded(const std::string &address)
{
    std::lock_guard lock(m_mutex);
    m_records.erase(address);
}

} // namespace velmor
