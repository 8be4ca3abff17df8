#pragma once

// A model hub on 127.0.0.1 for download tests: it serves a repository's tree
// listing, the commit a revision names and its files, honours (or ignores) byte ranges, and truncates,
// corrupts, redirects, stalls or fails on demand. Runs on the thread that
// creates it; requests are answered from that thread's event loop.

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <map>
#include <memory>

namespace hubtest {

// Commits a branch of a test repository names, before and after it moves.
inline const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
inline const QString kLaterCommit = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");

// Reproducible bytes of a test model file.
inline QByteArray pattern(int size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x & 0xff);
    }
    return bytes;
}

// What the server does with requests for one file.
struct Behaviour {
    enum class Mode { normal, corrupt, truncate, stall, redirect, status, oversize };
    Mode mode = Mode::normal;
    qint64 bytes = 0;       // truncate / stall: bytes sent first
    int status = 0;         // status: the HTTP status; redirect: 302 by default
    QString location;       // redirect target
    int requests = -1;      // how many requests it applies to (-1: all)

    Behaviour() = default;
    explicit Behaviour(Mode m, qint64 firstBytes = 0, int httpStatus = 0, QString target = QString(), int count = -1)
        : mode(m), bytes(firstBytes), status(httpStatus), location(std::move(target)), requests(count) {}
};

struct SeenRequest {
    QString path;
    QByteArray range;
};

