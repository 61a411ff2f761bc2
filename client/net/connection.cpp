/*
 * Turns a server address into a Connection and supplies the comparisons and text forms used for
 * origins and pinned certificates. A parse failure is caught in resolve and kept as text, so it is
 * thrown again only when usableBaseUrl is called. Host comparisons ignore case and a missing port
 * is filled in first, so equivalent spellings of one server match.
 */
#include "connection.h"

QString originOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    return scheme + QStringLiteral("://") + (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host)
        + QLatin1Char(':') + QString::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

bool CertificatePin::covers(const QUrl &url) const
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && url.host().compare(host, Qt::CaseInsensitive) == 0 && url.port(443) == port;
}

std::optional<CertificatePin> CertificatePin::forUrl(const QUrl &url, const QByteArray &sha256)
{
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.host().isEmpty()
        || sha256.size() != 32)
        return std::nullopt;
    return CertificatePin{url.host(), url.port(443), sha256};
}

QString formatFingerprint(const QByteArray &sha256)
{
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

std::optional<QByteArray> parseFingerprint(const QString &text)
{
    QString hex = text.trimmed();
    if (hex.contains(QLatin1Char(':'))) {
        const QStringList pairs = hex.split(QLatin1Char(':'));
        if (pairs.size() != 32)
            return std::nullopt;
        // The count alone would let uneven groups such as A:BCD through, since joined they can
        // still make 64 digits.
        for (const QString &pair : pairs)
            if (pair.size() != 2)
                return std::nullopt;
        hex = pairs.join(QString());
    }
    if (hex.size() != 64)
        return std::nullopt;
    // fromHex skips invalid characters instead of failing, so without this check the digest could
    // come out short.
    for (const QChar c : hex)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
    return QByteArray::fromHex(hex.toLatin1());
}

QString hostAndPort(const QString &host, int port)
{
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':')
        + QString::number(port);
}

QString hostAndPort(const QUrl &url)
{
    return hostAndPort(url.host(), url.port(443));
}

Connection Connection::resolve(const QString &serverBaseUrl, QString apiToken, std::optional<CertificatePin> pin,
                               QString problem)
{
    Connection connection{QUrl(), QString(), std::move(apiToken), std::move(pin), std::move(problem)};
    try {
        connection.baseUrl = parseServerUrl(serverBaseUrl);
        connection.origin = originOf(connection.baseUrl);
    } catch (const InvalidUrl &failure) {
        // The throw came before origin was set, so baseUrl and origin are both still empty here.
        if (connection.problem.isEmpty())
            connection.problem = QString::fromUtf8(failure.what());
    }
    return connection;
}

QUrl Connection::usableBaseUrl() const
{
    // Tests the URL, not the problem: a parsed URL is returned even when isValid() is false.
    if (!baseUrl.isValid())
        throw InvalidUrl(problem.isEmpty() ? std::string("Invalid server URL") : problem.toStdString());
    return baseUrl;
}

QUrl parseServerUrl(const QString &text)
{
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        throw InvalidUrl(("Invalid server URL: " + url.errorString()).toStdString());
    return url;
}
