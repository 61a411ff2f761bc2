/*
 * Checks how settings from several sources are merged, validated, saved to a JSON config file and
 * turned into a connection. Some tests fill the layers of SettingsSources by hand, others let
 * SettingsSources::read build them from a made-up environment and a path. Either way
 * Settings::resolve turns them into values or a problem text. Tests that touch the disk work in a
 * temporary folder of their own, so they share nothing but the constants at the top.
 */
#include "settings.h"
#include "test_platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The four tokens replace the first character of testToken with different hex digits, so length
// and alphabet stay the same while the tokens differ from one another. A failed comparison then
// shows which source a token came from.
const QString tokenEnv = QStringLiteral("e") + QString::fromLatin1(testToken).mid(1);
const QString tokenRun = QStringLiteral("a") + QString::fromLatin1(testToken).mid(1);
const QString tokenFile = QStringLiteral("f") + QString::fromLatin1(testToken).mid(1);
const QString tokenStore = QStringLiteral("b") + QString::fromLatin1(testToken).mid(1);
// The two pins also differ in spelling: this one is 32 upper-case pairs joined by 31 colons, 95
// characters, while pinB is 64 lower-case digits without separators.
const QString pinA = QStringLiteral("AA:").repeated(31) + QStringLiteral("AA");
const QString pinB = QString(QStringLiteral("bb")).repeated(32);

