/*
 * Runs the chat and train-mode client against scripted local servers and checks both what goes
 * over the wire and what the caller gets back. Most tests queue a reply as a list of steps, run a
 * coroutine to its end through waitOrThrow, then compare the outcome with the requests the server
 * recorded. Small coroutines turn a result or an exception into plain text, so that one data
 * column can describe success and failure alike. Replies must be queued before the call that
 * consumes them, in the order of the requests. Time limits and the linger policy are shared state
 * that outlives a single test, so they are put back between tests.
 */
#include "ollama_api.h"
#include "scripted_server.h"
#include "wait.h"
#include "test_platform.h"
#include "text_util.h"

#include <QCoroAsyncGenerator>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTest>

using namespace script;

namespace {
// Holds the pieces and the failure side by side, because a stream can deliver text and then break;
// tests check how far it got as well as how it ended.
struct StreamResult {
    QStringList pieces;
    QString failure; // "<kind>: <message>", empty when the stream completed
};

// Rethrows the stored exception to get its real type back and puts that type in front of the
// message, so tests can tell kinds apart by prefix. The pointer must not be null, since rethrowing
// a null one is undefined. The first matching handler wins, so std::exception has to stay last.
QString describeFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const OllamaApiException &e) {
        return QStringLiteral("OllamaApiException: ") + e.message();
    } catch (const TlsFailure &e) {
        return QStringLiteral("TlsFailure: ") + e.message();
    } catch (const ConnectionFailure &e) {
        return QStringLiteral("ConnectionFailure: ") + e.message();
    } catch (const FormatException &e) {
        return QStringLiteral("FormatException: ") + QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        // No test expects this prefix, so an exception of an unforeseen type shows up as a
        // mismatch with its text in the test log.
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
}

// Reads a chat stream to its end, or until stopAfter pieces have arrived. The default of -1 never
// equals a list size, so it means no limit. The arguments are taken by value so that the coroutine
// frame owns them across its suspensions.
QCoro::Task<StreamResult> collect(QUrl base, QList<ChatMessage> messages, int stopAfter = -1)
{
    StreamResult result;
    try {
        // The client and the stream live inside the try block: leaving it, by break or by
        // exception, destroys the stream first and then the client, before the result is returned.
        // stoppingClosesTheReply depends on this.
        OllamaApi api(base, QString::fromLatin1(testToken));
        auto stream = api.streamChat(std::move(messages));
        QCORO_FOREACH(const QString &piece, stream) {
            result.pieces.append(piece);
            // Checked after the append, so the piece that reaches the limit is kept: with
            // stopAfter 1 and a reply of A and B, the result is just A.
            if (result.pieces.size() == stopAfter)
                break;
        }
    } catch (...) {
        // The result was declared outside the try block, so pieces received before the failure are
        // still in it.
        result.failure = describeFailure(std::current_exception());
    }
    co_return result;
}

// Sends a fixed one-message conversation and blocks until it ends, for tests that care about the
// reply and not about the request.
StreamResult run(const QUrl &base, int stopAfter = -1)
{
    return waitOrThrow(collect(base, {{QStringLiteral("user"), QStringLiteral("hi")}}, stopAfter));
}

// Builds one reply line. The text goes in as it is, without JSON escaping, so it must not hold
// quotes, backslashes or control characters. No line end is added, which leaves replyLines_data
// free to try different ones.
QByteArray piece(const char *text)
{
    return QByteArray("{\"message\":{\"role\":\"assistant\",\"content\":\"") + text + "\"},\"done\":false}";
}

// Success becomes "token: " plus the token and failure the text of describeFailure, so a caller
// compares one string in both cases.
QCoro::Task<QString> sessionOutcome(QUrl base, QString password, QString code)
{
    try {
        OllamaApi api(base, QString::fromLatin1(testToken));
        const QString token = co_await api.startTrainSession(password, code);
        co_return QStringLiteral("token: ") + token;
    } catch (...) {
        co_return describeFailure(std::current_exception());
    }
}

// The same folding for storing an example, where success carries no value and becomes "stored".
// The idempotency key is a constant here; the test that checks the key calls the client directly.
QCoro::Task<QString> exampleOutcome(QUrl base, QString prompt, QString response, QString token)
{
    try {
        OllamaApi api(base, QString::fromLatin1(testToken));
        co_await api.submitTrainingExample(prompt, response, token, QStringLiteral("key-1"));
        co_return QStringLiteral("stored");
    } catch (...) {
        co_return describeFailure(std::current_exception());
    }
}
} // namespace

class OllamaApiTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;

