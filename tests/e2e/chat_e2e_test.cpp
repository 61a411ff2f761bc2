#include "chat/chat_screen_state.h"
#include "quick_helpers.h"
#include "running_gateway.h"
#include "test_platform.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The real client UI against the real gateway, both in this process.
class ChatEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<RunningGateway> gateway;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        TestPlatform::install();
        GatewayConfig config;
        config.port = 0;
        config.apiToken = testToken;
        config.examplesFile = dir.filePath(QStringLiteral("examples.jsonl")).toStdString();
        config.demoWordDelay = std::chrono::milliseconds(5);
        gateway = std::make_unique<RunningGateway>(config);
        qputenv("VELMOR_SERVER_URL", QByteArray::fromStdString(gateway->baseUrl()));
        qputenv("VELMOR_API_TOKEN", testToken);

        QQuickStyle::setStyle(QStringLiteral("Material"));
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Velmor/CorvaneApp.qml")));
        QVERIFY(!engine->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void aMessageStreamsBackFromTheGateway()
    {
        QQuickItem *input = findOne(window, QStringLiteral("Message Velmor..."));
        QVERIFY(input);
        input->forceActiveFocus();
        typeText(window, QStringLiteral("Hello gateway"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));

        auto *chat = window->findChild<ChatScreenState *>();
        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 10000);
        QVERIFY(!chat->hasError());
        const QString reply = chat->messages()->messages().constLast()->content;
        QVERIFY2(reply.startsWith(QStringLiteral("[Demo gateway]")), qPrintable(reply));
        QVERIFY(reply.contains(QStringLiteral("2 words")));
        QVERIFY(findOne(window, reply)); // shown in an assistant bubble
        const auto log = gateway->logLines();
        QVERIFY(!log.empty());
        QVERIFY(log.back().rfind("POST /api/chat 200", 0) == 0);
    }

    void cleanupTestCase()
    {
        engine.reset();
        gateway.reset();
    }
};

QTEST_MAIN(ChatEndToEndTest)
#include "chat_e2e_test.moc"
