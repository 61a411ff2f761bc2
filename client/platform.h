#pragma once

#include <QString>

#include <chrono>
#include <memory>

// Everything the program needs from the machine it runs on goes through this one seam, so
// tests can substitute time limits, the log and (later) dialogs, clipboard and processes.
struct TimeLimits {
    std::chrono::milliseconds chatHead{std::chrono::seconds(120)};
    std::chrono::milliseconds trainSession{std::chrono::seconds(15)};
    std::chrono::milliseconds trainExample{std::chrono::seconds(600)};
    std::chrono::milliseconds updateCheck{std::chrono::seconds(15)};
    std::chrono::milliseconds downloadHead{std::chrono::seconds(20)};
    std::chrono::milliseconds updateInterval{std::chrono::seconds(900)};
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual TimeLimits timeLimits() const { return {}; }
    // One line on the debug log. Never pass secrets here.
    virtual void debugLog(const QString &line);
    virtual int buildNumber() const;

    static Platform &instance();
    // Replaces the platform for the rest of the process (tests); returns the previous one.
    static std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);
};