// A file that cannot be opened gives the same empty result as an empty file. A check that some
// text is absent therefore proves little alone; pair it with a check for text that must be
// present.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Qt Test calls the private slots itself. A slot ending in _data is not a test: it fills the table
// for the slot named like it, which then runs once per row. The names and types in QFETCH must
// match those given to addColumn, or the run stops there.
class SettingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Which source each value comes from: the environment wins over everything, then what was
    // entered for this run, then config.json, then the credential store (the token only). A pin
    // travels with the URL it was stored with, unless the environment sets one.
    void precedence_data()
    {
        // letters: e(nvironment) r(un only) f(ile) s(tore); u: the environment's URL alone, E: its pin
        QTest::addColumn<QString>("sources");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("pin"); // "", "A" or "B"
        QTest::addColumn<int>("urlSource");
        QTest::addColumn<int>("tokenSource");
        using S = Settings::Source;
        // A plain literal is stored as a QString, which fits the text columns. The enumerators are
        // cast because the source columns were declared as int.
        QTest::newRow("all four") << "erfs" << "https://env.example" << tokenEnv << "" << int(S::environment) << int(S::environment);
        QTest::newRow("no environment") << "rfs" << "https://run.example" << tokenRun << "" << int(S::runOnly) << int(S::runOnly);
        QTest::newRow("file and store") << "fs" << "https://file.example" << tokenFile << "A" << int(S::configFile) << int(S::configFile);
        QTest::newRow("store alone: no server, so no token") << "s" << "" << "" << "" << int(S::none) << int(S::none);
        // A dash takes something away from the layer before it: "f-" is a file without its token,
        // "r-" a run-only layer without its URL.
        QTest::newRow("file without token, store") << "f-s" << "https://file.example" << tokenStore << "A" << int(S::configFile) << int(S::credentialStore);
        // The run-only layer names no server here, so its token is used with the file's URL. The
        // file's pin stays in force because the URL still comes from the file.
        QTest::newRow("run-only token, file url") << "r-f" << "https://file.example" << tokenRun << "A" << int(S::configFile) << int(S::runOnly);
        QTest::newRow("environment pin wins") << "Ef" << "https://file.example" << tokenFile << "B" << int(S::configFile) << int(S::configFile);
        QTest::newRow("environment url drops the file's pin") << "ef" << "https://env.example" << tokenEnv << "" << int(S::environment) << int(S::environment);
        // A stored token goes to the server it was saved for only.
        QTest::newRow("environment url, store for the file's server") << "uf-s" << "https://env.example" << "" << "" << int(S::environment) << int(S::none);
        // Unlike in the "r-f" row, the run-only layer has a URL of its own, which ties its token
        // to that server. When the environment's URL wins, the token is dropped.
        QTest::newRow("run-only url and token, environment url") << "ur" << "https://env.example" << "" << "" << int(S::environment) << int(S::none);
        // So does a token written by hand beside the file's URL.
        QTest::newRow("environment url, file url and token") << "uf" << "https://env.example" << "" << "" << int(S::environment) << int(S::none);
    }
    void precedence()
    {
        QFETCH(QString, sources);
        QFETCH(QString, url);
        QFETCH(QString, token);
        QFETCH(QString, pin);
        QFETCH(int, urlSource);
        QFETCH(int, tokenSource);
        SettingsSources layers;
        layers.configFilePath = QStringLiteral("/nonexistent/config.json");
        // The search is case-sensitive, so "Ef" sets the environment's pin below but leaves its
        // URL and token unset.
        if (sources.contains(u'e'))
            layers.environment = SettingsLayer{QStringLiteral("https://env.example"), tokenEnv, std::nullopt};
        if (sources.contains(u'u'))
            layers.environment.serverBaseUrl = QStringLiteral("https://env.example");
        if (sources.contains(u'E'))
            layers.environment.certificateSha256 = pinB;
        if (sources.contains(u'r'))
            layers.runOnly = SettingsLayer{QStringLiteral("https://run.example"), tokenRun, std::nullopt};
        // The plain "r" case above matches "r-" as well, so this one has to come second to
        // overwrite the layer; in the other order the URL would come back.
        if (sources.contains(QStringLiteral("r-")))
            layers.runOnly = SettingsLayer{std::nullopt, tokenRun, std::nullopt};
        if (sources.contains(u'f'))
            layers.configFile = SettingsLayer{QStringLiteral("https://file.example"), tokenFile, pinA};
        // Runs after the file layer is set, since it takes the token out again and leaves the URL
        // and pin in place.
        if (sources.contains(QStringLiteral("f-")))
            layers.configFile.apiToken.reset();
        // The stored origin spells out port 443 while the file's URL leaves it out. The "f-s" row
        // passes only if the two count as the same server with the default port filled in.
        if (sources.contains(u's'))
            layers.storedToken = StoredToken{tokenStore, QStringLiteral("https://file.example:443")};

        const Settings settings = Settings::resolve(layers);
        QCOMPARE(settings.serverBaseUrl, url);
        QCOMPARE(settings.apiToken, token);
        QCOMPARE(int(settings.urlSource), urlSource);
        QCOMPARE(int(settings.tokenSource), tokenSource);
        // Both pins are accepted spellings, as the fingerprints rows show, so the optionals hold a
        // value here. Raw digests are compared, which makes case and colons irrelevant.
        const QByteArray expectedPin = pin == u"A" ? *parseFingerprint(pinA) : pin == u"B" ? *parseFingerprint(pinB) : QByteArray();
        QCOMPARE(settings.certificateSha256, expectedPin);
        // A URL alone is not enough: the "uf" row ends with a URL but no token and must be
        // invalid.
        QCOMPARE(settings.isValid(), !url.isEmpty() && !token.isEmpty());
        // pin() is dereferenced, so it is asked only in rows that expect a pin. Its host must be
        // that of the winning URL, even in the "Ef" row, where the pin itself comes from the
        // environment. No URL in the rows names a port, hence 443.
        if (!expectedPin.isEmpty()) {
            QCOMPARE(settings.pin()->host, QUrl(url).host());
            QCOMPARE(settings.pin()->port, 443);
        }
    }

    // A SHA-256 digest is 32 bytes, so 64 hex digits are required. Case does not matter, and
    // colons may be left out, but where they are used they must separate the pairs.
    void fingerprints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("pairs with colons") << pinA << true;
        QTest::newRow("lower case, no separators") << pinB << true;
        QTest::newRow("surrounding blanks") << QStringLiteral(" ") + pinB + QStringLiteral("\n") << true;
        QTest::newRow("63 digits") << pinB.left(63) << false;
        QTest::newRow("65 digits") << pinB + QStringLiteral("b") << false;
        QTest::newRow("a non-hex digit") << pinB.left(63) + QStringLiteral("g") << false;
        // The leading "AA:AA" becomes "A:AAA", which keeps 95 characters, 64 digits and 31 colons.
        // Counting cannot refuse it; the position of the colons has to be checked.
        QTest::newRow("a misplaced colon") << QStringLiteral("A:AAA") + pinA.mid(5) << false;
        // Twenty well-formed pairs make 20 bytes, so only the length is wrong.
        QTest::newRow("SHA-1 length") << QStringLiteral("AA:").repeated(19) + QStringLiteral("AA") << false;
    }
    void fingerprints()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const auto digest = parseFingerprint(text);
        QCOMPARE(digest.has_value(), accepted);
        if (digest) {
            QCOMPARE(digest->size(), 32);
            // The round trip compares digests, not texts, because the accepted rows differ in
            // case, colons and blanks and the formatter settles on one spelling.
            QCOMPARE(parseFingerprint(formatFingerprint(*digest)), digest);
        }
    }

    // URL and token are good, so the pin is the one reason left to refuse. A malformed pin must
    // not be treated like an absent one: the user would connect without the pinning that was asked
    // for.
    void malformedPinIsAProblem()
    {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("VELMOR_SERVER_URL"), QStringLiteral("https://vps.example.com"));
        environment.insert(QStringLiteral("VELMOR_API_TOKEN"), QString::fromLatin1(testToken));
        environment.insert(QStringLiteral("VELMOR_CERT_SHA256"), QStringLiteral("not a digest"));
        const auto settings = Settings::resolve(SettingsSources::read(environment, QStringLiteral("/nonexistent/config.json")));
        QVERIFY(!settings.isValid());
        QVERIFY2(settings.problem.contains(QStringLiteral("VELMOR_CERT_SHA256")), qPrintable(settings.problem));
    }

    // Saving keeps what else the file holds, stores the pin with the URL and moves any token
    // out of the file; forgetting removes all three.
    void writingAndForgettingTheConnection()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sub/config.json"));
        // The folder is needed before the test can place its own starting file there. That
        // writeConnection creates a missing folder is tested in fileAndFolderAreTheUsersOnly.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("sub"))));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The starting file holds a token, which saving must remove, and a key unrelated to the
        // connection, which must survive both saving and forgetting.
        file.write("{\"apiToken\":\"" + QByteArray(testToken) + "\",\"theme\":\"dark\"}");
        file.close();

        const QByteArray digest = *parseFingerprint(pinB);
        Settings::writeConnection(path, QStringLiteral("https://vps.example.com:8443/gw"), digest);
        QByteArray text = readAll(path);
        QVERIFY2(!text.contains(testToken), text.constData());
        QString problem;
        SettingsLayer layer = Settings::readConfigFile(path, &problem);
        QVERIFY(problem.isEmpty());
        QCOMPARE(layer.serverBaseUrl, QStringLiteral("https://vps.example.com:8443/gw"));
        // The layer holds the pin as text, so it is parsed before the comparison; the test does
        // not depend on the spelling chosen for the file.
        QCOMPARE(parseFingerprint(*layer.certificateSha256), digest);
        QVERIFY(!layer.apiToken);
        QVERIFY(text.contains("\"theme\""));

        // An empty digest stands for no pin. The pin saved by the first call has to be deleted
        // from the file, not just left untouched.
        Settings::writeConnection(path, QStringLiteral("https://other.example"), {});
        layer = Settings::readConfigFile(path, &problem);
        QVERIFY(!layer.certificateSha256); // a pin never outlives the URL it was stored with

        Settings::forgetConnection(path);
        text = readAll(path);
        layer = Settings::readConfigFile(path, &problem);
        QVERIFY(!layer.serverBaseUrl && !layer.apiToken && !layer.certificateSha256);
        QVERIFY(text.contains("\"theme\""));

        // A file that is not JSON is the user's: it is neither overwritten nor emptied.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{ half written");
        file.close();
        QVERIFY_THROWS_EXCEPTION(PlatformFailure, Settings::writeConnection(path, QStringLiteral("https://x.example"), {}));
        // The exception alone would not show that the file survived, since it could have been
        // truncated before the failure. Comparing the whole content does.
        QCOMPARE(readAll(path), QByteArray("{ half written"));
    }

    // Only the user reads what the file holds: the folder is 0700 and the file 0600, also when
    // an older file or folder was readable by everyone.
    void fileAndFolderAreTheUsersOnly()
    {
        if (QSysInfo::productType() == QLatin1String("windows"))
            QSKIP("file modes are a Unix matter; the per-user folder on Windows is private already");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("Velmor"));
        const QString path = folder + QStringLiteral("/config.json");
        // As a mode this is 0644; with the three execute flags added for the folder below it
        // becomes 0755.
        const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
            | QFileDevice::ReadOther;
        // QFile::permissions reports the rights of the owner and those of the current user as
        // separate flags. An exact match needs both sets, as the test owns what it creates.
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
            | QFileDevice::WriteUser;
        const auto folderOwnerOnly = ownerOnly | QFileDevice::ExeOwner | QFileDevice::ExeUser;

        // Neither folder nor file exists yet, so this covers the modes given at creation.
        Settings::writeConnection(path, QStringLiteral("https://vps.example.com"), {});
        QCOMPARE(QFile::permissions(folder), folderOwnerOnly);
        QCOMPARE(QFile::permissions(path), ownerOnly);

        // Now both exist with wider modes. Setting the mode only when something is created would
        // pass the checks above and fail the ones after the next write.
        QVERIFY(QFile::setPermissions(folder, everyone | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther));
        QVERIFY(QFile::setPermissions(path, everyone));
        Settings::writeConnection(path, QStringLiteral("https://other.example"), {});
        QCOMPARE(QFile::permissions(folder), folderOwnerOnly);
        QCOMPARE(QFile::permissions(path), ownerOnly);
        // Forgetting keeps the file for its other keys, so its mode has to stay 0600 here too.
        Settings::forgetConnection(path);
        QCOMPARE(QFile::permissions(path), ownerOnly);
    }

    // A file that cannot be used says why, in the form the user can act on; nothing in it is used.
    void unusableFileIsAProblem_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("problem"); // %1: the file's path
        QTest::newRow("url a number") << QByteArray("{\"serverBaseUrl\": 5}") << "\"serverBaseUrl\" in %1 must be text.";
        // A null value is refused like a number; it does not count as a key that was left out.
        QTest::newRow("url null") << QByteArray("{\"serverBaseUrl\": null}") << "\"serverBaseUrl\" in %1 must be text.";
        QTest::newRow("token an array") << QByteArray("{\"serverBaseUrl\": \"https://vps.example.com\", \"apiToken\": [\"x\"]}")
                                        << "\"apiToken\" in %1 must be text.";
        QTest::newRow("pin an object") << QByteArray("{\"serverBaseUrl\": \"https://vps.example.com\", \"certificateSha256\": {}}")
                                       << "\"certificateSha256\" in %1 must be text.";
        // The JSON is valid and its URL good, so size is the only reason to refuse it: 65536
        // filler bytes, 51 before them and 2 after make 65589.
        QTest::newRow("just over 64 KiB")
            << QByteArray("{\"serverBaseUrl\": \"https://vps.example.com\", \"x\": \"") + QByteArray(64 * 1024, 'a') + "\"}"
            << "The config file %1 is larger than 64 KiB.";
        // This parses as JSON, so the check has to look at the kind of the top-level value as
        // well.
        QTest::newRow("not an object") << QByteArray("[]") << "The config file %1 is not a JSON object.";
    }
    // For each row the bad content is tried first, then the same path is rewritten with good
    // content and must be accepted. The second half does not depend on the row.
    void unusableFileIsAProblem()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // The environment is empty, which leaves the file as the only source of the values and of
        // the problem.
        const auto settings = Settings::resolve(SettingsSources::read({}, path));
        QVERIFY(!settings.isValid());
        QCOMPARE(settings.problem, problem.arg(QDir::toNativeSeparators(path)));

        // Just under the cap is read.
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray head = "{\"serverBaseUrl\": \"https://vps.example.com\", \"apiToken\": \"" + QByteArray(testToken) + "\", \"x\": \"";
        // The filler is what remains after the head and the two closing characters, so the file
        // comes out at exactly maxConfigFileSize. The limit itself is thus still accepted, and the
        // size check below guards this arithmetic.
        file.write(head + QByteArray(Settings::maxConfigFileSize - head.size() - 2, 'a') + "\"}");
        file.close();
        QCOMPARE(file.size(), Settings::maxConfigFileSize);
        const auto read = Settings::resolve(SettingsSources::read({}, path));
        QVERIFY2(read.isValid(), qPrintable(read.problem));
    }

    // https is accepted for any host in the rows, plain http only for this machine: localhost, the
    // 127 range and the IPv6 loopback. A private network address is not exempt, because its
    // traffic still leaves the machine.
    void serverUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https") << "https://vps.example.com" << true;
        QTest::newRow("https with prefix and port") << "https://vps.example.com:8443/gw/" << true;
        QTest::newRow("http loopback v4") << "http://127.0.0.1:8080" << true;
        QTest::newRow("http loopback range") << "http://127.1.2.3" << true;
        QTest::newRow("http localhost") << "http://localhost:11434/" << true;
        QTest::newRow("http loopback v6") << "http://[::1]:8080" << true;
        QTest::newRow("http remote host") << "http://vps.example.com" << false;
        QTest::newRow("http private address") << "http://192.168.1.10" << false;
        // The host has to equal localhost as a whole; a prefix comparison would let this name
        // through over plain http.
        QTest::newRow("http host that merely starts with localhost") << "http://localhost.evil.example" << false;
        QTest::newRow("relative") << "/api" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("ftp") << "ftp://vps.example.com" << false;
        QTest::newRow("garbage") << "not a url" << false;
    }
    void serverUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        // checkServerUrl returns the problem as text, so an empty result means the URL is
        // accepted.
        QCOMPARE(Settings::checkServerUrl(url).isEmpty(), accepted);
    }

    // The connection every client is made from holds the URL parsed once, with its origin; a URL
    // that cannot be parsed makes the connection unusable with the parser's text, and a problem
    // the settings found already stays the one shown.
    void connectionParsesTheUrlOnce_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("givenProblem");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("problem");
        // The bracket of the IPv6 address is never closed, which makes the parser fail instead of
        // returning a URL of the wrong kind.
        const QString unparsable = QStringLiteral("https://[::1");
        QString parserText;
        try {
            parseServerUrl(unparsable);
        } catch (const InvalidUrl &failure) {
            parserText = QString::fromUtf8(failure.what());
        }
        // The words after the prefix are taken from the parser at run time, so the rows need not
        // fix them. Had parseServerUrl not thrown, parserText would be empty and this check would
        // end the function before a row is added.
        QVERIFY(parserText.startsWith(QStringLiteral("Invalid server URL: ")));
        // The host is lower-cased while the path keeps its trailing slash. The origin is scheme,
        // host and port without the path.
        QTest::newRow("prefix and port") << "https://VPS.example.com:8443/gw/" << ""
                                         << "https://vps.example.com:8443/gw/" << "https://vps.example.com:8443" << "";
        // The base URL stays without a port, but the origin names 443, the same form in which
        // StoredToken entries here hold their server.
        QTest::newRow("default port spelt out") << "https://vps.example.com" << ""
                                                << "https://vps.example.com" << "https://vps.example.com:443" << "";
        QTest::newRow("loopback http") << "http://[::1]:8080" << "" << "http://[::1]:8080" << "http://[::1]:8080" << "";
        QTest::newRow("unparsable") << unparsable << "" << "" << "" << parserText;
        QTest::newRow("unparsable, settings' problem kept")
            << unparsable << "The server URL must be an absolute https URL." << "" << ""
            << "The server URL must be an absolute https URL.";
        QTest::newRow("not set") << "" << "The server URL is not set." << "" << "" << "The server URL is not set.";
    }
    void connectionParsesTheUrlOnce()
    {
        QFETCH(QString, url);
        QFETCH(QString, givenProblem);
        QFETCH(QString, baseUrl);
        QFETCH(QString, origin);
        QFETCH(QString, problem);
        // The pin is the same in every row, whatever the URL. Here resolve only has to carry it
        // along, not match it to the host.
        const auto pin = CertificatePin{QStringLiteral("vps.example.com"), 443, QByteArray(32, 'a')};
        const Connection connection = Connection::resolve(url, QString::fromLatin1(testToken), pin, givenProblem);
        QCOMPARE(connection.baseUrl.toString(), baseUrl);
        QCOMPARE(connection.origin, origin);
        QCOMPARE(connection.problem, problem);
        QCOMPARE(connection.isValid(), problem.isEmpty());
        // The token is kept even when the URL is unusable, so callers must go by isValid() and not
        // by whether a token is present.
        QCOMPARE(connection.apiToken, QString::fromLatin1(testToken));
        QVERIFY(connection.pin && connection.pin->sha256 == pin.sha256);
        // A client is only made from a URL that was parsed: without one it refuses with the
        // connection's problem, never sends its requests nowhere.
        if (baseUrl.isEmpty())
            QVERIFY_THROWS_EXCEPTION(InvalidUrl, connection.usableBaseUrl());
        else
            QCOMPARE(connection.usableBaseUrl().toString(), baseUrl);
    }

    void token_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        QTest::newRow("48 lower hex") << QString::fromLatin1(testToken) << true;
        // Upper-casing changes letters only, so this row relies on testToken containing at least
        // one; a token of digits alone would stay valid.
        QTest::newRow("upper case") << QString::fromLatin1(testToken).toUpper() << false;
        QTest::newRow("47") << QString::fromLatin1(testToken).left(47) << false;
        QTest::newRow("49") << QString::fromLatin1(testToken) + QLatin1Char('0') << false;
        // The length is still 48, which leaves the last character as the only fault.
        QTest::newRow("non hex") << QString::fromLatin1(testToken).left(47) + QLatin1Char('g') << false;
    }
    void token()
    {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        QCOMPARE(Settings::isValidToken(token), valid);
    }

    // The credential store's entry an earlier Velmor kept under a name other programs share is
    // taken over only when it is exactly Velmor's own record.
    void ownStoredEntry_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("own");
        const QString token = QString::fromLatin1(testToken);
        // The record is built with toEntry(), so the accepted row follows the format if that
        // changes. The altered rows below still rely on its braces, commas and field order.
        const QString own = StoredToken{token, QStringLiteral("https://chat.example.org:443")}.toEntry();
        QTest::newRow("Velmor's record") << own << true;
        QTest::newRow("another program's secret") << QStringLiteral("hunter2") << false;
        QTest::newRow("a bare token, bound to no server") << token << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("fields in another order")
            << QStringLiteral("{\"token\":\"%1\",\"origin\":\"https://chat.example.org:443\"}").arg(token) << false;
        // The extra field goes in before the closing brace, so the result is still valid JSON with
        // the right origin and token. Reading out those two fields would not be enough to refuse
        // it.
        QTest::newRow("a field more") << QString(own).replace(QStringLiteral("}"), QStringLiteral(",\"user\":\"x\"}")) << false;
        // As JSON this means the same as the accepted record. It is refused because the text has
        // to match exactly, blanks included.
        QTest::newRow("spaced out") << QString(own).replace(QStringLiteral(","), QStringLiteral(", ")) << false;
        // toEntry() writes a record even when a field is empty, so the right shape is not
        // sufficient: origin and token must both be filled.
        QTest::newRow("no origin") << StoredToken{token, QString()}.toEntry() << false;
        QTest::newRow("no token") << StoredToken{QString(), QStringLiteral("https://chat.example.org:443")}.toEntry() << false;
    }
    void ownStoredEntry()
    {
        QFETCH(QString, entry);
        QFETCH(bool, own);
        QCOMPARE(StoredToken::isOwnEntry(entry), own);
    }

    // One environment object grows through three steps: empty, then with a URL, then with a token
    // as well. The order matters, since the middle step shows the file's token being withheld.
    void environmentWinsOverFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"serverBaseUrl\":\"https://file.example\",\"apiToken\":\"" + QByteArray(testToken) + "\"}");
        file.close();

        QProcessEnvironment environment;
        auto settings = Settings::resolve(SettingsSources::read(environment, path));
        QVERIFY2(settings.isValid(), qPrintable(settings.problem));
        QCOMPARE(settings.serverBaseUrl, QStringLiteral("https://file.example"));

        // The file's token was written for the file's server: another URL does not get it.
        environment.insert(QStringLiteral("VELMOR_SERVER_URL"), QStringLiteral("https://env.example"));
        settings = Settings::resolve(SettingsSources::read(environment, path));
        QCOMPARE(settings.serverBaseUrl, QStringLiteral("https://env.example"));
        QCOMPARE(settings.apiToken, QString());
        QVERIFY(!settings.isValid());

        // Swapping one hex digit for another keeps the token valid. It differs from the file's
        // token only if testToken contains a 0, which the last comparison needs in order to tell
        // the two sources apart.
        const QString other = QString(QLatin1String(testToken)).replace(u'0', u'f');
        environment.insert(QStringLiteral("VELMOR_API_TOKEN"), other);
        settings = Settings::resolve(SettingsSources::read(environment, path));
        QCOMPARE(settings.apiToken, other);
    }

    // Rows either leave out one setting or give it a bad value while the other is good, so the
    // problem has just one setting to name.
    void problemsNameTheSettingAndNeverTheToken_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("named");
        // The text is distinctive enough that finding it in a message could only mean the token
        // was copied there.
        const QString badToken = QStringLiteral("SECRETSECRET");
        QTest::newRow("no url") << "" << QString::fromLatin1(testToken) << "VELMOR_SERVER_URL";
        QTest::newRow("plain http") << "http://vps.example.com" << QString::fromLatin1(testToken) << "VELMOR_SERVER_URL";
        QTest::newRow("no token") << "https://vps.example.com" << "" << "VELMOR_API_TOKEN";
        QTest::newRow("bad token") << "https://vps.example.com" << badToken << "VELMOR_API_TOKEN";
    }
    void problemsNameTheSettingAndNeverTheToken()
    {
        QFETCH(QString, url);
        QFETCH(QString, token);
        QFETCH(QString, named);
        QProcessEnvironment environment;
        // An empty column stands for a variable that is not set at all, not for one set to an
        // empty value.
        if (!url.isEmpty())
            environment.insert(QStringLiteral("VELMOR_SERVER_URL"), url);
        if (!token.isEmpty())
            environment.insert(QStringLiteral("VELMOR_API_TOKEN"), token);
        const auto settings = Settings::resolve(SettingsSources::read(environment, QStringLiteral("/nonexistent/config.json")));
        QVERIFY(!settings.isValid());
        QVERIFY2(settings.problem.contains(named), qPrintable(settings.problem));
        QVERIFY(settings.problem.contains(QStringLiteral("config.json")));
        // Each name in its place: "Set VELMOR_... or "key" in <path>."
        // The path as the system writes it (backslashes on Windows).
        QVERIFY2(settings.problem.endsWith(QStringLiteral("\" in ")
                                           + QDir::toNativeSeparators(QStringLiteral("/nonexistent/config.json."))),
                 qPrintable(settings.problem));
        // For the "no url" row the message has to contain: Set VELMOR_SERVER_URL or ", followed by
        // the key in the file. Checking the words around the name catches arguments put in the
        // wrong order.
        QVERIFY2(settings.problem.contains(QStringLiteral("Set ") + named + QStringLiteral(" or \"")), qPrintable(settings.problem));
        // Every string contains the empty string, so without this condition the "no token" row
        // would fail.
        if (!token.isEmpty())
            QVERIFY(!settings.problem.contains(token));
    }
};

// The tests need no window, so a main with a QCoreApplication is enough. The class with Q_OBJECT
// is declared in a .cpp file, so its moc output has to be included here, after the declaration.
QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
