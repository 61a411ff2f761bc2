/*
 * Runs the form that connects the client to a gateway: it checks the typed URL and token, tries
 * them against the server, and stores them only when that trial succeeds. Testing, connecting and
 * trusting a certificate all pass through candidate() and then probe(), which reports its result
 * through the busy flag, the message and the certificate offer. An accepted offer becomes m_pin,
 * which the next probe uses and a successful connect saves. The actions are coroutines: m_busy
 * keeps a second network or storage action from starting, and a QPointer tells them after a wait
 * whether the form still exists.
 */
#include "connect_form.h"

#include "run_detached.h"
#include "server_connection.h"
#include "update_service.h"
#include "platform.h"
#include "text_util.h"

#include <QDeadlineTimer>

#include <nlohmann/json.hpp>

namespace {
// Compares what originOf makes of the two addresses, not their text. checkFields depends on this
// before it reuses a saved token for a typed URL.
bool sameServer(const QString &a, const QString &b)
{
    return originOf(QUrl(a)) == originOf(QUrl(b));
}

// A gateway's update endpoint answers an authorised request with a release, or with its own
// JSON refusal when it has none for this platform.
bool looksLikeGateway(int status, const QByteArray &body)
{
    // With exceptions turned off, a body that is not JSON gives a discarded value. That is no
    // object, so an HTML page ends at the test below instead of throwing.
    const auto json = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (!json.is_object())
        return false;
    // Each contains() must come before its [] because the value is const, where looking up a
    // missing key is undefined. {"version":"1.2","build":7} passes; the same with "build":"7" does
    // not.
    if (status == 200)
        return json.contains("version") && json["version"].is_string() && json.contains("build")
            && json["build"].is_number_integer();
    // Many web servers answer an unknown path with 404, so the status alone proves nothing: the
    // body must also carry a non-empty "error" string.
    if (status == 404)
        return json.contains("error") && json["error"].is_string() && !json["error"].get<std::string>().empty();
    return false;
}
} // namespace

// The connection may be null: the fields then start empty, no pin is held, and the form can test a
// server but not save or forget one.
ConnectForm::ConnectForm(ServerConnection *connection, bool asDialog, QObject *parent)
    : DialogState(QStringLiteral("server"), parent)
    , m_connection(connection)
    , m_asDialog(asDialog)
    , m_urlController(new TextController(this))
    , m_tokenController(new TextController(this))
    , m_tokenVisibility(new SecretVisibility(QStringLiteral("token"), this))
{
    if (m_connection) {
        const Settings &settings = m_connection->settings();
        m_urlController->setText(settings.serverBaseUrl);
        m_pin = settings.pin();
        // A change is only passed on as a signal. The URL field and m_pin keep what was read
        // above, so a change elsewhere does not overwrite what the user is typing.
        connect(m_connection, &ServerConnection::changed, this, &ConnectForm::savedChanged);
    }
    // Closing disposes of the form: the typed token goes at once.
    connect(this, &DialogState::closed, this, [this] { m_tokenController->clear(); });
}

ConnectForm::~ConnectForm() = default;

void ConnectForm::setRemember(bool remember)
{
    if (m_remember == remember)
        return;
    m_remember = remember;
    Q_EMIT rememberChanged();
}

QString ConnectForm::certificateHost() const
{
    return m_offer ? hostAndPort(m_offer->host, m_offer->port) : QString();
}

QString ConnectForm::certificateFingerprint() const
{
    return m_offer ? formatFingerprint(m_offer->sha256) : QString();
}

QString ConnectForm::tokenHint() const
{
    // Must come before the general test for an empty token, which would also match and hide the
    // reason why no token is in use.
    if (m_connection && m_connection->settings().apiToken.isEmpty() && m_connection->settings().storedTokenElsewhere)
        return QStringLiteral("The saved token is not for this server; enter this server's token");
    if (!m_connection || m_connection->settings().apiToken.isEmpty())
        return QStringLiteral("48 hexadecimal characters");
    switch (m_connection->settings().tokenSource) {
    case Settings::Source::credentialStore:
        return QStringLiteral("A token is saved on this computer; leave empty to keep it");
    case Settings::Source::runOnly:
        return QStringLiteral("A token is kept for this run; leave empty to keep it");
    case Settings::Source::configFile:
        return QStringLiteral("A token is set in config.json; leave empty to keep it");
    case Settings::Source::environment:
        return QStringLiteral("A token is set in the environment");
    case Settings::Source::none:
        break;
    }
    return QStringLiteral("48 hexadecimal characters");
}

