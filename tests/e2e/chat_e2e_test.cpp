/*
 * Runs the QML client and a RunningGateway in one process: a chat message is typed and its demo
 * reply read, then a training pair is entered through the dialogs and read back from the gateway's
 * examples file. The gateway starts first, because its address and token are put into the
 * environment before the window is loaded. Both test functions share that one window and run in
 * declaration order, so the training case starts from the chat the first one left.
 */
#include "chat_screen_state.h"
#include "quick_helpers.h"
#include "running_gateway.h"
#include "test_platform.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

// The real client UI against the real gateway, both in this process.
class ChatEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Declared after dir, so even without cleanupTestCase the gateway is destroyed before the
    // folder that holds its examples file.
    std::unique_ptr<RunningGateway> gateway;
    // Window points into what this engine loaded, so it must not be used after the engine is
    // reset.
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    TestPlatform *platform = nullptr;

    void saveScreenshot(const QString &name) { saveScreenshotIfAsked(window, name); }

    // The lambda keeps its last lookup in item, so the pointer that ended the wait is the one
    // returned; null means nothing appeared within 5 seconds.
    QQuickItem *waitFor(const QString &name)
    {
        QQuickItem *item = nullptr;
        return QTest::qWaitFor([&] { return (item = findOne(window, name)) != nullptr; }, 5000) ? item : nullptr;
    }

    QQuickItem *waitForButton(const QString &name)
    {
        QQuickItem *item = nullptr;
        return QTest::qWaitFor([&] { return (item = findButton(window, name)) != nullptr; }, 5000) ? item : nullptr;
    }

private Q_SLOTS:
    // Qt Test calls this before each test function but after initTestCase, which therefore makes
    // the same call itself.
    void init() { failOnQmlErrors(); }

    void initTestCase()
    {
        failOnQmlErrors();
        // Redirects QStandardPaths to test locations, so it has to come before the client loads.
        QStandardPaths::setTestModeEnabled(true);
        platform = &TestPlatform::install();
        platform->realDialogs = true;
        GatewayConfig config;
        // Port 0 lets the system pick a free port; baseUrl() below carries the one it chose.
        config.port = 0;
        config.apiToken = testToken;
        config.examplesFile = dir.filePath(QStringLiteral("examples.jsonl")).toStdString();
        config.demoWordDelay = std::chrono::milliseconds(5);
        // Has to equal the text typed into the password dialog in the training case.
        config.trainPassword = "open sesame";
        gateway = std::make_unique<RunningGateway>(config);
        qputenv("VELMOR_SERVER_URL", QByteArray::fromStdString(gateway->baseUrl()));
        qputenv("VELMOR_API_TOKEN", testToken);

        window = loadVelmorApp(engine);
        QVERIFY(window);
    }

    void aMessageStreamsBackFromTheGateway()
    {
        QQuickItem *input = findOne(window, QStringLiteral("Message Velmor..."));
        QVERIFY(input);
        input->forceActiveFocus();
        typeText(window, QStringLiteral("Hello gateway"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));

        auto *chat = window->findChild<ChatScreenState *>();
        // Until sending ends, the last message may hold only part of the streamed reply.
        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 10000);
        QVERIFY(!chat->hasError());
        const QString reply = chat->messages()->messages().constLast()->content;
        QVERIFY2(reply.startsWith(QStringLiteral("[Demo gateway]")), qPrintable(reply));
        // The typed text has two words, so the count shows that the prompt itself reached the
        // gateway.
        QVERIFY(reply.contains(QStringLiteral("2 words")));
        QVERIFY(findOne(window, reply)); // shown in an assistant bubble
        const auto log = gateway->logLines();
        QVERIFY(!log.empty());
        QVERIFY(log.back().rfind("POST /api/chat 200", 0) == 0);
    }

    // Settings, the real dialogs found by their accessible names, one training pair, the notice,
    // and the pair in the gateway's examples file.
    void aTrainingPairReachesTheExamplesFile()
    {
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Settings"))));
        QQuickItem *enter = waitForButton(QStringLiteral("Enter train mode"));
        QVERIFY(enter);
        QVERIFY(findOne(window, QStringLiteral("Train mode lets you teach Velmor with approved user prompts and ideal responses.")));
        saveScreenshot(QStringLiteral("settings-dialog.png"));
        QVERIFY(pressAccessibly(enter));

        QQuickItem *password = waitFor(QStringLiteral("Train mode password"));
        QVERIFY(password);
        QTRY_VERIFY(password->hasActiveFocus());
        // Pressed with an empty field first, to see the hint while the dialog stays open.
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Continue"))));
        QVERIFY(waitFor(QStringLiteral("Enter the train password or an authenticator code.")));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Show password"))));
        typeText(window, QStringLiteral("open sesame"));
        QVERIFY(waitForButton(QStringLiteral("Hide password")));
        saveScreenshot(QStringLiteral("credentials-dialog.png"));
        QTest::keyClick(window, Qt::Key_Return); // Enter in the password field does not continue
        // Gives an unwanted submit time to take effect; checked at once, the dialog would still be
        // there either way.
        QTest::qWait(50);
        QVERIFY(findOne(window, QStringLiteral("Train mode password")));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Continue"))));

        auto *chat = window->findChild<ChatScreenState *>();
        QTRY_VERIFY2_WITH_TIMEOUT(chat->trainMode(), qPrintable(chat->errorText()), 5000);
        QVERIFY(waitFor(QStringLiteral("Train mode: enter a user prompt.")));
        QVERIFY(!findOne(window, QStringLiteral("Train mode password"))); // the dialog is gone

        QQuickItem *input = waitFor(QStringLiteral("Enter a user prompt..."));
        QVERIFY(input);
        input->forceActiveFocus();
        typeText(window, QStringLiteral("Who runs you?"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QVERIFY(waitFor(QStringLiteral("Now enter Velmor's ideal response.")));
        saveScreenshot(QStringLiteral("train-banner.png"));
        // The placeholder changes after the first Send, so finding the new one shows that the
        // second step has begun.
        input = waitFor(QStringLiteral("Enter Velmor's ideal response..."));
        input->forceActiveFocus();
        typeText(window, QStringLiteral("You do, on your own server."));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QVERIFY(waitFor(QStringLiteral("Training example added to Velmor.")));
        saveScreenshot(QStringLiteral("train-notice.png"));

        QFile examples(dir.filePath(QStringLiteral("examples.jsonl")));
        QVERIFY(examples.open(QIODevice::ReadOnly));
        // Without trimmed() the final newline would give split a second, empty element and the
        // size would be 2.
        const QList<QByteArray> lines = examples.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        const auto example = nlohmann::json::parse(lines.first().toStdString());
        QCOMPARE(example.at("prompt").get<std::string>(), std::string("Who runs you?"));
        QCOMPARE(example.at("response").get<std::string>(), std::string("You do, on your own server."));
    }

    void cleanupTestCase()
    {
        // The client goes first, so it does not lose its server while still running.
        engine.reset();
        gateway.reset();
    }
};

QTEST_MAIN(ChatEndToEndTest)
#include "chat_e2e_test.moc"
