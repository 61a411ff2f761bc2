/*
 * Drives ChatScreenState's update flow from the first request to the program's exit, against a
 * local server and a TestPlatform that records starts, exit codes and log lines. A typical test
 * queues the server's replies in the order the flow asks for them, the announcement before the
 * archive, runs _checkForUpdate() to its end and compares the records. answerDialogs() installs
 * the handler that notes each dialog in shown and plays the user. init() puts the shared platform
 * back before each test, so a test sets just what it wants different.
 */
#include "chat_screen_state.h"
#include "delta_fixture.h"
#include "scripted_server.h"
#include "wait.h"
#include "test_platform.h"
#include "update_dialogs.h"
#include "updater_handshake.h"
#include "update_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

using namespace script;

namespace {
// The client reads its server and token from the environment, so the tests that reach a server
// call this before they build the ChatScreenState. The variables stay set afterwards, and the next
// test that needs a server overwrites them.
void pointAt(const ScriptedServer &server)
{
    qputenv("VELMOR_SERVER_URL", server.url().toEncoded());
    qputenv("VELMOR_API_TOKEN", testToken);
}

// Stands in for a release archive: only its length and digest matter to the client.
QByteArray archiveBytes()
{
    // Byte i is i * 7 mod 251, so byte 36 is 252 % 251 = 1. The pattern is fixed, which lets a
    // test call this again for the expected content or digest. It repeats every 251 bytes, and the
    // 1000-byte quarters that archiveReply() cuts start at different points of it, so a repeated
    // or swapped chunk changes the digest.
    QByteArray bytes;
    for (int i = 0; i < 4000; ++i)
        bytes.append(char(i * 7 % 251));
    return bytes;
}

// The version follows from the build: 11 gives 1.1.0 and 12 gives 1.2.0, the same rule as in
// offerText(). Size and digest are taken from the archive passed in, so the announcement fits what
// archiveReply() serves unless rightDigest is false.
QByteArray releaseJson(qint64 build, const QByteArray &archive, bool rightDigest = true)
{
    QByteArray digest = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    // Only the first hex digit changes, so the digest keeps its 64 well-formed characters and the
    // mismatch shows up only once the downloaded bytes are hashed.
    if (!rightDigest)
        digest[0] = digest[0] == '0' ? '1' : '0';
    const nlohmann::json release{
        {"version", "1." + std::to_string(build - 10) + ".0"},
        {"build", build},
        {"url", "/releases/velmor-" + std::to_string(build) + ".zip"},
        {"sha256", digest.toStdString()},
        {"size", archive.size()},
    };
    return QByteArray::fromStdString(release.dump());
}

// The script for one check. It ends by closing the connection, so the request that follows cannot
// reuse it.
Script updateReply(qint64 build, const QByteArray &archive = archiveBytes(), bool rightDigest = true)
{
    return {send(reply(200, releaseJson(build, archive, rightDigest), {{"Content-Type", "application/json"}})), close()};
}

// The archive in four chunks, so the progress moves in steps.
Script archiveReply(const QByteArray &archive = archiveBytes(), int pauseMilliseconds = 0)
{
    // For 4000 bytes each chunk has 1000. The last one runs to the end of the archive instead of
    // having a fixed length, so a size that four does not divide loses nothing: 4003 bytes give
    // 1000, 1000, 1000 and 1003.
    const qsizetype quarter = archive.size() / 4;
    return streamed({archive.left(quarter), archive.mid(quarter, quarter), archive.mid(2 * quarter, quarter),
                     archive.mid(3 * quarter)},
                    pauseMilliseconds);
}

// Build 11 gives "offer: Velmor 1.1.0 (11) is ready. Install it now?". The "offer: " in front is
// what answerDialogs() adds to the dialog's content, so the result can be compared with an entry
// of shown as it is.
QString offerText(qint64 build)
{
    return QStringLiteral("offer: Velmor 1.%1.0 (%2) is ready. Install it now?").arg(build - 10).arg(build);
}

// Plays the updater script's first act: the started marker beside the archive (arguments: the
// interpreter's five options, the script, the process id, the archive, ..., the build last).
void answerAsUpdater(const TestPlatform::Started &start, const QByteArray &kind, const QByteArray &reason = {})
{
    // The indexes follow the order that installHandsOverAndExits() checks: 0 to 4 are the options,
    // 5 the script, 6 the process id, 7 the archive and 11 the build.
    const QStringList &arguments = start.arguments;
    // absolutePath() drops the last part of argument 7, so this is TEMP both for the archive file
    // and for the staged folder of a delta update.
    const QString folder = QFileInfo(QDir::fromNativeSeparators(arguments.value(7))).absolutePath();
    QFile marker(QDir(folder).filePath(QStringLiteral("corvane-update-started.txt")));
    // For process id 4242 and build 11 the line is "started", 4242 and 11 with tabs between them.
    // The client matches both numbers, so a line with other ones would not count as the answer to
    // this start.
    QByteArray line = kind + '\t' + arguments.value(6).toUtf8() + '\t' + arguments.value(11).toUtf8();
    if (!reason.isEmpty())
        line += '\t' + reason;
    // NewOnly refuses to open a file that exists, so a marker already in place stays as it is and
    // this answer is dropped.
    if (marker.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        marker.write(line + '\n');
}

// The query is part of each path, and the order is the one in which the server recorded the
// requests.
QStringList paths(const ScriptedServer &server)
{
    QStringList list;
    for (const auto &request : server.requests())
        list.append(QString::fromUtf8(request.path));
    return list;
}
} // namespace

// One TestPlatform serves the whole run, while shown, offerAnswer and whenShown belong to the test
// that is running. A test's whenShown usually captures its local variables by reference, so it
// must not outlive that test; init() clears it before the next one starts.
class UpdateFlowTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;

