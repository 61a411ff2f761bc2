#pragma once

#include "dialogs.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// server: open the connection form ("Server").
enum class SettingsAction { enterTrainMode, exitTrainMode, server };

// The settings dialog: its only subject is train mode, as it stood when the dialog opened.
class SettingsDialog : public DialogState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that opens the dialog")
    Q_PROPERTY(bool trainMode READ trainMode CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString content READ content CONSTANT)
    Q_PROPERTY(QString actionText READ actionText CONSTANT)

public:
    explicit SettingsDialog(bool trainMode, QObject *parent = nullptr);

    bool trainMode() const { return m_trainMode; }
    QString title() const { return QStringLiteral("Settings"); }
    QString content() const;
    QString actionText() const;

    // The filled button: leave train mode when it is on, enter it when it is off.
    Q_INVOKABLE void chooseAction();
    // "Server": change or forget the connection.
    Q_INVOKABLE void chooseServer();

    std::optional<SettingsAction> result() const { return m_result; }

private:
    const bool m_trainMode;
    std::optional<SettingsAction> m_result;
};
