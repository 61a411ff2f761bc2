/*
 * Lets a coroutine run without an awaiter by wrapping it in another that catches what it throws.
 */
#include "run_detached.h"

#include "platform.h"

#include <exception>
#include <utility>

namespace {
// Both parameters are taken by value, so the coroutine's frame owns them across suspensions.
QCoro::Task<> logFailures(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &failure) {
        Platform::instance().debugLog(what + QStringLiteral(" failed: ") + QString::fromUtf8(failure.what()));
    } catch (...) {
        Platform::instance().debugLog(what + QStringLiteral(" failed."));
    }
}
} // namespace

void runDetached(QCoro::Task<> task, const char *what)
{
    logFailures(std::move(task), QString::fromLatin1(what));
}
