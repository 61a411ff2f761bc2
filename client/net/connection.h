#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>

// A server URL, or a link in a server's reply, that cannot be parsed.
class InvalidUrl : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A certificate the user chose to trust for exactly one host and port, by the SHA-256 digest of
// its DER form. It replaces the system's trust for that origin (nothing else is accepted there)
// and never widens trust anywhere else.
struct CertificatePin {
    QString host; // as QUrl::host() gives it
    int port = 443;
    QByteArray sha256; // 32 bytes

    // An https URL of exactly this host and port.
    bool covers(const QUrl &url) const;
    // The pin for the server of this https URL, or nothing for another scheme.
    static std::optional<CertificatePin> forUrl(const QUrl &url, const QByteArray &sha256);
};

// The origin of a URL as "scheme://host:port", with the scheme's default port spelt out; two URLs
// are the same server exactly when their origins are equal.
QString originOf(const QUrl &url);

// "AB:CD:..." (32 pairs), the form browsers and `openssl x509 -fingerprint` show.
QString formatFingerprint(const QByteArray &sha256);
// 64 hexadecimal digits in either case, pairs optionally separated by ':'; nothing otherwise.
std::optional<QByteArray> parseFingerprint(const QString &text);

// "host:port" as a person reads it (an IPv6 address in brackets).
QString hostAndPort(const QString &host, int port);
QString hostAndPort(const QUrl &url);

// The server's base URL, parsed strictly; InvalidUrl when it cannot be.
QUrl parseServerUrl(const QString &text);

// The server every client of the program talks to, resolved once from the settings: its base
// URL (parsed here, so no client parses it again) and origin, the token and the certificate
// pinned for it. The gateway client and the update client are both made from this value; a flow
// checks isValid() before it makes either.
struct Connection {
    QUrl baseUrl;
    QString origin; // of baseUrl, as originOf gives it
    QString apiToken;
    std::optional<CertificatePin> pin;
    // Why the settings cannot be used; empty when they can.
    QString problem;

    bool isValid() const { return problem.isEmpty(); }
    // The base URL a client is built from; InvalidUrl, with the problem, when none was parsed
    // (a client made anyway would send its requests nowhere, and say so in a stranger way).
    QUrl usableBaseUrl() const;

    // The URL parsed strictly. One that cannot be parsed leaves the connection unusable: its
    // problem is the parser's ("Invalid server URL: ..."), unless one was given already.
    static Connection resolve(const QString &serverBaseUrl, QString apiToken,
                              std::optional<CertificatePin> pin = std::nullopt, QString problem = QString());
};
