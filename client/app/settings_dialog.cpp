/*
 * Derives the dialog's wording and its main action from one flag fixed at construction, so text
 * and outcome cannot disagree.
 */
#include "settings_dialog.h"

SettingsDialog::SettingsDialog(bool trainMode, QObject *parent)
    : DialogState(QStringLiteral("settings"), parent)
    , m_trainMode(trainMode)
{
}

QString SettingsDialog::content() const
{
    return m_trainMode ? QStringLiteral("Train mode is active. Submitted prompt and response pairs are added to Velmor.")
                       : QStringLiteral("Train mode lets you teach Velmor with approved user prompts and ideal responses.");
}

QString SettingsDialog::actionText() const
{
    return m_trainMode ? QStringLiteral("Exit train mode") : QStringLiteral("Enter train mode");
}

void SettingsDialog::chooseAction()
{
    // When not attached, the call leaves m_result as it was, empty or already chosen.
    if (!attached())
        return;
    // Set before close(), so whatever closing triggers already finds the choice.
    m_result = m_trainMode ? SettingsAction::exitTrainMode : SettingsAction::enterTrainMode;
    close();
}

void SettingsDialog::chooseServer()
{
    if (!attached())
        return;
    m_result = SettingsAction::server;
    close();
}
