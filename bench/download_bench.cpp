// Downloads and verifies the newest release from a gateway exactly as the update flow does
// (release check, download to the temporary folder, length and SHA-256 check), then prints the
// wall time and how much the resident memory grew. Paired with bench/download.sh, which runs the
// same transfer with curl + sha256sum for comparison.
//
//   VELMOR_SERVER_URL=http://127.0.0.1:PORT/ VELMOR_API_TOKEN=... velmor-download-bench

#include "platform.h"
#include "update_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <QCoroTask>

#include <sys/resource.h>

#include <cstdio>

namespace {
// The running program is build 0, so any published build is newer.
class BenchPlatform : public Platform {
public:
    QString productVersion() const override { return QStringLiteral("0.0.0+0"); }
};

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QCoro::Task<int> run()
{
    const Connection connection = Connection::resolve(qEnvironmentVariable("VELMOR_SERVER_URL"), qEnvironmentVariable("VELMOR_API_TOKEN"));
    if (!connection.isValid())
        throw InvalidUrl(connection.problem.toStdString());
    const auto updates = UpdateService::fromConnection(connection);
    try {
        const std::optional<AppRelease> release = co_await updates->checkForUpdate();
        if (!release) {
            std::fprintf(stderr, "no release offered\n");
            co_return 2;
        }
        const QString file = co_await updates->download(*release, [](double) {});
        std::printf("%s %lld bytes\n", qPrintable(file), static_cast<long long>(release->size));
    } catch (const UpdateException &failure) {
        std::fprintf(stderr, "%s\n", qPrintable(failure.message()));
        co_return 1;
    }
    co_return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::install(std::make_unique<BenchPlatform>());
    const qint64 before = residentKiB();
    QElapsedTimer timer;
    timer.start();
    const int status = QCoro::waitFor(run());
    const qint64 elapsed = timer.elapsed();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("wall %lld ms, resident at start %lld KiB, peak %ld KiB, growth %lld KiB\n",
                static_cast<long long>(elapsed), static_cast<long long>(before), usage.ru_maxrss,
                static_cast<long long>(usage.ru_maxrss - before));
    return status;
}
