/*
 * Runs the chat screen's state object, without any user interface, against a local server that
 * plays scripted replies. Each test starts a server, puts its address and a token into the
 * environment, creates the state, queues replies, sets the input text and calls _send(). It then
 * compares the conversation in the message model, the flags and error line of the state, and what
 * the server recorded. Checks placed right after _send() or stop() see what the call did before
 * returning, since no event loop has run in between. One test platform is shared by the whole run.
 */
#include "chat_screen_state.h"
#include "scripted_server.h"
#include "test_platform.h"
#include "wait.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace script;

namespace {
// One line of a streamed reply: a JSON object ended by a newline. The text goes in unescaped, so a
// quote or line break in it must already be written as a JSON escape.
QByteArray piece(const QByteArray &text)
{
    return "{\"message\":{\"role\":\"assistant\",\"content\":\"" + text + "\"}}\n";
}

// Flattens the model to "role:content" items, so that one comparison covers the number of
// messages, their order, roles and texts.
QStringList contents(const ChatScreenState &state)
{
    QStringList list;
    for (const auto &message : state.messages()->messages())
        list.append(message->role + QLatin1Char(':') + message->content);
    return list;
}

// The conversation a request carried, as "role:content" items.
QStringList sentHistory(const RecordedRequest &request)
{
    QStringList list;
    // Parsing and at() throw on a malformed body or a missing key, so a bad request cannot pass as
    // a shorter history.
    const auto body = nlohmann::json::parse(request.body.toStdString());
    for (const auto &message : body.at("messages"))
        list.append(QString::fromStdString(message.at("role").get<std::string>() + ":"
                                           + message.at("content").get<std::string>()));
    return list;
}

// Call this before creating the state, which has already judged the token by the time its
// constructor returns. The variables belong to the process and outlast the test, so each test sets
// both again, also after one that left an unusable token.
void pointAt(const ScriptedServer &server)
{
    qputenv("VELMOR_SERVER_URL", server.url().toEncoded());
    qputenv("VELMOR_API_TOKEN", testToken);
}
} // namespace

class ChatScreenStateTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;

    // Replaces the whole input text through the controller; no key events are involved.
    void type(ChatScreenState &state, const QString &text) { state.inputController()->setText(text); }

