/*
 * Rethrows a captured exception to reach its text, because what an exception_ptr holds can be read
 * only by catching it.
 */
#include "message_exception.h"

QString connectionFailedText(std::exception_ptr failure)
{
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    return QStringLiteral("Connection failed: ") + text;
}
