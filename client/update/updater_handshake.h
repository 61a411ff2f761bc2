#pragma once

#include "updater_contract.h"

#include <QString>

#include <QCoroTask>

#include <chrono>

class QQuickItem;

// The two moments at which the update chain must see, not assume, that a program runs: the
// updater script after the hand-off, and the new build after the swap.
namespace UpdaterHandshake {

// Before a hand-off: removes a started marker that an earlier one left in the folder, so the new
// script finds the place free. PlatformFailure when it stays.
void clearStartedMarker(const QString &folder);

// After the hand-off: waits, at most `limit`, for the script's started marker in `folder`.
// Finishes when the script says it has started; the program may then end. Otherwise (the script
// says it cannot work here, or says nothing in time) the program must stay: this removes the
// archive and the script from the folder and fails with UpdateException, whose text tells the
// user what happened and the likely cause. After silence the marker's place stays taken, so that
// a script that comes later leaves everything alone.
QCoro::Task<> awaitUpdaterStart(UpdaterContract::HandOff handOff, QString folder, std::chrono::milliseconds limit);

// In the new build: when the updater started it and asks to hear that it runs, creates the ready
// marker it names once the item's window has drawn its first frame. Does nothing otherwise.
void reportReadyAfterFirstFrame(QQuickItem *item);

// The texts the user sees when the updater does not take over.
QString notStartedMessage();
QString cannotRunMessage(const QString &reason);

} // namespace UpdaterHandshake
