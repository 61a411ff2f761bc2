/*
 * Drives the update offer, progress and failure dialogs in a loaded application window and checks
 * what they show, which input closes them and what the update flow then does. One window, one
 * screen state and one scripted server are set up once and shared by the tests, so request counts
 * carry over from test to test. A test that runs the flow queues the server's replies first,
 * starts the check, acts on the dialogs, and only then waits for the flow to end. Other tests
 * build a progress or failure dialog directly and need no server reply.
 */
#include "chat_screen_state.h"
#include "platform.h"
#include "quick_helpers.h"
#include "scripted_server.h"
#include "wait.h"
#include "test_platform.h"
#include "update_dialogs.h"

#include <QCryptographicHash>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace script;

namespace {
// Builds the update check's JSON reply. The version follows from the build number: build 12 gives
// 12 - 10 = 2, so "1.2.0". The digest goes into the text unescaped, so it must hold no quotes or
// backslashes.
QByteArray releaseReply(qint64 build, const QByteArray &sha256, qint64 size)
{
    const QByteArray body = "{\"version\":\"1." + QByteArray::number(build - 10) + ".0\",\"build\":"
        + QByteArray::number(build) + ",\"url\":\"/releases/velmor.zip\",\"sha256\":\"" + sha256
        + "\",\"size\":" + QByteArray::number(size) + "}";
    return reply(200, body, {{"Content-Type", "application/json"}});
}
} // namespace

// The update dialogs as the user meets them: the real views in the real window, found and
// pressed by their accessible names.
class UpdateDialogsUiTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;
    // Its address is in the environment while the window loads; the tests count requests on the
    // other server.
    std::unique_ptr<ScriptedServer> appServer;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;
    // A screen state of the test's own, so the window's screen and its start-up check play no
    // part in what these tests send; its dialogs still open in the window.
    std::unique_ptr<ChatScreenState> state;
    QTemporaryDir temp;

    void saveScreenshot(const QString &name) { saveScreenshotIfAsked(window, name); }

    // Returns the visible item with this object name, or null if there is none. The walk does not
    // stop at a match, so with several the last one visited wins.
    QQuickItem *item(const QString &objectName)
    {
        QQuickItem *found = nullptr;
        walkItems(window->contentItem(), [&](QQuickItem *candidate) {
            if (candidate->objectName() == objectName && candidate->isVisible())
                found = candidate;
        });
        return found;
    }

    // The point lies 8 pixels in from the window's top left corner, so this counts as outside only
    // while no dialog reaches into that corner.
    void clickOutside() { QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(8, 8)); }

