#include "chat_screen_state.h"
#include "message_document.h"
#include "dialogs.h"
#include "fixed_pitch_font.h"
#include "scripted_server.h"
#include "quick_helpers.h"
#include "wait.h"
#include "test_platform.h"
#include "platform.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QtQuickTest/quicktest.h>

#include <algorithm>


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

    // The document of the reply being streamed, if any.
    MessageDocument *streamingDocument() const
    {
        MessageDocument *found = nullptr;
        walkItems(window->contentItem(), [&](QQuickItem *item) {
            for (auto *document : item->findChildren<MessageDocument *>(Qt::FindDirectChildrenOnly))
                if (document->streaming())
                    found = document;
        });
        return found;
    }

    // A new chat of three questions, each answered by 25 paragraphs, with the list at its end.
    bool threeTallReplies(QQuickItem *&list)
    {
        if (findOne(window, QStringLiteral("New chat"))->isEnabled()
            && !pressAccessibly(findOne(window, QStringLiteral("New chat"))))
            return false;
        QByteArray tall;
        for (int i = 0; i < 25; ++i)
            tall += "Paragraph " + QByteArray::number(i) + ".\\n\\n";
        for (int i = 0; i < 3; ++i) {
            server->enqueue(streamed({piece(tall)}));
            chat->inputController()->setText(QStringLiteral("Question %1").arg(i));
            if (!pressAccessibly(findOne(window, QStringLiteral("Send"))))
                return false;
            if (!QTest::qWaitFor([this] { return !chat->sending(); }))
                return false;
        }
        list = window->findChild<QQuickItem *>(QStringLiteral("messageList"));
        return list && QTest::qWaitFor([list] { return list->property("atYEnd").toBool(); })
            // the scroll to the end is over
            && QTest::qWaitFor([this] { return !chat->scrollController()->isScrolling(); });
    }

