#include "chat_screen_state.h"
#include "quick_helpers.h"
#include "running_gateway.h"
#include "test_platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>
#include <utime.h>

// The whole self-update on Linux: the real client UI (in this process, standing in for an
// installed old build) finds a signed release on the real gateway, downloads and verifies it, and
// hands it to the real updater script under PowerShell 7, which replaces the installed executable
// with the new build and starts it.
namespace {
// This process plays the installed program; a child process stands in for its process id, so the
// updater has something to wait for and the test can "exit" by ending it.
class InstalledProgramPlatform : public TestPlatform {
public:
    QProcess *standIn = nullptr;
    // When set, the archive is replaced by these bytes between its verification and the start
    // of the updater, as another process could replace the file in TEMP.
    QByteArray swappedArchive;

    void startDetached(const QString &program, const QStringList &arguments) override
    {
        started.append({program, arguments});
        if (!swappedArchive.isEmpty()) {
            // The archive: after the interpreter's five options, the script and the process id.
            QFile archive(arguments.value(7));
            if (archive.open(QIODevice::WriteOnly | QIODevice::Truncate))
                archive.write(swappedArchive);
        }
        Platform::startDetached(program, arguments);
    }
    void exitProcess(int code) override
    {
        exitCodes.append(code);
        standIn->kill();
    }
};

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Every file below the folder with its digest, so two states of a tree compare whole.
QMap<QString, QByteArray> treeDigest(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path), fileDigest(path));
    }
    return tree;
}

// Processes whose executable is the given file.
QList<qint64> processesRunning(const QString &executable)
{
    QList<qint64> pids;
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget();
        if (!wanted.isEmpty() && target == wanted)
            pids.append(pid);
    }
    return pids;
}

// Changes one byte in the middle of every object of the releases folder (their names no longer
// match their bytes), so that an update made of changes fails and the archive is fetched instead;
// gives back what was there.
QMap<QString, QByteArray> corruptObjects(const QString &objectsDir)
{
    QMap<QString, QByteArray> saved;
    for (const QString &name : QDir(objectsDir).entryList(QDir::Files)) {
        QFile file(QDir(objectsDir).filePath(name));
        if (!file.open(QIODevice::ReadWrite))
            continue;
        const QByteArray bytes = file.readAll();
        saved.insert(file.fileName(), bytes);
        QByteArray changed = bytes;
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x5a);
        file.seek(0);
        file.write(changed);
    }
    return saved;
}

void restoreFiles(const QMap<QString, QByteArray> &saved)
{
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        QFile file(it.key());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(it.value());
    }
}

bool copyExecutable(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to)
        && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                         | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}
} // namespace

class UpdateEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString installDir;
    QString releasesDir;
    QString tempDir;
    QString signingKey;
    std::unique_ptr<RunningGateway> gateway;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    InstalledProgramPlatform *platform = nullptr;
    QProcess standIn;

    QQuickItem *waitForButton(const QString &name, int timeout = 20000)
    {
        QQuickItem *item = nullptr;
        return QTest::qWaitFor([&] { return (item = findButton(window, name)) != nullptr; }, timeout) ? item : nullptr;
    }

    // Publishes the given executable as a release of this build.
    bool publish(const QString &executable, int build)
    {
        const QString tree = dir.filePath(QStringLiteral("tree-%1").arg(build));
        QDir().mkpath(tree + QStringLiteral("/data"));
        if (!copyExecutable(executable, tree + QStringLiteral("/velmor")))
            return false;
        QFile data(tree + QStringLiteral("/data/notes.txt"));
        if (!data.open(QIODevice::WriteOnly))
            return false;
        data.write("build " + QByteArray::number(build) + "\n");
        data.close();
        QProcess release;
        release.start(QStringLiteral("python3"),
                      {QStringLiteral(VELMOR_MAKE_RELEASE), QStringLiteral("--install-dir"), tree,
                       QStringLiteral("--platform"), QStringLiteral("linux"), QStringLiteral("--version"),
                       QStringLiteral("0.1.%1").arg(build), QStringLiteral("--build"), QString::number(build),
                       QStringLiteral("--releases-dir"), releasesDir, QStringLiteral("--signing-key"), signingKey});
        // zstd -19 over the whole executable, and once more for each patch: minutes on a loaded
        // machine.
        if (!release.waitForFinished(600000) || release.exitCode() != 0) {
            qWarning() << release.readAllStandardError();
            return false;
        }
        return true;
    }

    // Requests the gateway logged whose line starts with the text.
    int requestsStartingWith(const QString &start) const
    {
        int count = 0;
        for (const auto &line : gateway->logLines())
            count += QString::fromStdString(line).startsWith(start) ? 1 : 0;
        return count;
    }
    QString objectsDir() const { return releasesDir + QStringLiteral("/linux/objects"); }

    QString archiveOf(int build) const
    {
        const QDir folder(releasesDir + QStringLiteral("/linux/%1").arg(build));
        const QStringList zips = folder.entryList({QStringLiteral("*.zip")}, QDir::Files);
        return zips.size() == 1 ? folder.filePath(zips.first()) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The PowerShell 7 that CMake found (VELMOR_PWSH, empty when it found none), else the one
        // on the PATH. Without one the program skips here, which CTest reports as not run.
        const QString pwsh = qEnvironmentVariableIsSet("VELMOR_PWSH")
                                 ? qEnvironmentVariable("VELMOR_PWSH")
                                 : QStandardPaths::findExecutable(QStringLiteral("pwsh"));
        if (pwsh.isEmpty() || !QFileInfo(pwsh).isExecutable())
            QSKIP("PowerShell 7 (pwsh) is not installed; the updater cannot run here.");
        // The client starts "pwsh" from the PATH, as on a user's machine: that one comes first.
        qputenv("PATH", (QFileInfo(pwsh).absolutePath() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());
        QStandardPaths::setTestModeEnabled(true);

        installDir = dir.filePath(QStringLiteral("Velmor [e2e] 'app'"));
        releasesDir = dir.filePath(QStringLiteral("releases"));
        tempDir = dir.filePath(QStringLiteral("temp"));
        QVERIFY(QDir().mkpath(installDir + QStringLiteral("/data")));
        QVERIFY(QDir().mkpath(tempDir));
        QVERIFY(QDir().mkpath(releasesDir));
        QVERIFY(copyExecutable(QStringLiteral(VELMOR_OLD_EXE), installDir + QStringLiteral("/velmor")));
        QFile keep(installDir + QStringLiteral("/data/notes.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("installed\n");
        keep.close();

        // The installed program trusts one publisher; every release here is signed by it.
        signingKey = dir.filePath(QStringLiteral("publisher.pem"));
        QProcess keygen;
        keygen.start(QStringLiteral("python3"), {QStringLiteral(VELMOR_MAKE_RELEASE), QStringLiteral("--new-key"), signingKey});
        QVERIFY(keygen.waitForFinished(60000));
        QCOMPARE(keygen.exitCode(), 0);
        const QByteArray publicKey = QByteArray::fromBase64(keygen.readAllStandardOutput().trimmed());
        QCOMPARE(publicKey.size(), 32);
        // The installed build was published too: later releases carry patches from its files, so
        // an update to them can be made of the changes alone.
        QVERIFY(publish(QStringLiteral(VELMOR_OLD_EXE), VELMOR_OLD_BUILD));

        standIn.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(standIn.waitForStarted());

        auto owned = std::make_unique<InstalledProgramPlatform>();
        platform = owned.get();
        Platform::install(std::move(owned));
        platform->standIn = &standIn;
        platform->realDialogs = true;
        platform->version = QStringLiteral("0.1.0+%1").arg(VELMOR_OLD_BUILD);
        platform->executable = installDir + QStringLiteral("/velmor");
        platform->pid = standIn.processId();
        platform->temp = tempDir;
        platform->platformName = QStringLiteral("linux");
        platform->interpreter = QStringLiteral("pwsh");
        platform->publisherKey = publicKey;
        // PowerShell 7 takes many seconds to start on a loaded machine; the program waits for the
        // updater to say it has started before it ends.
        platform->limits.updaterStart = std::chrono::seconds(180);

        GatewayConfig config;
        config.port = 0;
        config.apiToken = testToken;
        config.releasesDir = releasesDir.toStdString();
        gateway = std::make_unique<RunningGateway>(config);
        // The new build inherits these through the updater and talks to the same gateway.
        qputenv("VELMOR_SERVER_URL", QByteArray::fromStdString(gateway->baseUrl()));
        qputenv("VELMOR_API_TOKEN", testToken);
        qputenv("TEMP", tempDir.toUtf8());
    }

    void cleanupTestCase()
    {
        for (qint64 pid : processesRunning(installDir + QStringLiteral("/velmor")))
            ::kill(pid_t(pid), SIGKILL);
        standIn.kill();
        standIn.waitForFinished();
        engine.reset();
    }

    void aTamperedArchiveLeavesTheInstallationAsItWas()
    {
        QVERIFY(publish(QStringLiteral(VELMOR_NEXT_EXE), VELMOR_NEXT_BUILD - 1));
        const auto before = treeDigest(installDir);

        window = loadVelmorApp(engine);
        QVERIFY(window);
        QQuickItem *update = waitForButton(QStringLiteral("Update"));
        QVERIFY2(update, "the release was not offered");

        // Once the offer is on screen, the archive on the server changes under the announced
        // digest (same length, one byte different).
        const QString archive = archiveOf(VELMOR_NEXT_BUILD - 1);
        QFile file(archive);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 middle = file.size() / 2;
        file.seek(middle);
        const char original = file.read(1).at(0);
        file.seek(middle);
        file.write(QByteArray(1, char(original ^ 0x5a)));
        file.close();
        // The objects too: the changes cannot be applied, so the archive is fetched, once.
        const auto objects = corruptObjects(objectsDir());
        QVERIFY(!objects.isEmpty());

        QVERIFY(pressAccessibly(update));
        QVERIFY(findOne(window, QStringLiteral("Update failed")) || waitForButton(QStringLiteral("OK")));
        QVERIFY(waitForButton(QStringLiteral("OK")));
        QVERIFY(findOne(window, QStringLiteral("The update checksum did not match.")));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("OK"))));

        QCOMPARE(treeDigest(installDir), before);
        QVERIFY(platform->started.isEmpty());
        QVERIFY(platform->exitCodes.isEmpty());
        QVERIFY(!QFile::exists(tempDir + QStringLiteral("/corvane-update.zip")));
        QVERIFY(!QFileInfo::exists(tempDir + QStringLiteral("/corvane-update")));
        QVERIFY(requestsStartingWith(QStringLiteral("GET /api/releases/linux/objects/")) >= 1);
        QCOMPARE(requestsStartingWith(QStringLiteral("GET /api/releases/linux/%1/velmor-").arg(VELMOR_NEXT_BUILD - 1)), 1);
        restoreFiles(objects);
    }

    void anArchiveSwappedAfterItsCheckIsRefusedAndTheOldBuildStarts()
    {
        QVERIFY(window);
        const int build = VELMOR_NEXT_BUILD + 5;
        QVERIFY(publish(QStringLiteral(VELMOR_NEXT_EXE), build));
        const auto before = treeDigest(installDir);
        // Another signed release of the same publisher: a real archive, but not the one verified.
        QFile other(archiveOf(VELMOR_NEXT_BUILD - 1));
        QVERIFY(other.open(QIODevice::ReadOnly));
        platform->swappedArchive = other.readAll();
        // The changes cannot be applied (the objects are damaged): the archive is fetched.
        const auto objects = corruptObjects(objectsDir());

        auto *chat = window->findChild<ChatScreenState *>();
        QVERIFY(chat);
        QTRY_VERIFY(!chat->checkingForUpdate());
        chat->onApplicationStateChanged(Qt::ApplicationActive);
        QQuickItem *update = waitForButton(QStringLiteral("Update"));
        QVERIFY2(update, "the release was not offered");
        QVERIFY(pressAccessibly(update));
        QTRY_COMPARE_WITH_TIMEOUT(platform->exitCodes, QList<int>{0}, 60000);

        // The updater checks its own copy against the digest it was given, installs nothing and
        // starts the installed (old) build again.
        const QString installed = installDir + QStringLiteral("/velmor");
        const QString result = tempDir + QStringLiteral("/corvane-update-result.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(result) && !processesRunning(installed).isEmpty(), 90000);
        QCOMPARE(fileDigest(installed), fileDigest(QStringLiteral(VELMOR_OLD_EXE)));
        QCOMPARE(treeDigest(installDir), before);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(tempDir + QStringLiteral("/corvane-update.zip"))
                                     && !QFile::exists(tempDir + QStringLiteral("/corvane-update.ps1")),
                                 30000);

        // The next start shows the outcome once.
        chat->_showUpdateResult();
        QCOMPARE(chat->notice(), QStringLiteral("The update could not be installed; the previous version was restored. "
                                                "The update archive is not the one that was downloaded and verified."));
        QVERIFY(!QFile::exists(result));

        // Back to a running "installed program" for the next case, without this release.
        for (qint64 pid : processesRunning(installed))
            ::kill(pid_t(pid), SIGKILL);
        QVERIFY(QDir(releasesDir + QStringLiteral("/linux/%1").arg(build)).removeRecursively());
        restoreFiles(objects);
        platform->swappedArchive.clear();
        platform->exitCodes.clear();
        platform->started.clear();
        standIn.waitForFinished(5000);
        standIn.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(standIn.waitForStarted());
        platform->pid = standIn.processId();
        // A program that has handed over keeps any further check from starting until it ends;
        // the next case starts the window afresh, as the next start of the program would.
        platform->log.clear();
        engine.reset();
        window = loadVelmorApp(engine);
        QVERIFY(window);
        chat = window->findChild<ChatScreenState *>();
        QVERIFY(chat);
        // Its first check may offer an earlier release of this run again; it is declined.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (QQuickItem *later = findButton(window, QStringLiteral("Later")))
                    pressAccessibly(later);
                return chat->offeredBuild().has_value() || !platform->log.isEmpty();
            }() && !chat->checkingForUpdate(),
            30000);
    }

    void aNewerBuildReplacesTheInstalledOneAndStarts()
    {
        QVERIFY(window);
        QVERIFY(publish(QStringLiteral(VELMOR_NEXT_EXE), VELMOR_NEXT_BUILD));
        auto *chat = window->findChild<ChatScreenState *>();
        QVERIFY(chat);
        QTRY_VERIFY(!chat->checkingForUpdate());
        chat->onApplicationStateChanged(Qt::ApplicationActive);

        QQuickItem *update = waitForButton(QStringLiteral("Update"));
        QVERIFY2(update, "the newer release was not offered");
        const int objectsBefore = requestsStartingWith(QStringLiteral("GET /api/releases/linux/objects/"));
        QVERIFY(pressAccessibly(update));
        QTRY_COMPARE_WITH_TIMEOUT(platform->exitCodes, QList<int>{0}, 60000);
        QCOMPARE(platform->started.size(), 1);
        QCOMPARE(platform->started[0].program, QStringLiteral("pwsh"));
        // Made of the changes to the installed build: the updater got the staged folder and the
        // signed manifest's digest, and the archive was never fetched.
        const QStringList arguments = platform->started[0].arguments;
        QCOMPARE(arguments.value(7), tempDir + QStringLiteral("/corvane-update"));
        QCOMPARE(arguments.value(10), QString());
        QCOMPARE(arguments.value(12).size(), 64);
        QCOMPARE(requestsStartingWith(QStringLiteral("GET /api/releases/linux/%1/velmor-").arg(VELMOR_NEXT_BUILD)), 0);
        QVERIFY(requestsStartingWith(QStringLiteral("GET /api/releases/linux/objects/")) > objectsBefore);

        // The updater waits for the stand-in to end (it was ended above), swaps the files and
        // starts the new build from the same folder.
        const QString installed = installDir + QStringLiteral("/velmor");
        const QByteArray next = fileDigest(QStringLiteral(VELMOR_NEXT_EXE));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(installDir + QStringLiteral("/runtime-manifest.json"))
                                     && fileDigest(installed) == next,
                                 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!processesRunning(installed).isEmpty(), 30000);
        QFile notes(installDir + QStringLiteral("/data/notes.txt"));
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QCOMPARE(notes.readAll(), "build " + QByteArray::number(VELMOR_NEXT_BUILD) + "\n");

        // The new build asks the gateway for updates in its turn: it runs, as build NEXT.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                int checks = 0;
                for (const auto &line : gateway->logLines())
                    checks += line.rfind("GET /api/update", 0) == 0 ? 1 : 0;
                return checks >= 3;
            }(),
            30000);

        // The updater says what it did, for the next start to show (the new build reads its own
        // temporary folder, not this test's), and cleans up after itself.
        QFile result(tempDir + QStringLiteral("/corvane-update-result.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(result.exists(), 30000);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), "installed\t" + QByteArray::number(VELMOR_NEXT_BUILD) + "\n");
        result.close();
        QVERIFY(result.remove());
        // The updater ends (its folders gone) only once the new build has said that its window is
        // up; without that it would end it, roll back and write "restored" here instead.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(tempDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty(), 30000);
        QCOMPARE(fileDigest(installed), next);
        QVERIFY(!processesRunning(installed).isEmpty());
    }
};

QTEST_MAIN(UpdateEndToEndTest)
#include "update_e2e_test.moc"
