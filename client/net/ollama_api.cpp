/*
 * Sends chat and training requests to a gateway as JSON POSTs and turns the replies into text
 * pieces, a token or an exception. Both request paths build their address with _endpoint and their
 * headers with _headers, then go through the same m_client. streamChat reads a reply chunk by
 * chunk and hands each complete line to _replyPiece, while _postJson reads the whole body under
 * one deadline and serves the two training calls. Each path decodes JSON through _decodeObject and
 * words refusals through _errorMessage, so a reply's own "error" text wins over the status
 * fallback.
 */
#include "ollama_api.h"

#include "platform.h"
#include "text_util.h"

#include <algorithm>

namespace {
// The failure's message is kept behind the prefix but its type is not: after this a caller can no
// longer tell a refused certificate from a failed connection.
OllamaApiException connectionFailed(const HttpException &failure)
{
    return OllamaApiException(QStringLiteral("Could not connect to the VPS: ") + failure.message());
}
} // namespace

nlohmann::ordered_json ChatMessage::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["role"] = role.toStdString();
    json["content"] = content.toStdString();
    return json;
}

OllamaApi::OllamaApi(QUrl baseUrl, QString token, std::optional<CertificatePin> pin)
    : baseUri(std::move(baseUrl))
    , token(std::move(token))
    , m_client(std::make_unique<HttpClient>(std::move(pin)))
{
}

QUrl OllamaApi::_endpoint(const QString &path) const
{
    return _endpointOf(baseUri, path);
}

QUrl OllamaApi::_endpointOf(const QUrl &base, const QString &path)
{
    // Joined in encoded form: decoding the base path on the way would turn "%2F" into a path
    // separator and "%3B" into a parameter delimiter, and the gateway would see another path.
    QString basePath = base.path(QUrl::FullyEncoded);
    // Exactly one slash goes, because the endpoint path brings its own: "/a%2Fb/" with "/api/chat"
    // gives "/a%2Fb/api/chat".
    if (basePath.endsWith(u'/'))
        basePath.chop(1);
    // The slash is among the characters left as they are, so the segments survive. A "%" is not,
    // so the path must come in unencoded: "%20" would become "%2520".
    const QByteArray endpointPath = QUrl::toPercentEncoding(path, "/!$&'()*+,;=:@");
    QUrl url = base;
    // Both halves are already encoded here, and StrictMode takes them so instead of repairing
    // stray percent signs. The rest of the base, such as host, port and any query, stays as
    // copied.
    url.setPath(basePath + QString::fromLatin1(endpointPath), QUrl::StrictMode);
    return url;
}

HttpHeaders OllamaApi::_headers() const
{
    return {
        {"Authorization", "Bearer " + token.toUtf8()},
        {"Content-Type", "application/json"},
    };
}

nlohmann::json OllamaApi::_decodeObject(const QString &text)
{
    // A parse error yields a discarded value; anything that is not an object counts as empty.
    nlohmann::json value = nlohmann::json::parse(text.toStdString(), nullptr, false);
    // Text that is no JSON, "[1]" and "{}" all look alike to the caller, who can use find() on the
    // result without checking its type first.
    if (value.is_object())
        return value;
    return nlohmann::json::object();
}

QString OllamaApi::_errorMessage(const nlohmann::json &object, const QString &fallback)
{
    const auto it = object.find("error");
    // The type is tested before get_ref, which throws on a mismatch. An "error" that is an object,
    // null or "" gives the fallback.
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string &>().empty())
        return QString::fromStdString(it->get<std::string>());
    return fallback;
}

QString OllamaApi::statusFallback(int status)
{
    return QStringLiteral("Server returned %1.").arg(status);
}

// The messages are taken by value because the body runs only once the consumer starts, when a
// caller's list may be gone. The generator uses this object's members, so the object must outlive
// it.
QCoro::AsyncGenerator<QString> OllamaApi::streamChat(QList<ChatMessage> messages)
{
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["model"] = "velmor";
    body["messages"] = nlohmann::ordered_json::array();
    for (const auto &message : messages)
        body["messages"].push_back(message.toJson());

    HttpRequest request{"POST", _endpoint(QStringLiteral("/api/chat")), _headers(),
                        QByteArray::fromStdString(body.dump())};
    // This limit is handed to send only. The body reads below get no deadline, so a long reply may
    // run past it.
    const QDeadlineTimer headDeadline(Platform::instance().timeLimits().chatHead);

    std::unique_ptr<HttpResponse> response;
    try {
        response = co_await m_client->send(std::move(request), headDeadline);
    } catch (const HttpTimeout &) {
        throw OllamaApiException(QStringLiteral("Ollama did not start responding in time."));
    } catch (const ConnectionFailure &failure) {
        throw connectionFailed(failure);
    } catch (const TlsFailure &failure) {
        // A refused certificate (untrusted, expired, another host's, not the pinned one) is a
        // connection that never came about, like any other.
        throw connectionFailed(failure);
    }

    if (response->status() != 200) {
        const QByteArray errorBody = co_await response->readAll();
        const QString text = decodeUtf8Strict(errorBody);
        throw OllamaApiException(_errorMessage(_decodeObject(text), statusFallback(response->status())));
    }

    Utf8StreamDecoder decoder;
    // Decoder and splitter live outside the loop because a chunk may end inside a character or a
    // line, and the rest arrives with the next one.
    LineSplitter splitter;
    bool ended = false;
    while (!ended) {
        QStringList lines;
        const std::optional<QByteArray> chunk = co_await response->readChunk();
        if (chunk) {
            lines = splitter.feed(decoder.decode(*chunk));
        } else {
            // The end of the body still takes a full round: the lines the splitter held back are
            // delivered first, and the check at the bottom of the loop then covers the decoder's
            // final state.
            decoder.finish();
            lines = splitter.finish();
            ended = true;
        }
        for (const QString &line : lines) {
            std::optional<QString> piece = _replyPiece(line);
            if (piece)
                co_yield std::move(*piece);
        }
        // Malformed bytes fail the reply only after the lines before them: so the outcome is
        // the same however the network cut the body.
        decoder.check();
    }
}

