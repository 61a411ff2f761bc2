// Updates an installed tree to the newest release on a gateway the way the update flow does: the
// release check, the plan from the signed manifest and the patch index, the objects fetched, every
// file rebuilt in the staging folder and checked there. Prints what it fetched against the whole
// archive, and how long planning and rebuilding took. bench/delta.sh runs it on two real builds.
//
//   VELMOR_SERVER_URL=http://127.0.0.1:PORT/ VELMOR_API_TOKEN=...
//   VELMOR_BENCH_EXECUTABLE=/path/to/installed/Velmor.exe VELMOR_BENCH_PLATFORM=windows
//   TMPDIR=... velmor-delta-bench
//
// Output, one "name value" per line: path (delta or archive), archive_bytes, fetched_bytes
// (manifest + index + objects, or the archive), ratio_percent, reused, patched, whole,
// plan_ms, stage_ms.

#include "delta_update.h"
#include "platform.h"
#include "update_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <QCoroTask>

#include <cstdio>

namespace {
// Build 0 of the platform the releases are for, installed where VELMOR_BENCH_EXECUTABLE lies: the
// newest release is offered, and the installed files are the ones the plan starts from.
class BenchPlatform : public Platform {
public:
    QString productVersion() const override { return QStringLiteral("0.0.0+0"); }
    QString executablePath() const override { return qEnvironmentVariable("VELMOR_BENCH_EXECUTABLE"); }
    QString updatePlatform() const override { return qEnvironmentVariable("VELMOR_BENCH_PLATFORM", QStringLiteral("windows")); }
};

void print(const char *name, long long value)
{
    std::printf("%s %lld\n", name, value);
}

QCoro::Task<int> run()
{
    const Connection connection = Connection::resolve(qEnvironmentVariable("VELMOR_SERVER_URL"), qEnvironmentVariable("VELMOR_API_TOKEN"));
    if (!connection.isValid())
        throw InvalidUrl(connection.problem.toStdString());
    const auto updates = UpdateService::fromConnection(connection);
    try {
        auto checking = updates->checkForUpdate();
        const std::optional<AppRelease> release = co_await checking;
        if (!release) {
            std::fprintf(stderr, "no release offered\n");
            co_return 2;
        }
        if (!updates->offersDelta(*release)) {
            std::fprintf(stderr, "the release offers no delta update\n");
            co_return 2;
        }
        QElapsedTimer timer;
        timer.start();
        auto planning = updates->planDelta(*release);
        const DeltaPlan plan = co_await planning;
        const qint64 planned = timer.elapsed();
        qint64 reused = 0, patched = 0, whole = 0;
        for (const DeltaPlan::File &file : plan.files) {
            if (file.source == DeltaPlan::Source::Reuse)
                ++reused;
            else if (file.source == DeltaPlan::Source::Patch)
                ++patched;
            else
                ++whole;
        }
        const qint64 small = release->manifest->size + release->delta->size;
        // The flow takes the archive when the changes would cost more than half of it.
        const bool delta = plan.fetchBytes * 2 <= release->size;
        qint64 staged = 0;
        if (delta) {
            timer.restart();
            auto staging = updates->stageDelta(*release, plan, [](double) {});
            const QString folder = co_await staging;
            staged = timer.elapsed();
            std::fprintf(stderr, "staged in %s\n", qPrintable(folder));
        }
        const qint64 fetched = delta ? small + plan.fetchBytes : small + release->size;
        std::printf("path %s\n", delta ? "delta" : "archive");
        print("archive_bytes", release->size);
        print("fetched_bytes", fetched);
        std::printf("ratio_percent %.3f\n", 100.0 * double(fetched) / double(release->size));
        print("reused", reused);
        print("patched", patched);
        print("whole", whole);
        print("plan_ms", planned);
        print("stage_ms", staged);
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
    return QCoro::waitFor(run());
}
