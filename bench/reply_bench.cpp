// Streams one long reply into the real Velmor window and measures what each piece costs.
//
// A local server (a child process, so its work is not counted) answers the chat request with N
// pieces of one short word each, in paragraphs of P words with a blank line between them, either
// as fast as the client reads them or at a fixed rate. With --table R, a table of three columns
// and R rows stands between two paragraphs halfway through, streamed a cell at a time (four
// pieces a row, as a model writes it); the N pieces include it. The client is the real application window
// (CorvaneApp.qml) with its real state object, fed through its real HTTP client.
//
// Printed, one line per run:
//   pieces, rate, paragraph, CPU per piece (ms, the whole client process: UI, render and
//   rasteriser threads), wall time, the longest UI-thread stall while streaming (the longest
//   single event the UI thread handled: nothing else, input included, could run meanwhile), the
//   longest gap between ticks of a 1 ms timer on the UI thread, frames drawn while streaming,
//   and whether every piece is shown (the bubble's document holds exactly the N words in order).
//
//   velmor-reply-bench [--pieces N] [--rate PIECES_PER_S (0 = as fast as possible)]
//                      [--paragraph WORDS (0 = one endless paragraph)] [--table ROWS]
//                      [--label TEXT]
//
// Run it under Xvfb (QT_QPA_PLATFORM=xcb) or offscreen; bench/reply.sh runs the whole table.

#include "chat_screen_state.h"
#include "platform.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

Q_IMPORT_QML_PLUGIN(VelmorPlugin)

namespace {
struct Options {
    int pieces = 1000;
    int rate = 0;
    int paragraph = 100;
    int table = 0;
    QString label = QStringLiteral("run");
};

const char *const words[] = {"the", "cat", "sat", "on", "a", "mat", "and", "then", "it", "ran",
                             "off", "to", "see", "why", "dogs", "bark", "at", "night"};

const char *word(int i)
{
    return words[i % (sizeof words / sizeof *words)];
}

// The reply's pieces (as JSON string contents) and the words the window should show, in order.
struct Reply {
    std::vector<std::string> pieces;
    QString shownWords;
};

Reply makeReply(const Options &options)
{
    Reply reply;
    QStringList shown;
    const int tableRows = std::max(0, options.table);
    const int tablePieces = tableRows > 0 ? 4 * (tableRows + 2) + 1 : 0;
    const int wordPieces = std::max(1, options.pieces - tablePieces);
    // The table starts a paragraph halfway through (or halfway through the one endless paragraph).
    int tableAt = wordPieces / 2;
    if (options.paragraph > 0)
        tableAt -= tableAt % options.paragraph;
    int cellWord = 0;
    for (int i = 0; i < wordPieces; ++i) {
        if (tableRows > 0 && i == tableAt) {
            if (options.paragraph <= 0 && i > 0)
                reply.pieces.back() += "\\n\\n";
            for (int row = 0; row < tableRows + 2; ++row) {
                for (int column = 0; column < 3; ++column) {
                    if (row == 1) {
                        reply.pieces.push_back("|---");
                    } else {
                        reply.pieces.push_back(std::string("| ") + word(cellWord) + " ");
                        shown.append(QString::fromLatin1(word(cellWord++)));
                    }
                }
                reply.pieces.push_back("|\\n");
            }
            reply.pieces.push_back("\\n");
        }
        const bool lastInParagraph = options.paragraph > 0 && (i + 1) % options.paragraph == 0;
        reply.pieces.push_back(word(i) + std::string(i + 1 == wordPieces ? "" : lastInParagraph ? "\\n\\n" : " "));
        shown.append(QString::fromLatin1(word(i)));
    }
    reply.shownWords = shown.join(QLatin1Char(' '));
    return reply;
}

bool writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string chunk(const std::string &data)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Reads one request (head and Content-Length body); gives its request line.
std::string readRequest(int fd)
{
    std::string data;
    char buffer[65536];
    size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        data.append(buffer, size_t(n));
    }
    size_t length = 0;
    const auto at = data.find("Content-Length:");
    if (at == std::string::npos) {
        const auto lower = data.find("content-length:");
        if (lower != std::string::npos)
            length = std::stoul(data.substr(lower + 15));
    } else {
        length = std::stoul(data.substr(at + 15));
    }
    while (data.size() < headEnd + 4 + length) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        data.append(buffer, size_t(n));
    }
    return data.substr(0, data.find("\r\n"));
}

void streamReply(int fd, const Options &options)
{
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n");
    const Reply reply = makeReply(options);
    const int pieces = int(reply.pieces.size());
    auto line = [&](int i) { return "{\"message\":{\"role\":\"assistant\",\"content\":\"" + reply.pieces[size_t(i)] + "\"}}\n"; };
    if (options.rate <= 0) {
        // As fast as the client reads: the socket's back-pressure sets the pace.
        std::string batch;
        for (int i = 0; i < pieces; ++i) {
            batch += line(i);
            if (batch.size() >= 16384) {
                if (!writeAll(fd, chunk(batch)))
                    return;
                batch.clear();
            }
        }
        if (!batch.empty() && !writeAll(fd, chunk(batch)))
            return;
    } else {
        const auto start = std::chrono::steady_clock::now();
        int sent = 0;
        while (sent < pieces) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const int due = std::min(pieces, int(elapsed * options.rate) + 1);
            std::string batch;
            for (; sent < due; ++sent)
                batch += line(sent);
            if (!batch.empty() && !writeAll(fd, chunk(batch)))
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    }
    writeAll(fd, "0\r\n\r\n");
}

