/*
 * Drives the chat screen and its two dialogs through train mode against a loopback server:
 * entering and leaving, validating credentials, pasting, submitting prompt and response pairs, and
 * failing. A typical test points the environment at its server, creates the screen state, queues
 * one script per expected request, sets a dialog handler and awaits a screen call; then it
 * compares the screen's state with the requests the server recorded. The test platform is shared
 * by all tests, and init() resets the fields of it that they change.
 */
#include "chat_screen_state.h"
#include "scripted_server.h"
#include "wait.h"
#include "test_platform.h"
#include "settings_dialog.h"
#include "train_credentials_dialog.h"

#include <QClipboard>
#include <QCoroTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QUuid>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

using namespace script;

namespace {
// The variables belong to the whole process and stay set until the next call. Tests call this
// before they create the ChatScreenState that is to use the server, and again when they change to
// a second server.
void pointAt(const ScriptedServer &server)
{
    qputenv("VELMOR_SERVER_URL", server.url().toEncoded());
    qputenv("VELMOR_API_TOKEN", testToken);
}

// Flattens the conversation to entries such as "user:hello", so one list comparison checks order,
// roles, texts and the number of messages.
QStringList contents(const ChatScreenState &state)
{
    QStringList list;
    for (const auto &message : state.messages()->messages())
        list.append(message->role + QLatin1Char(':') + message->content);
    return list;
}

// Both arguments are taken by value and the timer is a local, so all three live in the coroutine's
// frame until the timer fires. The caller has to keep an event loop running for that to happen.
QCoro::Task<std::optional<QString>> answerLater(int milliseconds, std::optional<QString> text)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await timer;
    co_return text;
}

QCoro::Task<std::optional<QString>> failingClipboard()
{
    throw ClipboardFailure("clipboard locked by another program");
    // Not reached, but the co_return makes this function a coroutine: the exception is then kept
    // in the task and comes out where the task is awaited, not where the clipboard function is
    // called.
    co_return std::nullopt;
}

// The token goes into the JSON text unescaped, so it must hold no quote or backslash.
QByteArray session(const char *token)
{
    return reply(200, QByteArray("{\"token\":\"") + token + "\"}", {{"Content-Type", "application/json"}});
}
} // namespace

class TrainModeTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;

    // Answers the settings dialog with its action, then the credentials dialog with a password.
    void answerDialogs(const QString &password = QStringLiteral("pw"), bool cancelCredentials = false)
    {
        // The captures are copies because the handler outlives this call: it stays on the platform
        // until it is replaced or init() clears it.
        platform->dialogHandler = [password, cancelCredentials](DialogState *dialog) {
            // The handler runs inside showDialog(), so the answer is put off to the next turn of
            // the event loop, when the opening call has returned. With the dialog as context
            // object, Qt drops the timer if the dialog is destroyed first.
            QTimer::singleShot(0, dialog, [dialog, password, cancelCredentials] {
                if (auto *settings = qobject_cast<SettingsDialog *>(dialog)) {
                    // What this chooses depends on the mode the dialog was made with: enter from
                    // chat mode, exit from train mode.
                    settings->chooseAction();
                } else if (auto *credentials = qobject_cast<TrainCredentialsDialog *>(dialog)) {
                    if (cancelCredentials) {
                        credentials->dismiss();
                        return;
                    }
                    credentials->passwordController()->setText(password);
                    credentials->submit();
                }
            });
        };
    }

    // The reply is queued before the settings open, as the session request goes out during the
    // wait. A failed QVERIFY returns from this helper, not from the test that called it.
    void enterTrainMode(ChatScreenState &state, ScriptedServer &server, const char *token = "tok-1")
    {
        server.enqueue({send(session(token)), close()});
        answerDialogs();
        waitOrThrow(state._openSettings());
        QVERIFY(state.trainMode());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes before any test creates a screen state, so that standard paths already lead to
        // Qt's test locations instead of the user's own.
        QStandardPaths::setTestModeEnabled(true);
        platform = &TestPlatform::install();
    }

    // QTest calls this before each test function and each data row. Fields not listed here, the
    // log and the stored tokens among them, carry over from one test to the next, so a test that
    // changes another field has to restore it or have it added here.
    void init()
    {
        platform->dialogs.clear();
        platform->dialogHandler = nullptr;
        platform->clipboard = nullptr;
        platform->limits = TimeLimits{};
    }

    void settingsDialogFollowsTheMode()
    {
        SettingsDialog chat(false), train(true);
        QCOMPARE(chat.content(), QStringLiteral("Train mode lets you teach Velmor with approved user prompts and ideal responses."));
        QCOMPARE(chat.actionText(), QStringLiteral("Enter train mode"));
        QCOMPARE(train.content(), QStringLiteral("Train mode is active. Submitted prompt and response pairs are added to Velmor."));
        QCOMPARE(train.actionText(), QStringLiteral("Exit train mode"));
        chat.chooseAction();
        train.chooseAction();
        // The result is dereferenced without a check, so chooseAction() has to come first.
        QVERIFY(*chat.result() == SettingsAction::enterTrainMode);
        QVERIFY(*train.result() == SettingsAction::exitTrainMode);
    }

    void credentialsValidation_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<QString>("sentCode");
        const QString both = QStringLiteral("Enter the train password or an authenticator code.");
        const QString six = QStringLiteral("Authenticator codes must contain six digits.");
        QTest::newRow("password kept untrimmed") << "  pass word  " << "" << "" << "";
        // Blanks are a valid password but an empty code: three spaces pass here, while the same
        // three spaces as a code, a few rows down, count as nothing entered.
        QTest::newRow("blank password counts") << "   " << "" << "" << "";
        QTest::newRow("code trimmed") << "" << QString::fromUtf16(u" 123456\u00a0\n") << "" << "123456";
        QTest::newRow("both") << "pw" << "654321" << "" << "654321";
        QTest::newRow("nothing") << "" << "" << both << "";
        QTest::newRow("code of blanks counts as empty") << "" << "   " << both << "";
        QTest::newRow("five digits") << "" << "12345" << six << "";
        QTest::newRow("seven digits") << "" << "1234567" << six << "";
        QTest::newRow("letter among digits") << "" << "12a456" << six << "";
        // QChar::isDigit() accepts these six characters, so a check built on it would let the code
        // through. This row holds the rule to the digits 0 to 9.
        QTest::newRow("Arabic-Indic digits") << "" << QString::fromUtf16(u"\u0661\u0662\u0663\u0664\u0665\u0666") << six << "";
        // Trimming takes blanks from the ends, not from the middle: "12 456" keeps its space, has
        // five digits, and is refused even though the password alone would do.
        QTest::newRow("bad code blocks a password") << "pw" << "12 456" << six << "";
    }
    void credentialsValidation()
    {
        QFETCH(QString, password);
        QFETCH(QString, code);
        QFETCH(QString, error);
        QFETCH(QString, sentCode);
        TrainCredentialsDialog dialog;
        dialog.passwordController()->setText(password);
        dialog.codeController()->setText(code);
        dialog._submit();
        if (error.isEmpty()) {
            // An accepted entry detaches the dialog and leaves a result with the password as typed
            // and the code trimmed. A refused one leaves the dialog attached, without a result, so
            // the user can correct the fields.
            QVERIFY(!dialog.attached());
            QCOMPARE(dialog.result()->password, password);
            QCOMPARE(dialog.result()->verificationCode, sentCode);
        } else {
            QVERIFY(dialog.attached());
            QCOMPARE(dialog.errorText(), error);
            QVERIFY(!dialog.result());
            QCOMPARE(dialog.codeController()->text(), code); // fields unchanged
        }
    }

    void pasting_data()
    {
        QTest::addColumn<bool>("intoCode");
        // A QVariant can tell an empty string from no text at all, which a QString column compared
        // by value could not.
        QTest::addColumn<QVariant>("clipboard"); // a string, or invalid for "no text"
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("error");
        QTest::newRow("code with blanks and a line break") << true << QVariant(QStringLiteral(" 123456\r\n")) << "123456" << "";
        QTest::newRow("password taken whole") << false << QVariant(QStringLiteral(" p w \n")) << " p w \n" << "";
        QTest::newRow("long text into the code field") << true << QVariant(QStringLiteral("123456789")) << "123456789" << "";
        // Here the clipboard does hold text, which trims to nothing: it replaces "typed" with an
        // empty field and reports no error. In the next row there is no text, so "typed" stays and
        // the error line says why.
        QTest::newRow("blank clipboard empties the code field") << true << QVariant(QStringLiteral("   ")) << "" << "";
        QTest::newRow("no text") << true << QVariant() << "typed" << "The clipboard does not contain text.";
    }
    void pasting()
    {
        QFETCH(bool, intoCode);
        QFETCH(QVariant, clipboard);
        QFETCH(QString, field);
        QFETCH(QString, error);
        platform->clipboard = [clipboard]() -> QCoro::Task<std::optional<QString>> {
            // Returns the task of answerLater() instead of awaiting it here. The text is passed by
            // value into that coroutine's frame, so the running task needs nothing from this
            // lambda or its capture.
            return answerLater(10, clipboard.isValid() ? std::optional<QString>(clipboard.toString()) : std::nullopt);
        };
        TrainCredentialsDialog dialog;
        TextController *target = intoCode ? dialog.codeController() : dialog.passwordController();
        target->setText(QStringLiteral("typed"));
        // In the code field "typed" is malformed already. When the password is the target, the
        // code needs bad text of its own, or the submission below would be accepted and close the
        // dialog.
        if (!intoCode)
            dialog.codeController()->setText(QStringLiteral("x"));
        dialog._submit(); // a malformed code leaves an error line for a good paste to clear
        QVERIFY(dialog.hasError());
        if (!intoCode)
            dialog.codeController()->clear();
        waitOrThrow(dialog._pasteInto(target, intoCode));
        QCOMPARE(target->text(), field);
        QCOMPARE(dialog.errorText(), error);
        // The field's length limit must give way to a longer paste: with "123456789" it has to be
        // at least 9, or the field could not hold the text it was given.
        if (intoCode)
            QVERIFY(dialog.codeMaxLength() >= int(field.size()));
    }

    void clipboardFailureAndLateAnswers()
    {
        platform->clipboard = failingClipboard;
        TrainCredentialsDialog failing;
        waitOrThrow(failing._pasteInto(failing.passwordController()));
        QCOMPARE(failing.errorText(), QStringLiteral("Could not read from the clipboard."));

        platform->clipboard = [] { return answerLater(100, QStringLiteral("123456")); };
        auto *closing = new TrainCredentialsDialog;
        // The task runs at once up to its first wait, so the clipboard has been asked, with 100 ms
        // to go, when the dialog is dismissed on the next line.
        auto paste = closing->_pasteInto(closing->codeController(), true);
        closing->dismiss(); // the dialog closes before the clipboard answers
        // Attached after the dismissal, so the count of zero covers what the late answer does and
        // not what closing may emit.
        QSignalSpy errors(closing, &TrainCredentialsDialog::errorChanged);
        waitOrThrow(std::move(paste));
        QCOMPARE(closing->codeController()->text(), QString());
        QCOMPARE(errors.size(), 0);
        delete closing;

        // The dialog object itself gone before the answer: dropped as well.
        auto *gone = new TrainCredentialsDialog;
        auto late = gone->_pasteInto(gone->codeController(), true);
        // The paste is still suspended here and resumes when its dialog no longer exists. There is
        // nothing left to compare afterwards: the wait must simply end without an exception or a
        // crash.
        delete gone;
        waitOrThrow(std::move(late));
    }

    // The real clipboard: a file copied in a file manager offers only a URL list, which is no text.
    void clipboardWithoutPlainText_data()
    {
        QTest::addColumn<QStringList>("formats");
        QTest::addColumn<QVariant>("expected"); // a string, or invalid for "no text"
        QTest::newRow("file URL only") << QStringList{"text/uri-list"} << QVariant();
        QTest::newRow("image only") << QStringList{"image/png"} << QVariant();
        QTest::newRow("plain text") << QStringList{"text/plain"} << QVariant(QStringLiteral("123456"));
        QTest::newRow("text and URL") << QStringList{"text/uri-list", "text/plain"} << QVariant(QStringLiteral("123456"));
        // "text/plain;empty" is a marker of this test, which the loop below turns into text/plain
        // data of zero bytes. Such a clipboard holds text that happens to be empty, so an answer
        // is expected, not "no text".
        QTest::newRow("empty text") << QStringList{"text/plain;empty"} << QVariant(QString(""));
    }
    void clipboardWithoutPlainText()
    {
        QFETCH(QStringList, formats);
        QFETCH(QVariant, expected);
        auto *data = new QMimeData;
        for (const QString &format : formats) {
            if (format == QLatin1String("text/uri-list"))
                data->setUrls({QUrl::fromLocalFile(QStringLiteral("/home/user/report.pdf"))});
            else if (format == QLatin1String("text/plain"))
                data->setText(QStringLiteral("123456"));
            else if (format == QLatin1String("text/plain;empty"))
                data->setData(QStringLiteral("text/plain"), QByteArray());
            else
                data->setData(format, QByteArray("\x89PNG", 4));
        }
        // The clipboard takes ownership of data, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(data);
        // The qualified name bypasses the override in TestPlatform, which would answer from its
        // clipboard function, cleared by init(), and report no text in every row.
        const std::optional<QString> text = waitOrThrow(platform->Platform::clipboardText());
        QCOMPARE(text.has_value(), expected.isValid());
        if (text)
            QCOMPARE(*text, expected.toString());
    }

    void showHideFlipsTipNotText()
    {
        TrainCredentialsDialog dialog;
        dialog.passwordController()->setText(QStringLiteral("secret"));
        SecretVisibility *visibility = dialog.passwordVisibility();
        QVERIFY(visibility->obscured());
        QCOMPARE(visibility->tip(), QStringLiteral("Show password"));
        visibility->toggle();
        QVERIFY(!visibility->obscured());
        QCOMPARE(visibility->tip(), QStringLiteral("Hide password"));
        visibility->toggle();
        QCOMPARE(visibility->tip(), QStringLiteral("Show password"));
        QCOMPARE(dialog.passwordController()->text(), QStringLiteral("secret"));
    }

    void cancellingChangesNothing()
    {
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // The first round dismisses the settings dialog itself, so no credentials dialog follows.
        platform->dialogHandler = [](DialogState *dialog) { QTimer::singleShot(0, dialog, &DialogState::dismiss); };
        waitOrThrow(state._openSettings());
        answerDialogs(QStringLiteral("pw"), true);
        waitOrThrow(state._openSettings());
        QVERIFY(!state.trainMode());
        QCOMPARE(server.requestCount(), 0);
        // One dialog from the first round, then the settings and the credentials dialog from the
        // second: 1 + 2 = 3. The list starts empty because init() clears it, and an entry still
        // counts after its dialog is gone.
        QCOMPARE(platform->dialogs.size(), 3);
    }

    void refusedSessionKeepsChatModeAndConversation()
    {
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // This chat turn is request 0, which makes the refused session request 1 and the later
        // message request 2 in the lookups below.
        server.enqueue(streamed({"{\"message\":{\"content\":\"Hi\"}}\n"}));
        state.inputController()->setText(QStringLiteral("hello"));
        waitOrThrow(state._send());

        server.enqueue({send(reply(401, "{\"error\":\"Wrong train password.\"}")), close()});
        answerDialogs(QStringLiteral(" pw "));
        waitOrThrow(state._openSettings());
        QVERIFY(!state.trainMode());
        QVERIFY(!state.trainToken());
        QCOMPARE(state.errorText(), QStringLiteral("Wrong train password."));
        QCOMPARE(contents(state), (QStringList{"user:hello", "assistant:Hi"}));
        const auto body = nlohmann::json::parse(server.requests().at(1).body.toStdString());
        // The blanks around the password must reach the server: they may belong to it.
        QCOMPARE(body.at("password").get<std::string>(), std::string(" pw "));

        // The next message is still a chat message.
        server.enqueue(streamed({"{\"message\":{\"content\":\"Again\"}}\n"}));
        state.inputController()->setText(QStringLiteral("more"));
        waitOrThrow(state._send());
        QCOMPARE(server.requests().at(2).path, QByteArray("/api/chat"));
    }

    void acceptedSessionThenTrainingTurns()
    {
        ScriptedServer server;
        pointAt(server);
        // Short, so that the wait for the notice to vanish takes little time. The notice itself is
        // read right after the submission, before these 150 ms are over.
        platform->limits.noticeDuration = std::chrono::milliseconds(150);
        ChatScreenState state;
        server.enqueue(streamed({"{\"message\":{\"content\":\"Hi\"}}\n"}));
        state.inputController()->setText(QStringLiteral("hello"));
        waitOrThrow(state._send());
        enterTrainMode(state, server, "tok-1");
        QCOMPARE(*state.trainToken(), QStringLiteral("tok-1"));
        // The chat turn above left two messages; entering train mode starts from an empty
        // conversation.
        QCOMPARE(state.messages()->rowCount(), 0);
        QCOMPARE(state.bannerText(), QStringLiteral("Train mode: enter a user prompt."));
        QCOMPARE(state.composerHint(), QStringLiteral("Enter a user prompt..."));

        // The prompt is only held.
        const int before = server.requestCount();
        state.inputController()->setText(QStringLiteral("  What is Velmor?  "));
        waitOrThrow(state._send());
        // The prompt is trimmed before it is held, and the bubble shows the trimmed text too.
        QCOMPARE(*state.pendingPrompt(), QStringLiteral("What is Velmor?"));
        QCOMPARE(contents(state), QStringList{"user:What is Velmor?"});
        QCOMPARE(state.inputController()->text(), QString());
        QCOMPARE(state.bannerText(), QStringLiteral("Now enter Velmor's ideal response."));
        QCOMPARE(state.composerHint(), QStringLiteral("Enter Velmor's ideal response..."));
        QCOMPARE(server.requestCount(), before);

        // A refused example keeps the prompt, its bubble and the typed response.
        server.enqueue({send(reply(401, "{\"error\":\"Train mode session has expired.\"}")), close()});
        state.inputController()->setText(QStringLiteral("A private model."));
        waitOrThrow(state._send());
        QCOMPARE(state.errorText(), QStringLiteral("Train mode session has expired."));
        QCOMPARE(contents(state), QStringList{"user:What is Velmor?"});
        QCOMPARE(state.inputController()->text(), QStringLiteral("A private model."));
        QVERIFY(state.pendingPrompt());
        QVERIFY(state.trainMode());
        QVERIFY(!state.sending());

        // Sending again submits the same pair.
        server.enqueue({send(reply(201, "")), close()});
        // Attached after the refused attempt, so it counts the changes of the next one: sending
        // turns on, then off again, which makes 2.
        QSignalSpy sendingChanges(&state, &ChatScreenState::sendingChanged);
        // No text is set first: the response still in the field from the refused attempt is what
        // gets sent.
        waitOrThrow(state._send());
        QCOMPARE(sendingChanges.size(), 2);
        const auto request = server.requests().constLast();
        QCOMPARE(request.path, QByteArray("/api/train/examples"));
        QCOMPARE(request.header("X-Train-Token"), QByteArray("tok-1"));
        // Compared as bytes, which fixes the order of the two keys and rules out extra fields and
        // spacing.
        QCOMPARE(request.body, QByteArray("{\"prompt\":\"What is Velmor?\",\"response\":\"A private model.\"}"));
        QCOMPARE(contents(state), (QStringList{"user:What is Velmor?", "assistant:A private model."}));
        QVERIFY(!state.pendingPrompt());
        QVERIFY(!state.hasError());
        QCOMPARE(state.inputController()->text(), QString());
        QCOMPARE(state.notice(), QStringLiteral("Training example added to Velmor."));
        // The 30 seconds are an upper bound for slow machines; the check ends as soon as the
        // notice is empty.
        QTRY_COMPARE_WITH_TIMEOUT(state.notice(), QString(), 30000);

        // New chat between a prompt and its response drops the prompt; train mode stays.
        state.inputController()->setText(QStringLiteral("Second prompt"));
        waitOrThrow(state._send());
        state._newChat();
        QVERIFY(!state.pendingPrompt());
        QVERIFY(state.trainMode());
        QCOMPARE(*state.trainToken(), QStringLiteral("tok-1"));
        state.inputController()->setText(QStringLiteral("Third"));
        waitOrThrow(state._send());
        QCOMPARE(*state.pendingPrompt(), QStringLiteral("Third"));

        // Leaving forgets everything and tells the gateway nothing.
        const int requests = server.requestCount();
        platform->dialogHandler = [](DialogState *dialog) {
            // The cast is used unchecked, as leaving train mode opens the settings dialog and asks
            // for no credentials.
            QTimer::singleShot(0, dialog, [dialog] { qobject_cast<SettingsDialog *>(dialog)->chooseAction(); });
        };
        waitOrThrow(state._openSettings());
        QVERIFY(!state.trainMode());
        QVERIFY(!state.trainToken());
        QVERIFY(!state.pendingPrompt());
        QCOMPARE(state.messages()->rowCount(), 0);
        QCOMPARE(server.requestCount(), requests);
        // The list holds QPointers, so the last entry is null if the dialog has been destroyed,
        // and the cast then gives null as well. If the dialog still exists, it must have been
        // opened in train mode.
        QVERIFY(qobject_cast<SettingsDialog *>(platform->dialogs.constLast().data()) == nullptr
                || qobject_cast<SettingsDialog *>(platform->dialogs.constLast().data())->trainMode());
    }

    // A failure, the gateway client's own (a certificate nothing trusts, a connection failure) or
    // another (a reply in a bad charset), is shown on the error line, never swallowed.
    void otherFailuresReachTheErrorLine()
    {
        // No script is queued: the connection is to fail at the certificate, before a request is
        // sent.
        ScriptedServer untrusted(ScriptedServer::Mode::UntrustedTls);
        pointAt(untrusted);
        ChatScreenState state;
        answerDialogs();
        waitOrThrow(state._openSettings());
        QVERIFY(!state.trainMode());
        QVERIFY2(state.errorText().startsWith(QStringLiteral("Could not connect to the VPS: ")), qPrintable(state.errorText()));
        // The prefix alone would not do: the cause has to follow it.
        QVERIFY(state.errorText().size() > QStringLiteral("Could not connect to the VPS: ").size());

        ScriptedServer server;
        pointAt(server);
        ChatScreenState training;
        enterTrainMode(training, server);
        training.inputController()->setText(QStringLiteral("prompt"));
        waitOrThrow(training._send());
        // The status reports success, but the byte FF can occur nowhere in UTF-8, so the failure
        // comes from reading the body. The screen must not take the 201 alone as proof that the
        // pair was stored.
        server.enqueue({send(reply(201, "\xff", {{"Content-Type", "application/json"}})), close()});
        training.inputController()->setText(QStringLiteral("response"));
        waitOrThrow(training._send());
        QVERIFY2(training.errorText().startsWith(QStringLiteral("Connection failed: Invalid UTF-8")),
                 qPrintable(training.errorText()));
        // As with a refusal: the pair waits to be sent again.
        QCOMPARE(*training.pendingPrompt(), QStringLiteral("prompt"));
        QCOMPARE(training.inputController()->text(), QStringLiteral("response"));
        QVERIFY(!training.sending());
        QVERIFY(training.trainMode());
    }

    // Every attempt at one pair carries one key, so the gateway stores the pair once however
    // often it arrives; the next pair gets a key of its own.
    void idempotencyKeyPerPair()
    {
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        enterTrainMode(state, server);
        // Submits a response to the prompt already held and returns the key its request carried.
        // The prompt has to be sent beforehand, since without one the text would be taken as a
        // prompt and no request would go out.
        const auto submit = [&](const QString &text, const QByteArray &answer) {
            server.enqueue({send(answer), close()});
            state.inputController()->setText(text);
            waitOrThrow(state._send());
            return server.requests().constLast().header("Idempotency-Key");
        };
        state.inputController()->setText(QStringLiteral("prompt 1"));
        waitOrThrow(state._send());
        const QByteArray first = submit(QStringLiteral("response 1"), reply(503, "{\"error\":\"Busy.\"}"));
        QCOMPARE(state.errorText(), QStringLiteral("Busy."));
        const QUuid uuid = QUuid::fromString(QString::fromLatin1(first));
        // fromString() gives a null UUID for text it can't parse, so a missing or malformed header
        // fails here too.
        QVERIFY2(!uuid.isNull() && uuid.version() == QUuid::Random, first.constData());
        // Setting the same text again must not count as a change. The 503 left the pair waiting,
        // so this attempt repeats the first key.
        QCOMPARE(submit(QStringLiteral("response 1"), reply(201, "")), first); // sent again: the same pair
        QVERIFY(!state.pendingPrompt());

        // The same texts again make a new pair once the first was stored.
        state.inputController()->setText(QStringLiteral("prompt 1"));
        // The 201 above ended the first pair, so the prompt has to be entered anew before submit()
        // can send a response.
        waitOrThrow(state._send());
        // The 500 keeps prompt 1 pending, which lets the next call change the response alone. The
        // key therefore belongs to prompt and response together, not to the prompt.
        const QByteArray second = submit(QStringLiteral("response 1"), reply(500, ""));
        QVERIFY(second != first);
        QVERIFY(!QUuid::fromString(QString::fromLatin1(second)).isNull());
        // A response changed before sending again is another pair.
        const QByteArray third = submit(QStringLiteral("response 2"), reply(201, ""));
        QVERIFY(third != second && third != first);
    }

    // Nothing marks the screen busy while a session is requested: a second request can start,
    // and each applies its own result when it arrives.
    void overlappingSessionRequests()
    {
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        // Scripts are handed out in the order of the requests: the first session waits 400 ms for
        // "slow", while the second is answered at once with "fast".
        server.enqueue({delay(400), send(session("slow")), close()});
        server.enqueue({send(session("fast")), close()});
        answerDialogs();
        auto first = state._openSettings();
        // Waits until the server has the first request. If the second call started earlier, it
        // might be the one to get the delayed script.
        QTRY_COMPARE(server.requestCount(), 1);
        QVERIFY(!state.sending());
        QVERIFY(state.settingsEnabled());
        auto second = state._openSettings();
        // The event loop run by this wait drives both tasks, so the first goes on in the meantime.
        // "fast" must arrive within the other's 400 ms for the next check to hold.
        waitOrThrow(std::move(second));
        QCOMPARE(*state.trainToken(), QStringLiteral("fast"));
        waitOrThrow(std::move(first));
        // The result that arrives last wins, though its request was sent first: the token goes
        // from "fast" to "slow".
        QCOMPARE(*state.trainToken(), QStringLiteral("slow"));
        QVERIFY(state.trainMode());
    }

    void disposalDuringSubmissionChangesNothing()
    {
        ScriptedServer server;
        pointAt(server);
        auto *state = new ChatScreenState;
        enterTrainMode(*state, server);
        state->inputController()->setText(QStringLiteral("prompt"));
        waitOrThrow(state->_send());
        // The delay keeps the reply outstanding while the state is deleted below.
        server.enqueue({delay(300), send(reply(201, "")), close()});
        state->inputController()->setText(QStringLiteral("response"));
        auto submitting = state->_send();
        // True without a turn of the event loop, as _send() runs up to its first wait when it is
        // called.
        QVERIFY(state->sending());
        QSignalSpy notices(state, &ChatScreenState::noticeChanged);
        // The submission is suspended at this point and outlives its screen. When the reply comes
        // it must finish without touching the deleted state, and so without a notice.
        delete state;
        waitOrThrow(std::move(submitting));
        QCOMPARE(notices.size(), 0);
    }
};

// Creates a GUI application, which the test of the real clipboard needs; the guiless variant has
// no QGuiApplication.
QTEST_MAIN(TrainModeTest)
#include "train_mode_test.moc"