// Several notes can hold at once, one per line; the result is empty when there is nothing to tell.
QString ConnectForm::notes() const
{
    if (!m_connection)
        return {};
    QStringList lines;
    if (m_connection->environmentSetsUrl())
        lines.append(QStringLiteral("VELMOR_SERVER_URL is set in the environment; it wins over the URL saved here."));
    if (m_connection->environmentSetsToken())
        lines.append(QStringLiteral("VELMOR_API_TOKEN is set in the environment; it wins over the token saved here."));
    if (m_connection->storeUnavailable())
        lines.append(m_connection->storeProblem()
                     + QStringLiteral(" A token saved there cannot be read or changed now; one entered here is kept "
                                      "for this run only."));
    return lines.join(QLatin1Char('\n'));
}

bool ConnectForm::canForget() const
{
    return m_connection && m_connection->hasSavedConnection();
}

void ConnectForm::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void ConnectForm::setMessage(const QString &message, bool isError)
{
    if (m_message == message && m_messageIsError == isError)
        return;
    m_message = message;
    m_messageIsError = isError;
    Q_EMIT messageChanged();
}

// Replacing one offer with another always signals, without comparing them; going from none to none
// stays silent. The old state has to be read before the assignment overwrites it.
void ConnectForm::setOffer(std::optional<Offer> offer)
{
    const bool wasOffered = m_offer.has_value();
    m_offer = std::move(offer);
    if (wasOffered || m_offer)
        Q_EMIT certificateChanged();
}

void ConnectForm::pasteToken()
{
    runDetached(_pasteToken(), "Pasting");
}

void ConnectForm::testConnection()
{
    // The form is passed as a parameter, not captured: parameters are copied into the coroutine's
    // frame, while the lambda object is gone once this statement ends. The wrapper also drops the
    // Outcome, which nobody here needs.
    runDetached([](ConnectForm *form) -> QCoro::Task<> { co_await form->_testConnection(); }(this), "Testing");
}

void ConnectForm::connectToServer()
{
    runDetached([](ConnectForm *form) -> QCoro::Task<> { co_await form->_connect(); }(this), "Connecting");
}

void ConnectForm::trustCertificate()
{
    runDetached([](ConnectForm *form) -> QCoro::Task<> { co_await form->_trustCertificate(); }(this), "Trusting");
}

void ConnectForm::forget()
{
    runDetached(_forget(), "Forgetting");
}

QCoro::Task<> ConnectForm::_pasteToken()
{
    const std::optional<Pasted> pasted = co_await pasteFromClipboard(this);
    // No result leaves both the field and the current message as they were.
    if (!pasted)
        co_return;
    if (!pasted->failure.isEmpty()) {
        setMessage(pasted->failure, true);
        co_return;
    }
    m_tokenController->setText(trimWhiteSpace(pasted->text));
    setMessage(QString(), false);
}

// Gives the held pin only for a URL it covers, so a certificate trusted for one server is not
// applied after the user types another.
std::optional<CertificatePin> ConnectForm::pinFor(const QString &url) const
{
    if (m_pin && m_pin->covers(QUrl(url)))
        return m_pin;
    return std::nullopt;
}

QByteArray ConnectForm::pinnedDigestFor(const QString &url) const
{
    const auto pin = pinFor(url);
    return pin ? pin->sha256 : QByteArray();
}

std::optional<ConnectForm::Candidate> ConnectForm::candidate()
{
    std::optional<Candidate> checked = checkFields();
    if (!checked)
        setOffer(std::nullopt); // an offer to trust a certificate belongs to fields that passed
    return checked;
}

