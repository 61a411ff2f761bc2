/*
 * Stands in for the desktop in tests: the overrides record requests in public lists or answer from
 * public fields that a test sets beforehand. install() hands the object to Platform and returns a
 * reference, through which the test steers later calls. The credential calls share two tokens and
 * one failure setting, which is checked before a token changes, so a failed call leaves both
 * entries as they were.
 */
#include "test_platform.h"

#include "dialogs.h"

TestPlatform &TestPlatform::install()
{
    auto platform = std::make_unique<TestPlatform>();
    // Taken before the move, which empties platform; the object itself keeps its address.
    TestPlatform &installed = *platform;
    Platform::install(std::move(platform));
    return installed;
}

void TestPlatform::showDialog(DialogState *dialog)
{
    // Recorded first, so the handler already finds the dialog last in the list.
    dialogs.append(dialog);
    if (realDialogs)
        Platform::showDialog(dialog);
    else if (dialogHandler)
        dialogHandler(dialog);
}

QCoro::Task<std::optional<QString>> TestPlatform::clipboardText()
{
    if (clipboard)
        co_return co_await clipboard();
    co_return std::nullopt;
}

QString TestPlatform::tempDirectory() const
{
    if (temp.isEmpty())
        throw PlatformFailure(QStringLiteral("There is no temporary folder."));
    return temp;
}

void TestPlatform::startDetached(const QString &program, const QStringList &arguments)
{
    if (startFailure)
        startFailure(program);
    // Comes after startFailure, so a start that throws leaves no entry.
    started.append({program, arguments});
    if (whenStarted)
        whenStarted(started.constLast());
}

namespace {
void requireKeychain(std::optional<CredentialStoreUnavailable::Kind> failure)
{
    if (failure)
        throw CredentialStoreUnavailable(*failure, QStringLiteral("test"));
}
} // namespace

QCoro::Task<std::optional<QString>> TestPlatform::storedToken()
{
    // Counted before the check: a read that fails counts too.
    ++keychainReads;
    requireKeychain(keychainFailure);
    // A copy: GCC 12 moves from a member named in co_return.
    const std::optional<QString> held = keychainToken;
    co_return held;
}

QCoro::Task<> TestPlatform::storeToken(QString token)
{
    requireKeychain(keychainFailure);
    keychainToken = token;
    co_return;
}

QCoro::Task<> TestPlatform::deleteStoredToken()
{
    requireKeychain(keychainFailure);
    keychainToken.reset();
    co_return;
}

QCoro::Task<std::optional<QString>> TestPlatform::earlierStoredToken()
{
    const std::optional<QString> held = earlierKeychainToken;
    co_return held;
}

QCoro::Task<> TestPlatform::moveEarlierStoredToken(QString entry)
{
    requireKeychain(keychainFailure);
    keychainToken = entry;
    earlierKeychainToken.reset();
    co_return;
}