    // What each dialog showed as it opened, in order, and how the flow closed them.
    QStringList shown;
    // How the user answers: the offer with "Update", "Later" or "outside" (a click outside it), the
    // failure dialog always with "OK".
    QString offerAnswer;
    // Runs as each dialog opens, before it is answered.
    std::function<void(DialogState *)> whenShown;

    // Plays the user. As a dialog opens the handler first notes it in shown, then lets whenShown
    // act while the dialog is still open, and only then schedules the answer. The progress dialog
    // gets no answer, because the flow closes it itself.
    void answerDialogs()
    {
        // The handler reaches the fields through this and reads them when a dialog opens, so
        // changes a test makes after init() take effect.
        platform->dialogHandler = [this](DialogState *dialog) {
            if (auto *offer = qobject_cast<UpdateOfferDialog *>(dialog)) {
                // A failed QCOMPARE returns from this lambda, not from the test, so a dialog with
                // a wrong title is neither noted nor answered.
                QCOMPARE(offer->title(), QStringLiteral("Update available"));
                shown.append(QStringLiteral("offer: ") + offer->content());
            } else if (auto *progress = qobject_cast<UpdateProgressDialog *>(dialog)) {
                // The dialog opens before any part of the archive has been reported, hence "0%"
                // here.
                QCOMPARE(progress->title(), QStringLiteral("Downloading update"));
                QCOMPARE(progress->percentText(), QStringLiteral("0%"));
                shown.append(QStringLiteral("progress"));
                // The entry comes from the dialog's own signal, so its place in shown proves that
                // the bar had closed before a failure dialog opened after it.
                connect(progress, &DialogState::closed, this, [this] { shown.append(QStringLiteral("progress closed")); });
            } else if (auto *failed = qobject_cast<UpdateFailedDialog *>(dialog)) {
                QCOMPARE(failed->title(), QStringLiteral("Update failed"));
                shown.append(QStringLiteral("failed: ") + failed->message());
            }
            // The entry in shown is made by now, and the answer is not scheduled yet, so a test
            // can act here and rely on the dialog being open.
            if (whenShown)
                whenShown(dialog);
            // A zero timer fires on a later turn of the event loop, after the code that opened the
            // dialog has returned and can wait for the answer. The dialog is the timer's context
            // object, so the answer is dropped if the dialog is destroyed first, as can happen
            // when a test deletes the screen.
            QTimer::singleShot(0, dialog, [this, dialog] {
                if (auto *offer = qobject_cast<UpdateOfferDialog *>(dialog)) {
                    if (offerAnswer == QLatin1String("Update"))
                        offer->accept();
                    else if (offerAnswer == QLatin1String("Later"))
                        offer->later();
                    else if (offerAnswer == QLatin1String("outside"))
                        offer->dismiss();
                } else if (auto *failed = qobject_cast<UpdateFailedDialog *>(dialog)) {
                    failed->acknowledge();
                }
            });
        };
    }

private Q_SLOTS:
    // Test mode moves the writable locations of QStandardPaths to separate test folders, away from
    // the user's own data. It has to be on before anything asks for such a path. The platform is
    // installed once, which is why init() resets it field by field.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        platform = &TestPlatform::install();
    }

    // Qt Test runs this before each test function and again before each data row. A platform field
    // that a test changes needs a line here, or the change leaks into the tests after it. The
    // version is not among them, so the test that changes it puts it back itself.
    void init()
    {
        platform->dialogs.clear();
        platform->log.clear();
        platform->started.clear();
        platform->exitCodes.clear();
        platform->startFailure = nullptr;
        // By default the updater says it has started, as its script's first act.
        platform->whenStarted = [](const TestPlatform::Started &start) { answerAsUpdater(start, "started"); };
        platform->interpreter = QStringLiteral("powershell.exe");
        // An empty path means that there is no temporary folder. A test whose download is to
        // succeed therefore has to set one.
        platform->temp.clear();
        // The folder has a space in its name, so the tests that compare the updater's arguments
        // also show that such a path stays one argument.
        platform->executable = QStringLiteral("/opt/Velmor App/velmor");
        platform->limits = TimeLimits{};
        shown.clear();
        offerAnswer = QStringLiteral("Update");
        whenShown = nullptr;
        // Only installs the handler; the values it goes by are read as each dialog opens.
        answerDialogs();
    }

    void progressDialogShowsTheLimitedValue_data()
    {
        QTest::addColumn<QList<double>>("reported"); // fractions from the download, in order
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("indeterminate");
        // With no report at all the value is 0 and the bar is indeterminate, as the size of the
        // work is still unknown to the dialog.
        QTest::newRow("nothing yet") << QList<double>{} << 0.0 << "0%" << true;
        // 0.125 is 12.5 percent and shows as 13%, and 0.375 is 37.5 percent and shows as 38%:
        // halves round up.
        QTest::newRow("one eighth") << QList<double>{0.125} << 0.125 << "13%" << false;
        QTest::newRow("three eighths") << QList<double>{0.375} << 0.375 << "38%" << false;
        // 0.4 percent rounds to "0%", yet the bar is no longer indeterminate. That state depends
        // on the value being above 0, not on the text.
        QTest::newRow("below a half percent") << QList<double>{0.004} << 0.004 << "0%" << false;
        // A body longer than announced would give 1.7; it is limited to 1, so the text stops at
        // 100%.
        QTest::newRow("more than announced") << QList<double>{0.5, 1.7} << 1.0 << "100%" << false;
        // -0.25 is limited to 0, which also takes the bar back to indeterminate although 0.5 was
        // shown before.
        QTest::newRow("negative size") << QList<double>{0.5, -0.25} << 0.0 << "0%" << true;
    }
    // Feeds fractions to the reporter by hand, compares the value with what the bound dialog makes
    // of it, and then destroys the value while the dialog is still alive.
    void progressDialogShowsTheLimitedValue()
    {
        QFETCH(QList<double>, reported);
        QFETCH(double, value);
        QFETCH(QString, text);
        QFETCH(bool, indeterminate);
        // Held by pointer so that it can be destroyed ahead of the dialog, which lives until the
        // end of the function.
        auto progress = std::make_unique<UpdateProgressValue>();
        UpdateProgressDialog dialog(progress.get());
        // The reporter is a separate callable, and it is used once more after the value has gone.
        // It must therefore not reach the value through a plain pointer.
        const auto report = progress->reporter();
        for (double fraction : reported)
            report(fraction);
        QCOMPARE(progress->value(), value);
        QCOMPARE(dialog.fraction(), value);
        QCOMPARE(dialog.percentText(), text);
        QCOMPARE(dialog.indeterminate(), indeterminate);

        // The flow releases the value before the view has gone: the dialog then reads 0.
        QSignalSpy changes(&dialog, &UpdateProgressDialog::progressChanged);
        // Destroying the value has to make the dialog signal exactly one change, as a view bound
        // to the dialog reads it again only then.
        progress.reset();
        QCOMPARE(changes.size(), 1);
        QVERIFY(!dialog.progress());
        QCOMPARE(dialog.percentText(), QStringLiteral("0%"));
        report(0.5); // a late report reaches nothing
    }

    void progressValueNotifiesOnlyChanges()
    {
        UpdateProgressValue progress;
        QSignalSpy changes(&progress, &UpdateProgressValue::valueChanged);
        const auto report = progress.reporter();
        // The value starts at 0, so the first 0.0 is no change, and neither is the second 0.25.
        // 1.5 is limited to 1 before it is compared, which makes 1.0 and 2.0 after it repeats as
        // well.
        for (double fraction : {0.0, 0.25, 0.25, 1.5, 1.0, 2.0, 0.5})
            report(fraction);
        QCOMPARE(changes.size(), 3); // 0.25, 1 (from 1.5), 0.5
        QCOMPARE(progress.value(), 0.5);
    }

    // Both ways of declining count as an answer: closing the offer by a click outside must not
    // bring it back at the next check.
    void eachBuildIsOfferedOnce_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("Later") << "Later";
        QTest::newRow("click outside") << "outside";
    }
    // Runs three checks on the same ChatScreenState, since that object is what remembers the
    // offered build. The replies announce 11, 11 and 12, and only the first and the last may open
    // a dialog.
    void eachBuildIsOfferedOnce()
    {
        QFETCH(QString, answer);
        offerAnswer = answer;
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;

        server.enqueue(updateReply(11));
        waitOrThrow(state._checkForUpdate());
        QCOMPARE(shown, QStringList{offerText(11)});
        // The build is remembered although the user declined, and this is what keeps the second
        // check quiet.
        QCOMPARE(state.offeredBuild(), std::optional<qint64>(11));
        QVERIFY(!state.checkingForUpdate());

        // The same build again: no dialog, whatever the answer was.
        server.enqueue(updateReply(11));
        waitOrThrow(state._checkForUpdate());
        QCOMPARE(shown, QStringList{offerText(11)});

        // Another build published meanwhile is offered.
        server.enqueue(updateReply(12));
        waitOrThrow(state._checkForUpdate());
        QCOMPARE(shown, (QStringList{offerText(11), offerText(12)}));
        QCOMPARE(state.offeredBuild(), std::optional<qint64>(12));
        QVERIFY(!state.checkingForUpdate());

        // Only checks went out: declining downloads nothing.
        const QString check = QStringLiteral("/api/update?platform=windows");
        // Three checks and no archive path, even though the offer was opened twice.
        QCOMPARE(paths(server), (QStringList{check, check, check}));
        QVERIFY(platform->log.isEmpty());
    }

    // A refused archive closes the progress dialog and says why; triggers meanwhile do nothing,
    // and afterwards the next check runs but does not offer that build again.
    void failedDownloadThenCheckedWithoutOffer()
    {
        ScriptedServer server;
        pointAt(server);
        QTemporaryDir temp;
        platform->temp = temp.path();
        ChatScreenState state;
        // Becoming active is a trigger for a check. Here it comes while one of the flow's dialogs
        // is open, so it must find the flag set and start nothing. A second check would appear as
        // one more path at the server.
        whenShown = [&](DialogState *) {
            state.onApplicationStateChanged(Qt::ApplicationActive);
            QVERIFY(state.checkingForUpdate());
        };
        // The signal is sent for each trigger, also for one that leads to no check, so it proves
        // that the triggers arrived.
        QSignalSpy asked(&state, &ChatScreenState::updateCheckRequested);

        // The announced digest is wrong while the size is right, so the whole archive is fetched
        // and only then refused.
        server.enqueue(updateReply(11, archiveBytes(), false));
        server.enqueue(archiveReply());
        waitOrThrow(state._checkForUpdate());
        QCOMPARE(shown, (QStringList{offerText(11), QStringLiteral("progress"), QStringLiteral("progress closed"),
                                     QStringLiteral("failed: The update checksum did not match.")}));
        QCOMPARE(asked.size(), 3); // one trigger during each dialog, none of which checked
        QCOMPARE(paths(server), (QStringList{"/api/update?platform=windows", "/releases/velmor-11.zip"}));
        QVERIFY(!state.checkingForUpdate());
        QVERIFY(platform->log.isEmpty());
        QVERIFY(platform->started.isEmpty());

        whenShown = nullptr;
        server.enqueue(updateReply(11));
        // Nobody holds the task of a check started this way, so the test waits for its effects
        // instead: first the third request, which shows that the check really went out, then the
        // cleared flag.
        state.onApplicationStateChanged(Qt::ApplicationActive);
        QTRY_COMPARE(server.requestCount(), 3);
        QTRY_VERIFY(!state.checkingForUpdate());
        // Still the four entries of the first run, so build 11 was not offered again after its
        // failure.
        QCOMPARE(shown.size(), 4);
        QVERIFY(platform->exitCodes.isEmpty());
    }

    // The path on which everything works: check, accepted offer, download, start of the updater,
    // exit. It relies on the whenStarted that init() sets, which writes the "started" marker the
    // client waits for.
    void installHandsOverAndExits()
    {
        ScriptedServer server;
        pointAt(server);
        QTemporaryDir temp;
        platform->temp = temp.path();
        ChatScreenState state;
        QList<double> seen;
        whenShown = [&](DialogState *dialog) {
            // Listens to the value behind the dialog and reads it as each signal arrives, so seen
            // holds every step and not just the final state.
            if (auto *progress = qobject_cast<UpdateProgressDialog *>(dialog))
                connect(progress->progress(), &UpdateProgressValue::valueChanged, this,
                        [&seen, value = progress->progress()] { seen.append(value->value()); });
        };

        server.enqueue(updateReply(11));
        // The pause of 20 ms between the chunks lets them arrive one by one. Without it they could
        // be read together and leave a single step, where the test below wants two or more.
        server.enqueue(archiveReply(archiveBytes(), 20));
        waitOrThrow(state._checkForUpdate());

        QCOMPARE(shown, (QStringList{offerText(11), QStringLiteral("progress"), QStringLiteral("progress closed")}));
        // The platform only records the exit code, so the test goes on running after the flow has
        // asked the program to end.
        QCOMPARE(platform->exitCodes, QList<int>{0});
        QCOMPARE(platform->started.size(), 1);
        QCOMPARE(platform->started.at(0).program, QStringLiteral("powershell.exe"));
        const QDir dir(temp.path());
        // Paths as the system writes them (backslashes and a drive on Windows).
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        // The updater takes its arguments by position, so their order is part of the contract with
        // the script. 4242 is the process id the test platform gives. The last argument is the
        // manifest's digest; it is empty for a release without a manifest, but must still be
        // passed.
        QCOMPARE(platform->started.at(0).arguments,
                 (QStringList{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                              native(dir.filePath("corvane-update.ps1")), "4242",
                              native(dir.filePath("corvane-update.zip")),
                              native(QFileInfo(QStringLiteral("/opt/Velmor App/velmor")).absolutePath()), "velmor",
                              QString::fromLatin1(QCryptographicHash::hash(archiveBytes(), QCryptographicHash::Sha256).toHex()),
                              "11", ""}));
        // The archive stays in TEMP after the hand-off, because the updater has yet to unpack it.
        QFile archive(dir.filePath("corvane-update.zip"));
        QVERIFY(archive.open(QIODevice::ReadOnly));
        QCOMPARE(archive.readAll(), archiveBytes());

        // The bar moved forward in steps, never past the end, and ended full.
        QVERIFY(seen.size() >= 2);
        // Changes alone are signalled and the value starts at 0, so a sorted list that begins
        // above 0 and ends at 1 is a bar that moved only forward.
        QVERIFY(std::is_sorted(seen.cbegin(), seen.cend()));
        QVERIFY(seen.constFirst() > 0.0);
        QCOMPARE(seen.constLast(), 1.0);
        // The program is ending: nothing may start another check now.
        QVERIFY(state.checkingForUpdate());
        QVERIFY(platform->log.isEmpty());
    }

    // An updater that does not take over: Velmor stays, says why in the failure dialog, removes
    // the archive and the script, and does not offer that build again in this run. (After
    // silence the started marker's place stays taken, for an updater that starts late.)
    void updaterThatDoesNotStartKeepsTheProgram_data()
    {
        QTest::addColumn<QByteArray>("reason"); // what the updater says it cannot do; empty: silence
        QTest::addColumn<QString>("message");
        QTest::newRow("never says it started") << QByteArray() << UpdaterHandshake::notStartedMessage();
        QTest::newRow("cannot run here") << QByteArray("PowerShell runs scripts in ConstrainedLanguage mode.")
                                         << UpdaterHandshake::cannotRunMessage(
                                                QStringLiteral("PowerShell runs scripts in ConstrainedLanguage mode."));
    }
    // The default answer from init() is replaced, so that the updater is started but either stays
    // silent or reports that it cannot work. In both cases the flow has to end with the program
    // still running.
    void updaterThatDoesNotStartKeepsTheProgram()
    {
        QFETCH(QByteArray, reason);
        QFETCH(QString, message);
        ScriptedServer server;
        pointAt(server);
        QTemporaryDir temp;
        platform->temp = temp.path();
        // The silent row waits this limit out in full, so it is cut to half a second.
        platform->limits.updaterStart = std::chrono::milliseconds(500);
        // A stand-in interpreter that never writes the marker, or one that says it cannot work.
        platform->whenStarted = [reason](const TestPlatform::Started &start) {
            if (!reason.isEmpty())
                answerAsUpdater(start, "cannot run", reason);
        };
        ChatScreenState state;

        server.enqueue(updateReply(11));
        server.enqueue(archiveReply());
        waitOrThrow(state._checkForUpdate());
        QCOMPARE(shown, (QStringList{offerText(11), QStringLiteral("progress"), QStringLiteral("progress closed"),
                                     QStringLiteral("failed: ") + message}));
        // The start itself worked and is counted. What failed is the answer to it.
        QCOMPARE(platform->started.size(), 1);
        QVERIFY(platform->exitCodes.isEmpty());
        QVERIFY(!state.checkingForUpdate());
        // After silence the marker stays as a sign to an updater that starts late. Once the
        // updater has answered that it cannot run, no late start is to be expected and the folder
        // ends up empty.
        QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 reason.isEmpty() ? QStringList{QStringLiteral("corvane-update-started.txt")} : QStringList{});

        // The same build at the next check: not offered again.
        server.enqueue(updateReply(11));
        waitOrThrow(state._checkForUpdate());
        // Four entries and one start, both from the first check: the second one reached neither an
        // offer nor the updater.
        QCOMPARE(shown.size(), 4);
        QCOMPARE(platform->started.size(), 1);
    }

    // A second Velmor neither fetches nor installs while another one is at it: the archive in
    // TEMP has one fixed name.
    void oneUpdateAtATime()
    {
        ScriptedServer server;
        pointAt(server);
        QTemporaryDir temp;
        // The lock file lies in the temporary folder, so this has to be set before lockUpdate() is
        // called.
        platform->temp = temp.path();
        // Plays the other program. The lock lasts as long as the returned object, so it has to be
        // kept in a variable; a discarded result would free it at once.
        const auto other = UpdateService::lockUpdate();
        ChatScreenState state;

        server.enqueue(updateReply(11));
        server.enqueue(archiveReply());
        waitOrThrow(state._checkForUpdate());
        // The lock is asked for only after the user has accepted, which is why the offer and the
        // progress dialog still appear before the failure.
        QCOMPARE(shown, (QStringList{offerText(11), QStringLiteral("progress"), QStringLiteral("progress closed"),
                                     QStringLiteral("failed: An update is already being installed.")}));
        // The queued archive is not asked for: without the lock the flow stops before the
        // download.
        QCOMPARE(paths(server), QStringList{"/api/update?platform=windows"});
        QVERIFY(platform->started.isEmpty());
        QVERIFY(!state.checkingForUpdate());
    }

    // What the updater wrote about the last installation is a notice at the next start, once.
    void updaterResultIsANoticeAtStart()
    {
        QTemporaryDir temp;
        platform->temp = temp.path();
        // The running build, 17, is the one in the result file, so the notice can give the full
        // version and not only a build number.
        platform->version = QStringLiteral("1.4.0+17");
        QFile result(temp.filePath(QStringLiteral("corvane-update-result.txt")));
        QVERIFY(result.open(QIODevice::WriteOnly));
        // One line with tabs between its fields: the outcome, then the build.
        result.write("installed\t17\n");
        result.close();
        {
            // This state lives in a block of its own, so it has gone before the second one starts.
            // The notice of the second start can then come only from the file.
            ChatScreenState state;
            state.startUp();
            QCOMPARE(state.notice(), QStringLiteral("Velmor was updated to 1.4.0 (17)."));
            // Reading the result removes the file, and this is why the notice appears only once.
            QVERIFY(!result.exists());
        }
        ChatScreenState next;
        next.startUp();
        QCOMPARE(next.notice(), QString());
        // init() does not reset the version. The other tests count on build 10, against which a
        // release of build 11 is newer.
        platform->version = QStringLiteral("1.0.0+10");
    }

    // Failures that are not the update server's also end in the failure dialog, never with the
    // progress dialog left over the window.
    void otherFailuresAreShownToo_data()
    {
        QTest::addColumn<QString>("interpreter");
        QTest::addColumn<bool>("hasTemp");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("requests");
        // A missing interpreter is noticed only when the updater is to be started, after the
        // archive was fetched, so these rows count two requests. The row without a temporary
        // folder stops after the check.
        QTest::newRow("no Windows PowerShell") << "powershell.exe" << true << "powershell.exe was not found." << 2;
        QTest::newRow("no PowerShell 7") << "pwsh" << true << "PowerShell 7 (pwsh) is needed to install updates." << 2;
        // Nothing is fetched without a folder to hold it.
        QTest::newRow("no temporary folder") << "powershell.exe" << false << "There is no temporary folder." << 1;
    }
    void otherFailuresAreShownToo()
    {
        QFETCH(QString, interpreter);
        QFETCH(bool, hasTemp);
        QFETCH(QString, message);
        QFETCH(int, requests);
        ScriptedServer server;
        pointAt(server);
        QTemporaryDir temp;
        if (hasTemp)
            platform->temp = temp.path();
        platform->interpreter = interpreter;
        // Called in place of a start. For pwsh this throws "pwsh was not found.", while the dialog
        // must show the text that names PowerShell 7: the flow replaces the bare message for that
        // interpreter only.
        platform->startFailure = [](const QString &program) { throw ProgramNotFound(program + " was not found."); };
        ChatScreenState state;

        server.enqueue(updateReply(11));
        server.enqueue(archiveReply());
        waitOrThrow(state._checkForUpdate());
        QCOMPARE(shown, (QStringList{offerText(11), QStringLiteral("progress"), QStringLiteral("progress closed"),
                                     QStringLiteral("failed: ") + message}));
        QCOMPARE(server.requestCount(), requests);
        QVERIFY(!state.checkingForUpdate());
        QVERIFY(platform->exitCodes.isEmpty());
        // The user has seen the failure in a dialog, so it is not written to the log as well.
        QVERIFY(platform->log.isEmpty());
    }

    void screenGoneMidFlow_data()
    {
        QTest::addColumn<bool>("duringDownload"); // otherwise while the offer is open
        QTest::addColumn<bool>("rightDigest");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("updatersStarted");
        // With the offer open only the check has been sent, so the flow ends there and no archive
        // is asked for.
        QTest::newRow("offer open") << false << true << 1 << 0;
        // A download under way is finished without the screen, and the updater is even started,
        // yet no exit code may be recorded. With the wrong digest the archive is refused and
        // nothing is started.
        QTest::newRow("downloading, then installed") << true << true << 2 << 1;
        QTest::newRow("downloading, then refused") << true << false << 2 << 0;
    }
    // Deletes the ChatScreenState while its flow is waiting, either for the offer's answer or for
    // more of the archive. The flow has to notice this at its next step and end without using the
    // deleted object.
    void screenGoneMidFlow()
    {
        QFETCH(bool, duringDownload);
        QFETCH(bool, rightDigest);
        QFETCH(int, requests);
        QFETCH(int, updatersStarted);
        ScriptedServer server;
        pointAt(server);
        QTemporaryDir temp;
        platform->temp = temp.path();
        // The pointer becomes null when the screen is deleted, wherever that happens. It makes the
        // delete below harmless if repeated and lets the test check that the screen has really
        // gone.
        QPointer<ChatScreenState> state = new ChatScreenState;
        // Deletes from a zero timer and not on the spot: the callers run inside a signal or a
        // dialog handler, where objects that belong to the screen may still be in use further up
        // the stack.
        auto removeScreen = [&state] { QTimer::singleShot(0, [&state] { delete state.data(); }); };
        whenShown = [&](DialogState *dialog) {
            if (!duringDownload && qobject_cast<UpdateOfferDialog *>(dialog))
                removeScreen();
            // The first change of the progress means that the first chunk is in and three are
            // still to come. The connection ends after that one signal, so the removal is
            // scheduled only once.
            if (auto *progress = qobject_cast<UpdateProgressDialog *>(dialog); duringDownload && progress)
                connect(progress, &UpdateProgressDialog::progressChanged, this, removeScreen, Qt::SingleShotConnection);
        };

        server.enqueue(updateReply(11, archiveBytes(), rightDigest));
        // 50 ms between chunks leaves time for the deletion to happen in the middle of the
        // download.
        server.enqueue(archiveReply(archiveBytes(), 50));
        // The task is kept here and not in the screen, so it can still be waited for after the
        // screen has been deleted.
        auto flow = state->_checkForUpdate();
        waitOrThrow(std::move(flow));
        QVERIFY(!state);
        // Gives anything that arrives late time to show up in the records before they are
        // compared.
        QTest::qWait(50);
        // No dialog opened or closed after the screen went, and the program keeps running.
        const QStringList expected = duringDownload ? QStringList{offerText(11), QStringLiteral("progress")}
                                                    : QStringList{offerText(11)};
        QCOMPARE(shown, expected);
        QCOMPARE(server.requestCount(), requests);
        QCOMPARE(platform->started.size(), updatersStarted);
        QVERIFY(platform->exitCodes.isEmpty());
        QVERIFY(platform->log.isEmpty());
    }

    // A release that offers its changes: they are fetched and staged when they cost at most half
    // the archive; when they cannot be used the archive is fetched instead, once, and the
    // progress dialog says which bytes it is fetching and why.
    void deltaUpdateFlow_data()
    {
        // Each row names one change made to an otherwise working release. The statuses are the
        // texts of the progress dialog in order, and they show which way the flow took and where
        // it turned to the archive.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("statuses"); // "changes" stands for the text of the changes' size
        QTest::addColumn<QString>("handed");       // "staged", "archive" or "nothing"
        QTest::addColumn<int>("archiveRequests");
        QTest::addColumn<QString>("failure");      // the failure dialog's text, or empty
        const QString looking = QStringLiteral("Looking for the files that changed");
        const QString fellBack = QStringLiteral("The changes could not be applied; downloading the full update (2.0 MB)");
        // Three objects are fetched and no archive, and the staged folder is handed to the
        // updater.
        QTest::newRow("changes applied") << "none" << QStringList{looking, "changes"} << "staged" << 0 << "";
        QTest::newRow("an object is missing: the archive, once")
            << "object missing" << QStringList{looking, "changes", fellBack} << "archive" << 1 << "";
        QTest::newRow("the manifest cannot be fetched: the archive")
            << "manifest missing" << QStringList{looking, fellBack} << "archive" << 1 << "";
        // The archive has 4000 bytes, so the changes may cost at most 2000. They cost more, and
        // the archive is chosen by price. That is no failure, so the status does not say that the
        // changes could not be applied.
        QTest::newRow("changes cost more than half the archive")
            << "small archive" << QStringList{looking, "Downloading the full update (4 KB)"} << "archive" << 1 << "";
        // Both ways fail here. The user sees the reason of the last one, the archive's.
        QTest::newRow("the archive fails after the changes did")
            << "object missing, archive wrong" << QStringList{looking, "changes", fellBack} << "nothing" << 1
            << "The update checksum did not match.";
        QTest::newRow("the updater does not start: the staged files go")
            << "updater silent" << QStringList{looking, "changes"} << "nothing" << 0 << UpdaterHandshake::notStartedMessage();
    }

    // Sets up an installed folder and a server for one release, breaks one part of it as the row
    // says, runs the flow, and then checks the dialogs, the requests, the updater's arguments and
    // what is left in TEMP.
    void deltaUpdateFlow()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, statuses);
        QFETCH(QString, handed);
        QFETCH(int, archiveRequests);
        QFETCH(QString, failure);
        QTemporaryDir temp;
        QTemporaryDir installFolder;
        platform->temp = temp.path();
        // The folder of the executable is the installed version that the changes are applied to,
        // so it has to be the folder release.install() fills below.
        platform->executable = installFolder.filePath(QStringLiteral("velmor"));
        platform->limits.updaterStart = std::chrono::milliseconds(500);
        // Without the handler nobody writes the marker, and the flow gives up after the 500 ms set
        // above.
        if (change == QLatin1String("updater silent"))
            platform->whenStarted = nullptr;

        delta::Release release = delta::typicalRelease();
        // Half of 2,000,000 bytes is far more than the changes cost, half of 4000 is less. The
        // archive's size alone decides between the two ways.
        release.archive = change == QLatin1String("small archive") ? delta::noise(4000, 98) : delta::noise(2000000, 98);
        // The file is new in this release. As it is not installed, there is nothing to patch and
        // it has to be fetched whole.
        release.installed.remove(QStringLiteral("data/qml/New.qml"));
        release.install(installFolder.path());
        delta::FileServer server;
        // Serves every part of the release, so the removals for the broken rows have to come after
        // it.
        release.serveOn(server);
        const nlohmann::json announced = release.announcement();
        QByteArray check = QByteArray::fromStdString(announced.dump());
        // Puts another digest of 64 characters into the announcement and leaves the served archive
        // alone, so the archive arrives complete and is then refused.
        if (change == QLatin1String("object missing, archive wrong"))
            check.replace(delta::sha256(release.archive).toLatin1(), QByteArray(64, '0'));
        server.serve("/api/update?platform=windows", check);
        // The object that turns the installed executable into the new one. It is named by the file
        // and the base it was made from.
        const QString patch = release.objectFor(QStringLiteral("velmor"), release.patchBases.value(QStringLiteral("velmor")));
        // Matches two rows: the one that ends with a good archive and the one whose archive is
        // wrong too.
        if (change.startsWith(QLatin1String("object missing")))
            server.remove(release.objectPath(patch));
        if (change == QLatin1String("manifest missing"))
            server.remove(QByteArray::fromStdString(announced["manifest"]["url"].get<std::string>()));
        // Set by hand, since pointAt() takes a ScriptedServer and this is a delta::FileServer.
        qputenv("VELMOR_SERVER_URL", server.url().toEncoded());
        qputenv("VELMOR_API_TOKEN", testToken);

        QStringList seen;
        whenShown = [&](DialogState *dialog) {
            // Notes the text at each change of the status, so a repeated or missing step would
            // show in the list.
            if (auto *progress = qobject_cast<UpdateProgressDialog *>(dialog))
                connect(progress, &UpdateProgressDialog::statusChanged, this,
                        [&seen, progress] { seen.append(progress->status()); });
        };
        ChatScreenState state;
        waitOrThrow(state._checkForUpdate());

        qint64 changes = 0;
        // These are the three objects the flow fetches: the patch for the executable and two whole
        // files. A file that is unchanged costs nothing and is not counted.
        for (const QString &object : {patch, release.objectFor(QStringLiteral("data/notes.txt")),
                                      release.objectFor(QStringLiteral("data/qml/New.qml"))})
            changes += release.objects.value(object).size();
        // The pattern is anchored to the whole entry. Without that it would also replace the word
        // inside "The changes could not be applied". A KB has 1000 bytes here, and the size is
        // rounded: 12,499 bytes give 12 KB and 12,500 give 13 KB.
        statuses.replaceInStrings(QRegularExpression(QStringLiteral("^changes$")),
                                  QStringLiteral("Downloading %1 KB of changes (the full update is 2.0 MB)")
                                      .arg(qRound64(double(changes) / 1000.0)));
        QCOMPARE(seen, statuses);
        const QByteArray archivePath = QByteArray::fromStdString(announced["url"].get<std::string>());
        // Counts the requests for the archive, so a second attempt would fail the test as well as
        // a missing one.
        QCOMPARE(server.paths().count(archivePath), archiveRequests);
        QStringList expectedDialogs{offerText(11), QStringLiteral("progress"), QStringLiteral("progress closed")};
        if (!failure.isEmpty())
            expectedDialogs.append(QStringLiteral("failed: ") + failure);
        QCOMPARE(shown, expectedDialogs);

        const QDir dir(temp.path());
        const auto native = [](const QString &path) { return QDir::toNativeSeparators(path); };
        const QString manifestDigest = delta::sha256(release.manifest);
        if (handed == QLatin1String("nothing")) {
            // Only the exit code is checked here, because in the row with the silent updater a
            // start was recorded all the same.
            QVERIFY(platform->exitCodes.isEmpty());
        } else {
            QCOMPARE(platform->exitCodes, QList<int>{0});
            QCOMPARE(platform->started.size(), 1);
            const QStringList arguments = platform->started.at(0).arguments;
            // The staged folder has no digest of its own; the signed manifest's covers it.
            if (handed == QLatin1String("staged")) {
                // mid(7) leaves out the options, the script and the process id, which do not
                // depend on the kind of update.
                QCOMPARE(arguments.mid(7), (QStringList{native(dir.filePath("corvane-update")),
                                                        native(installFolder.path()), "velmor", "", "11", manifestDigest}));
                // Compares sizes only, which is enough to see that the new executable was staged.
                // The contents are compared in the service's own staging test.
                QCOMPARE(QFile(dir.filePath("corvane-update/velmor")).size(), release.next.value("velmor").size());
            } else {
                // The manifest's digest is passed on although the whole archive is used, since the
                // release announced a manifest.
                QCOMPARE(arguments.mid(7), (QStringList{native(dir.filePath("corvane-update.zip")),
                                                        native(installFolder.path()), "velmor",
                                                        delta::sha256(release.archive), "11", manifestDigest}));
                QVERIFY(!dir.exists(QStringLiteral("corvane-update")));
            }
        }
        // No object is left behind, and a failed or refused hand-off leaves no staged file.
        QVERIFY(!dir.exists(QStringLiteral("corvane-update-objects")));
        // After silence the marker is the only thing that may remain: the staged folder and the
        // script have to go.
        if (change == QLatin1String("updater silent"))
            QCOMPARE(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     QStringList{QStringLiteral("corvane-update-started.txt")});
        // Falling back is logged once, with the reason that the dialog leaves out. The small
        // archive was a choice and not a failure, so that row logs nothing.
        QCOMPARE(platform->log.size(), statuses.contains(QStringLiteral(
                                           "The changes could not be applied; downloading the full update (2.0 MB)"))
                                           ? 1
                                           : 0);
    }

    void failedCheckIsOnlyLogged_data()
    {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QStringList>("log");
        // Build 10 is the running one. An equal build is not newer, so this check ends without an
        // offer and without a log line.
        QTest::newRow("nothing newer") << reply(200, releaseJson(10, archiveBytes()), {{"Content-Type", "application/json"}})
                                       << QStringList{};
        // The server's own error text is used when the body is JSON that carries one.
        QTest::newRow("refused") << reply(500, "{\"error\":\"The gateway cannot reach the release store.\"}",
                                          {{"Content-Type", "application/json"}})
                                 << QStringList{"Update check failed: The gateway cannot reach the release store."};
        // A body that is not JSON gets a fixed text, so no markup from it reaches the log.
        QTest::newRow("not JSON") << reply(503, "<html>busy</html>", {{"Content-Type", "text/html"}})
                                  << QStringList{"Update check failed: The update server returned invalid data."};
    }
    void failedCheckIsOnlyLogged()
    {
        QFETCH(QByteArray, response);
        QFETCH(QStringList, log);
        ScriptedServer server;
        pointAt(server);
        ChatScreenState state;
        server.enqueue({send(response), close()});
        // Through a real trigger, which nobody waits for and which logs what escapes it.
        state.onApplicationStateChanged(Qt::ApplicationActive);
        // The flag is set within the call itself, before any reply can arrive. This closes the gap
        // in which a second trigger could start another check.
        QVERIFY(state.checkingForUpdate());
        QTRY_VERIFY(!state.checkingForUpdate());
        // The log line may be written after the flag is cleared, so the test waits a little before
        // it compares.
        QTest::qWait(50);
        QCOMPARE(platform->log, log);
        QVERIFY(platform->dialogs.isEmpty());
        QCOMPARE(server.requestCount(), 1);
        // A failed check offers nothing and remembers nothing, so a later one can still offer the
        // build.
        QVERIFY(!state.offeredBuild());
    }
};

// The class with Q_OBJECT is declared in this source file, so the output of moc has to be included
// at its end, or the signal and slot code would be missing at link time.
QTEST_MAIN(UpdateFlowTest)
#include "update_flow_test.moc"
