#include "platform.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

// The production platform's Windows code on Windows (or wine): the version resource read back,
// the per-user config folder and the temporary folder. This program carries the same version
// resource as Velmor.exe.
class WindowsPlatformTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Velmor")); }

    // ProductVersion "X.Y.Z+B" comes from the running executable's version resource, not from a
    // compiled-in text: the build number updates are compared by is the one Windows shows.
    void productVersionFromTheResource()
    {
        const Platform &platform = Platform::instance();
        QCOMPARE(platform.productVersion(), QStringLiteral(VELMOR_PRODUCT_VERSION));
        QCOMPARE(platform.buildNumber(), QStringLiteral(VELMOR_BUILD_NUMBER));
    }

    // config.json lives in %LOCALAPPDATA%\Velmor, the per-user folder that is not roamed.
    void configUnderLocalAppData()
    {
        const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
        QVERIFY(!localAppData.isEmpty());
        QCOMPARE(QDir::cleanPath(Settings::configFilePath()).toLower(),
                 QDir::cleanPath(QDir::fromNativeSeparators(localAppData) + QStringLiteral("/Velmor/config.json"))
                     .toLower());
    }

    // The updater script goes to the user's TEMP folder.
    void temporaryFolderIsTemp()
    {
        const QString temp = qEnvironmentVariable("TEMP");
        QVERIFY(!temp.isEmpty());
        const QString folder = Platform::instance().tempDirectory();
        QVERIFY(QFileInfo(folder).isAbsolute());
        QCOMPARE(QFileInfo(folder).canonicalFilePath().toLower(), QFileInfo(temp).canonicalFilePath().toLower());
    }

    void windowsUpdates()
    {
        QCOMPARE(Platform::instance().updatePlatform(), QStringLiteral("windows"));
        // Windows PowerShell by its absolute path under the system folder, never through the search
        // path, where a program of the same name could stand first.
        const QString system = qEnvironmentVariable("SystemRoot") + QStringLiteral("\\system32");
        QCOMPARE(Platform::instance().updaterInterpreter().toLower(),
                 (system + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe")).toLower());
    }
};

QTEST_GUILESS_MAIN(WindowsPlatformTest)
#include "windows_platform_test.moc"
