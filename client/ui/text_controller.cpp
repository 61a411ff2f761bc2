/*
 * Stores the text and emits textChanged only when it differs.
 */
#include "text_controller.h"

void TextController::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    Q_EMIT textChanged();
}