std::optional<QString> OllamaApi::_replyPiece(const QString &line)
{
    if (isWhiteSpaceOnly(line))
        return std::nullopt;
    // A line that is not a JSON object turns into an empty one and so delivers nothing, without
    // ending the stream.
    const nlohmann::json object = _decodeObject(line);
    // "error" is looked at first: a line that has both delivers nothing.
    const QString error = _errorMessage(object, QString());
    // The empty fallback passed above makes an empty result mean "no error". Throwing here ends
    // the stream, but pieces from earlier lines have already reached the consumer.
    if (!error.isEmpty())
        throw OllamaApiException(error);
    const auto message = object.find("message");
    if (message == object.end() || !message->is_object())
        return std::nullopt;
    const auto content = message->find("content");
    // Empty content counts as no piece: {"message":{"content":"Hi"}} delivers "Hi", the same line
    // with "" delivers nothing.
    if (content == message->end() || !content->is_string() || content->get_ref<const std::string &>().empty())
        return std::nullopt;
    return QString::fromStdString(content->get<std::string>());
}

QCoro::Task<nlohmann::json> OllamaApi::_postJson(QString path, nlohmann::ordered_json body,
                                                 std::chrono::milliseconds timeLimit, int expectedStatus,
                                                 HttpHeaders extraHeaders)
{
    HttpHeaders headers = _headers();
    for (const auto &extra : extraHeaders) {
        // An extra header replaces the value of one with the same name in any letter case, so a
        // name is not sent twice. Of two extras with one name, the later wins.
        auto same = std::find_if(headers.begin(), headers.end(), [&extra](const auto &header) {
            return header.first.compare(extra.first, Qt::CaseInsensitive) == 0;
        });
        if (same != headers.end())
            same->second = extra.second;
        else
            headers.append(extra);
    }
    HttpRequest request{"POST", _endpoint(path), headers, QByteArray::fromStdString(body.dump())};
    // One deadline serves both send and readAll: with a limit of 15 s, a head that takes 10 s
    // leaves 5 s for the body.
    const QDeadlineTimer deadline(timeLimit);

    // Declared outside the try so that the time-out handler can tell the cases apart: still null
    // when send ran out of time, set when the body did.
    std::unique_ptr<HttpResponse> response;
    QByteArray replyBody;
    try {
        response = co_await m_client->send(std::move(request), deadline);
        replyBody = co_await response->readAll(deadline);
    } catch (const HttpTimeout &) {
        // The request goes on unobserved; a reply that comes later is dropped.
        if (response)
            response->abandon();
        throw OllamaApiException(QStringLiteral("The VPS did not respond in time."));
    } catch (const ConnectionFailure &failure) {
        throw connectionFailed(failure);
    } catch (const TlsFailure &failure) {
        throw connectionFailed(failure);
    }

    // Decoded before the status is looked at: a reply that is not text fails either way.
    const nlohmann::json object = _decodeObject(decodeByContentType(replyBody, response->header("Content-Type")));
    // The match is exact: where 201 is expected, a 200 fails too.
    if (response->status() != expectedStatus)
        throw OllamaApiException(_errorMessage(object, statusFallback(response->status())));
    // This may be an empty object even on the expected status, so callers must check for the
    // fields they need.
    co_return object;
}

QCoro::Task<QString> OllamaApi::startTrainSession(QString password, QString verificationCode)
{
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["password"] = password.toStdString();
    body["verificationCode"] = verificationCode.toStdString();
    const nlohmann::json result = co_await _postJson(QStringLiteral("/api/train/session"), std::move(body),
                                                     Platform::instance().timeLimits().trainSession);
    // This local hides the member of the same name, which _headers sends as the bearer token. The
    // session's token is only returned, not kept.
    const auto token = result.find("token");
    if (token == result.end() || !token->is_string() || token->get_ref<const std::string &>().empty())
        throw OllamaApiException(QStringLiteral("The server returned an invalid train mode session."));
    co_return QString::fromStdString(token->get<std::string>());
}

QCoro::Task<> OllamaApi::submitTrainingExample(QString prompt, QString response, QString trainToken,
                                                QString idempotencyKey)
{
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["prompt"] = prompt.toStdString();
    body["response"] = response.toStdString();
    HttpHeaders extra;
    extra.append({QByteArrayLiteral("X-Train-Token"), trainToken.toUtf8()});
    // An empty key sends no such header at all, rather than one with an empty value.
    if (!idempotencyKey.isEmpty())
        extra.append({QByteArrayLiteral("Idempotency-Key"), idempotencyKey.toUtf8()});
    // The reply's content is not used, but awaiting it is what brings a refusal or time-out to the
    // caller.
    const nlohmann::json ignored = co_await _postJson(QStringLiteral("/api/train/examples"), std::move(body),
                                                      Platform::instance().timeLimits().trainExample, 201,
                                                      std::move(extra));
    Q_UNUSED(ignored);
}
