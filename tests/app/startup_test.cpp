#include "openssl_setup.h"
#include "platform.h"
#include "update_service.h"
#include "wait.h"
#include "windows_process.h"
#include "windows_window.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
#include <openssl/evp.h>
#endif

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#include <cstdio>
#include <memory>

// The start-up steps of client/app/main.cpp, each in a process of its own, since each changes the
// whole process once: this program starts itself as a child (--startup-child MODE ...) that takes
// the step or leaves it out, then does what Velmor does next. A library that marks when it is
// loaded (planted_module) stands in for one planted by another user.
namespace {
const QString childFlag = QStringLiteral("--startup-child");
const QString plantedMarkerVariable = QStringLiteral("VELMOR_PLANTED_MARKER");

QString plantedModulePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/" VELMOR_PLANTED_MODULE);
}

// Whether a file is there, by its folder's listing: under wine a file looked up by its name
// before it was there can stay "missing" for that name a while after another process made it.
bool listed(const QString &path)
{
    const QFileInfo file(path);
    return file.absoluteDir().entryList(QDir::Files).contains(file.fileName());
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

struct ChildResult {
    int exitCode = -1;
    QString output;
};

ChildResult runChild(const QStringList &arguments, const QString &folder, const QProcessEnvironment &environment)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{childFlag} + arguments);
    child.setWorkingDirectory(folder);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start();
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return {-1, QStringLiteral("(timed out)")};
    }
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
            QString::fromLocal8Bit(child.readAll()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).trimmed()};
}

#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
// RFC 8032, section 7.1, test 1: an Ed25519 public key and its signature of the empty message.
const QByteArray rfc8032PublicKey =
    QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray rfc8032Signature = QByteArray::fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b");

// An Ed25519 check made with the calls the update's signature check makes.
bool ed25519Verifies(const QByteArray &publicKey, const QByteArray &signature, const QByteArray &message)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                    std::size_t(publicKey.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            std::size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            std::size_t(message.size()))
        == 1;
}

#endif

// The child's steps. It prints what it found and ends with 0, or with 3 for a check that failed.
int child(const QStringList &arguments)
{
    const QString mode = arguments.value(2);
    const bool takeStep = arguments.value(3) == QLatin1String("1");
    std::FILE *out = stdout;
    if (mode == QLatin1String("openssl")) {
#ifdef VELMOR_HAVE_OPENSSL_CRYPTO
        if (takeStep)
            initialiseOpenSsl();
        // What an update checks: the archive's SHA-256, as the program computes it, and an
        // Ed25519 signature.
        const QString digest = waitOrThrow(sha256OfFile(arguments.value(4)));
        const bool digestMatches = digest == arguments.value(5);
        const bool signatureMatches = ed25519Verifies(rfc8032PublicKey, rfc8032Signature, QByteArray());
        std::fprintf(out, "digest %s\nsignature %s\n", digestMatches ? "ok" : "wrong", signatureMatches ? "ok" : "wrong");
        return digestMatches && signatureMatches ? 0 : 3;
#else
        return 3;
#endif
    }
    if (mode == QLatin1String("library")) {
#ifdef Q_OS_WIN
        if (takeStep && !WindowsProcess::restrictDllSearch()) {
            std::fprintf(out, "restricting the DLL search failed\n");
            return 3;
        }
        const HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t *>(arguments.value(4).utf16()));
        std::fprintf(out, "%s\n", module ? "loaded" : "not loaded");
        return 0;
#else
        return 3;
#endif
    }
    if (mode == QLatin1String("folder")) {
        // Written whole under another name first: the test reads it as soon as it is there.
        const QString target = arguments.value(4);
        QFile file(target + QStringLiteral(".part"));
        if (!file.open(QIODevice::WriteOnly))
            return 3;
        file.write(QDir::toNativeSeparators(QDir::currentPath()).toUtf8());
        file.close();
        return QFile::rename(file.fileName(), target) ? 0 : 3;
    }
    std::fprintf(out, "unknown mode %s\n", qPrintable(mode));
    return 3;
}

} // namespace

class StartupTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The dark frame's attribute by Windows build: 20 from 20H1 (first in build 18985), 19 from
    // 1809 to 1909, none before.
    void darkTitleBarAttribute_data()
    {
        QTest::addColumn<int>("build");
        QTest::addColumn<int>("attribute");
        QTest::newRow("Windows 10 1507") << 10240 << 0;
        QTest::newRow("Windows 10 1803") << 17134 << 0;
        QTest::newRow("Windows 10 1809") << 17763 << 19;
        QTest::newRow("Windows 10 1909") << 18363 << 19;
        QTest::newRow("last build before 20H1's attribute") << 18984 << 19;
        QTest::newRow("first build with 20H1's attribute") << 18985 << 20;
        QTest::newRow("Windows 10 2004 (20H1)") << 19041 << 20;
        QTest::newRow("Windows 10 22H2") << 19045 << 20;
        QTest::newRow("Windows 11 21H2") << 22000 << 20;
        QTest::newRow("Windows 11 24H2") << 26100 << 20;
    }
    void darkTitleBarAttribute()
    {
        QFETCH(int, build);
        QFETCH(int, attribute);
        QCOMPARE(WindowsWindow::darkTitleBarAttribute(build), attribute);
    }

    // An openssl.cnf naming a library as a provider is never read: the library is not loaded,
    // and the update's digest and signature checks still work. Without the initialisation the
    // same child loads it, which shows the file is read there. OPENSSL_CONF names the file:
    // OpenSSL reads it in place of the one in its built-in folder, through the same loading.
    // (That folder, "/opt/winsdk/prefix/ssl" in the Windows build, is a path on the current
    // drive for Windows, but wine takes it for a path of the Linux side.)
    void plantedOpenSslConfigurationIsNeverRead()
    {
#ifndef VELMOR_HAVE_OPENSSL_CRYPTO
        QSKIP("built without OpenSSL");
#else
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString module = plantedModulePath();
        QVERIFY2(QFileInfo::exists(module), qPrintable(module));
        const QString marker = work.filePath(QStringLiteral("planted-module-loaded"));
        const QString configuration = work.filePath(QStringLiteral("openssl.cnf"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(plantedMarkerVariable, QDir::toNativeSeparators(marker));
        environment.insert(QStringLiteral("OPENSSL_CONF"), QDir::toNativeSeparators(configuration));
        // The default provider stays active beside it, as an attacker would keep it, so that
        // nothing else fails. Backslashes would be escapes here: the path goes with slashes.
        writeFile(configuration, "openssl_conf = planted_init\n"
                                 "[planted_init]\n"
                                 "providers = planted_providers\n"
                                 "[planted_providers]\n"
                                 "default = planted_default\n"
                                 "planted = planted_provider\n"
                                 "[planted_default]\n"
                                 "activate = 1\n"
                                 "[planted_provider]\n"
                                 "module = "
                                     + QDir::fromNativeSeparators(module).toUtf8() + "\n"
                                     + "activate = 1\n");
        const QString archive = work.filePath(QStringLiteral("corvane-update.zip"));
        const QByteArray content("an archive to check\n");
        writeFile(archive, content);
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

        const ChildResult without = runChild({QStringLiteral("openssl"), QStringLiteral("0"), archive, digest}, work.path(),
                                             environment);
        QVERIFY2(listed(marker),
                 qPrintable(QStringLiteral("without the initialisation OpenSSL should read %1 and load the library; "
                                           "the child said: %2")
                                .arg(configuration, without.output)));
        QVERIFY(QFile::remove(marker));

        const ChildResult with = runChild({QStringLiteral("openssl"), QStringLiteral("1"), archive, digest}, work.path(),
                                          environment);
        QVERIFY2(!listed(marker), "the library named by the planted openssl.cnf was loaded");
        QCOMPARE(with.output, QStringLiteral("digest ok\nsignature ok"));
        QCOMPARE(with.exitCode, 0);
#endif
    }

    // Once the DLL search is restricted, a DLL in the current folder is not loaded by its name;
    // the program's own folder is still searched. Without the restriction the same DLL loads.
    void dllSearchLeavesOutTheCurrentFolder()
    {
#ifndef Q_OS_WIN
        QSKIP("Windows only");
#else
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString name = QStringLiteral("velmor-planted-in-current-folder.dll");
        QVERIFY(QFile::copy(plantedModulePath(), work.filePath(name)));
        const QString marker = work.filePath(QStringLiteral("planted-module-loaded"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(plantedMarkerVariable, QDir::toNativeSeparators(marker));

        const ChildResult without = runChild({QStringLiteral("library"), QStringLiteral("0"), name}, work.path(), environment);
        QCOMPARE(without.output, QStringLiteral("loaded"));
        QVERIFY(QFile::remove(marker));

        const ChildResult with = runChild({QStringLiteral("library"), QStringLiteral("1"), name}, work.path(), environment);
        QCOMPARE(with.output, QStringLiteral("not loaded"));
        QCOMPARE(with.exitCode, 0);
        QVERIFY(!listed(marker));

        const ChildResult ownFolder = runChild({QStringLiteral("library"), QStringLiteral("1"), QStringLiteral(VELMOR_PLANTED_MODULE)},
                                               work.path(), environment);
        QCOMPARE(ownFolder.output, QStringLiteral("loaded"));
#endif
    }

    // A program Velmor starts (the updater's PowerShell) works in the system folder, not in
    // the folder Velmor was started in.
    void startedProgramWorksInTheSystemFolder()
    {
#ifndef Q_OS_WIN
        QSKIP("Windows only");
#else
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work.path()));
        const QString report = work.filePath(QStringLiteral("working-folder.txt"));
        Platform::instance().startDetached(QCoreApplication::applicationFilePath(),
                                           {childFlag, QStringLiteral("folder"), QStringLiteral("0"), report});
        QDir::setCurrent(previous);
        QTRY_VERIFY_WITH_TIMEOUT(listed(report), 120000);
        QFile file(report);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        wchar_t system[MAX_PATH];
        const UINT length = GetSystemDirectoryW(system, MAX_PATH);
        QVERIFY(length > 0 && length < MAX_PATH);
        QCOMPARE(QString::fromUtf8(file.readAll()).toLower(), QString::fromWCharArray(system, int(length)).toLower());
#endif
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == childFlag) {
        QCoreApplication application(argc, argv);
        return child(application.arguments());
    }
    QCoreApplication application(argc, argv);
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_test.moc"