private Q_SLOTS:
    void initTestCase()
    {
        // Redirects Qt's standard paths to test locations, so it comes before anything that might
        // look one up.
        QStandardPaths::setTestModeEnabled(true);
        platform = &TestPlatform::install();
    }

    void conversationFlowsThroughTheModel()
    {
        // Declared before the state and therefore destroyed after it, so the server outlives its
        // client.
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // Checks the model's consistency on every change it signals and reports a violation as a
        // test failure. Like the two spies, it must exist before the first send to see all
        // changes.
        QAbstractItemModelTester tester(state.messages(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy changed(state.messages(), &QAbstractItemModel::dataChanged);
        QSignalSpy reset(state.messages(), &QAbstractItemModel::modelReset);

        server.enqueue(streamed({piece("Hel"), piece("lo")}, 20));
        // The expected "hi there" shows that trimming covers the no-break space as well as plain
        // spaces and the newline, and leaves the inner space alone.
        type(state, QStringLiteral("  \u00a0hi there\n "));
        waitOrThrow(state._send());
        QCOMPARE(contents(state), (QStringList{"user:hi there", "assistant:Hello"}));
        QCOMPARE(state.inputController()->text(), QString());
        QVERIFY(!state.sending());
        QVERIFY(!state.hasError());
        // One content change per piece, never a reset.
        const auto contentChanges = std::count_if(changed.cbegin(), changed.cend(), [](const QList<QVariant> &args) {
            // Argument 2 of dataChanged is the list of changed roles. "Hel" and "lo" should give
            // one such signal each, hence the 2 below.
            return args.at(2).value<QList<int>>().contains(ChatMessageModel::ContentRole);
        });
        QCOMPARE(contentChanges, 2);
        // The reply is marked as streaming while it arrives, and no longer afterwards.
        const auto streamingChanges = std::count_if(changed.cbegin(), changed.cend(), [](const QList<QVariant> &args) {
            // An exact match, unlike the test above: a signal that names another role as well is
            // not counted. The expected 2 is one switch on and one switch off.
            return args.at(2).value<QList<int>>() == QList<int>{ChatMessageModel::StreamingRole};
        });
        QCOMPARE(streamingChanges, 2);
        QVERIFY(!state.messages()->data(state.messages()->index(1), ChatMessageModel::StreamingRole).toBool());
        QCOMPARE(reset.size(), 0);
        // The model already has a row for the reply when the request goes out, but the request
        // carries the user's message only.
        QCOMPARE(sentHistory(server.requests().at(0)), QStringList{"user:hi there"});

        server.enqueue(streamed({piece("Sure")}));
        type(state, QStringLiteral("again"));
        waitOrThrow(state._send());
        // The second request repeats the whole conversation: three items, while the model ends
        // with four rows because the new reply is added to it.
        QCOMPARE(sentHistory(server.requests().at(1)),
                 (QStringList{"user:hi there", "assistant:Hello", "user:again"}));
        QCOMPARE(state.messages()->rowCount(), 4);
        QVERIFY(state.newChatEnabled());

        state._newChat();
        QCOMPARE(state.messages()->rowCount(), 0);
        QVERIFY(!state.newChatEnabled());
    }

    void blankInputOrBusyScreenSendsNothing()
    {
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // The ideographic space U+3000 counts as blank too. A refused send leaves the text as it
        // was instead of clearing it.
        type(state, QStringLiteral(" \t\u3000\n"));
        waitOrThrow(state._send());
        QCOMPARE(state.inputController()->text(), QStringLiteral(" \t\u3000\n"));
        QCOMPARE(state.messages()->rowCount(), 0);

        server.enqueue({delay(300), send(chunkedHead(200)), send(chunk(piece("A"))), send(lastChunk()), close()});
        type(state, QStringLiteral("first"));
        // The task is kept rather than awaited, so the checks below run while the reply is
        // outstanding; the server holds back its first byte for 300 ms.
        auto first = state._send();
        QVERIFY(state.sending());
        QVERIFY(!state.newChatEnabled());
        QVERIFY(!state.settingsEnabled());
        type(state, QStringLiteral("second"));
        waitOrThrow(state._send()); // refused at once
        QCOMPARE(state.inputController()->text(), QStringLiteral("second"));
        waitOrThrow(std::move(first));
        QCOMPARE(contents(state), (QStringList{"user:first", "assistant:A"}));
        // One request in total: neither the blank send nor the one made while busy reached the
        // server.
        QCOMPARE(server.requestCount(), 1);
    }

    // How each kind of failure leaves the conversation and the error line.
    void failures_data()
    {
        // The error column holds the beginning of the expected text; an empty one means that no
        // error may be shown.
        QTest::addColumn<script::Script>("steps");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("error");
        QTest::newRow("gateway error before any piece")
            << Script{send(reply(503, "{\"error\":\"Ollama is not running\"}")), close()}
            << QStringList{"user:q"} << "Ollama is not running";
        // Text that arrived before the error stays in the conversation, whereas in the row above
        // the still empty reply is removed.
        QTest::newRow("error line after a piece")
            << streamed({piece("par"), "{\"error\":\"model crashed\"}\n"}) << QStringList{"user:q", "assistant:par"}
            << "model crashed";
        // The header promises 400 bytes but only the 49 of this piece follow, so the close cuts
        // the body short. The rest of the message is left open, as only its start is compared.
        QTest::newRow("connection broken after a piece")
            << Script{send("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + piece("par")), delay(30), close()}
            << QStringList{"user:q", "assistant:par"} << "Connection failed: ";
        // The byte 0xff never occurs in valid UTF-8. Unlike the gateway error, this failure leaves
        // the empty reply in place.
        QTest::newRow("malformed UTF-8 before any piece keeps the empty placeholder")
            << streamed({"\xff\n"}) << QStringList{"user:q", "assistant:"} << "Connection failed: Invalid UTF-8";
        QTest::newRow("empty reply is no failure") << streamed({}) << QStringList{"user:q", "assistant:"} << "";
    }
    void failures()
    {
        QFETCH(script::Script, steps);
        QFETCH(QStringList, messages);
        QFETCH(QString, error);
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        server.enqueue(steps);
        type(state, QStringLiteral("q"));
        waitOrThrow(state._send());
        QCOMPARE(contents(state), messages);
        QVERIFY(!state.sending());
        QCOMPARE(state.hasError(), !error.isEmpty());
        if (!error.isEmpty())
            QVERIFY2(state.errorText().startsWith(error), qPrintable(state.errorText()));

        // The next send clears the error line together with appending its messages.
        server.enqueue({delay(200), send(reply(200, ""))});
        type(state, QStringLiteral("next"));
        // The reply is held back for 200 ms, so the checks below see the screen before any answer
        // to this second send.
        auto next = state._send();
        QVERIFY(!state.hasError());
        QCOMPARE(state.messages()->messages().constLast()->role, QStringLiteral("assistant"));
        waitOrThrow(std::move(next));
    }

    // A refused certificate is a connection that never came about: said as the gateway client's
    // own failure, and the empty reply goes, as for any other connection failure.
    void untrustedCertificateIsAConnectionFailure()
    {
        ScriptedServer server(ScriptedServer::Mode::UntrustedTls);
        pointAt(server);
        ChatScreenState state;
        // This reply must stay unused: the handshake fails first, which the request count of 0
        // confirms at the end.
        server.enqueue(streamed({piece("never")}));
        type(state, QStringLiteral("q"));
        waitOrThrow(state._send());
        const QString prefix = QStringLiteral("Could not connect to the VPS: ");
        QVERIFY2(state.errorText().startsWith(prefix), qPrintable(state.errorText()));
        QVERIFY(state.errorText().size() > prefix.size()); // Qt's own text follows
        QCOMPARE(contents(state), (QStringList{"user:q"}));
        QCOMPARE(server.requestCount(), 0);
    }

    void disposalWhileStreamingStopsTheReply()
    {
        ScriptedServer server;
        pointAt(server);
        // On the heap, so that it can be deleted in the middle of the reply.
        auto *state = new ChatScreenState;
        server.enqueue({send(chunkedHead(200)), send(chunk(piece("A"))), delay(300), send(chunk(piece("B"))),
                        delay(20000), send(lastChunk())});
        type(*state, QStringLiteral("q"));
        // The task is held outside the state because it has to outlive it and still be awaited
        // after the deletion.
        auto sending = state->_send();
        QTRY_COMPARE(contents(*state), (QStringList{"user:q", "assistant:A"}));
        delete state;
        waitOrThrow(std::move(sending)); // ends at the next piece without touching the dead state
        // The script would stay silent for 20 seconds after "B", so a close seen within 5 seconds
        // comes from the client giving up, not from the reply ending.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), 1, 5000);
    }

    // Stop ends the exchange at once for the screen, and closes the connection at once, also
    // while the server sends nothing; what arrived stays, an empty placeholder goes.
    void stopEndsTheReply_data()
    {
        QTest::addColumn<int>("piecesBeforeStop");
        QTest::addColumn<int>("pause");
        // The pause is in milliseconds. With 40, the 400 pieces take about 16 seconds; with
        // 600000, the server falls silent for ten minutes after the second piece.
        QTest::newRow("after two pieces") << 2 << 40;
        QTest::newRow("before the first piece") << 0 << 40;
        QTest::newRow("while the server is silent") << 2 << 600000;
    }
    void stopEndsTheReply()
    {
        QFETCH(int, piecesBeforeStop);
        QFETCH(int, pause);
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // A runaway reply: a piece every `pause` ms for far longer than the test waits (the
        // first two come at once).
        Script steps{send(chunkedHead(200)), delay(piecesBeforeStop == 0 ? 300 : 0)};
        for (int i = 0; i < 400; ++i)
            steps << send(chunk(piece("p" + QByteArray::number(i) + " "))) << delay(i == 0 ? 40 : pause);
        steps << send(lastChunk());
        server.enqueue(steps);
        // Created before the send, to catch both changes: on when the reply starts, off when it is
        // stopped.
        QSignalSpy canStop(&state, &ChatScreenState::canStopChanged);
        type(state, QStringLiteral("q"));
        auto sending = state._send();
        QVERIFY(state.canStop());
        QTRY_COMPARE(server.requestCount(), 1); // the server has the request
        if (piecesBeforeStop > 0)
            QTRY_VERIFY(state.messages()->messages().constLast()->content.startsWith(QStringLiteral("p0 p1 ")));
        // Read from the model rather than written out, since more than two pieces may have
        // arrived. No event loop runs between here and stop(), so nothing can be added in between.
        const QString partial = state.messages()->messages().constLast()->content;
        const QStringList messages = piecesBeforeStop > 0 ? QStringList{"user:q", "assistant:" + partial}
                                                          : QStringList{"user:q"};

        state.stop();
        QCOMPARE(contents(state), messages);
        QVERIFY(!state.sending());
        QVERIFY(!state.canStop());
        QVERIFY(!state.hasError());
        QCOMPARE(canStop.size(), 2);
        // Closed by the client while the server is silent for minutes: the stop did not wait
        // for the next piece.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), 1, 30000);
        waitOrThrow(std::move(sending));
        // Longer than two 40 ms pauses, so a piece that still got through would show up in the
        // comparison.
        QTest::qWait(100);
        QCOMPARE(contents(state), messages); // nothing more arrives
        QVERIFY(!state.hasError());

        // The composer works again.
        server.enqueue(streamed({piece("again")}));
        type(state, QStringLiteral("next"));
        waitOrThrow(state._send());
        QCOMPARE(contents(state), messages + QStringList({"user:next", "assistant:again"}));
        QVERIFY(!state.canStop());
        state.stop(); // nothing to stop: no change
        QCOMPARE(state.messages()->rowCount(), messages.size() + 2);
    }

    void newChatKeepsTheBusyFlagAndClearsTheErrorLine()
    {
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // The body is empty, so there is no error text to quote and the message is made from the
        // status code instead.
        server.enqueue({send(reply(500, "")), close()});
        type(state, QStringLiteral("q"));
        waitOrThrow(state._send());
        QCOMPARE(state.errorText(), QStringLiteral("Server returned 500."));
        state._newChat();
        QVERIFY(!state.hasError());
        QCOMPARE(state.messages()->rowCount(), 0);
        QVERIFY(!state.hasPendingPrompt());
        QVERIFY(!state.trainMode());
    }

    void unusableSettingsSendNothing()
    {
        ScriptedServer server;
        pointAt(server);
        // Overrides the token set by pointAt(), again before the state is created.
        qputenv("VELMOR_API_TOKEN", "not-a-token");
        ChatScreenState state;
        QVERIFY(state.errorText().contains(QStringLiteral("VELMOR_API_TOKEN")));
        // The message names the variable but must not repeat its value, which would put a mistyped
        // secret on the screen.
        QVERIFY(!state.errorText().contains(QStringLiteral("not-a-token")));
        type(state, QStringLiteral("hello"));
        waitOrThrow(state._send());
        QCOMPARE(state.inputController()->text(), QStringLiteral("hello"));
        QCOMPARE(state.messages()->rowCount(), 0);
        // Gives a request sent by mistake time to arrive; counting at once could miss it.
        QTest::qWait(50);
        QCOMPARE(server.requestCount(), 0);
    }

    void updateChecksOnResumeAndOnTheTimer()
    {
        ScriptedServer server;
        pointAt(server);
        // Changes the shared platform, so it is set before the state is created and raised again
        // below.
        platform->limits.updateInterval = std::chrono::milliseconds(60);
        auto *state = new ChatScreenState;
        QSignalSpy checks(state, &ChatScreenState::updateCheckRequested);
        state->startUp();
        QVERIFY(state->hasUpdateTimer());
        // Three checks show that the timer repeats instead of firing once.
        QTRY_VERIFY_WITH_TIMEOUT(checks.size() >= 3, 30000);
        // With an hour between checks, the timer stays out of the second half, where each signal
        // must come from a change of the application state.
        platform->limits.updateInterval = std::chrono::hours(1);
        delete state;

        ChatScreenState quiet;
        QSignalSpy resumed(&quiet, &ChatScreenState::updateCheckRequested);
        quiet.startUp();
        for (auto appState : {Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended})
            quiet.onApplicationStateChanged(appState);
        QCOMPARE(resumed.size(), 0);
        quiet.onApplicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(resumed.size(), 1);
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included below; otherwise
// its meta-object code would not be built with it.
QTEST_MAIN(ChatScreenStateTest)
#include "chat_screen_state_test.moc"