// The server: each connection carries one request. The update check gets "nothing newer"
// (an error the check keeps to itself); the chat request gets the reply.
[[noreturn]] void serve(int listener, const Options &options)
{
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            _exit(0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string requestLine = readRequest(fd);
        if (requestLine.find("/api/chat") != std::string::npos) {
            streamReply(fd, options);
        } else {
            const std::string body = "{\"error\":\"no release\"}";
            writeAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: "
                             + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }
        ::shutdown(fd, SHUT_WR);
        char drain[4096];
        while (::read(fd, drain, sizeof drain) > 0) {
        }
        ::close(fd);
    }
}

class BenchPlatform : public Platform {
public:
    TimeLimits timeLimits() const override
    {
        TimeLimits limits;
        limits.updateInterval = std::chrono::hours(24);
        return limits;
    }
    void debugLog(const QString &) override {}
    void showDialog(DialogState *) override {}
};

// Times every event the UI thread handles at the top level: the longest one is the longest
// stretch in which the window could not react to anything.
class TimedApplication : public QGuiApplication {
public:
    using QGuiApplication::QGuiApplication;
    bool measuring = false;
    qint64 longestEventNs = 0;
    QString longestEvent;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!measuring || m_depth > 0 || QThread::currentThread() != thread())
            return QGuiApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer timer;
        timer.start();
        const bool handled = QGuiApplication::notify(receiver, event);
        if (timer.nsecsElapsed() > longestEventNs) {
            longestEventNs = timer.nsecsElapsed();
            longestEvent = QString::fromLatin1(receiver ? receiver->metaObject()->className() : "?")
                + QLatin1Char('/') + QString::number(int(event->type()));
        }
        --m_depth;
        return handled;
    }

private:
    int m_depth = 0;
};

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The document of the last message's text, as the window shows it.
QTextDocument *lastBubbleDocument(QQuickWindow *window)
{
    QQuickItem *last = nullptr;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->objectName() == QLatin1String("messageText") && item->isVisible())
            last = item;
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(window->contentItem());
    if (!last)
        return nullptr;
    auto *quickDocument = last->property("textDocument").value<QQuickTextDocument *>();
    return quickDocument ? quickDocument->textDocument() : nullptr;
}

void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
} // namespace

int main(int argc, char *argv[])
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray name = argv[i];
        const QByteArray value = argv[i + 1];
        if (name == "--pieces")
            options.pieces = value.toInt();
        else if (name == "--rate")
            options.rate = value.toInt();
        else if (name == "--paragraph")
            options.paragraph = value.toInt();
        else if (name == "--table")
            options.table = value.toInt();
        else if (name == "--label")
            options.label = QString::fromLocal8Bit(value);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressLength = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &addressLength) != 0) {
        std::perror("listen");
        return 1;
    }
    const pid_t server = ::fork();
    if (server == 0)
        serve(listener, options);
    ::close(listener);

    qputenv("VELMOR_SERVER_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(ntohs(address.sin_port)) + "/");
    qputenv("VELMOR_API_TOKEN", "0123456789abcdef0123456789abcdef0123456789abcdef");
    QStandardPaths::setTestModeEnabled(true);
    Platform::install(std::make_unique<BenchPlatform>());

    TimedApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Velmor/CorvaneApp.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    auto *chat = window->findChild<ChatScreenState *>();
    if (!chat)
        return 1;
    spin(800); // the window is shown and its update check answered

    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] { ++frames; }, Qt::DirectConnection);

    // A timer that should tick every millisecond: its longest gap is the longest time in which
    // the UI thread ran no timers (animations included).
    QElapsedTimer sinceTick;
    qint64 longestTimerGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        longestTimerGap = std::max(longestTimerGap, sinceTick.restart());
    });

    chat->inputController()->setText(QStringLiteral("Tell me a long story."));
    QElapsedTimer wall;
    const double cpuStart = cpuSeconds();
    const int framesStart = frames;
    wall.start();
    sinceTick.start();
    ticker.start();
    app.measuring = true;
    chat->send();
    while (chat->sending() && wall.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    // The last piece counts once it is on screen.
    const int framesAtEnd = frames;
    QElapsedTimer settle;
    settle.start();
    while (frames == framesAtEnd && settle.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    ticker.stop();
    app.measuring = false;
    longestTimerGap = std::max(longestTimerGap, sinceTick.elapsed());
    const double cpu = cpuSeconds() - cpuStart;
    const double seconds = double(wall.elapsed()) / 1000.0;

    QTextDocument *document = lastBubbleDocument(window);
    QString shown = document ? document->toPlainText() : QString();
    shown = shown.simplified();
    const Reply reply = makeReply(options);
    const int pieces = int(reply.pieces.size());
    const bool allShown = shown == reply.shownWords;
    const bool failed = chat->hasError();

    std::printf("%-8s pieces=%-6d rate=%-5s paragraph=%-4s table=%-3d cpu/piece=%.3f ms  wall=%.2f s"
                "  longest-stall=%.1f ms  longest-timer-gap=%lld ms  frames=%d  all-shown=%s%s\n",
                qPrintable(options.label), pieces,
                options.rate > 0 ? qPrintable(QString::number(options.rate)) : "max",
                options.paragraph > 0 ? qPrintable(QString::number(options.paragraph)) : "none",
                std::max(0, options.table), cpu * 1000.0 / pieces, seconds, double(app.longestEventNs) / 1e6,
                static_cast<long long>(longestTimerGap), frames - framesStart,
                allShown ? "yes" : "NO", failed ? qPrintable(QStringLiteral("  error: ") + chat->errorText()) : "");
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("VELMOR_BENCH_VERBOSE"))
        std::fprintf(stderr, "longest event: %s\n", qPrintable(app.longestEvent));

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return allShown && !failed ? 0 : 2;
}