private Q_SLOTS:
    void init() { failOnQmlErrors(); }

    void initTestCase()
    {
        failOnQmlErrors();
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
        // The tooltip is the name followed by the button's shortcut, and is also the accessible
        // description.
        const std::pair<const char *, const char *> tips[] = {
            {"newChatButton", "New chat (Ctrl+N)"}, {"settingsButton", "Settings (Ctrl+,)"},
            {"sendButton", "Send (Ctrl+Enter)"}};
        for (const auto &[objectName, tip] : tips) {
            QQuickItem *button = window->findChild<QQuickItem *>(QLatin1String(objectName));
            QCOMPARE(QQmlProperty(button, QStringLiteral("ToolTip.text"), qmlContext(button)).read().toString(),
                     QLatin1String(tip));
            QCOMPARE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Description), QLatin1String(tip));
            QVERIFY(QLatin1String(tip).startsWith(accessibleName(button) + QStringLiteral(" (")));
        }
    }

    void streamingReplyThroughTheUi()
    {
        const int requestsBefore = server->requestCount();
        QList<QByteArray> pieces;
        for (int i = 0; i < 40; ++i)
            pieces.append(piece("Line " + QByteArray::number(i) + " of a long answer.\\n\\n"));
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
        // While the reply arrives, the send button is the stop button.
        auto *sendButton = window->findChild<QQuickItem *>(QStringLiteral("sendButton"));
        QCOMPARE(accessibleName(sendButton), QStringLiteral("Stop"));
        QVERIFY(sendButton->isEnabled());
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
        // Shown again after a scroll up, the end includes the list's bottom margin.
        QTRY_VERIFY(!chat->scrollController()->isScrolling()); // the scroll to the end is over
        list->setProperty("contentY", list->property("contentY").toReal() - 300);
        QVERIFY(!list->property("atYEnd").toBool());
        chat->scrollController()->showEnd(list);
        QVERIFY(list->property("atYEnd").toBool());
        // The assistant bubble exposes its text as shown, one line per paragraph.
        const QString answer = chat->messages()->messages().constLast()->content.trimmed().replace(
            QStringLiteral("\n\n"), QStringLiteral("\n"));
        QVERIFY(findOne(window, answer) != nullptr);
        QVERIFY(findOne(window, QStringLiteral("Send")) != nullptr);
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
        while (frame && !frame->inherits("QQuickFlickable"))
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

    void stopFromTheUi_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("stop button") << false;
        QTest::newRow("escape key") << true;
    }
    void stopFromTheUi()
    {
        QFETCH(bool, escape);
        if (findOne(window, QStringLiteral("New chat"))->isEnabled())
            QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
        const int closesBefore = server->clientCloses();
        QList<QByteArray> pieces;
        for (int i = 0; i < 300; ++i)
            pieces.append(piece("word" + QByteArray::number(i) + " "));
        // Then silence for minutes before the end: only a stop closes the connection in time.
        Script steps = streamed(pieces, 30);
        steps.insert(steps.size() - 2, delay(600000));
        server->enqueue(steps);
        chat->inputController()->setText(QStringLiteral("Write forever"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QTRY_VERIFY(chat->messages()->messages().constLast()->content.contains(QStringLiteral("word3 ")));

        if (escape) {
            window->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(window));
            QTest::keyClick(window, Qt::Key_Escape);
        } else {
            QQuickItem *stop = findButton(window, QStringLiteral("Stop"));
            QVERIFY(stop);
            QVERIFY(pressAccessibly(stop));
        }
        QVERIFY(!chat->sending());
        const QString partial = chat->messages()->messages().constLast()->content;
        QVERIFY(partial.startsWith(QStringLiteral("word0 word1 word2 word3 ")));
        QTRY_COMPARE_WITH_TIMEOUT(server->clientCloses(), closesBefore + 1, 30000);
        QTest::qWait(100);
        QCOMPARE(chat->messages()->messages().constLast()->content, partial);
        QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("errorLine"))->isVisible());
        QVERIFY(findOne(window, QStringLiteral("Message Velmor..."))->isEnabled());
        QVERIFY(findOne(window, QStringLiteral("Send"))->isEnabled());
        QVERIFY(findOne(window, QStringLiteral("New chat"))->isEnabled());
        QVERIFY(findButton(window, QStringLiteral("Copy"))); // the partial reply can be copied
    }

    // A reply in Markdown: rendered while it streams, with copy buttons for the code and the
    // whole reply, links that open only when clicked, and a screen reader that hears the text a
    // few times a second rather than once per piece.
    void markdownReply()
    {
        auto &platform = static_cast<TestPlatform &>(Platform::instance());
        if (findOne(window, QStringLiteral("New chat"))->isEnabled())
            QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
        const QString reply = QStringLiteral(
            "## Steps\n\nUse **bold** and `code`, see [the docs](https://example.com/docs).\n\n"
            "1. Install\n2. Run:\n\n```bash\nmake -j2\n./velmor --help\n```\n\n"
            "> A quote with <b>raw html</b> and ![a picture](http://127.0.0.1:9/p.png).\n\nDone.");
        // Small pieces, quickly: a code fence and bold marks split across them.
        QList<QByteArray> pieces;
        const QByteArray json = QJsonDocument(QJsonArray{reply}).toJson(QJsonDocument::Compact);
        const QString escaped = QString::fromUtf8(json.mid(2, json.size() - 4)); // inside ["..."]
        QStringList parts;
        for (qsizetype i = 0; i < escaped.size();) {
            qsizetype n = std::min<qsizetype>(3, escaped.size() - i);
            while (i + n < escaped.size() && escaped.at(i + n - 1) == u'\\')
                ++n; // never split an escape
            parts.append(escaped.mid(i, n));
            i += n;
        }
        for (const QString &part : parts)
            pieces.append(piece(part.toUtf8()));
        server->enqueue(streamed(pieces, 8));
        chat->inputController()->setText(QStringLiteral("How do I build it?"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));

        MessageDocument *streaming = nullptr;
        QTRY_VERIFY((streaming = streamingDocument()) != nullptr);
        QSignalSpy spoken(streaming, &MessageDocument::accessibleTextChanged);
        QElapsedTimer streamed;
        streamed.start();
        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 15000);
        QCOMPARE(chat->messages()->messages().constLast()->content, reply);
        // At most one change per interval while streaming, plus the one at the end.
        QVERIFY2(spoken.size() <= streamed.elapsed() / MessageDocument::accessibleTextInterval + 2,
                 qPrintable(QStringLiteral("%1 in %2 ms").arg(spoken.size()).arg(streamed.elapsed())));
        // Far fewer than one per piece, unless a busy machine stretched the stream over as many
        // intervals (the bound above still holds then).
        const qint64 intervals = streamed.elapsed() / MessageDocument::accessibleTextInterval;
        QVERIFY2(spoken.size() * 5 < parts.size() || intervals * 5 >= parts.size(),
                 qPrintable(QStringLiteral("%1 in %2 ms").arg(spoken.size()).arg(streamed.elapsed())));

        const QString shown = QStringLiteral(
            "Steps\nUse bold and code, see the docs.\nInstall\nRun:\nmake -j2\n./velmor --help\n"
            "A quote with <b>raw html</b> and a picture.\nDone.");
        QCOMPARE(streaming->accessibleText(), shown);
        QVERIFY(findOne(window, shown));
        saveScreenshot(QStringLiteral("chat-markdown.png"));

        QQuickItem *copyCode = findButton(window, QStringLiteral("Copy code"));
        QVERIFY(copyCode);
        QVERIFY(pressAccessibly(copyCode));
        QCOMPARE(platform.clipboardWrites.constLast(), QStringLiteral("make -j2\n./velmor --help"));
        QQuickItem *copy = findButton(window, QStringLiteral("Copy"));
        QVERIFY(copy);
        QVERIFY(pressAccessibly(copy));
        QCOMPARE(platform.clipboardWrites.constLast(), reply);

        // The link: its target as a tooltip on hover, opened only by a click.
        QQuickItem *text = findOne(window, shown);
        QTextDocument *document = text->property("textDocument").value<QQuickTextDocument *>()->textDocument();
        const int at = document->find(QStringLiteral("the docs")).selectionStart() + 2;
        QRectF rect;
        QVERIFY(QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, rect), Q_ARG(int, at)));
        const QPoint point = text->mapToScene(rect.center()).toPoint();
        platform.openedUrls.clear();
        QTest::mouseMove(window, point);
        QTRY_COMPARE(text->property("hoveredLink").toString(), QStringLiteral("https://example.com/docs"));
        auto *tip = text->findChild<QObject *>(QStringLiteral("linkTip"));
        QVERIFY(tip);
        QTRY_VERIFY(tip->property("visible").toBool());
        QCOMPARE(tip->property("text").toString(), QStringLiteral("https://example.com/docs"));
        saveScreenshot(QStringLiteral("chat-link-tooltip.png"));
        QVERIFY(platform.openedUrls.isEmpty());
        QTest::mouseClick(window, Qt::LeftButton, {}, point);
        QTRY_COMPARE(platform.openedUrls, QList<QUrl>{QUrl(QStringLiteral("https://example.com/docs"))});
        QTest::mouseMove(window, QPoint(5, 5));
    }

    // A long reply costs each piece about the same as a short one: the text item builds scene
    // nodes only for the lines in view, and the reply's text lies in one place only, so the next
    // piece is appended to it rather than to a copy of the whole reply.
    void longReplyIsBuiltInViewOnly()
    {
        QList<QByteArray> pieces;
        for (int paragraph = 0; paragraph < 30; ++paragraph)
            pieces.append(piece(QByteArray("Paragraph ") + QByteArray::number(paragraph) + ": "
                                + QByteArray("words that fill a long line of a reply. ").repeated(10) + "\\n\\n"));
        server->enqueue(streamed(pieces, 5));
        chat->inputController()->setText(QStringLiteral("Tell me everything"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 15000);
        const QString &reply = chat->messages()->messages().constLast()->content;
        QVERIFY2(reply.size() > MessageDocument::largeTextSize, qPrintable(QString::number(reply.size())));
        QVERIFY(reply.isDetached());

        QList<QQuickItem *> texts;
        walkItems(window->contentItem(), [&](QQuickItem *item) {
            if (item->objectName() == QLatin1String("messageText") && item->isVisible())
                texts.append(item);
        });
        QVERIFY(texts.size() >= 2);
        for (QQuickItem *text : texts) {
            const int length = text->property("length").toInt();
            QCOMPARE(text->flags().testFlag(QQuickItem::ItemObservesViewport),
                     length > MessageDocument::largeTextSize);
        }
        QVERIFY(std::any_of(texts.begin(), texts.end(), [](QQuickItem *text) {
            return text->flags().testFlag(QQuickItem::ItemObservesViewport);
        }));
    }

    // A reply that is one endless paragraph is rendered anew with each piece; once that takes a
    // while, the pieces that arrive meanwhile are shown together, and all of them in the end.
    void endlessParagraphIsShownInBatches()
    {
        // How long a render takes depends on the machine; here every render counts as slow, so
        // the pieces that arrive while one is shown must wait and show together.
        auto &platform = static_cast<TestPlatform &>(Platform::instance());
        const auto restore = qScopeGuard([&platform, was = platform.limits.slowRender] { platform.limits.slowRender = was; });
        platform.limits.slowRender = std::chrono::milliseconds(0);
        QList<QByteArray> pieces;
        QStringList words;
        for (int i = 0; i < 4000; ++i) {
            words.append(QStringLiteral("word%1").arg(i));
            pieces.append(piece(words.constLast().toUtf8() + " "));
        }
        server->enqueue(streamed(pieces));
        chat->inputController()->setText(QStringLiteral("Go on and on"));
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        MessageDocument *streaming = nullptr;
        QTRY_VERIFY((streaming = streamingDocument()) != nullptr);
        QTextDocument *document = streaming->document()->textDocument();
        QSignalSpy renders(document, &QTextDocument::contentsChange);
        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 150000); // a hang guard: 46 s were seen under wine with load
        QVERIFY2(renders.size() * 2 < pieces.size(), qPrintable(QString::number(renders.size())));
        QCOMPARE(document->toPlainText(), words.join(u' '));
    }

    // A keyboard-only user: the keys are put into the composer once (the one click), then only
    // keys. Tab never types a tab character; the chain runs composer, send, New chat (when
    // enabled), Settings, the reply's copy button and back; each shortcut works exactly when
    // its button does; the keys come back to the composer after a send and after New chat.
    void keyboardOnlyChatScreen()
    {
        auto &platform = static_cast<TestPlatform &>(Platform::instance());
        if (findOne(window, QStringLiteral("New chat"))->isEnabled())
            QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *input = window->findChild<QQuickItem *>(QStringLiteral("composerInput"));
        auto *sendButton = window->findChild<QQuickItem *>(QStringLiteral("sendButton"));
        auto *newChatButton = window->findChild<QQuickItem *>(QStringLiteral("newChatButton"));
        auto ring = [](QQuickItem *button) {
            return button->findChild<QQuickItem *>(QStringLiteral("focusRing"))->isVisible();
        };
        input->forceActiveFocus();
        QCOMPARE(window->activeFocusItem(), input); // the field itself, not a frame around it
        QCOMPARE(focusedName(window), QStringLiteral("Message Velmor..."));
        typeText(window, QStringLiteral("Hi"));

        // Empty conversation: New chat is disabled, so Tab passes it, and so does Ctrl+N.
        const QString composer = QStringLiteral("Message Velmor...");
        QCOMPARE(tabWalk(window, 3), (QStringList{QStringLiteral("Send"), QStringLiteral("Settings"), composer}));
        QCOMPARE(tabWalk(window, 3, true), (QStringList{QStringLiteral("Settings"), QStringLiteral("Send"), composer}));
        QCOMPARE(chat->inputController()->text(), QStringLiteral("Hi"));
        QTest::keyClick(window, Qt::Key_Tab, Qt::ControlModifier); // nor any other Tab
        QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier | Qt::ControlModifier);
        input->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(chat->inputController()->text(), QStringLiteral("Hi"));
        QVERIFY(chat->messages()->isEmpty());
        QCOMPARE(focusedName(window), composer);

        // The focus ring shows on a button the keyboard reached, not on one focused otherwise.
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), sendButton);
        QVERIFY(ring(sendButton));
        input->forceActiveFocus();
        QVERIFY(!ring(sendButton));
        sendButton->forceActiveFocus(Qt::MouseFocusReason);
        QVERIFY(!ring(sendButton));
        input->forceActiveFocus();

        // Ctrl+Enter sends. Meanwhile the input is disabled and the keys wait on the stop button;
        // Ctrl+Enter, Ctrl+N and Ctrl+, do nothing, as their buttons are disabled.
        QList<QByteArray> pieces;
        for (int i = 0; i < 30; ++i)
            pieces.append(piece("part" + QByteArray::number(i) + " "));
        server->enqueue(streamed(pieces, 30));
        const int requestsBefore = server->requestCount();
        const qsizetype dialogsBefore = platform.dialogs.size();
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(chat->sending());
        QCOMPARE(chat->messages()->messages().constFirst()->content, QStringLiteral("Hi"));
        QTRY_COMPARE(focusedName(window), QStringLiteral("Stop"));
        QTRY_COMPARE(server->requestCount(), requestsBefore + 1);
        chat->inputController()->setText(QStringLiteral("second"));
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
        QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(chat->sending()); // Ctrl+Enter on the stop button did not stop the reply either
        QTest::qWait(100);
        QCOMPARE(server->requestCount(), requestsBefore + 1);
        QCOMPARE(chat->messages()->messages().size(), 2);
        QCOMPARE(platform.dialogs.size(), dialogsBefore);
        QTRY_VERIFY_WITH_TIMEOUT(!chat->sending(), 10000);
        QTRY_COMPARE(window->activeFocusItem(), input);
        chat->inputController()->setText(QString());

        // With a conversation, New chat and the reply's copy button join the chain.
        QCOMPARE(tabWalk(window, 5), (QStringList{QStringLiteral("Send"), QStringLiteral("New chat"),
                                                  QStringLiteral("Settings"), QStringLiteral("Copy"), composer}));
        QCOMPARE(tabWalk(window, 2, true), (QStringList{QStringLiteral("Copy"), QStringLiteral("Settings")}));
        QVERIFY(!chat->inputController()->text().contains(QLatin1Char('\t')));

        // New chat by keyboard (Enter on the button, then Ctrl+N): the keys return to the composer.
        QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(window->activeFocusItem(), newChatButton);
        QVERIFY(ring(newChatButton));
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(chat->messages()->isEmpty());
        QTRY_COMPARE(window->activeFocusItem(), input);

        server->enqueue(streamed({piece("ok")}));
        chat->inputController()->setText(QStringLiteral("again"));
        QTest::keyClick(window, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier); // the keypad's Enter
        QTRY_VERIFY(!chat->sending());
        QCOMPARE(chat->messages()->messages().size(), 2);
        QTest::keyClick(window, Qt::Key_Tab);
        QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
        QVERIFY(chat->messages()->isEmpty());
        QTRY_COMPARE(window->activeFocusItem(), input);
        saveScreenshot(QStringLiteral("keyboard-composer.png"));
    }

    // The settings and credentials dialogs by keyboard: Ctrl+, opens Settings with its filled
    // button answering Enter, Tab goes round the fields and buttons in their order on screen,
    // Enter in the password field does not continue, Escape closes with no result, and the keys
    // come back to the composer. The screen's shortcuts do nothing while a dialog is open.
    void keyboardOnlyTrainDialogs()
    {
        auto &platform = static_cast<TestPlatform &>(Platform::instance());
        platform.realDialogs = true;
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *input = window->findChild<QQuickItem *>(QStringLiteral("composerInput"));
        input->forceActiveFocus();
        const int requestsBefore = server->requestCount();
        const QString composer = QStringLiteral("Message Velmor...");

        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(findOne(window, QStringLiteral("Train mode lets you teach Velmor with approved user prompts and ideal responses.")));
        QTRY_COMPARE(focusedName(window), QStringLiteral("Enter train mode"));
        QCOMPARE(tabWalk(window, 3), (QStringList{QStringLiteral("Server"), QStringLiteral("Cancel"),
                                                  QStringLiteral("Enter train mode")}));
        QCOMPARE(tabWalk(window, 1, true), QStringList{QStringLiteral("Cancel")});
        const qsizetype dialogs = platform.dialogs.size();
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(platform.dialogs.size(), dialogs);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!findOne(window, QStringLiteral("Enter train mode")));
        QTRY_COMPARE(window->activeFocusItem(), input);
        QVERIFY(!chat->trainMode());

        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_COMPARE(focusedName(window), QStringLiteral("Enter train mode"));
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_COMPARE(focusedName(window), QStringLiteral("Train mode password"));
        QQuickItem *password = window->activeFocusItem();
        typeText(window, QStringLiteral("pw"));
        QCOMPARE(tabWalk(window, 7),
                 (QStringList{QStringLiteral("Paste password"), QStringLiteral("Show password"),
                              QStringLiteral("Authenticator code"), QStringLiteral("Paste authenticator code"),
                              QStringLiteral("Cancel"), QStringLiteral("Continue"), QStringLiteral("Train mode password")}));
        QCOMPARE(tabWalk(window, 2, true), (QStringList{QStringLiteral("Continue"), QStringLiteral("Cancel")}));
        QCOMPARE(tabWalk(window, 2), (QStringList{QStringLiteral("Continue"), QStringLiteral("Train mode password")}));
        QCOMPARE(password->property("text").toString(), QStringLiteral("pw"));
        // Enter in the password field does not continue.
        QTest::keyClick(window, Qt::Key_Return);
        QTest::qWait(50);
        QVERIFY(findOne(window, QStringLiteral("Authenticator code")));
        QCOMPARE(platform.dialogs.constLast()->attached(), true);
        // The tab chain inside the code field, then Escape: no result, no request.
        tabWalk(window, 3);
        QCOMPARE(focusedName(window), QStringLiteral("Authenticator code"));
        typeText(window, QStringLiteral("12"));
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(findOne(window, QStringLiteral("Authenticator code"))->property("text").toString(), QStringLiteral("12"));
        saveScreenshot(QStringLiteral("keyboard-credentials.png"));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!findOne(window, QStringLiteral("Authenticator code")));
        QTRY_COMPARE(window->activeFocusItem(), input);
        QCOMPARE(focusedName(window), composer);
        QVERIFY(!chat->trainMode());
        QCOMPARE(server->requestCount(), requestsBefore);
        platform.realDialogs = false;
    }

    // A dialog that opens while a reply arrives takes the keys: Escape closes it and leaves the
    // reply running; the next Escape, back on the screen, stops the reply.
    void escapeClosesADialogBeforeItStopsAReply()
    {
        auto &platform = static_cast<TestPlatform &>(Platform::instance());
        platform.realDialogs = true;
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Becoming active starts an update check: let it take its answer (none is queued) before
        // the reply is queued, or it would take the reply's.
        QTest::qWait(50);
        QTRY_VERIFY(!chat->checkingForUpdate());
        auto *input = window->findChild<QQuickItem *>(QStringLiteral("composerInput"));
        input->forceActiveFocus();
        QList<QByteArray> pieces;
        for (int i = 0; i < 300; ++i)
            pieces.append(piece("word" + QByteArray::number(i) + " "));
        server->enqueue(streamed(pieces, 30));
        chat->inputController()->setText(QStringLiteral("Write on"));
        QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY(chat->messages()->messages().constLast()->content.contains(QStringLiteral("word3 ")));

        server->enqueue({send(reply(200, "{\"version\":\"2.0.0\",\"build\":50,\"url\":\"/r.zip\",\"sha256\":\""
                                             + QByteArray(64, 'a') + "\",\"size\":10}",
                                    {{"Content-Type", "application/json"}})),
                         close()});
        auto check = chat->_checkForUpdate();
        const QString offer = QStringLiteral("Velmor 2.0.0 (50) is ready. Install it now?");
        QTRY_COMPARE(focusedName(window), offer);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!findOne(window, offer));
        waitOrThrow(std::move(check));
        QVERIFY(chat->sending());
        QTRY_COMPARE(focusedName(window), QStringLiteral("Stop"));
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!chat->sending());
        QTRY_COMPARE(window->activeFocusItem(), input);
        platform.realDialogs = false;
    }

    // A copy button that the keyboard reaches while the list shows something else (the user
    // scrolled up to the first reply, whose button lies just below the view) is scrolled into view,
    // also when the list has just built that reply and its layout places the button a frame
    // later (on a slow machine, such as the sanitizer run with the software renderer).
    void copyButtonReachedByKeyboardIsScrolledIntoView()
    {
        QQuickItem *list = nullptr;
        QVERIFY(threeTallReplies(list));
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 0), Q_ARG(int, 1 /* Beginning */)));
        QQuickTest::qWaitForPolish(window);
        const qreal top = list->property("contentY").toReal();
        QQuickItem *first = findOne(window, QStringLiteral("Question 0"));
        QVERIFY(first);
        QVERIFY(first->mapRectToItem(list, QRectF(0, 0, 1, first->height())).bottom() <= list->height());

        window->findChild<QQuickItem *>(QStringLiteral("composerInput"))->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusedName(window), QStringLiteral("Copy"));
        QQuickItem *button = window->activeFocusItem();
        const auto buttonShown = [&] {
            const QRectF shown = button->mapRectToItem(list, QRectF(0, 0, button->width(), button->height()));
            return shown.top() >= 0 && shown.bottom() <= list->height();
        };
        QTRY_VERIFY2(buttonShown(), "the focused copy button is out of view");
        QVERIFY(list->property("contentY").toReal() > top); // the list moved to show it

        // A shorter window then leaves the list where the focus took it (or, at most, as much
        // further as the button needs to stay in view), not at its end.
        const qreal tallList = list->height();
        const qreal revealed = list->property("contentY").toReal();
        window->resize(window->width(), window->height() - 120);
        QTRY_VERIFY(list->height() < tallList);
        QTest::qWait(100); // the list would follow its end a moment later
        QVERIFY(!list->property("atYEnd").toBool());
        QVERIFY(qAbs(list->property("contentY").toReal() - revealed) <= tallList - list->height() + 1);
        window->resize(window->width(), window->height() + 120);
        QTRY_COMPARE(list->height(), tallList);
        QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
    }

    // PageUp and PageDown in the composer page through the conversation, a page less a line at
    // a time, and stop at either end; the draft and the focus stay. Paged away from the end, the
    // list stays put when its height changes; paged back to the end, it keeps the end in view.
    void pageKeysScrollTheConversation()
    {
        QQuickItem *list = nullptr;
        QVERIFY(threeTallReplies(list));
        auto *input = window->findChild<QQuickItem *>(QStringLiteral("composerInput"));
        chat->inputController()->setText(QStringLiteral("draft"));
        input->forceActiveFocus();
        const auto y = [list] { return list->property("contentY").toReal(); };
        const qreal end = y();
        const qreal step = list->height() - 48;

        QTest::keyClick(window, Qt::Key_PageUp);
        QVERIFY2(qAbs(y() - (end - step)) <= 1, qPrintable(QString::number(y()))); // the view rounds to pixels
        QVERIFY(!list->property("atYEnd").toBool());
        QTest::keyClick(window, Qt::Key_PageDown);
        QVERIFY(list->property("atYEnd").toBool()); // (the view's coordinates may have moved)

        int presses = 0;
        for (; !list->property("atYBeginning").toBool() && presses < 100; ++presses)
            QTest::keyClick(window, Qt::Key_PageUp);
        QVERIFY(presses > 2); // more than two pages of replies
        QCOMPARE(y(), list->property("originY").toReal() - list->property("topMargin").toReal());
        QTest::keyClick(window, Qt::Key_PageUp); // already at the top
        QCOMPARE(y(), list->property("originY").toReal() - list->property("topMargin").toReal());
        QCOMPARE(chat->inputController()->text(), QStringLiteral("draft"));
        QCOMPARE(window->activeFocusItem(), input);

        // A shorter window: the list stays at the top the user paged to.
        const qreal top = y();
        const qreal tallList = list->height();
        window->resize(window->width(), window->height() - 120);
        QTRY_VERIFY(list->height() < tallList);
        QTest::qWait(100); // the list would follow its end a moment later
        QCOMPARE(y(), top);
        QVERIFY(findOne(window, QStringLiteral("Question 0")));

        // Back at the end, a change of height keeps the end in view.
        for (presses = 0; !list->property("atYEnd").toBool() && presses < 100; ++presses)
            QTest::keyClick(window, Qt::Key_PageDown);
        QVERIFY(list->property("atYEnd").toBool());
        const qreal shortList = list->height();
        window->resize(window->width(), window->height() + 120);
        QTRY_VERIFY(list->height() > shortList);
        QTRY_VERIFY(list->property("atYEnd").toBool());

        chat->inputController()->setText(QString());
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

    // Ctrl+Enter, or the Send button, while an input method is composing (Chinese, Japanese,
    // Korean): the text it shows goes with the message, and none of it is left behind to land in
    // the emptied input.
    void sendWhileAnInputMethodComposes_data()
    {
        QTest::addColumn<bool>("byShortcut");
        QTest::newRow("Ctrl+Enter") << true;
        QTest::newRow("Send button") << false;
    }
    void sendWhileAnInputMethodComposes()
    {
        QFETCH(bool, byShortcut);
        QTRY_VERIFY(!chat->sending());
        if (findOne(window, QStringLiteral("New chat"))->isEnabled())
            QVERIFY(pressAccessibly(findOne(window, QStringLiteral("New chat"))));
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *input = window->findChild<QQuickItem *>(QStringLiteral("composerInput"));
        input->forceActiveFocus();
        chat->inputController()->setText(QStringLiteral("Hello, "));
        input->setProperty("cursorPosition", 7);
        QInputMethodEvent composing(QStringLiteral("\u4e16\u754c"), {}); // "world", not yet committed
        QCoreApplication::sendEvent(input, &composing);
        QCOMPARE(input->property("preeditText").toString(), QStringLiteral("\u4e16\u754c"));
        QCOMPARE(chat->inputController()->text(), QStringLiteral("Hello, "));

        server->enqueue(streamed({piece("ok")}));
        if (byShortcut)
            QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
        else
            QVERIFY(pressAccessibly(findOne(window, QStringLiteral("Send"))));
        QVERIFY(chat->sending());
        QCOMPARE(chat->messages()->messages().constFirst()->content, QStringLiteral("Hello, \u4e16\u754c"));
        QTRY_VERIFY(!chat->sending());
        QCOMPARE(chat->inputController()->text(), QString());
        QCOMPARE(input->property("preeditText").toString(), QString());
    }

    // The certificate's fingerprint asks for a family the system has, and it draws fixed-pitch.
    // QML's generic "monospace" is no family on Windows, which then draws a proportional font
    // (nor is it one of Linux's families: fontconfig only aliases it).
    void certificateFingerprintIsFixedPitch()
    {
        const QStringList families = QFontDatabase::families();
        if (std::none_of(families.cbegin(), families.cend(), [](const QString &family) { return QFontDatabase::isFixedPitch(family); }))
            QSKIP("this platform has no fixed-pitch font at all (Qt's offscreen platform on Windows knows only the "
                  "fonts a program brings)");
        QQmlComponent component(engine.get());
        component.setData("import Velmor.Connect\nConnectFormView {}", QUrl());
        std::unique_ptr<QObject> view(component.createWithInitialProperties({{QStringLiteral("form"), QVariant::fromValue<QObject *>(nullptr)}}));
        QVERIFY2(view, qPrintable(component.errorString()));
        auto *fingerprint = view->findChild<QQuickItem *>(QStringLiteral("certificateFingerprint"));
        QVERIFY(fingerprint);
        const QFont font = fingerprint->property("font").value<QFont>();
        QVERIFY2(families.contains(font.family()), qPrintable(font.family()));
        const QFontInfo drawn(font);
        QCOMPARE(drawn.family(), font.family());
        QVERIFY2(drawn.fixedPitch(), qPrintable(drawn.family()));
    }

    // Where the system's fixed font is missing and a proportional one stands in for it (wine
    // names Courier New and draws DejaVu Math TeX Gyre), another fixed-pitch family is taken.
    void fixedPitchFamilyWhenTheSystemsIsMissing_data()
    {
        QTest::addColumn<QString>("systemFamily");
        QTest::addColumn<bool>("systemIsFixedPitch");
        QTest::addColumn<QStringList>("families");
        QTest::addColumn<QStringList>("fixedPitch");
        QTest::addColumn<QString>("chosen");
        const QStringList windows{QStringLiteral("Arial"), QStringLiteral("Consolas"), QStringLiteral("Courier New"),
                                  QStringLiteral("Segoe UI")};
        QTest::newRow("the system's own") << "Courier New" << true << windows
                                          << QStringList{"Consolas", "Courier New"} << "Courier New";
        QTest::newRow("a common one first")
            << "DejaVu Math TeX Gyre" << false
            << QStringList{"Ahem", "DejaVu Math TeX Gyre", "DejaVu Sans", "DejaVu Sans Mono"}
            << QStringList{"Ahem", "DejaVu Sans Mono"} << "DejaVu Sans Mono";
        QTest::newRow("any fixed-pitch one") << "Arial" << false << QStringList{"Arial", "Fixedsys", "Tahoma"}
                                             << QStringList{"Fixedsys"} << "Fixedsys";
        QTest::newRow("a preferred name that is not fixed-pitch here")
            << "Arial" << false << QStringList{"Arial", "Consolas", "Terminal"} << QStringList{"Terminal"} << "Terminal";
        QTest::newRow("none at all") << "Arial" << false << QStringList{"Arial", "Tahoma"} << QStringList{} << "Arial";
    }
    void fixedPitchFamilyWhenTheSystemsIsMissing()
    {
        QFETCH(QString, systemFamily);
        QFETCH(bool, systemIsFixedPitch);
        QFETCH(QStringList, families);
        QFETCH(QStringList, fixedPitch);
        QFETCH(QString, chosen);
        QCOMPARE(FixedPitchFont::choose(systemFamily, systemIsFixedPitch, families,
                                        [&](const QString &family) { return fixedPitch.contains(family); }),
                 chosen);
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
