/*
 * Checks which server URLs and tokens Settings accepts, and how Settings::load combines an
 * environment with a JSON file. Qt Test pairs a slot with the _data slot of the same name and runs
 * it once per row, so a new case is a new row. The load tests pass in their own environment and
 * file path, so they do not depend on the machine's configuration.
 */
#include "settings.h"
#include "test_platform.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class SettingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
        // A check by prefix would let this through: the host begins with localhost but is a
        // different, remote name.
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
        // An empty result means the URL was accepted, so a row with false needs some text back.
        QCOMPARE(Settings::checkServerUrl(url).isEmpty(), accepted);
    }

    void token_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("valid");
        QTest::newRow("48 lower hex") << QString::fromLatin1(testToken) << true;
        // Differs from the valid row only if testToken holds a letter from a to f, so it must
        // contain one.
        QTest::newRow("upper case") << QString::fromLatin1(testToken).toUpper() << false;
        QTest::newRow("47") << QString::fromLatin1(testToken).left(47) << false;
        QTest::newRow("49") << QString::fromLatin1(testToken) + QLatin1Char('0') << false;
        // 47 characters plus one make 48, so the length is right and only a check on the
        // characters can reject it.
        QTest::newRow("non hex") << QString::fromLatin1(testToken).left(47) + QLatin1Char('g') << false;
    }
    void token()
    {
        QFETCH(QString, token);
        QFETCH(bool, valid);
        QCOMPARE(Settings::isValidToken(token), valid);
    }

    void environmentWinsOverFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"serverBaseUrl\":\"https://file.example\",\"apiToken\":\"" + QByteArray(testToken) + "\"}");
        file.close();

        // A default-constructed QProcessEnvironment is empty, so variables set on the machine
        // running the test cannot leak in.
        QProcessEnvironment environment;
        auto settings = Settings::load(environment, path);
        QVERIFY2(settings.isValid(), qPrintable(settings.problem));
        QCOMPARE(settings.serverBaseUrl, QStringLiteral("https://file.example"));

        environment.insert(QStringLiteral("VELMOR_SERVER_URL"), QStringLiteral("https://env.example"));
        settings = Settings::load(environment, path);
        QCOMPARE(settings.serverBaseUrl, QStringLiteral("https://env.example"));
        // Only the URL was overridden: the token must still come from the file, as the sources are
        // merged setting by setting.
        QCOMPARE(settings.apiToken, QString::fromLatin1(testToken));
    }

    void problemsNameTheSettingAndNeverTheToken_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("named");
        const QString badToken = QStringLiteral("SECRETSECRET");
        // Each row spoils one setting and keeps the other good, so the name expected in the
        // problem is unambiguous.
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
        if (!url.isEmpty())
            environment.insert(QStringLiteral("VELMOR_SERVER_URL"), url);
        if (!token.isEmpty())
            environment.insert(QStringLiteral("VELMOR_API_TOKEN"), token);
        const auto settings = Settings::load(environment, QStringLiteral("/nonexistent/config.json"));
        QVERIFY(!settings.isValid());
        QVERIFY2(settings.problem.contains(named), qPrintable(settings.problem));
        QVERIFY(settings.problem.contains(QStringLiteral("config.json")));
        // Every string contains the empty string, so without this guard the row with no token
        // would fail.
        if (!token.isEmpty())
            QVERIFY(!settings.problem.contains(token));
    }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