private Q_SLOTS:
    // Qt Test runs this once, before the first test. The test CA has to be trusted by then, or the
    // handshakes that tls() expects to succeed would fail.
    void initTestCase()
    {
        platform = &TestPlatform::install();
        TestCertificates::trustTestCa();
    }

    // Runs before each test function and before each data row, so a limit shortened by one test,
    // such as the 100 ms in abandonedExchangesAreBounded, cannot time out the next.
    void init() { platform->limits = TimeLimits{}; }

    // A single slash at the end of the prefix is absorbed by the one that starts the route, and
    // the query of the base URL moves behind the joined path.
    void endpoint_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no path") << "https://h.example" << "https://h.example/api/chat";
        QTest::newRow("slash") << "https://h.example/" << "https://h.example/api/chat";
        QTest::newRow("prefix") << "https://h.example/gw" << "https://h.example/gw/api/chat";
        QTest::newRow("prefix slash") << "https://h.example/gw/" << "https://h.example/gw/api/chat";
        // Only one slash is dropped: "/gw//" keeps its first and gives "/gw//api/chat". Empty path
        // segments are not normalised away.
        QTest::newRow("prefix two slashes") << "https://h.example/gw//" << "https://h.example/gw//api/chat";
        QTest::newRow("query kept") << "https://h.example:8443/gw?k=v" << "https://h.example:8443/gw/api/chat?k=v";
        // Encoded characters of the prefix reach the server as they were written.
        QTest::newRow("encoded slash") << "https://h.example/a%2Fb" << "https://h.example/a%2Fb/api/chat";
        QTest::newRow("encoded semicolon") << "https://h.example/a%3Bb/" << "https://h.example/a%3Bb/api/chat";
        QTest::newRow("encoded percent and blank") << "https://h.example/100%25%20off" << "https://h.example/100%25%20off/api/chat";
        // Decoded, the %3F would become a question mark, end the path early and turn the rest into
        // a query. The %2F inside the query must stay encoded too.
        QTest::newRow("encoded question mark") << "https://h.example/why%3F?q=%2F" << "https://h.example/why%3F/api/chat?q=%2F";
    }
    void endpoint()
    {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        OllamaApi api(parseServerUrl(base), QString::fromLatin1(testToken));
        // Compares the encoded form, because the default text form of a QUrl decodes some
        // characters and could hide a changed escape.
        QCOMPARE(QString::fromLatin1(api._endpoint(QStringLiteral("/api/chat")).toEncoded()), expected);
    }

    // The fallback must come out whenever there is no non-empty string under "error", whether the
    // text is no JSON, is JSON but no object, or has the wrong value there.
    void decodeAndErrorMessage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("error string") << "{\"error\":\"model not found\"}" << "model not found";
        QTest::newRow("empty error") << "{\"error\":\"\"}" << "fallback";
        QTest::newRow("error not a string") << "{\"error\":42}" << "fallback";
        // Here "error" is an element of an array and not a key, so finding the word in the text is
        // not enough.
        QTest::newRow("array") << "[\"error\"]" << "fallback";
        QTest::newRow("null") << "null" << "fallback";
        QTest::newRow("not json") << "<html>bad gateway</html>" << "fallback";
        QTest::newRow("empty") << "" << "fallback";
    }
    void decodeAndErrorMessage()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // Chains the two static functions as they stand, so whatever the decoder gives for
        // unusable text must be acceptable input for the message lookup. No server is needed.
        QCOMPARE(OllamaApi::_errorMessage(OllamaApi::_decodeObject(text), QStringLiteral("fallback")), expected);
    }

    // Checks the whole chat request: method, joined path, headers and body. The history holds an
    // empty assistant message, which must be sent and not left out.
    void requestFormat()
    {
        ScriptedServer server;
        server.enqueue(streamed({piece("ok")}));
        const QList<ChatMessage> history{{QStringLiteral("user"), QStringLiteral("héllo \"1\"")},
                                         {QStringLiteral("assistant"), QString()},
                                         {QStringLiteral("user"), QStringLiteral("again")}};
        const auto result = waitOrThrow(collect(server.url(QStringLiteral("/gw/")), history));
        QCOMPARE(result.failure, QString());
        QCOMPARE(result.pieces, QStringList{QStringLiteral("ok")});
        // value(0) gives a default-constructed request when none arrived, so the comparisons below
        // fail normally where an index would run out of range.
        const auto request = server.requests().value(0);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/gw/api/chat"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ") + testToken);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // Compared byte for byte, so the order of the keys and the lack of blanks are part of the
        // check. The é must be sent as the two UTF-8 bytes C3 A9 and the inner quotes escaped.
        QCOMPARE(request.body, QByteArray("{\"model\":\"velmor\",\"messages\":[{\"role\":\"user\",\"content\":\"h\xc3\xa9llo \\\"1\\\"\"},"
                                          "{\"role\":\"assistant\",\"content\":\"\"},{\"role\":\"user\",\"content\":\"again\"}]}"));
    }

    // Each row: the body chunks of a 200 reply, the pieces expected, and the failure expected.
    void replyLines_data()
    {
        // An empty failure means that the stream must complete; any other value is the start of
        // the expected failure text.
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("failure");
        const QByteArray a = piece("A"), b = piece("B");
        QTest::newRow("LF") << QList<QByteArray>{a + "\n" + b + "\n"} << QStringList{"A", "B"} << "";
        QTest::newRow("CR LF") << QList<QByteArray>{a + "\r\n" + b + "\r\n"} << QStringList{"A", "B"} << "";
        // A carriage return alone also ends a line, and the second line is ended by the end of the
        // body.
        QTest::newRow("lone CR") << QList<QByteArray>{a + "\r" + b} << QStringList{"A", "B"} << "";
        // The first chunk ends in CR and the next one starts with LF. The pair must not produce an
        // extra piece or a failure.
        QTest::newRow("CR LF split across chunks") << QList<QByteArray>{a + "\r", "\n" + b + "\r", "\n"}
                                                   << QStringList{"A", "B"} << "";
        // The first chunk is the ten bytes {"message" and no JSON by itself. Were the chunks
        // parsed one at a time, both parts would be skipped as invalid lines and A would be lost.
        QTest::newRow("line split across chunks") << QList<QByteArray>{a.left(10), a.mid(10) + "\n"}
                                                  << QStringList{"A"} << "";
        QTest::newRow("last line without end") << QList<QByteArray>{a + "\n" + b} << QStringList{"A", "B"} << "";
        // Unusable lines are passed over without ending the stream: A is delivered although
        // invalid lines come before it. The lines after it are valid objects that hold no usable
        // text, and they add nothing.
        QTest::newRow("skipped lines")
            << QList<QByteArray>{"\n   \n\t\nnot json\n[1,2]\n\"text\"\n" + a + "\n"
                                 "{\"message\":{\"content\":\"\"}}" "\n"
                                 "{\"message\":{\"role\":\"assistant\"}}" "\n"
                                 "{\"message\":{\"content\":7}}" "\n"
                                 "{\"message\":\"B\"}" "\n"
                                 "{\"done\":true}" "\n"}
            << QStringList{"A"} << "";
        // An empty error string counts as no error, so the content of the same line is still
        // delivered.
        QTest::newRow("empty error is ignored") << QList<QByteArray>{"{\"error\":\"\",\"message\":{\"content\":\"A\"}}" "\n"}
                                                << QStringList{"A"} << "";
        // A non-empty error ends the stream at its line: neither the B beside it nor the B on the
        // next line is delivered, while the earlier A stays.
        QTest::newRow("error wins over content")
            << QList<QByteArray>{a + "\n" + "{\"error\":\"out of memory\",\"message\":{\"content\":\"B\"}}" "\n" + b + "\n"}
            << QStringList{"A"} << "OllamaApiException: out of memory";
        QTest::newRow("empty body") << QList<QByteArray>{} << QStringList{} << "";
        // The cuts fall inside ü (C3 | BC) and inside € (E2 82 | AC). The decoder has to carry an
        // unfinished character over to the next chunk; decoding each chunk alone would report
        // malformed text.
        QTest::newRow("UTF-8 split inside a character")
            << QList<QByteArray>{QByteArray("{\"message\":{\"content\":\"gr\xc3"), QByteArray("\xbc\xc3\x9f\xe2\x82"),
                                 QByteArray("\xac\"}}\n")}
            << QStringList{QStringLiteral("grüß€")} << "";
        // The byte FF never occurs in UTF-8. The complete line before it has already been handed
        // out when the failure comes, so A is expected as well.
        QTest::newRow("malformed UTF-8 after a piece") << QList<QByteArray>{a + "\n", "\xff\xfe\n"}
                                                       << QStringList{"A"} << "FormatException";
        // E2 82 is the start of a three-byte character and could still be completed, so only the
        // end of the body shows that it is broken.
        QTest::newRow("truncated UTF-8 at the end") << QList<QByteArray>{a + "\n\xe2\x82"} << QStringList{"A"}
                                                    << "FormatException";
    }
    void replyLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, pieces);
        QFETCH(QString, failure);
        ScriptedServer server;
        server.enqueue(streamed(chunks, 5));
        const auto result = run(server.url());
        // The pieces are compared in failing rows too, which pins down what was delivered before
        // the failure.
        QCOMPARE(result.pieces, pieces);
        // The empty case needs its own exact comparison, since every string starts with the empty
        // string and a prefix check would accept any failure.
        if (failure.isEmpty())
            QCOMPARE(result.failure, QString());
        else
            QVERIFY2(result.failure.startsWith(failure), qPrintable(result.failure));
    }

    // For any status but 200, the message comes from the "error" string of the body when there is
    // one, and otherwise names the status.
    void statusFailures_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("failure");
        QTest::newRow("error text") << reply(500, "{\"error\":\"model \\\"velmor\\\" not found\"}")
                                    << "OllamaApiException: model \"velmor\" not found";
        QTest::newRow("empty error") << reply(500, "{\"error\":\"\"}") << "OllamaApiException: Server returned 500.";
        QTest::newRow("not json") << reply(500, "Internal Server Error") << "OllamaApiException: Server returned 500.";
        QTest::newRow("empty body") << reply(500, "") << "OllamaApiException: Server returned 500.";
        QTest::newRow("401") << reply(401, "{\"error\":\"unauthorized\"}") << "OllamaApiException: unauthorized";
        // Chat accepts exactly 200; another status from the 2xx range is a failure like a 500.
        QTest::newRow("201 is not success") << reply(201, "{}") << "OllamaApiException: Server returned 201.";
        // An error body that cannot be decoded surfaces as a FormatException, and the status 502
        // does not appear in the expected text.
        QTest::newRow("malformed UTF-8 error body") << reply(502, "\xff") << "FormatException";
    }
    void statusFailures()
    {
        // This declares a local variable that hides the script function of the same name for the
        // rest of the test, so replies cannot be built here, only sent.
        QFETCH(QByteArray, reply);
        QFETCH(QString, failure);
        ScriptedServer server;
        server.enqueue({send(reply), close()});
        const auto result = run(server.url());
        // The error body must not leak into the stream as a piece.
        QVERIFY(result.pieces.isEmpty());
        QVERIFY2(result.failure.startsWith(failure), qPrintable(result.failure));
    }

    // The chatHead limit covers the wait for the response head only. The test shows both sides: a
    // head that is too late, and a body that may take longer than the limit.
    void headTimeLimit()
    {
        // Margins of a second and more either way: a loaded machine (or wine) is slow to answer.
        platform->limits.chatHead = std::chrono::milliseconds(1000);
        ScriptedServer server;
        // Late head: the wait is abandoned.
        server.enqueue({delay(2500), send(chunkedHead(200)), send(chunk(piece("late") + "\n")), send(lastChunk()), close()});
        // The head is due after 2500 ms and the limit is 1000 ms, so the client gives up first and
        // "late" is never delivered.
        auto result = run(server.url());
        QCOMPARE(result.failure, QStringLiteral("OllamaApiException: Ollama did not start responding in time."));
        QVERIFY(result.pieces.isEmpty());

        // A head inside the limit, then a body that takes far longer than the limit: all delivered.
        server.enqueue({send(chunkedHead(200)), send(chunk(piece("a") + "\n")), delay(1300),
                        send(chunk(piece("b") + "\n")), delay(1300), send(chunk(piece("c") + "\n")), send(lastChunk()),
                        close()});
        // The head comes at once, and the pauses add up to 2600 ms, well over the limit of 1000
        // ms. If the timer kept running after the head, b or c would be missing.
        result = run(server.url());
        QCOMPARE(result.failure, QString());
        QCOMPARE(result.pieces, (QStringList{"a", "b", "c"}));
    }

    void refusedConnection()
    {
        quint16 port;
        {
            // Port 0 lets the system pick a free port. The probe closes at the end of this block,
            // which leaves a port number that nothing listens on.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        const auto result = run(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
        QVERIFY2(result.failure.startsWith(QStringLiteral("OllamaApiException: Could not connect to the VPS: ")),
                 qPrintable(result.failure));
        // The prefix must be followed by something: the cause reported by the network layer
        // belongs in the message.
        QVERIFY(result.failure.size() > QStringLiteral("OllamaApiException: Could not connect to the VPS: ").size());
    }

    // The server closes in the middle of the status line. The five queued replies cover the first
    // attempt and three repeats, with one to spare. Although a connection did exist, the failure
    // is reported like one that could not be made.
    void connectionClosedBeforeHead()
    {
        ScriptedServer server;
        // Qt sends the request again (three times in 6.4) when the connection breaks before the head.
        for (int i = 0; i < 5; ++i)
            server.enqueue({send("HTTP/1.1 200"), close()});
        const auto result = run(server.url());
        QVERIFY2(result.failure.startsWith(QStringLiteral("OllamaApiException: Could not connect to the VPS: ")),
                 qPrintable(result.failure));
    }

    // A body that stops short of its Content-Length. (A chunked body cut off by a close or a
    // reset is reported by Qt 6.4 sometimes as an error and sometimes as a normal end, so it
    // cannot be told from a complete reply here.)
    void connectionBrokenMidReply()
    {
        ScriptedServer server;
        // The head announces 500 bytes, but only 60 follow: 59 for the piece and one for the line
        // end. The pause puts some time between the data and the close.
        server.enqueue({send("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + piece("A") + "\n"), delay(50), close()});
        const auto result = run(server.url());
        QCOMPARE(result.pieces, QStringList{"A"});
        // After the head, a broken connection keeps its own type and is not wrapped in an
        // OllamaApiException as it is before the head.
        QVERIFY2(result.failure.startsWith(QStringLiteral("ConnectionFailure: ")), qPrintable(result.failure));
    }

    // Dropping a stream early must close the connection, and stopping by choice must not be
    // reported as a failure.
    void stoppingClosesTheReply()
    {
        ScriptedServer server;
        server.enqueue({send(chunkedHead(200)), send(chunk(piece("A") + "\n" + piece("B") + "\n")), delay(30000),
                        send(lastChunk())});
        const auto result = run(server.url(), 1);
        QCOMPARE(result.pieces, QStringList{"A"});
        QCOMPARE(result.failure, QString());
        // The script would stay in its 30 second pause far beyond these 5 seconds, so a close seen
        // in time comes from the client. It arrives asynchronously, which is why the count is
        // polled.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), 1, 5000);
    }

    // Creating the stream must not send anything; the request belongs to the first read.
    void nothingSentUntilListened()
    {
        ScriptedServer server;
        server.enqueue(streamed({piece("A")}));
        {
            OllamaApi api(server.url(), QString::fromLatin1(testToken));
            auto stream = api.streamChat({{QStringLiteral("user"), QStringLiteral("hi")}});
            // Runs the event loop while the unread stream exists, so a request sent too early
            // would have time to reach the server.
            QTest::qWait(200);
        }
        // A second wait after the stream and the client are gone: destroying an unread stream must
        // not send anything either.
        QTest::qWait(100);
        QCOMPARE(server.requestCount(), 0);
    }

    // Two servers on one host differ by port alone, which is enough to make them different
    // origins. The replies queued on the first one are used up in order across the three parts.
    void redirects()
    {
        ScriptedServer first, second;
        // Same origin, 307: followed with the token and the body.
        first.enqueue({send(reply(307, "", {{"Location", "/moved/api/chat"}})), close()});
        first.enqueue(streamed({piece("same")}));
        auto result = run(first.url());
        QCOMPARE(result.pieces, QStringList{"same"});
        auto requests = first.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].path, QByteArray("/moved/api/chat"));
        QCOMPARE(requests[1].header("Authorization"), QByteArray("Bearer ") + testToken);
        // The redirected request must repeat the conversation unchanged, so it is compared with
        // the first request and not with a literal.
        QCOMPARE(requests[1].body, requests[0].body);

        // Another origin (another port): the conversation never goes there.
        first.enqueue({send(reply(308, "", {{"Location", second.url(QStringLiteral("/elsewhere")).toEncoded()}})),
                       close()});
        result = run(first.url());
        QVERIFY(result.pieces.isEmpty());
        QCOMPARE(result.failure,
                 QStringLiteral("OllamaApiException: Could not connect to the VPS: Redirect to another server "
                                "(http://127.0.0.1:%1) refused: the request carries content meant for "
                                "http://127.0.0.1:%2.")
                     .arg(second.port())
                     .arg(first.port()));
        // The error text alone would not prove that nothing was sent; the count on the other
        // server does.
        QCOMPARE(second.requestCount(), 0);

        // Six hops: the sixth redirect is not followed.
        for (int i = 0; i < 6; ++i)
            first.enqueue({send(reply(302, "", {{"Location", "/hop" + QByteArray::number(i)}})), close()});
        // The earlier parts have already left three requests on this server, two from the followed
        // redirect and one from the refused one, so the difference is what counts.
        const int before = first.requestCount();
        result = run(first.url());
        QCOMPARE(result.failure, QStringLiteral("OllamaApiException: Could not connect to the VPS: Redirect limit exceeded."));
        // The original request and five followed redirects, /hop0 to /hop4, make six. The sixth
        // reply points to /hop5, which is never requested.
        QCOMPARE(first.requestCount() - before, 6);
    }


    // A request with content follows a redirect on its own server only; to another one it fails,
    // naming that server, and nothing reaches it. 303 turns it into a GET without content, which
    // may go anywhere (without credentials).
    void redirectsOfRequestsWithContent_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("crossOrigin");
        QTest::addColumn<bool>("followed");
        // Each status is tried on both origins, twelve rows in all. A POST that keeps its body is
        // followed only where cross is false, while 303 and GET are followed in both cases.
        for (const bool cross : {false, true}) {
            const char *where = cross ? "another origin" : "same origin";
            QTest::addRow("307 POST, %s", where) << QByteArray("POST") << 307 << cross << !cross;
            QTest::addRow("308 POST, %s", where) << QByteArray("POST") << 308 << cross << !cross;
            QTest::addRow("301 POST, %s", where) << QByteArray("POST") << 301 << cross << !cross;
            QTest::addRow("302 POST, %s", where) << QByteArray("POST") << 302 << cross << !cross;
            QTest::addRow("303 POST, %s", where) << QByteArray("POST") << 303 << cross << true;
            QTest::addRow("302 GET, %s", where) << QByteArray("GET") << 302 << cross << true;
        }
    }
    void redirectsOfRequestsWithContent()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(bool, crossOrigin);
        QFETCH(bool, followed);
        ScriptedServer first, second;
        // A reference, so in the same-origin rows both replies go into one queue. The redirect
        // must therefore be queued before the final "done".
        ScriptedServer &target = crossOrigin ? second : first;
        first.enqueue({send(reply(status, "", {{"Location", target.url(QStringLiteral("/moved")).toEncoded()}})), close()});
        target.enqueue({send(reply(200, "done")), close()});
        HttpRequest request;
        request.method = method;
        request.url = first.url(QStringLiteral("/start"));
        request.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
        if (method != "GET")
            request.body = R"({"password":"train secret"})";

        // The lambda captures nothing and takes the request as a parameter, because parameters are
        // stored in the coroutine frame and captures are not. It works on a copy, so the original
        // is still there for the body comparison below.
        const QString outcome = waitOrThrow([](HttpRequest request) -> QCoro::Task<QString> {
            try {
                HttpClient client;
                const auto response = co_await client.send(std::move(request));
                co_return QStringLiteral("status %1: ").arg(response->status()) + QString::fromUtf8(co_await response->readAll());
            } catch (const ConnectionFailure &failure) {
                co_return QStringLiteral("ConnectionFailure: ") + failure.message();
            }
        }(request));

        // In the same-origin rows the target has already counted the request for /start. A
        // followed redirect thus brings its count from 1 to 2 there, and from 0 to 1 on another
        // origin.
        const int targetRequestsBefore = crossOrigin ? 0 : 1;
        if (!followed) {
            QCOMPARE(outcome, QStringLiteral("ConnectionFailure: Redirect to another server (http://127.0.0.1:%1) "
                                             "refused: the request carries content meant for http://127.0.0.1:%2.")
                                  .arg(second.port())
                                  .arg(first.port()));
            QCOMPARE(target.requestCount(), targetRequestsBefore);
            return;
        }
        QCOMPARE(outcome, QStringLiteral("status 200: done"));
        QCOMPARE(target.requestCount(), targetRequestsBefore + 1);
        const RecordedRequest moved = target.requests().constLast();
        QCOMPARE(moved.path, QByteArray("/moved"));
        // Only 303 turns the POST into a GET without a body. After 301 and 302 it stays a POST
        // with its content, just as after 307 and 308.
        const bool keepsContent = status != 303 && method != "GET";
        QCOMPARE(moved.method, keepsContent ? method : QByteArray("GET"));
        QCOMPARE(moved.body, keepsContent ? request.body : QByteArray());
        // Credentials stay with their origin, even when the redirect itself may be followed
        // elsewhere.
        QCOMPARE(moved.hasHeader("Authorization"), !crossOrigin);
    }

    // Each row: which request, the gateway's reply, and the outcome.
    void trainRequests_data()
    {
        // The session column picks the call: true asks for a train session, false stores an
        // example. The outcome is compared as a prefix.
        QTest::addColumn<bool>("session");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("outcome");
        const QByteArray json = "application/json";
        QTest::newRow("session granted") << true << reply(200, "{\"token\":\"abc\"}", {{"Content-Type", json}}) << "token: abc";
        QTest::newRow("session token empty") << true << reply(200, "{\"token\":\"\"}")
                                             << "OllamaApiException: The server returned an invalid train mode session.";
        QTest::newRow("session token not a string") << true << reply(200, "{\"token\":7}")
                                                    << "OllamaApiException: The server returned an invalid train mode session.";
        QTest::newRow("session body not an object") << true << reply(200, "[\"token\"]")
                                                     << "OllamaApiException: The server returned an invalid train mode session.";
        // The two calls accept different statuses: a session needs 200 and a stored example 201.
        // Each one treats the other's status as a failure, even with a usable body.
        QTest::newRow("session 201 is a failure") << true << reply(201, "{\"token\":\"abc\"}")
                                                  << "OllamaApiException: Server returned 201.";
        QTest::newRow("session refused") << true << reply(401, "{\"error\":\"Wrong password.\"}", {{"Content-Type", json}})
                                         << "OllamaApiException: Wrong password.";
        QTest::newRow("session refused, empty error") << true << reply(403, "{\"error\":\"\"}")
                                                      << "OllamaApiException: Server returned 403.";
        QTest::newRow("example stored, empty body") << false << reply(201, "") << "stored";
        // The body of a stored example need not be JSON, since the status alone decides.
        QTest::newRow("example stored, not JSON") << false << reply(201, "created!") << "stored";
        QTest::newRow("example stored, any JSON") << false << reply(201, "[1,2]", {{"Content-Type", json}}) << "stored";
        QTest::newRow("example 200 is a failure") << false << reply(200, "{}") << "OllamaApiException: Server returned 200.";
        // The body is still decoded as text even though its content does not matter, so bytes that
        // are invalid in the charset fail the call despite the 201.
        QTest::newRow("example body not text") << false << reply(201, "\xff", {{"Content-Type", json}}) << "FormatException";
        // The same non-ASCII bytes read by the charset their Content-Type implies.
        QTest::newRow("json without charset is UTF-8")
            << false << reply(500, "{\"error\":\"Caf\xc3\xa9 closed\"}", {{"Content-Type", json}})
            << QStringLiteral("OllamaApiException: Caf\u00e9 closed");
        // Read as Latin-1, the bytes C3 A9 are two characters, U+00C3 and U+00A9, where UTF-8
        // gives a single é.
        QTest::newRow("text/plain without charset is Latin-1")
            << false << reply(500, "{\"error\":\"Caf\xc3\xa9 closed\"}", {{"Content-Type", "text/plain"}})
            << QStringLiteral("OllamaApiException: Caf\u00c3\u00a9 closed");
        // The single byte E9 is é in Latin-1 and would be malformed as UTF-8, so this row fails if
        // the default charset changes.
        QTest::newRow("no Content-Type is Latin-1")
            << false << reply(500, "{\"error\":\"Caf\xe9\"}") << QStringLiteral("OllamaApiException: Caf\u00e9");
        // The parameter name is matched without regard to case, the quotes are removed, and UTF8
        // without its hyphen is accepted.
        QTest::newRow("quoted charset alias")
            << false << reply(500, "{\"error\":\"Caf\xc3\xa9\"}", {{"Content-Type", "text/plain; Charset=\"UTF8\""}})
            << QStringLiteral("OllamaApiException: Caf\u00e9");
        // A charset that is named takes precedence over the UTF-8 that a JSON type implies.
        QTest::newRow("latin1 alias on json")
            << false << reply(500, "{\"error\":\"Caf\xe9\"}", {{"Content-Type", "application/json; charset=l1"}})
            << QStringLiteral("OllamaApiException: Caf\u00e9");
        // A charset the client does not know is no error. It falls back to Latin-1, even for a
        // JSON type.
        QTest::newRow("unknown charset is Latin-1")
            << false << reply(500, "{\"error\":\"Caf\xe9\"}", {{"Content-Type", "application/json; charset=koi8-r"}})
            << QStringLiteral("OllamaApiException: Caf\u00e9");
        // US-ASCII is known and applied strictly, so there is no fallback to Latin-1 for the byte
        // E9.
        QTest::newRow("byte above 127 under US-ASCII")
            << false << reply(500, "{\"error\":\"Caf\xe9\"}", {{"Content-Type", "text/plain; charset=us-ascii"}})
            << "FormatException";
        // C3 announces a second byte, but a quote follows, which cannot continue a character.
        QTest::newRow("malformed UTF-8") << false << reply(500, "{\"error\":\"\xc3\"}", {{"Content-Type", json}})
                                         << "FormatException";
        // The value has no slash between type and subtype. The body is plain ASCII, so the header
        // alone causes the failure.
        QTest::newRow("unreadable Content-Type") << false << reply(500, "{}", {{"Content-Type", "json"}})
                                                 << "FormatException";
    }
    void trainRequests()
    {
        QFETCH(bool, session);
        QFETCH(QByteArray, reply);
        QFETCH(QString, outcome);
        ScriptedServer server;
        server.enqueue({send(reply), close()});
        const QString result = session ? waitOrThrow(sessionOutcome(server.url(), QStringLiteral("pw"), QString()))
                                        : waitOrThrow(exampleOutcome(server.url(), QStringLiteral("p"),
                                                                        QStringLiteral("r"), QStringLiteral("tok")));
        QVERIFY2(result.startsWith(outcome), qPrintable(result));
    }

    // Three calls against one server, whose queued statuses 200, 200 and 201 must match the order
    // of the calls. The recorded requests are then read by the same index.
    void trainRequestsCarryWhatTheyShould()
    {
        ScriptedServer server;
        server.enqueue({send(reply(200, "{\"token\":\"t\"}")), close()});
        server.enqueue({send(reply(200, "{\"token\":\"t\"}")), close()});
        server.enqueue({send(reply(201, "")), close()});
        QCOMPARE(waitOrThrow(sessionOutcome(server.url(QStringLiteral("/gw")), QStringLiteral("  secret \t"), QString())),
                 QStringLiteral("token: t"));
        QCOMPARE(waitOrThrow(sessionOutcome(server.url(), QString(), QStringLiteral("123456"))), QStringLiteral("token: t"));
        QCOMPARE(waitOrThrow(exampleOutcome(server.url(), QStringLiteral("Why?"), QStringLiteral("Because."),
                                               QStringLiteral("session-1"))),
                 QStringLiteral("stored"));
        const auto requests = server.requests();
        QCOMPARE(requests[0].path, QByteArray("/gw/api/train/session"));
        // The password keeps its outer blanks, and its tab is escaped as \t. The field that is not
        // used is sent as an empty string and not left out.
        QCOMPARE(requests[0].body, QByteArray("{\"password\":\"  secret \\t\",\"verificationCode\":\"\"}"));
        QCOMPARE(requests[1].body, QByteArray("{\"password\":\"\",\"verificationCode\":\"123456\"}"));
        for (const auto &request : {requests[0], requests[1]}) {
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer ") + testToken);
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            // The train token does not exist yet when a session is requested, so only the example
            // request may carry this header.
            QVERIFY(!request.hasHeader("X-Train-Token"));
        }
        QCOMPARE(requests[2].path, QByteArray("/api/train/examples"));
        QCOMPARE(requests[2].body, QByteArray("{\"prompt\":\"Why?\",\"response\":\"Because.\"}"));
        QCOMPARE(requests[2].header("Authorization"), QByteArray("Bearer ") + testToken);
        QCOMPARE(requests[2].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(requests[2].header("X-Train-Token"), QByteArray("session-1"));
    }

    // Qt sends a POST again when the connection drops before the response head; the key, part
    // of the request itself, lets the gateway store the example once however often it arrives.
    void trainingExampleCarriesItsIdempotencyKey()
    {
        ScriptedServer server;
        server.enqueue({send(reply(201, "")), close()});
        // Calls the client directly, because exampleOutcome always passes the same fixed key.
        OllamaApi api(server.url(), QString::fromLatin1(testToken));
        const QString key = QStringLiteral("6f1c2b0e-4d9a-4c55-9d7e-2a3b4c5d6e7f");
        waitOrThrow(api.submitTrainingExample(QStringLiteral("p"), QStringLiteral("r"), QStringLiteral("tok"), key));
        const auto request = server.requests().value(0);
        // The key is plain ASCII and must arrive exactly as the caller gave it.
        QCOMPARE(request.header("Idempotency-Key"), key.toLatin1());
        QCOMPARE(request.header("X-Train-Token"), QByteArray("tok"));
    }

    // Against a gateway that never answers, timed-out exchanges are not withdrawn, but they may
    // not pile up: only a few linger at once, each for a bounded time.
    void abandonedExchangesAreBounded()
    {
        platform->limits.trainSession = std::chrono::milliseconds(100);
        // The linger policy is static and would affect later tests, so it is saved here and put
        // back at the end.
        const auto policy = HttpClient::lingerPolicy();
        ScriptedServer server;
        // Four more than may linger at once, so that exactly four exchanges have to be pushed out,
        // whatever the configured maximum is.
        const int attempts = HttpClient::lingerPolicy().maxExchanges + 4;
        for (int i = 0; i < attempts; ++i) {
            server.enqueue({delay(60000)});
            // The caller sees the time-out after 100 ms, while the exchange behind it stays open
            // and starts to linger.
            QCOMPARE(waitOrThrow(sessionOutcome(server.url(), QStringLiteral("pw"), QString())),
                     QStringLiteral("OllamaApiException: The VPS did not respond in time."));
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), attempts, 5000);
        // The oldest give way to the newest.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), attempts - policy.maxExchanges, 5000);
        // Once the four surplus exchanges are closed, the lingering ones must fill the maximum
        // exactly; fewer would mean that some were given up too early.
        QCOMPARE(HttpClient::lingeringExchanges(), policy.maxExchanges);

        // And none outlives its time, those already lingering included.
        HttpClient::setLingerPolicy({policy.maxExchanges, std::chrono::milliseconds(300)});
        // The shorter time of 300 ms must also apply to exchanges that began to linger under the
        // old policy, so the total of closes rises to all attempts.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), attempts, 5000);
        server.enqueue({delay(60000)});
        QCOMPARE(waitOrThrow(sessionOutcome(server.url(), QStringLiteral("pw"), QString())),
                 QStringLiteral("OllamaApiException: The VPS did not respond in time."));
        // Read right after the time-out, while the 300 ms of the new exchange are still running:
        // it is the only one left.
        QCOMPARE(HttpClient::lingeringExchanges(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCloses(), attempts + 1, 5000);
        QCOMPARE(HttpClient::lingeringExchanges(), 0);
        HttpClient::setLingerPolicy(policy);
    }

    // Unlike the chat limit, this one does not stop at the head: the body must be complete within
    // it too.
    void trainRequestTimeLimitCoversTheWholeExchange()
    {
        platform->limits.trainSession = std::chrono::milliseconds(400);
        ScriptedServer server;
        // The head comes early, the body is still incomplete when the limit runs out.
        server.enqueue({delay(100), send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"token\":"), delay(1500),
                        send("\"late\"}      "), close()});
        // The head arrives after 100 ms and the rest of the body only after 1600 ms, so the limit
        // of 400 ms runs out in between.
        QCOMPARE(waitOrThrow(sessionOutcome(server.url(), QStringLiteral("pw"), QString())),
                 QStringLiteral("OllamaApiException: The VPS did not respond in time."));
        // No head at all within the limit.
        server.enqueue({delay(1500), send(reply(200, "{\"token\":\"late\"}")), close()});
        QCOMPARE(waitOrThrow(sessionOutcome(server.url(), QStringLiteral("pw"), QString())),
                 QStringLiteral("OllamaApiException: The VPS did not respond in time."));
        // A time-out abandons the wait, not the request: the gateway still gets to answer it. Each
        // exchange ends either way, by the server's last step or by the client's close.
        QTRY_COMPARE_WITH_TIMEOUT(server.scriptsFinished() + server.clientCloses(), 2, 60000);
        // Both exchanges must have ended by the server's last step. A close by the client would
        // mean that a time-out had cut off a request the gateway was still answering.
        QCOMPARE(server.clientCloses(), 0);
    }

    // A certificate refused in the handshake is a connection that never came about: the chat and
    // the train requests report it as their own failure, so the chat screen shows it as it is and
    // drops the empty reply.
    void refusedCertificates_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("pinned"); // empty: no pin
        QTest::addColumn<QString>("message");
        const auto &certs = TestCertificates::instance();
        // Reads the first certificate from the PEM text and takes its SHA-256 digest, the form in
        // which a pin is given. If nothing can be parsed, value(0) supplies a null certificate.
        const auto digest = [](const QByteArray &pem) {
            return QSslCertificate::fromData(pem).value(0).digest(QCryptographicHash::Sha256);
        };
        QTest::newRow("untrusted") << int(ScriptedServer::Mode::UntrustedTls) << QByteArray()
                                   << "Could not connect to the VPS: SSL handshake failed: The certificate is "
                                      "self-signed, and untrusted";
        QTest::newRow("expired") << int(ScriptedServer::Mode::ExpiredTls) << QByteArray()
                                 << "Could not connect to the VPS: SSL handshake failed: ";
        // Without a pin this server mode is accepted, as tls() shows. The pin belongs to a
        // different certificate and must refuse it all the same. %1 stands for the port, which is
        // not known until the test starts its server.
        QTest::newRow("not the pinned one") << int(ScriptedServer::Mode::Tls) << digest(certs.untrustedCertificate)
                                            << "Could not connect to the VPS: The certificate of 127.0.0.1:%1 is not "
                                               "the one you trusted";
    }
    void refusedCertificates()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, pinned);
        QFETCH(QString, message);
        ScriptedServer server{ScriptedServer::Mode(mode)};
        // Only one row has a placeholder, and calling arg() on a text without one makes Qt print a
        // warning.
        if (message.contains(u'%'))
            message = message.arg(server.port());
        const auto pin = CertificatePin::forUrl(server.url(), pinned);

        // Repeats the work of collect() because that helper has no way to pass a pin.
        const StreamResult chat = waitOrThrow([](QUrl base, std::optional<CertificatePin> pin) -> QCoro::Task<StreamResult> {
            StreamResult result;
            try {
                OllamaApi api(base, QString::fromLatin1(testToken), pin);
                auto stream = api.streamChat({{QStringLiteral("user"), QStringLiteral("hi")}});
                QCORO_FOREACH(const QString &piece, stream) result.pieces.append(piece);
            } catch (...) {
                result.failure = describeFailure(std::current_exception());
            }
            co_return result;
        }(server.url(), pin));
        QVERIFY(chat.pieces.isEmpty());
        QVERIFY2(chat.failure.startsWith(QStringLiteral("OllamaApiException: ") + message), qPrintable(chat.failure));

        const QString session = waitOrThrow([](QUrl base, std::optional<CertificatePin> pin) -> QCoro::Task<QString> {
            try {
                OllamaApi api(base, QString::fromLatin1(testToken), pin);
                // The co_await has to stay inside the try block, so that a failure of the call is
                // caught here and turned into text.
                co_return co_await api.startTrainSession(QStringLiteral("pw"), QString());
            } catch (...) {
                co_return describeFailure(std::current_exception());
            }
        }(server.url(), pin));
        QVERIFY2(session.startsWith(QStringLiteral("OllamaApiException: ") + message), qPrintable(session));
        // The refusal comes during the handshake, so neither the conversation nor the password was
        // received as a request.
        QCOMPARE(server.requestCount(), 0);
    }

    // Accepted because initTestCase made the test CA trusted; no pin is involved here.
    void tls()
    {
        ScriptedServer trusted(ScriptedServer::Mode::Tls);
        trusted.enqueue(streamed({piece("secure")}));
        auto result = run(trusted.url());
        QCOMPARE(result.failure, QString());
        QCOMPARE(result.pieces, QStringList{"secure"});


        // https to plain http is refused, even to the same host.
        ScriptedServer plain;
        // The second reply on the same TLS server. The plain server has nothing queued, since it
        // must not be contacted.
        trusted.enqueue({send(reply(302, "", {{"Location", plain.url().toEncoded()}})), close()});
        result = run(trusted.url());
        QCOMPARE(result.failure,
                 QStringLiteral("OllamaApiException: Could not connect to the VPS: Redirect from https to plain http refused."));
        // The refusal has to come before any request leaves for the plain server, not after a
        // first attempt.
        QCOMPARE(plain.requestCount(), 0);
    }
};

// Creates a QCoreApplication, whose event loop the sockets and timers need, without requiring a
// display. The include after it is needed because a class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(OllamaApiTest)
#include "ollama_api_test.moc"
