#pragma once

// What the update tests need to play a release that can be fetched as its changes: a loopback
// server that serves files by path (with Range requests, and a transfer that breaks off once),
// zstd objects made the way the release command makes them, and a release folder's manifest,
// patch index and objects.

#include "test_platform.h"
#include "update_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <nlohmann/json.hpp>

#include <zstd.h>

#include <memory>

namespace delta {

inline QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Bytes that do not compress away: each file's content differs from every other's.
inline QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// One zstd frame, as `zstd -19` writes it; with a base, as `zstd --patch-from=base` does.
inline QByteArray compress(const QByteArray &content, const QByteArray &base = {})
{
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 19);
    if (!base.isEmpty())
        ZSTD_CCtx_refPrefix(context.get(), base.constData(), std::size_t(base.size()));
    QByteArray out(int(ZSTD_compressBound(std::size_t(content.size()))), Qt::Uninitialized);
    const std::size_t written = ZSTD_compress2(context.get(), out.data(), std::size_t(out.size()), content.constData(),
                                               std::size_t(content.size()));
    if (ZSTD_isError(written))
        qFatal("zstd: %s", ZSTD_getErrorName(written));
    out.truncate(int(written));
    return out;
}

struct Request {
    QByteArray path;
    QByteArray range;         // the Range header, if any
    QByteArray authorization; // the Authorization header
};

// Serves files by path over plain HTTP on loopback, one request per connection. A file may be set
// to break off after some bytes the first time it is asked for (the head announces all of it).
// Range requests of the form "bytes=N-" are answered with 206.
class FileServer {
public:
    FileServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
        if (!m_server.listen(QHostAddress::LocalHost))
            qFatal("FileServer cannot listen");
    }

    void serve(const QByteArray &path, const QByteArray &body) { m_files.insert(path, body); }
    void remove(const QByteArray &path) { m_files.remove(path); }
    void breakOffOnce(const QByteArray &path, int bytes) { m_breakOff.insert(path, bytes); }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())); }
    const QList<Request> &requests() const { return m_requests; }
    QList<QByteArray> paths() const
    {
        QList<QByteArray> list;
        for (const Request &request : m_requests)
            list.append(request.path);
        return list;
    }

private:
    void accept(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->clear();
            Request request;
            request.path = lines.value(0).split(' ').value(1);
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "range")
                    request.range = value;
                else if (name == "authorization")
                    request.authorization = value;
            }
            m_requests.append(request);
            respond(socket, request);
        });
    }

    void respond(QTcpSocket *socket, const Request &request)
    {
        const auto found = m_files.constFind(request.path);
        if (found == m_files.constEnd()) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        QByteArray body = *found;
        QByteArray head;
        if (request.range.startsWith("bytes=") && request.range.endsWith('-')) {
            const qint64 from = request.range.mid(6).chopped(1).toLongLong();
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) + '-'
                + QByteArray::number(body.size() - 1) + '/' + QByteArray::number(body.size()) + "\r\n";
            body = body.mid(from);
        } else {
            head = "HTTP/1.1 200 OK\r\n";
        }
        head += "Content-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nConnection: close\r\n\r\n";
        if (m_breakOff.contains(request.path)) {
            // The head promises the whole body; the connection ends part-way.
            const int bytes = m_breakOff.take(request.path);
            socket->write(head + body.left(bytes));
            socket->disconnectFromHost();
            return;
        }
        socket->write(head + body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QByteArray, QByteArray> m_files;
    QHash<QByteArray, int> m_breakOff;
    QList<Request> m_requests;
};

// Two builds of a release: what is installed and what the new release holds, by path, and what
// the release folder offers for it. Served from a FileServer as the gateway serves a release.
struct Release {
    QMap<QString, QByteArray> installed;
    QMap<QString, QByteArray> next;
    QSet<QString> executables;
    // The patches the index lists: path -> the old content they apply to.
    QMap<QString, QByteArray> patchBases;
    qint64 build = 11;
    QByteArray archive; // stands in for the archive: only its length and digest matter here

    QByteArray manifest;
    QByteArray index;
    QMap<QString, QByteArray> objects; // by digest

    static constexpr char objectsPrefix[] = "/api/releases/windows/objects/";

