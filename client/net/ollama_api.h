#pragma once

#include "chat_message.h"
#include "http_client.h"
#include "message_exception.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// The one failure type of the gateway client; its message is shown to the user unchanged.
class OllamaApiException : public MessageException {
public:
    using MessageException::MessageException;
};

// Client of the user's gateway. Made per operation from the settings and dropped afterwards.
class OllamaApi {
public:
    // The base URL as the connection parsed it. A pin, when given, is the only certificate
    // accepted for the server it names.
    OllamaApi(QUrl baseUrl, QString token, std::optional<CertificatePin> pin = std::nullopt);
    explicit OllamaApi(const Connection &connection)
        : OllamaApi(connection.usableBaseUrl(), connection.apiToken, connection.pin)
    {
    }

    const QUrl baseUri;
    const QString token;

    // The reply's text pieces, in order. Nothing is sent until the consumer starts; dropping
    // the generator aborts the reply. Gateway, connection (a refused certificate included) and
    // time-out failures arrive as OllamaApiException; anything else (malformed UTF-8, a
    // connection broken mid-reply) passes through unchanged.
    QCoro::AsyncGenerator<QString> streamChat(QList<ChatMessage> messages);

    // Ends the exchanges under way at once (a stream being read fails with ConnectionFailure).
    void abort() { m_client->abort(); }

    // Opens a train session; gives its token.
    QCoro::Task<QString> startTrainSession(QString password, QString verificationCode);
    // Submits one prompt with its ideal response under the session's token. The idempotency key
    // is the same on every attempt at one pair, so the gateway stores the pair once even when
    // the request reaches it twice.
    QCoro::Task<> submitTrainingExample(QString prompt, QString response, QString trainToken,
                                        QString idempotencyKey);

    // Posts a JSON object and gives the decoded reply object. The time limit covers the whole
    // exchange; any status other than expectedStatus fails with OllamaApiException.
    QCoro::Task<nlohmann::json> _postJson(QString path, nlohmann::ordered_json body,
                                          std::chrono::milliseconds timeLimit, int expectedStatus = 200,
                                          HttpHeaders extraHeaders = {});

    QUrl _endpoint(const QString &path) const;
    // The work of _endpoint for any base, which needs no client.
    static QUrl _endpointOf(const QUrl &base, const QString &path);
    // The piece one reply line delivers, if any; a line with a non-empty "error" throws it as
    // OllamaApiException.
    static std::optional<QString> _replyPiece(const QString &line);
    HttpHeaders _headers() const;
    static nlohmann::json _decodeObject(const QString &text);
    static QString _errorMessage(const nlohmann::json &object, const QString &fallback);

    static QString statusFallback(int status);

private:
    std::unique_ptr<HttpClient> m_client;
};
