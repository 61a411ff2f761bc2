/*
 * Starts the Qt Quick program: names the application, runs the guarded start-up checks, sets
 * locale and style, then loads the root QML and enters the event loop. The exit code is 1 when no
 * root object could be created.
 */
#include "platform.h"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QStandardPaths>

#include <cstdio>
#include <exception>

// A statically linked QML plugin has to be imported by name, or the engine cannot find its types.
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
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Velmor"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velmor"));

    registerService("version information", [] {
#ifdef VELMOR_EXECUTABLE_VERSION
        // Handed over before productVersion() is read below.
        Platform::setBuiltInProductVersion(QStringLiteral(VELMOR_EXECUTABLE_VERSION));
#endif
        QGuiApplication::setApplicationVersion(Platform::instance().productVersion());
    });
    registerService("standard folders", [] {
        if (QStandardPaths::writableLocation(QStandardPaths::TempLocation).isEmpty())
            throw std::runtime_error("no temporary folder");
    });

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The style has to be chosen before QML that uses Qt Quick Controls is loaded; later calls
    // have no effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Queued, because exit() does nothing until the event loop runs.
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Velmor/CorvaneApp.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
