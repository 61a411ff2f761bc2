#include "openssl_setup.h"
#include "platform.h"
#include "windows_process.h"
#include "windows_window.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QStandardPaths>

#include <cstdio>
#include <exception>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

Q_IMPORT_QML_PLUGIN(VelmorPlugin)

namespace {
// Each platform service is checked in its own guard: a failure is reported and start-up goes on.
template<typename Step>
void registerService(const char *name, Step step)
{
    try {
        step();
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "Could not register %s: %s\n", name, failure.what());
    } catch (...) {
        std::fprintf(stderr, "Could not register %s.\n", name);
    }
}
#ifdef Q_OS_WIN
// Under wine (which exports wine_get_version from its ntdll) Qt Quick's Direct3D 11 back end draws
// nothing: wine's shader compiler rejects Qt's HLSL, so no pipeline is built. OpenGL draws, and
// only the basic render loop lets the process end after main returns. Real Windows keeps Qt's
// defaults, and a variable the user set is left alone.
void useWineRendering()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version"))
        return;
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        qputenv("QSG_RHI_BACKEND", "opengl");
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP"))
        qputenv("QSG_RENDER_LOOP", "basic");
}
#endif

// The logo badge, drawn for each size the system asks for (window, title bar, task switcher).
QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 40, 48, 64, 256})
        icon.addFile(QStringLiteral(":/velmor/icons/velmor-%1.png").arg(size), QSize(size, size));
    return icon;
}
} // namespace

int main(int argc, char *argv[])
{
    // Before anything else can load a library: DLLs only from the program's folder and System32.
    WindowsProcess::restrictDllSearch();
    // Before any other OpenSSL call: no configuration file, and so no library it names.
    initialiseOpenSsl();
    // One Velmor per session: a second start brings the running one's window to the front and
    // ends (exit code 0). The first may still be starting; one that is ending is waited for.
    if (!WindowsProcess::claimSingleInstance(WindowsWindow::activateRunningWindow, std::chrono::seconds(10)))
        return 0;
#ifdef Q_OS_WIN
    useWineRendering();
#endif
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmor"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmor"));
    QGuiApplication::setWindowIcon(applicationIcon());
    WindowsWindow::watchWindows(app);

    registerService("version information", [] {
#ifdef VELMOR_EXECUTABLE_VERSION
        Platform::setBuiltInProductVersion(QStringLiteral(VELMOR_EXECUTABLE_VERSION));
#endif
        QGuiApplication::setApplicationVersion(Platform::instance().productVersion());
    });
    registerService("standard folders", [] {
        if (QStandardPaths::writableLocation(QStandardPaths::TempLocation).isEmpty())
            throw std::runtime_error("no temporary folder");
    });

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Velmor/CorvaneApp.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