    // The manifest as the release command writes it, the index and the objects.
    void make()
    {
        nlohmann::json contents = nlohmann::json::object();
        nlohmann::json files = nlohmann::json::array();
        nlohmann::json indexFiles = nlohmann::json::object();
        for (auto it = next.cbegin(); it != next.cend(); ++it) {
            const std::string path = it.key().toStdString();
            const std::string digest = sha256(it.value()).toStdString();
            contents[path] = {{"executable", executables.contains(it.key())}, {"sha256", digest}, {"size", it.value().size()}};
            files.push_back(path);
            const QByteArray full = compress(it.value());
            objects.insert(sha256(full), full);
            nlohmann::json entry{{"full", {{"object", sha256(full).toStdString()}, {"size", full.size()}}},
                                 {"patches", nlohmann::json::object()}};
            if (patchBases.contains(it.key())) {
                const QByteArray base = patchBases.value(it.key());
                const QByteArray patch = compress(it.value(), base);
                objects.insert(sha256(patch), patch);
                entry["patches"][sha256(base).toStdString()] = {{"object", sha256(patch).toStdString()},
                                                                {"size", patch.size()}};
            }
            indexFiles[digest] = entry;
        }
        files.push_back("runtime-manifest.json");
        std::sort(files.begin(), files.end());
        manifest = QByteArray::fromStdString(nlohmann::json{{"contents", contents}, {"files", files}}.dump(2) + "\n");
        index = QByteArray::fromStdString(nlohmann::json{{"files", indexFiles}}.dump(2) + "\n");
        if (archive.isEmpty())
            archive = noise(400 * 1024, 99);
    }

    QByteArray objectPath(const QString &digest) const { return objectsPrefix + digest.toLatin1(); }
    QString objectFor(const QString &path, const QByteArray &base = {}) const
    {
        return sha256(base.isEmpty() ? compress(next.value(path)) : compress(next.value(path), base));
    }

    // The update check's reply; `signature` signs the manifest (empty: none).
    nlohmann::json announcement(const QString &signature = {}) const
    {
        nlohmann::json release{
            {"version", "1." + std::to_string(build - 10) + ".0"},
            {"build", build},
            {"url", "/api/releases/windows/" + std::to_string(build) + "/velmor.zip"},
            {"sha256", sha256(archive).toStdString()},
            {"size", archive.size()},
            {"manifest",
             {{"url", "/api/releases/windows/" + std::to_string(build) + "/runtime-manifest.json"},
              {"sha256", sha256(manifest).toStdString()},
              {"size", manifest.size()}}},
            {"delta",
             {{"url", "/api/releases/windows/" + std::to_string(build) + "/delta.json"},
              {"sha256", sha256(index).toStdString()},
              {"size", index.size()}}},
            {"objects", objectsPrefix},
        };
        if (!signature.isEmpty())
            release["manifest"]["signature"] = signature.toStdString();
        return release;
    }

    void serveOn(FileServer &server) const
    {
        const nlohmann::json announced = announcement();
        server.serve(QByteArray::fromStdString(announced["url"].get<std::string>()), archive);
        server.serve(QByteArray::fromStdString(announced["manifest"]["url"].get<std::string>()), manifest);
        server.serve(QByteArray::fromStdString(announced["delta"]["url"].get<std::string>()), index);
        for (auto it = objects.cbegin(); it != objects.cend(); ++it)
            server.serve(objectPath(it.key()), it.value());
    }

    // The installed build, in `folder`, with the executable where the test platform says it is.
    void install(const QString &folder) const
    {
        for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
            const QString path = QDir(folder).filePath(it.key());
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(it.value()) != it.value().size())
                qFatal("cannot write the installed build");
        }
    }
};

// An executable, a library that did not change, a new file, and a file the user edited by hand:
// patched, reused, fetched whole, fetched whole.
inline Release typicalRelease()
{
    Release release;
    const QByteArray oldExe = noise(60000, 1);
    QByteArray newExe = oldExe;
    newExe.replace(30000, 21, "Velmor says hello now");
    const QByteArray library = noise(120000, 2);
    const QByteArray oldText = "A line the release shipped.\n";
    release.installed = {{QStringLiteral("velmor"), oldExe},
                         {QStringLiteral("lib/libQt6Core.so.6"), library},
                         {QStringLiteral("data/notes.txt"), oldText + "A line the user added.\n"}};
    release.next = {{QStringLiteral("velmor"), newExe},
                    {QStringLiteral("lib/libQt6Core.so.6"), library},
                    {QStringLiteral("data/notes.txt"), oldText + "A line the next release adds.\n"},
                    {QStringLiteral("data/qml/New.qml"), noise(3000, 3)}};
    release.executables = {QStringLiteral("velmor")};
    release.patchBases = {{QStringLiteral("velmor"), oldExe}, {QStringLiteral("data/notes.txt"), oldText}};
    release.make();
    return release;
}

} // namespace delta
