#include "wait.h"

#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <stdexcept>

// waitOrThrow, which every test uses to await a task: a task that fails must fail the test at
// once, with its exception, however far it got before it threw.
namespace {
using namespace std::chrono_literals;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QCoro::Task<> failsAfterWaiting()
{
    co_await QCoro::sleepFor(10ms);
    throw Failure("after the first wait");
}

QCoro::Task<int> failsWithoutWaiting()
{
    throw Failure("before the first wait");
    co_return 0;
}

QCoro::Task<std::unique_ptr<int>> answersAfterWaiting()
{
    co_await QCoro::sleepFor(10ms);
    co_return std::make_unique<int>(42);
}
} // namespace

class WaitTest : public QObject {
    Q_OBJECT

    // A wait that hangs ends the program here, long before CTest's own limit.
    QTimer watchdog;

private Q_SLOTS:
    void init()
    {
        watchdog.setSingleShot(true);
        watchdog.callOnTimeout([] { qFatal("The awaited task never handed back: the wait hangs."); });
        watchdog.start(10s);
    }
    void cleanup() { watchdog.stop(); }

    void aFailureAfterTheFirstWaitIsThrown()
    {
        QVERIFY_THROWS_EXCEPTION(Failure, waitOrThrow(failsAfterWaiting()));
        // And as a value task, through the same wrapper.
        QVERIFY_THROWS_EXCEPTION(Failure, waitOrThrow([]() -> QCoro::Task<int> {
            co_await failsAfterWaiting();
            co_return 1;
        }()));
    }

    void aFailureBeforeAnyWaitIsThrown() { QVERIFY_THROWS_EXCEPTION(Failure, waitOrThrow(failsWithoutWaiting())); }

    void theResultIsHandedBack()
    {
        QCOMPARE(*waitOrThrow(answersAfterWaiting()), 42);
        auto started = answersAfterWaiting();
        QCOMPARE(*waitOrThrow(std::move(started)), 42);
    }
};

QTEST_GUILESS_MAIN(WaitTest)
#include "wait_test.moc"
