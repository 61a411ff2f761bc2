// The running program and the programs it starts: its folders, its identity, the updater's
// interpreter, detached processes and the exit.
#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

QString Platform::tempDirectory() const
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (path.isEmpty() || !QFileInfo(path).isDir())
        throw PlatformFailure(QStringLiteral("There is no temporary folder."));
    return QDir(path).absolutePath();
}

QString Platform::executablePath() const
{
    const QString path = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

qint64 Platform::processId() const
{
    return QCoreApplication::applicationPid();
}

QString Platform::updatePlatform() const
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QString Platform::updaterInterpreter() const
{
#ifdef Q_OS_WIN
    // Never through the search path, where another powershell.exe may come first.
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        throw PlatformFailure(QStringLiteral("The Windows system folder was not found."));
    return QString::fromWCharArray(system, int(length)) + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe");
#else
    return QStringLiteral("pwsh");
#endif
}

QByteArray Platform::updatePublisherKey() const
{
#ifdef VELMOR_UPDATE_PUBLIC_KEY
    return QByteArray::fromBase64(QByteArrayLiteral(VELMOR_UPDATE_PUBLIC_KEY));
#else
    return {};
#endif
}

void Platform::startDetached(const QString &program, const QStringList &arguments)
{
    // A bare name is looked up on the search path only: a program of that name in the current
    // folder is never started. An absolute path is taken as it is.
    const QString resolved = QDir::isAbsolutePath(program) ? (QFileInfo(program).isExecutable() ? program : QString())
                                                           : QStandardPaths::findExecutable(program);
    if (resolved.isEmpty())
        throw ProgramNotFound(QStringLiteral("%1 was not found.").arg(program));
    QProcess process;
    process.setProgram(resolved);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment.value(QStringLiteral("TEMP")).isEmpty())
        environment.insert(QStringLiteral("TEMP"), tempDirectory());
    process.setProcessEnvironment(environment);
#ifdef Q_OS_WIN
    // In the system folder, not in this program's: a folder the started program works in is held
    // open (the updater could not replace or remove it), and what that program looks for by a
    // relative name is never taken from the install folder, the downloads or a share.
    wchar_t system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    if (systemLength == 0 || systemLength >= MAX_PATH)
        throw PlatformFailure(QStringLiteral("The Windows system folder was not found."));
    process.setWorkingDirectory(QString::fromWCharArray(system, int(systemLength)));
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        // No console window flashes up for the updater.
        args->flags = (args->flags & ~DWORD(CREATE_NEW_CONSOLE)) | CREATE_NO_WINDOW;
    });
#endif
    if (!process.startDetached())
        throw PlatformFailure(QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
}

void Platform::exitProcess(int code)
{
    QCoreApplication::exit(code);
}
