#pragma once

#include <QCoroTask>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <type_traits>

// QCoro::waitFor, but a task that throws fails the test with its exception instead of hanging it:
// QCoro 0.8's waitFor quits its event loop only when the task returns, so an exception thrown
// after the task's first wait is swallowed and the loop runs on until the test's time limit.
// QTest reports an exception that leaves a test function without its text: say it first.
inline void sayFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &exception) {
        qWarning("The awaited task threw: %s", exception.what());
    } catch (...) {
        qWarning("The awaited task threw.");
    }
}

template<typename T>
T waitOrThrow(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> running, std::exception_ptr *thrown) -> QCoro::Task<> {
            try {
                co_await running;
            } catch (...) {
                *thrown = std::current_exception();
            }
        }(std::move(task), &failure));
        if (failure) {
            sayFailure(failure);
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<T> result = QCoro::waitFor(
            [](QCoro::Task<T> running, std::exception_ptr *thrown) -> QCoro::Task<std::optional<T>> {
                try {
                    co_return co_await running;
                } catch (...) {
                    *thrown = std::current_exception();
                }
                co_return std::nullopt;
            }(std::move(task), &failure));
        if (failure) {
            sayFailure(failure);
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }
}
