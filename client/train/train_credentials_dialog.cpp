/*
 * Collects a password, an authenticator code or both, and offers them as a result only once they
 * pass the checks. Typing, pasting and submitting share one error line and one length limit for
 * the code. A dialog closed without a successful submit leaves the result empty.
 */
#include "train_credentials_dialog.h"

#include "platform.h"
#include "run_detached.h"
#include "text_util.h"

#include <QPointer>

TrainCredentialsDialog::TrainCredentialsDialog(QObject *parent)
    : DialogState(QStringLiteral("trainCredentials"), parent)
    , m_passwordController(new TextController(this))
    , m_codeController(new TextController(this))
    , m_passwordVisibility(new SecretVisibility(QStringLiteral("password"), this))
{
    // Runs on each change, so the limit shrinks again as a long pasted code is edited: nine
    // characters give 9, deleting one gives 8, and it stops at 6.
    connect(m_codeController, &TextController::textChanged, this,
            [this] { setCodeMaxLength(m_codeController->text().size()); });
    // Closing disposes of the dialog: the texts are released at once.
    connect(this, &DialogState::closed, this, [this] {
        m_passwordController->clear();
        m_codeController->clear();
    });
}

TrainCredentialsDialog::~TrainCredentialsDialog() = default;

void TrainCredentialsDialog::setCodeMaxLength(qsizetype length)
{
    const int limit = std::max<int>(codeLength, int(length));
    if (limit == m_codeMaxLength)
        return;
    m_codeMaxLength = limit;
    Q_EMIT codeMaxLengthChanged();
}

void TrainCredentialsDialog::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

bool TrainCredentialsDialog::isSixAsciiDigits(const QString &code)
{
    if (code.size() != codeLength)
        return false;
    for (const QChar c : code)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

void TrainCredentialsDialog::_submit()
{
    if (!attached())
        return;
    // The password is taken exactly as typed, so a single space counts as a password.
    const QString password = m_passwordController->text();
    const QString code = trimWhiteSpace(m_codeController->text());
    if (password.isEmpty() && code.isEmpty()) {
        setError(QStringLiteral("Enter the train password or an authenticator code."));
        return;
    }
    // A password does not excuse a malformed code: a code that is present has to be valid.
    if (!code.isEmpty() && !isSixAsciiDigits(code)) {
        setError(QStringLiteral("Authenticator codes must contain six digits."));
        return;
    }
    // The result is set before closing, because closing clears both controllers and wakes the flow
    // that reads the result.
    m_result = TrainCredentials{password, code};
    close();
}

void TrainCredentialsDialog::pastePassword()
{
    runDetached(_pasteInto(m_passwordController), "Pasting");
}

void TrainCredentialsDialog::pasteCode()
{
    runDetached(_pasteInto(m_codeController, true), "Pasting");
}

QCoro::Task<> TrainCredentialsDialog::_pasteInto(TextController *controller, bool trim)
{
    // An empty optional means the dialog has closed or is gone, so no member may be touched after
    // it.
    const std::optional<Pasted> pasted = co_await pasteFromClipboard(this);
    if (!pasted)
        co_return;
    if (!pasted->failure.isEmpty()) {
        setError(pasted->failure);
        co_return;
    }
    const QString text = trim ? trimWhiteSpace(pasted->text) : pasted->text;
    if (controller == m_codeController)
        setCodeMaxLength(text.size()); // lift the typing limit before a longer text arrives
    controller->setText(text);
    setError(std::nullopt);
}
