#include "chat/chat_screen_state.h"
#include "scripted_server.h"
#include "quick_helpers.h"
#include "test_platform.h"
#include "platform.h"

#include <QAccessible>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QSignalSpy>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <QtQuickTest/quicktest.h>


using namespace script;

namespace {
QByteArray piece(const QByteArray &text)
{
    return "{\"message\":{\"content\":\"" + text + "\"}}\n";
}

} // namespace

class ChatScreenUiTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    ChatScreenState *chat = nullptr;

    void saveScreenshot(const QString &name) { saveScreenshotIfAsked(window, name); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        TestPlatform::install();
        server = std::make_unique<ScriptedServer>();
        qputenv("VELMOR_SERVER_URL", server->url().toEncoded());
        qputenv("VELMOR_API_TOKEN", testToken);
        window = loadVelmorApp(engine);
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Velmor"));
        chat = window->findChild<ChatScreenState *>();
        QVERIFY(chat);
        // The screen checks for an update after its first frame. Let that check be answered
        // (the server has no reply queued for it) before any test queues the replies it expects.
        QTRY_VERIFY(server->requestCount() >= 1);
        QTRY_VERIFY(!chat->checkingForUpdate());
        QCOMPARE(server->requests().constFirst().path, QByteArray("/api/update?platform=windows"));
    }

    void restingScreen()
    {
        QVERIFY(findOne(window, QStringLiteral("What can I help with?")));
        QVERIFY(findOne(window, QStringLiteral("Private conversations powered by Ollama on your VPS.")));
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("messageList"))->isVisible());
        QVERIFY(!findOne(window, QStringLiteral("New chat"))->isEnabled());
        QVERIFY(findOne(window, QStringLiteral("Settings"))->isEnabled());
        QVERIFY(findOne(window, QStringLiteral("Send"))->isEnabled());
        QVERIFY(findOne(window, QStringLiteral("Message Velmor..."))->isEnabled());
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("errorLine"))->isVisible());
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("trainBanner"))->isVisible());
        // The tooltip text is also the accessible description; both equal the name.
        for (const char *name : {"newChatButton", "settingsButton", "sendButton"}) {
            QQuickItem *button = window->findChild<QQuickItem *>(QLatin1String(name));
            QCOMPARE(accessibleName(button), QAccessible::queryAccessibleInterface(button)->text(QAccessible::Description));
        }
    }

    void streamingReplyThroughTheUi()
    {
        const int requestsBefore = server->requestCount();
        QList<QByteArray> pieces;
        for (int i = 0; i < 40; ++i)
            pieces.append(piece("Line " + QByteArray::number(i) + " of a long answer.\\n"));
        server->enqueue(streamed(pieces, 25));

        QQuickItem *input = findOne(window, QStringLiteral("Message Velmor..."));
        input->forceActiveFocus();
        typeText(window, QStringLiteral("Hello Velmor"));
        QTest::keyClick(window, Qt::Key_Return); // a new line, not a send
        QCOMPARE(chat->inputController()->text(), QStringLiteral("Hello Velmor\n"));
        QCOMPARE(server->requestCount(), requestsBefore);

        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QVERIFY(chat->sending());
        QTRY_VERIFY(findOne(window, QStringLiteral("Hello Velmor")) != nullptr); // the user's bubble
        QVERIFY(!findOne(window, QStringLiteral("New chat"))->isEnabled());
        QVERIFY(!findOne(window, QStringLiteral("Settings"))->isEnabled());
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("sendButton"))->isEnabled());
        QVERIFY(!findOne(window, QStringLiteral("Message Velmor..."))->isEnabled());
        QTRY_VERIFY(chat->messages()->messages().constLast()->content.contains(QStringLiteral("Line 10 ")));
        saveScreenshot(QStringLiteral("chat-streaming.png"));

        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 10000);
        QVERIFY(findOne(window, QStringLiteral("New chat"))->isEnabled());
        QVERIFY(findOne(window, QStringLiteral("Send"))->isEnabled());
        QVERIFY(!findOne(window, QStringLiteral("What can I help with?")));
        // The list follows the reply down to its end.
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("messageList"));
        QTRY_VERIFY_WITH_TIMEOUT(list->property("atYEnd").toBool(), 3000);
        QVERIFY(list->property("contentY").toReal() > 0);
        const QString answer = chat->messages()->messages().constLast()->content;
        QVERIFY(findOne(window, answer) != nullptr); // the assistant bubble exposes its text
    }

    void failureShowsTheErrorLine()
    {
        server->enqueue({send(reply(502, "{\"error\":\"The gateway cannot reach Ollama.\"}")), close()});
        chat->inputController()->setText(QStringLiteral("again"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QTRY_VERIFY(!chat->sending());
        QQuickItem *errorLine = findOne(window, QStringLiteral("The gateway cannot reach Ollama."));
        QVERIFY(errorLine);
        QCOMPARE(errorLine->objectName(), QStringLiteral("errorLine"));
        saveScreenshot(QStringLiteral("chat-error.png"));

        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
        QTRY_VERIFY(findOne(window, QStringLiteral("What can I help with?")));
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("errorLine"))->isVisible());
        QVERIFY(!findOne(window, QStringLiteral("New chat"))->isEnabled());
    }

    void composerGrowsToSixLinesThenScrolls()
    {
        auto *input = window->findChild<QQuickItem *>(QStringLiteral("composerInput"));
        QQuickItem *frame = input->parentItem();
        while (frame && !frame->inherits("QQuickScrollView"))
            frame = frame->parentItem();
        QVERIFY(frame);
        auto heightFor = [&](int lines) {
            QStringList text;
            for (int i = 0; i < lines; ++i)
                text.append(QStringLiteral("line %1").arg(i));
            chat->inputController()->setText(text.join(QLatin1Char('\n')));
            QQuickTest::qWaitForPolish(window);
            return frame->height();
        };
        const qreal one = heightFor(1), three = heightFor(3), six = heightFor(6), twenty = heightFor(20);
        QVERIFY(one < three);
        QVERIFY(three < six);
        QCOMPARE(twenty, six);
        chat->inputController()->setText(QString());
    }

    void bodyAndBubblesKeepTheirMaximumWidths()
    {
        window->resize(1800, 900);
        server->enqueue(streamed({piece("ok")}));
        chat->inputController()->setText(QString(400, QLatin1Char('w')).replace(QStringLiteral("wwwww"), QStringLiteral("word ")));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QTRY_VERIFY(!chat->sending());
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("messageList"));
        QCOMPARE(list->width(), 920.0);
        QQuickItem *userText = nullptr;
        walkItems(window->contentItem(), [&](QQuickItem *item) {
            if (item->objectName() == QLatin1String("messageText") && item->isVisible()
                && accessibleName(item).startsWith(QStringLiteral("word")))
                userText = item;
        });
        QVERIFY(userText);
        QVERIFY(userText->parentItem()->width() <= 720.0);
        QVERIFY(userText->height() > 3 * 15.5); // wrapped onto several lines
        saveScreenshot(QStringLiteral("chat-wide.png"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
    }

    void credentialsDialogInTheRealUi()
    {
        auto &platform = static_cast<TestPlatform &>(Platform::instance());
        platform.realDialogs = true;
        platform.clipboard = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral(" 987654321\n"); };
        const int requestsBefore = server->requestCount();

        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Settings"))));
        QQuickItem *enter = nullptr;
        QTRY_VERIFY((enter = findButton(window, QStringLiteral("Enter train mode"))) != nullptr);
        QVERIFY(pressAccessibly(enter));
        QQuickItem *code = nullptr;
        QTRY_VERIFY((code = findOne(window, QStringLiteral("Authenticator code"))) != nullptr);

        // Typing stops at six characters; Enter in the code field submits.
        code->forceActiveFocus();
        typeText(window, QStringLiteral("12345678"));
        QCOMPARE(code->property("text").toString(), QStringLiteral("123456"));
        QTest::keyClick(window, 'x'); // still six
        QCOMPARE(code->property("text").toString(), QStringLiteral("123456"));

        // A paste is taken whole (trimmed), and Continue then rejects it.
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Paste authenticator code"))));
        QTRY_COMPARE(code->property("text").toString(), QStringLiteral("987654321"));
        QCOMPARE(code->property("cursorPosition").toInt(), 9);
        code->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(findOne(window, QStringLiteral("Authenticator codes must contain six digits.")));
        saveScreenshot(QStringLiteral("credentials-error.png"));

        // Show/hide changes the icon's name and never the password.
        QQuickItem *password = findOne(window, QStringLiteral("Train mode password"));
        password->setProperty("text", QStringLiteral("secret"));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Show password"))));
        QTRY_VERIFY(findButton(window, QStringLiteral("Hide password")));
        QCOMPARE(password->property("text").toString(), QStringLiteral("secret"));

        // Cancel returns nothing, whatever was filled in.
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Cancel"))));
        QTRY_VERIFY(!findOne(window, QStringLiteral("Authenticator code")));
        QTest::qWait(50);
        QVERIFY(!chat->trainMode());
        QCOMPARE(server->requestCount(), requestsBefore);

        // Opening again starts from scratch.
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Settings"))));
        QTRY_VERIFY((enter = findButton(window, QStringLiteral("Enter train mode"))) != nullptr);
        QVERIFY(pressAccessibly(enter));
        QTRY_VERIFY((code = findOne(window, QStringLiteral("Authenticator code"))) != nullptr);
        QCOMPARE(code->property("text").toString(), QString());
        QVERIFY(findButton(window, QStringLiteral("Show password")));
        QVERIFY(!findOne(window, QStringLiteral("Authenticator codes must contain six digits.")));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Cancel"))));
        QTRY_VERIFY(!findOne(window, QStringLiteral("Authenticator code")));
        platform.realDialogs = false;
    }

    // The screen asks for one update check after its first frame, and none before it.
    void updateCheckAfterTheFirstFrame()
    {
        QQuickWindow second;
        second.resize(600, 400);
        QQmlComponent component(engine.get());
        component.setData("import Velmor\nChatScreen { anchors.fill: parent }", QUrl());
        auto *screen = qobject_cast<QQuickItem *>(component.beginCreate(engine->rootContext()));
        QVERIFY2(screen, qPrintable(component.errorString()));
        screen->setParentItem(second.contentItem());
        component.completeCreate();
        auto *state = screen->findChild<ChatScreenState *>();
        QVERIFY(state);
        QSignalSpy checks(state, &ChatScreenState::updateCheckRequested);
        QTest::qWait(50);
        QCOMPARE(checks.size(), 0);
        second.show();
        QVERIFY(QTest::qWaitForWindowExposed(&second));
        QTRY_COMPARE(checks.size(), 1);
        second.contentItem()->update();
        QTest::qWait(100);
        QCOMPARE(checks.size(), 1); // later frames ask for nothing
        delete screen;
    }

    void cleanupTestCase()
    {
        engine.reset();
        server.reset();
    }
};

QTEST_MAIN(ChatScreenUiTest)
#include "chat_screen_ui_test.moc"
