#include "platform.h"

#include <QDebug>

namespace {
std::unique_ptr<Platform> &current()
{
    static std::unique_ptr<Platform> platform = std::make_unique<Platform>();
    return platform;
}
} // namespace

void Platform::debugLog(const QString &line)
{
    qDebug().noquote() << line;
}

int Platform::buildNumber() const
{
    return VELMOR_BUILD_NUMBER;
}

Platform &Platform::instance()
{
    return *current();
}

std::unique_ptr<Platform> Platform::install(std::unique_ptr<Platform> platform)
{
    auto previous = std::move(current());
    current() = std::move(platform);
    return previous;
}