// Stops at the first problem and shows it, the URL before the token. The token returned may be the
// saved one, with the field left empty.
std::optional<ConnectForm::Candidate> ConnectForm::checkFields()
{
    const QString url = trimWhiteSpace(m_urlController->text());
    QString token = trimWhiteSpace(m_tokenController->text());
    if (url.isEmpty()) {
        setMessage(QStringLiteral("Enter your server's URL."), true);
        return std::nullopt;
    }
    if (const QString problem = Settings::checkServerUrl(url); !problem.isEmpty()) {
        setMessage(problem, true);
        return std::nullopt;
    }
    if (token.isEmpty() && m_connection) {
        // The saved token goes only to the server it was saved for.
        const Settings &saved = m_connection->settings();
        // A saved token that is malformed or belongs to another server leaves the token empty, so
        // the user is asked to enter one.
        if (Settings::isValidToken(saved.apiToken) && sameServer(saved.serverBaseUrl, url))
            token = saved.apiToken;
    }
    if (token.isEmpty()) {
        setMessage(QStringLiteral("Enter the API token."), true);
        return std::nullopt;
    }
    // Only a typed token can fail here, since a saved one passed the same check above.
    if (!Settings::isValidToken(token)) {
        setMessage(QStringLiteral("The API token must be 48 lower-case hexadecimal characters."), true);
        return std::nullopt;
    }
    return Candidate{url, token};
}

// Takes the candidate by value so that it lives in the coroutine's frame while the request is
// under way, whatever happens to the fields meanwhile.
QCoro::Task<ConnectForm::Outcome> ConnectForm::probe(Candidate candidate)
{
    QPointer<ConnectForm> self(this);
    setBusy(true);
    setOffer(std::nullopt);
    setMessage(QStringLiteral("Testing the connection..."), false);

    const TimeLimits limits = Platform::instance().timeLimits();
    const QDeadlineTimer deadline(limits.updateCheck);
    // Stands for an invalid connection, a timeout and other HTTP failures, whose branches set only
    // the message.
    Outcome outcome = Outcome::unreachable;
    QString message;
    std::optional<Offer> offer;
    // The update check, through the update client itself: authorised, read-only, and answered
    // by every gateway.
    const Connection connection = Connection::resolve(candidate.url, candidate.token, pinFor(candidate.url));
    if (!connection.isValid()) {
        message = connection.problem;
    } else {
        try {
            const auto service = UpdateService::fromConnection(connection);
            const UpdateService::CheckReply reply = co_await service->_requestRelease(deadline);
            const QByteArray &body = reply.body;
            const int status = reply.status;
            // Tested first because looksLikeGateway rejects 401, and a wrong token would be
            // reported as a wrong server.
            if (status == 401) {
                outcome = Outcome::refused;
                message = QStringLiteral("The server refused the token (401).");
            } else if (looksLikeGateway(status, body)) {
                outcome = Outcome::connected;
                message = QStringLiteral("Connected to your Velmor gateway.");
            } else {
                outcome = Outcome::notGateway;
                message = QStringLiteral("This server is not a Velmor gateway (it answered with status %1).").arg(status);
            }
        } catch (const PinnedCertificateMismatch &failure) {
            outcome = Outcome::pinMismatch;
            message = failure.message();
        } catch (const UntrustedCertificate &failure) {
            outcome = Outcome::untrusted;
            const QString where = hostAndPort(failure.host(), failure.port());
            // Only a pinnable certificate produces an offer; any other is explained but cannot be
            // accepted from the form.
            if (failure.pinnable()) {
                offer = Offer{failure.host(), failure.port(), failure.sha256()};
                message = QStringLiteral("The certificate of %1 is not trusted. If it is your server's own certificate "
                                         "(compare its SHA-256 fingerprint with the one on the server), trust it.")
                              .arg(where);
            } else {
                message = QStringLiteral("The certificate of %1 is not trusted: %2").arg(where, failure.message());
            }
        } catch (const HttpTimeout &) {
            message = QStringLiteral("The server is unreachable: it did not answer within %1 seconds.")
                          .arg(std::chrono::duration_cast<std::chrono::seconds>(limits.updateCheck).count());
        } catch (const HttpException &failure) {
            message = QStringLiteral("The server is unreachable: ") + failure.message();
        }
    }
    // The form may have been destroyed during the wait. Up to here the results sit in locals, so
    // the outcome can still be returned without touching a member.
    if (!self)
        co_return outcome;
    setBusy(false);
    setOffer(std::move(offer));
    setMessage(message, outcome != Outcome::connected);
    co_return outcome;
}