class HubServer : public QObject {
public:
    explicit HubServer(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1"))) {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) accept(socket);
        });
        listening_ = server_.listen(address, 0);
        address_ = address.toString();
    }

    bool listening() const { return listening_; }
    QString base() const { return QStringLiteral("http://%1:%2").arg(address_).arg(server_.serverPort()); }

    // The git object id of a file's content, as the hub lists it.
    static QString gitObjectId(const QByteArray& body) {
        QByteArray object = "blob " + QByteArray::number(body.size());
        object.append('\0');
        object += body;
        return QString::fromLatin1(QCryptographicHash::hash(object, QCryptographicHash::Sha1).toHex());
    }

    // A repository file, listed with its git object id and, for LFS files,
    // its SHA-256 sum. The hub gives an LFS file the id of its small pointer
    // file, which no downloader can check against the body; it stands in
    // here as the id of the pointer's sum line.
    void addFile(const QString& path, const QByteArray& body, bool lfs) {
        files_[path] = body;
        const QByteArray sha256 = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
        QJsonObject entry{{QStringLiteral("type"), QStringLiteral("file")},
                          {QStringLiteral("path"), path},
                          {QStringLiteral("size"), qint64(body.size())},
                          {QStringLiteral("oid"), gitObjectId(lfs ? "oid sha256:" + sha256 + "\n" : body)}};
        if (lfs) {
            entry.insert(QStringLiteral("lfs"),
                         QJsonObject{{QStringLiteral("oid"), QString::fromLatin1(sha256)},
                                     {QStringLiteral("size"), qint64(body.size())},
                                     {QStringLiteral("pointerSize"), 134}});
        }
        listing_.append(entry);
    }
    void addListingEntry(const QJsonObject& entry) { listing_.append(entry); }
    void setListingBody(const QByteArray& body) { listingBody_ = body; }
    void setPageSize(int entries) { pageSize_ = entries; }
    void setBehaviour(const QString& path, Behaviour behaviour) { behaviours_[path] = behaviour; }
    // The commit /api/models/<repo>/revision/<revision> answers with (as
    // "sha"); empty: that lookup is answered 404.
    void setCommit(const QString& commit) { commit_ = commit; }
    void setIgnoreRange(bool ignore) { ignoreRange_ = ignore; }
    // Sends bodies in pieces of this size with a pause between them (0: at once).
    void setStreaming(int chunkBytes, int pauseMs) {
        chunkBytes_ = chunkBytes;
        pauseMs_ = pauseMs;
    }

    const QList<SeenRequest>& requests() const { return requests_; }
    int countRequests(const QString& prefix) const {
        int n = 0;
        for (const SeenRequest& r : requests_) n += r.path.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // The lookups of the commit a revision names.
    int revisionLookups() const {
        int n = 0;
        for (const SeenRequest& r : requests_) n += r.path.contains(QLatin1String("/revision/")) ? 1 : 0;
        return n;
    }

private:
    void accept(QTcpSocket* socket) {
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->clear();
            QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            QByteArray range;
            for (const QByteArray& line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == "range") range = line.mid(colon + 1).trimmed();
            }
            respond(socket, QUrl(QString::fromLatin1(requestLine.value(1))), range);
        });
    }

    void respond(QTcpSocket* socket, const QUrl& url, const QByteArray& range) {
        const QString path = url.path(QUrl::FullyDecoded);
        requests_ << SeenRequest{path, range};
        if (path.startsWith(QLatin1String("/api/models/")) && path.contains(QLatin1String("/revision/"))) {
            if (commit_.isEmpty()) return send(socket, 404, {}, "no such revision");
            return send(socket, 200, {}, QJsonDocument(QJsonObject{{QStringLiteral("sha"), commit_}}).toJson(QJsonDocument::Compact));
        }
        if (path.startsWith(QLatin1String("/api/models/"))) return sendListing(socket, url);
        const qsizetype resolve = path.indexOf(QLatin1String("/resolve/"));
        if (resolve < 0) return send(socket, 404, {}, "missing");
        // /<repo>/resolve/<revision>/<file>
        const QString rest = path.mid(resolve + 9);
        const QString file = rest.mid(rest.indexOf(QLatin1Char('/')) + 1);
        if (!files_.count(file)) return send(socket, 404, {}, "no such file");
        QByteArray body = files_[file];

        Behaviour behaviour;
        auto found = behaviours_.find(file);
        if (found != behaviours_.end() && found->second.requests != 0) {
            behaviour = found->second;
            if (found->second.requests > 0) --found->second.requests;
        }
        using Mode = Behaviour::Mode;
        switch (behaviour.mode) {
        case Mode::redirect:
            return send(socket, behaviour.status ? behaviour.status : 302,
                        {{"Location", (behaviour.location.isEmpty() ? base() + path : behaviour.location).toUtf8()}}, {});
        case Mode::status: return send(socket, behaviour.status, {}, "server trouble");
        case Mode::corrupt: body[body.size() / 2] = char(body[body.size() / 2] ^ 0x5a); break;
        case Mode::oversize: body += QByteArray(4096, 'x'); break;
        default: break;
        }

        qint64 start = 0;
        QList<std::pair<QByteArray, QByteArray>> headers;
        int status = 200;
        if (!range.isEmpty() && !ignoreRange_ && range.startsWith("bytes=") && range.endsWith('-')) {
            start = range.mid(6, range.size() - 7).toLongLong();
            status = 206;
            headers.append({"Content-Range", "bytes " + QByteArray::number(start) + '-' +
                                                 QByteArray::number(body.size() - 1) + '/' + QByteArray::number(body.size())});
        }
        const QByteArray content = body.mid(start);
        qint64 limit = content.size();
        bool close = false;
        if (behaviour.mode == Mode::truncate) {
            limit = std::min<qint64>(behaviour.bytes, content.size());
            close = true;
        }
        if (behaviour.mode == Mode::stall) limit = std::min<qint64>(behaviour.bytes, content.size());
        writeHead(socket, status, headers, content.size());
        stream(socket, content.left(limit), close || behaviour.mode != Mode::stall);
    }

    void sendListing(QTcpSocket* socket, const QUrl& url) {
        if (!listingBody_.isEmpty()) return send(socket, 200, {}, listingBody_);
        const int cursor = QUrlQuery(url).queryItemValue(QStringLiteral("cursor")).toInt();
        const int count = pageSize_ > 0 ? pageSize_ : int(listing_.size());
        QJsonArray page;
        for (int i = cursor; i < std::min<int>(cursor + count, listing_.size()); ++i) page.append(listing_[i]);
        QList<std::pair<QByteArray, QByteArray>> headers;
        if (cursor + count < listing_.size()) {
            QUrl next(url);
            QUrlQuery query(url);
            query.removeAllQueryItems(QStringLiteral("cursor"));
            query.addQueryItem(QStringLiteral("cursor"), QString::number(cursor + count));
            next.setQuery(query);
            headers.append({"Link", "<" + next.toString(QUrl::FullyEncoded).toUtf8() + ">; rel=\"next\""});
        }
        send(socket, 200, headers, QJsonDocument(page).toJson(QJsonDocument::Compact));
    }

    void writeHead(QTcpSocket* socket, int status, const QList<std::pair<QByteArray, QByteArray>>& headers, qint64 length) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
        socket->write(head);
    }

    void send(QTcpSocket* socket, int status, const QList<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& body) {
        writeHead(socket, status, headers, body.size());
        stream(socket, body, true);
    }

    // Writes `data`, in pieces when streaming is on, then closes the
    // connection (or, for a stall, keeps it open and silent).
    void stream(QTcpSocket* socket, QByteArray data, bool closeAtEnd) {
        if (chunkBytes_ <= 0 || data.size() <= chunkBytes_) {
            socket->write(data);
            if (closeAtEnd) socket->disconnectFromHost();
            return;
        }
        socket->write(data.left(chunkBytes_));
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(pauseMs_, this, [this, guard, rest = data.mid(chunkBytes_), closeAtEnd] {
            if (guard && guard->state() == QAbstractSocket::ConnectedState) stream(guard, rest, closeAtEnd);
        });
    }

    QTcpServer server_;
    bool listening_ = false;
    QString address_;
    std::map<QString, QByteArray> files_;
    std::map<QString, Behaviour> behaviours_;
    QJsonArray listing_;
    QByteArray listingBody_;
    QString commit_;
    int pageSize_ = 0;
    bool ignoreRange_ = false;
    int chunkBytes_ = 0;
    int pauseMs_ = 0;
    QList<SeenRequest> requests_;
};

}  // namespace hubtest
