#pragma once

#include "dialogs.h"
#include "secret_visibility.h"
#include "text_controller.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

// A train password (untrimmed) and an authenticator code (trimmed; empty or six ASCII digits),
// at least one of them non-empty. Only the credentials dialog makes one.
struct TrainCredentials {
    QString password;
    QString verificationCode;
};

// One opening of the train credentials dialog. Every opening starts from a fresh state.
class TrainCredentialsDialog : public DialogState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that opens the dialog")
    Q_PROPERTY(TextController *passwordController READ passwordController CONSTANT)
    Q_PROPERTY(TextController *codeController READ codeController CONSTANT)
    Q_PROPERTY(SecretVisibility *passwordVisibility READ passwordVisibility CONSTANT)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(int codeMaxLength READ codeMaxLength NOTIFY codeMaxLengthChanged)

public:
    static constexpr int codeLength = 6;

    explicit TrainCredentialsDialog(QObject *parent = nullptr);
    ~TrainCredentialsDialog() override;

    TextController *passwordController() const { return m_passwordController; }
    TextController *codeController() const { return m_codeController; }
    SecretVisibility *passwordVisibility() const { return m_passwordVisibility; }
    const std::optional<QString> &error() const { return m_error; }
    QString errorText() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }
    // Typing stops at six characters; a longer text that was pasted stays whole.
    int codeMaxLength() const { return m_codeMaxLength; }

    std::optional<TrainCredentials> result() const { return m_result; }

    // Entry points for the layout.
    Q_INVOKABLE void submit() { _submit(); }
    Q_INVOKABLE void pastePassword();
    Q_INVOKABLE void pasteCode();

    void _submit();
    QCoro::Task<> _pasteInto(TextController *controller, bool trim = false);

    static bool isSixAsciiDigits(const QString &code);

Q_SIGNALS:
    void errorChanged();
    void codeMaxLengthChanged();

private:
    void setError(std::optional<QString> error);
    void setCodeMaxLength(qsizetype length);

    TextController *m_passwordController;
    TextController *m_codeController;
    SecretVisibility *m_passwordVisibility;
    int m_codeMaxLength = codeLength;
    std::optional<QString> m_error;
    std::optional<TrainCredentials> m_result;
};