QCoro::Task<ConnectForm::Outcome> ConnectForm::_testConnection()
{
    if (m_busy)
        co_return Outcome::invalid;
    const auto checked = candidate();
    if (!checked)
        co_return Outcome::invalid;
    co_return co_await probe(*checked);
}

// Needs an offer to be present. The pin is copied first, since clearing the offer destroys its
// source; it stays in memory until _connect saves it.
void ConnectForm::pinOffer()
{
    m_pin = CertificatePin{m_offer->host, m_offer->port, m_offer->sha256};
    setOffer(std::nullopt);
}

QCoro::Task<ConnectForm::Outcome> ConnectForm::_trustCertificate()
{
    if (m_busy || !m_offer)
        co_return Outcome::invalid;
    // Comes before the test because probe reads the pin through pinFor. The pin is kept whatever
    // the test then finds.
    pinOffer();
    co_return co_await _testConnection();
}

QCoro::Task<ConnectForm::Outcome> ConnectForm::_connect()
{
    if (m_busy)
        co_return Outcome::invalid;
    const auto checked = candidate();
    if (!checked)
        co_return Outcome::invalid;
    QPointer<ConnectForm> self(this);
    const Outcome outcome = co_await probe(*checked);
    // Without a connection object there is nowhere to save, so connecting ends as a plain test.
    if (!self || outcome != Outcome::connected || !m_connection)
        co_return outcome;

    // Taken from the URL that was probed, not from the field, which may have been edited during
    // the probe.
    const QByteArray pinned = pinnedDigestFor(checked->url);
    QString note;
    // probe has already cleared the flag, so it is set again to cover the save.
    setBusy(true);
    try {
        note = co_await m_connection->save(checked->url, checked->token, pinned, m_remember);
    } catch (const PlatformFailure &failure) {
        if (self) {
            setBusy(false);
            setMessage(QString::fromUtf8(failure.what()), true);
        }
        co_return Outcome::invalid;
    }
    // The save has gone through even if the form is gone; only the messages and the connected
    // signal are skipped.
    if (!self)
        co_return outcome;
    setBusy(false);
    m_tokenController->clear(); // never shown again once saved
    // A non-empty note means the save succeeded with something to report. It takes the place of
    // the success text and is styled as an error.
    setMessage(note.isEmpty() ? QStringLiteral("Connected to your Velmor gateway.") : note, !note.isEmpty());
    Q_EMIT connected(note);
    if (m_asDialog)
        close();
    co_return outcome;
}

QCoro::Task<> ConnectForm::_forget()
{
    if (m_busy || !m_connection)
        co_return;
    QPointer<ConnectForm> self(this);
    setBusy(true);
    QString leftOver;
    try {
        leftOver = co_await m_connection->forget();
    } catch (const PlatformFailure &failure) {
        if (self) {
            setBusy(false);
            setMessage(QString::fromUtf8(failure.what()), true);
        }
        co_return;
    }
    if (!self)
        co_return;
    setBusy(false);
    // Without this, later probes from this form would still pass the old pin for that server.
    m_pin.reset();
    setOffer(std::nullopt);
    m_urlController->clear();
    m_tokenController->clear();
    if (!leftOver.isEmpty()) {
        // Said, and left on screen: the token is still on this computer.
        setMessage(leftOver, true);
        co_return;
    }
    setMessage(QStringLiteral("The connection is forgotten."), false);
    if (m_asDialog)
        close();
}
