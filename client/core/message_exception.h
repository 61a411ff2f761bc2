#pragma once

#include <QString>

#include <exception>
#include <string>

// A failure whose message is meant for the user and is shown or logged unchanged. Each client has
// its own type derived from it, so a flow catches exactly the failures of the client it called.
class MessageException : public std::exception {
public:
    explicit MessageException(QString message)
        : m_message(std::move(message))
        , m_utf8(m_message.toStdString())
    {
    }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// "Connection failed: " and the failure's own text ("unknown error" for one that carries none):
// how a failure that is not the gateway's own (a certificate nothing trusts, a reply in a charset
// it cannot be read in) is shown on the error line.
QString connectionFailedText(std::exception_ptr failure);
