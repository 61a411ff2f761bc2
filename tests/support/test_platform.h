#pragma once

#include "platform.h"

#include <QStringList>

// The platform as tests see it: time limits in milliseconds and a log they can read.
class TestPlatform : public Platform {
public:
    TimeLimits limits;
    QStringList log;

    TimeLimits timeLimits() const override { return limits; }
    void debugLog(const QString &line) override { log.append(line); }

    // Installs a fresh test platform for the rest of the process and returns it.
    static TestPlatform &install();
};

// A token of the right form; tests never use a real one.
inline constexpr char testToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
