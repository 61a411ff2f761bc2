#include "update_dialogs.h"

#include "update_service.h"

#include <cmath>

UpdateProgressValue::UpdateProgressValue(QObject *parent)
    : QObject(parent)
{
}

void UpdateProgressValue::setValue(double value)
{
    // An exact comparison is enough to drop repeats, because the reporter has already turned NaN,
    // which is unequal even to itself, into 0.
    if (value == m_value)
        return;
    m_value = value;
    Q_EMIT valueChanged();
}

std::function<void(double)> UpdateProgressValue::reporter()
{
    QPointer<UpdateProgressValue> self(this);
    return [self](double fraction) {
        if (!self)
            return;
        // Written so that a NaN, which no comparison holds for, ends up as 0 too.
        self->setValue(!(fraction > 0.0) ? 0.0 : fraction > 1.0 ? 1.0 : fraction);
    };
}

UpdateOfferDialog::UpdateOfferDialog(const AppRelease &release, QObject *parent)
    : DialogState(QStringLiteral("updateOffer"), parent)
    , m_content(QStringLiteral("Velmor ") + release.version + QStringLiteral(" (") + QString::number(release.build)
                + QStringLiteral(") is ready. Install it now?"))
{
}

void UpdateOfferDialog::choose(bool install)
{
    if (!attached())
        return;
    m_result = install;
    close();
}

UpdateProgressDialog::UpdateProgressDialog(UpdateProgressValue *progress, QObject *parent)
    : DialogState(QStringLiteral("updateProgress"), parent)
    , m_progress(progress)
{
    if (progress) {
        connect(progress, &UpdateProgressValue::valueChanged, this, &UpdateProgressDialog::progressChanged);
        connect(progress, &QObject::destroyed, this, &UpdateProgressDialog::progressChanged);
    }
}

QString UpdateProgressDialog::percentText() const
{
    // std::round takes halves away from zero: 12.5 reads 13.
    return QString::number(qint64(std::round(fraction() * 100.0))) + QLatin1Char('%');
}

void UpdateProgressDialog::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}

UpdateFailedDialog::UpdateFailedDialog(QString message, QObject *parent)
    : DialogState(QStringLiteral("updateFailed"), parent)
    , m_message(std::move(message))
{
}
