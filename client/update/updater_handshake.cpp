#include "updater_handshake.h"

#include "first_frame.h"
#include "platform.h"
#include "update_service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>

#include <QCoroTimer>

#include <optional>

namespace UpdaterHandshake {

namespace {
using namespace std::chrono_literals;

// How often the marker is looked for: the script's start takes seconds, a tenth more is nothing.
constexpr auto pollInterval = 100ms;

QString markerPath(const QString &folder)
{
    return QDir(folder).filePath(QString::fromLatin1(UpdaterContract::startedMarkerName));
}

// The marker's fields when it is there, whole (one line with its line feed), and this hand-off's:
// the same process and build.
std::optional<QStringList> readOwnMarker(const QString &path, const UpdaterContract::HandOff &handOff)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.read(64 * 1024);
    if (!text.endsWith('\n'))
        return std::nullopt;
    const QStringList fields = QString::fromUtf8(text.chopped(1)).split(u'\t');
    if (fields.size() < 3 || fields[1] != QString::number(handOff.processId) || fields[2] != QString::number(handOff.build))
        return std::nullopt;
    return fields;
}

bool saysStarted(const QStringList &fields)
{
    return fields[0] == QLatin1String(UpdaterContract::markerStarted) && fields.size() == 3;
}

bool saysCannotRun(const QStringList &fields)
{
    return fields[0] == QLatin1String(UpdaterContract::markerCannotRun) && fields.size() == 4;
}

void removeHandedFiles(const UpdaterContract::HandOff &handOff)
{
    // The archive, or the folder of files rebuilt from patches.
    if (QFileInfo(handOff.archive).isDir())
        QDir(handOff.archive).removeRecursively();
    else
        QFile::remove(handOff.archive);
    QFile::remove(handOff.script);
}
} // namespace

QString notStartedMessage()
{
    return QStringLiteral(
        "The updater did not start, so the update was not installed. Scripts may be blocked on this computer: by an "
        "execution policy set by an administrator, by application control such as AppLocker, or by security "
        "software. This version goes on running.");
}

QString cannotRunMessage(const QString &reason)
{
    return QStringLiteral("The updater cannot work on this computer, so the update was not installed. ") + reason;
}

void clearStartedMarker(const QString &folder)
{
    QFile marker(markerPath(folder));
    if (marker.exists() && !marker.remove())
        throw PlatformFailure(QStringLiteral("Could not remove %1: %2")
                                  .arg(QDir::toNativeSeparators(marker.fileName()), marker.errorString()));
}

QCoro::Task<> awaitUpdaterStart(UpdaterContract::HandOff handOff, QString folder, std::chrono::milliseconds limit)
{
    const QString path = markerPath(folder);
    // What the script said, when it said it in time or at the very last moment.
    const auto answer = [&]() -> bool {
        const std::optional<QStringList> fields = readOwnMarker(path, handOff);
        if (!fields)
            return false;
        if (saysStarted(*fields))
            return true;
        if (saysCannotRun(*fields)) {
            removeHandedFiles(handOff);
            QFile::remove(path);
            throw UpdateException(cannotRunMessage(fields->at(3)));
        }
        return false;
    };

    const QDeadlineTimer deadline(limit);
    while (!deadline.hasExpired()) {
        if (answer())
            co_return;
        co_await QCoro::sleepFor(pollInterval);
    }

    // Given up. The marker's place is taken, and stays so until the next hand-off: a script that
    // starts late must not go on to wait for this program, which stays, and install once the user
    // has closed it.
    QFile claim(path);
    if (claim.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        claim.write(QByteArray(UpdaterContract::markerAbandoned) + '\t' + QByteArray::number(handOff.processId) + '\t'
                    + QByteArray::number(handOff.build) + '\n');
        claim.close();
        removeHandedFiles(handOff);
        throw UpdateException(notStartedMessage());
    }
    // The place was taken just now: by the script, at the last moment.
    if (answer())
        co_return;
    removeHandedFiles(handOff);
    throw UpdateException(notStartedMessage());
}

void reportReadyAfterFirstFrame(QQuickItem *item)
{
    if (!item || !qEnvironmentVariableIsSet(UpdaterContract::readyVariable))
        return;
    const QString marker = qEnvironmentVariable(UpdaterContract::readyVariable);
    // Not handed on to anything this build starts later, such as the next updater.
    qunsetenv(UpdaterContract::readyVariable);
    if (marker.isEmpty())
        return;

    const auto report = [marker] {
        QFile file(marker);
        // Created where nothing is; never replaces a file.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            file.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    };
    afterNextFrame(item, item, report);
}

} // namespace UpdaterHandshake