private Q_SLOTS:
    void init() { failOnQmlErrors(); }

    void initTestCase()
    {
        // Qt Test calls init() before each test function but not before this one, so the check is
        // also switched on here, ahead of loading the window.
        failOnQmlErrors();
        // Sends QStandardPaths to test locations, away from the user's own settings and data.
        QStandardPaths::setTestModeEnabled(true);
        platform = &TestPlatform::install();
        platform->realDialogs = true;
        platform->temp = temp.path();
        appServer = std::make_unique<ScriptedServer>();
        qputenv("VELMOR_SERVER_URL", appServer->url().toEncoded());
        qputenv("VELMOR_API_TOKEN", testToken);
        window = loadVelmorApp(engine);
        QVERIFY(window);

        server = std::make_unique<ScriptedServer>();
        // The address changes only after the window has loaded and before the state is created, so
        // the state is made with this server's address in place.
        qputenv("VELMOR_SERVER_URL", server->url().toEncoded());
        state = std::make_unique<ChatScreenState>();
    }

    void offerClosesOnAClickOutside()
    {
        // The digest is a filler: the offer is declined, so no archive arrives to be compared with
        // it.
        server->enqueue({send(releaseReply(11, QByteArray(64, 'a'), 10)), close()});
        auto flow = state->_checkForUpdate();
        QTRY_VERIFY(findOne(window, QStringLiteral("Update available")));
        QVERIFY(findOne(window, QStringLiteral("Velmor 1.1.0 (11) is ready. Install it now?")));
        QVERIFY(findButton(window, QStringLiteral("Later")));
        QVERIFY(findButton(window, QStringLiteral("Update")));
        saveScreenshot(QStringLiteral("update-offer.png"));

        clickOutside();
        QTRY_VERIFY(!findOne(window, QStringLiteral("Update available")));
        // The flow can end only once the offer has been answered or closed, so waiting for it
        // comes after the click.
        waitOrThrow(std::move(flow));
        QVERIFY(!state->checkingForUpdate());
        // A declined build still counts as offered.
        QCOMPARE(state->offeredBuild(), std::optional<qint64>(11));
        // An absolute count works here because Qt Test runs the slots in declaration order, and
        // this is the first to use the server. Later tests must compare against a count taken
        // beforehand.
        QCOMPARE(server->requestCount(), 1); // no download
    }

    void progressBarFollowsTheValue()
    {
        // The dialog gets a plain pointer to this value. Declared first, the value is destroyed
        // last and outlives the dialog.
        auto progress = std::make_unique<UpdateProgressValue>();
        DialogPtr<UpdateProgressDialog> dialog(new UpdateProgressDialog(progress.get()));
        Platform::instance().showDialog(dialog.get());
        QTRY_VERIFY(findOne(window, QStringLiteral("Downloading update")));
        QQuickItem *bar = item(QStringLiteral("updateProgressBar"));
        QVERIFY(bar);
        QVERIFY(bar->property("indeterminate").toBool());
        QVERIFY(findOne(window, QStringLiteral("0%")));

        // What is being fetched shows above the bar once the flow knows it.
        const QString status = QStringLiteral("Downloading 168 KB of changes (the full update is 16.9 MB)");
        QVERIFY(!findOne(window, status));
        dialog->setStatus(status);
        QTRY_VERIFY(findOne(window, status));

        // 0.125 is 12.5 percent: the label rounds it to 13%, while the bar keeps the exact
        // fraction. The first report also ends the indeterminate state.
        progress->reporter()(0.125);
        QTRY_VERIFY(findOne(window, QStringLiteral("13%")));
        QVERIFY(!bar->property("indeterminate").toBool());
        QCOMPARE(bar->property("visualPosition").toReal(), 0.125);
        saveScreenshot(QStringLiteral("update-progress-eighth.png"));

        // Neither a click outside nor Escape closes it.
        clickOutside();
        QTest::keyClick(window, Qt::Key_Escape);
        // Gives a wrongly accepted click or key time to close the dialog; checked at once, the
        // test could pass too early.
        QTest::qWait(50);
        QVERIFY(findOne(window, QStringLiteral("Downloading update")));
        QVERIFY(dialog->attached());

        // A value above 1 is held at the end: 3.0 shows as 100% and the bar stops at 1.0.
        progress->reporter()(3.0);
        QTRY_VERIFY(findOne(window, QStringLiteral("100%")));
        QCOMPARE(bar->property("visualPosition").toReal(), 1.0);
        dialog->finish();
        QTRY_VERIFY(!findOne(window, QStringLiteral("Downloading update")));
    }

    // Through the whole flow: accepted, an indeterminate bar while the archive has not begun,
    // then the refusal in the failure dialog.
    void refusedDownloadEndsInTheFailureDialog()
    {
        const QByteArray archive(2048, 'z');
        // The announced size matches the 2048 bytes sent but the all-zero digest does not, so the
        // refusal comes from the checksum and not from the length.
        server->enqueue({send(releaseReply(12, QByteArray(64, '0'), archive.size())), close()});
        // The 2.5 second delay holds back the response head, which leaves time to check the
        // waiting dialog and take its screenshot.
        server->enqueue({delay(2500), send(chunkedHead(200)), send(chunk(archive)), send(lastChunk()), close()});
        auto flow = state->_checkForUpdate();
        QTRY_VERIFY(findOne(window, QStringLiteral("Velmor 1.2.0 (12) is ready. Install it now?")));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("Update"))));

        QTRY_VERIFY(findOne(window, QStringLiteral("Downloading update")));
        QVERIFY(!findOne(window, QStringLiteral("Update available")));
        QVERIFY(item(QStringLiteral("updateProgressBar"))->property("indeterminate").toBool());
        QVERIFY(findOne(window, QStringLiteral("0%")));
        clickOutside();
        QVERIFY(findOne(window, QStringLiteral("Downloading update")));
        saveScreenshot(QStringLiteral("update-progress-waiting.png"));

        // The longer limit covers the scripted delay on top of the download and the check.
        QTRY_VERIFY_WITH_TIMEOUT(findOne(window, QStringLiteral("Update failed")), 15000);
        QVERIFY(findOne(window, QStringLiteral("The update checksum did not match.")));
        QVERIFY(!findOne(window, QStringLiteral("Downloading update")));
        saveScreenshot(QStringLiteral("update-failed.png"));
        QVERIFY(pressAccessibly(findButton(window, QStringLiteral("OK"))));
        QTRY_VERIFY(!findOne(window, QStringLiteral("Update failed")));
        // The flow waits for the failure dialog too, so OK has to be pressed before this line.
        waitOrThrow(std::move(flow));
        QVERIFY(!state->checkingForUpdate());
        // A refused update must not ask the application to exit.
        QVERIFY(platform->exitCodes.isEmpty());
    }

    void failureDialogClosesOnAClickOutside()
    {
        DialogPtr<UpdateFailedDialog> dialog(new UpdateFailedDialog(QStringLiteral("Update download failed (404).")));
        auto showing = showModal(dialog.get());
        QTRY_VERIFY(findOne(window, QStringLiteral("Update download failed (404).")));
        clickOutside();
        waitOrThrow(std::move(showing));
        QTRY_VERIFY(!findOne(window, QStringLiteral("Update failed")));
    }

    // The offer by keyboard: it opens on its text (read out by a screen reader), Enter picks
    // nothing (it may come while the user types), Tab goes round Later and Update, and Escape
    // closes it like a click outside: no result, no download.
    void offerByKeyboard()
    {
        // Earlier tests used the same server, so only the difference from this count is
        // meaningful.
        const int requestsBefore = server->requestCount();
        server->enqueue({send(releaseReply(13, QByteArray(64, 'a'), 10)), close()});
        auto flow = state->_checkForUpdate();
        const QString text = QStringLiteral("Velmor 1.3.0 (13) is ready. Install it now?");
        QTRY_VERIFY(findOne(window, text));
        QTRY_COMPARE(focusedName(window), text);
        QTest::keyClick(window, Qt::Key_Return);
        QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
        QTest::qWait(50);
        QVERIFY(findOne(window, text));
        // A flow that is still pending shows that neither Enter key answered the offer.
        QVERIFY(!flow.isReady());
        // Starting from the text, three steps give Later, Update, Later: the round wraps without
        // returning to the text. One step backwards from Later then lands on Update.
        QCOMPARE(tabWalk(window, 3), (QStringList{QStringLiteral("Later"), QStringLiteral("Update"), QStringLiteral("Later")}));
        QCOMPARE(tabWalk(window, 1, true), QStringList{QStringLiteral("Update")});
        QVERIFY(item(QStringLiteral("focusRing"))); // the focused button shows its ring
        saveScreenshot(QStringLiteral("keyboard-offer.png"));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!findOne(window, text));
        waitOrThrow(std::move(flow));
        QVERIFY(!state->checkingForUpdate());
        QCOMPARE(state->offeredBuild(), std::optional<qint64>(13));
        QCOMPARE(server->requestCount(), requestsBefore + 1); // no download
    }

    // The progress dialog holds the keys on its bar, and keeps them: Tab,
    // Escape and the screen's shortcuts reach nothing. The failure dialog's OK answers Enter.
    void progressAndFailureByKeyboard()
    {
        auto progress = std::make_unique<UpdateProgressValue>();
        DialogPtr<UpdateProgressDialog> dialog(new UpdateProgressDialog(progress.get()));
        Platform::instance().showDialog(dialog.get());
        QTRY_VERIFY(findOne(window, QStringLiteral("Downloading update")));
        QTRY_COMPARE(focusedName(window), QStringLiteral("Download progress"));
        // Kept as a pointer so the loop can check that focus stays on this very item, not just on
        // one with the same name.
        QQuickItem *bar = window->activeFocusItem();
        QCOMPARE(bar, item(QStringLiteral("updateProgressBar")));
        // Shortcuts are matched for the active window. In an inactive one, Ctrl+comma could do
        // nothing for that reason alone and the check below would prove little.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The platform's list already holds dialogs from earlier, so the test looks for growth,
        // not for an empty list.
        const qsizetype dialogsBefore = platform->dialogs.size();
        // The first pair names its type because the list's element type is deduced from it; the
        // bare braces after it could not supply one.
        for (const auto &[key, modifiers] : {std::pair{Qt::Key_Tab, Qt::NoModifier}, {Qt::Key_Backtab, Qt::ShiftModifier},
                                             {Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier},
                                             {Qt::Key_Comma, Qt::ControlModifier}}) {
            QTest::keyClick(window, key, modifiers);
            QCOMPARE(window->activeFocusItem(), bar);
        }
        QTest::qWait(50);
        QVERIFY(dialog->attached());
        QCOMPARE(platform->dialogs.size(), dialogsBefore); // Ctrl+, opened no Settings
        dialog->finish();
        QTRY_VERIFY(!findOne(window, QStringLiteral("Downloading update")));

        DialogPtr<UpdateFailedDialog> failed(new UpdateFailedDialog(QStringLiteral("Update download failed (500).")));
        auto showing = showModal(failed.get());
        QTRY_COMPARE(focusedName(window), QStringLiteral("OK"));
        QTest::keyClick(window, Qt::Key_Return);
        waitOrThrow(std::move(showing));
        QTRY_VERIFY(!findOne(window, QStringLiteral("Update failed")));
        // The keys are back in the window's composer.
        QTRY_COMPARE(focusedName(window), QStringLiteral("Message Velmor..."));
    }

    void cleanupTestCase()
    {
        // Taken down in reverse order of creation: the state goes while its window and server
        // still exist, and each server outlives what was set up with its address.
        state.reset();
        engine.reset();
        server.reset();
        appServer.reset();
    }
};

// The class is declared in a source file, so the moc output that its Q_OBJECT needs is included
// right after this.
QTEST_MAIN(UpdateDialogsUiTest)
#include "update_dialogs_ui_test.moc"
