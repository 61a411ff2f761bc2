#pragma once

#include "dialogs.h"
#include "http_client.h"
#include "secret_visibility.h"
#include "text_controller.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

class ServerConnection;

// "Connect to your server": the server URL and API token, tested and saved. The welcome view
// shows one while no usable settings exist; Settings > "Server" opens one as a dialog, to change
// or forget the connection. The form checks both fields before anything is sent, and the token
// it holds is never shown once saved: an empty token field keeps the saved one.
class ConnectForm : public DialogState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the chat screen")
    Q_PROPERTY(TextController *urlController READ urlController CONSTANT)
    Q_PROPERTY(TextController *tokenController READ tokenController CONSTANT)
    Q_PROPERTY(SecretVisibility *tokenVisibility READ tokenVisibility CONSTANT)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY rememberChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY messageChanged)
    Q_PROPERTY(bool certificateOffered READ certificateOffered NOTIFY certificateChanged)
    Q_PROPERTY(QString certificateHost READ certificateHost NOTIFY certificateChanged)
    Q_PROPERTY(QString certificateFingerprint READ certificateFingerprint NOTIFY certificateChanged)
    Q_PROPERTY(QString tokenHint READ tokenHint NOTIFY savedChanged)
    Q_PROPERTY(QString notes READ notes NOTIFY savedChanged)
    Q_PROPERTY(bool canForget READ canForget NOTIFY savedChanged)
    Q_PROPERTY(bool asDialog READ asDialog CONSTANT)

public:
    enum class Outcome {
        invalid,       // a field breaks the rules; nothing was sent
        connected,     // the gateway accepted the token
        refused,       // 401
        notGateway,    // an answer, but not a Velmor gateway's
        untrusted,     // the certificate is not trusted (offered for pinning when it can be)
        pinMismatch,   // a pinned host showed another certificate, or the pinned one expired
        unreachable,   // no answer: name lookup, connection, TLS, time-out
    };

    ConnectForm(ServerConnection *connection, bool asDialog, QObject *parent = nullptr);
    ~ConnectForm() override;

    TextController *urlController() const { return m_urlController; }
    TextController *tokenController() const { return m_tokenController; }
    SecretVisibility *tokenVisibility() const { return m_tokenVisibility; }
    bool remember() const { return m_remember; }
    void setRemember(bool remember);
    bool busy() const { return m_busy; }
    QString message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }
    bool certificateOffered() const { return m_offer.has_value(); }
    QString certificateHost() const;
    QString certificateFingerprint() const;
    QString tokenHint() const;
    QString notes() const;
    bool canForget() const;
    bool asDialog() const { return m_asDialog; }
    // The pin the form will use: trusted in this form, or the saved one for the same server.
    const std::optional<CertificatePin> &pin() const { return m_pin; }

    // Entry points for the layout: each starts its flow and returns at once.
    Q_INVOKABLE void pasteToken();
    Q_INVOKABLE void testConnection();
    Q_INVOKABLE void connectToServer();
    Q_INVOKABLE void trustCertificate();
    Q_INVOKABLE void forget();

    // The flows, awaitable for tests.
    QCoro::Task<Outcome> _testConnection();
    // Tests, and on success saves and closes (a dialog) or hands over (the welcome view).
    QCoro::Task<Outcome> _connect();
    QCoro::Task<> _pasteToken();
    QCoro::Task<Outcome> _trustCertificate();
    QCoro::Task<> _forget();

Q_SIGNALS:
    void rememberChanged();
    void busyChanged();
    void messageChanged();
    void certificateChanged();
    void savedChanged();
    // The connection was saved; the note says where the token went when that differs from the
    // user's choice (empty otherwise).
    void connected(const QString &note);

private:
    struct Offer {
        QString host;
        int port;
        QByteArray sha256;
    };
    struct Candidate {
        QString url;
        QString token;
    };
    // The URL and token to use, or the reason they cannot be used (shown, nothing sent).
    // The fields as checked by the settings rules; on a failure the form says why and drops
    // any offer to trust a certificate.
    std::optional<Candidate> candidate();
    std::optional<Candidate> checkFields();
    std::optional<CertificatePin> pinFor(const QString &url) const;
    QByteArray pinnedDigestFor(const QString &url) const;
    void pinOffer();
    QCoro::Task<Outcome> probe(Candidate candidate);
    void setBusy(bool busy);
    void setMessage(const QString &message, bool isError);
    void setOffer(std::optional<Offer> offer);

    QPointer<ServerConnection> m_connection;
    const bool m_asDialog;
    TextController *m_urlController;
    TextController *m_tokenController;
    SecretVisibility *m_tokenVisibility;
    bool m_remember = true;
    bool m_busy = false;
    QString m_message;
    bool m_messageIsError = false;
    std::optional<Offer> m_offer;
    std::optional<CertificatePin> m_pin;
};
