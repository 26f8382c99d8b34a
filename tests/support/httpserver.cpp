/*
 * Runs a small HTTP server on a thread of its own, answering each path as the test has set it up.
 * The setters write an entry per path into a table under a mutex; the worker, living on the server
 * thread, copies the entry when a request's header is complete and answers from that copy. An
 * answer is a whole body, an error or redirect, a stream written piece by piece, or silence, and
 * may be delayed. Each answered connection carries one response and is then closed, except for a
 * stream without end. The constructor returns once listening has been tried, and the destructor
 * once the thread has ended.
 */
#include "httpserver.h"

#include <algorithm>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace TestSupport {

// The state that the calling threads and the server thread have in common. The entries are touched
// only with the mutex held, and both HttpServer and its worker own the object through a
// shared_ptr.
struct HttpServer::Shared
{
    struct Entry
    {
        QByteArray body;
        QByteArray contentType;
        QByteArray location;
        int status = 200;
        int delayMs = 0;
        bool silent = false;
        bool stream = false;
        // Bytes to send in all; a negative total streams until the connection goes.
        qint64 streamTotal = 0;
        int streamChunk = 0;
        int streamIntervalMs = 0;
        bool streamLength = false;
        // Counted when the header has arrived, so silent, delayed and unknown paths count too.
        int requests = 0;
    };
    mutable QMutex mutex;
    QHash<QString, Entry> entries;
};

namespace {

// Writes a streamed body to one connection; dies with it.
class StreamWriter : public QObject
{
public:
    // The socket is the parent, so the writer and its timer go when the socket is deleted. With an
    // interval, one chunk goes out at once and one per tick; without one, the socket's own
    // progress asks for more.
    StreamWriter(QTcpSocket *socket, qint64 total, int chunk, int intervalMs)
        : QObject(socket), socket_(socket), remaining_(total), chunk_(QByteArray(chunk, 'q'))
    {
        if (intervalMs > 0) {
            auto *timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, &StreamWriter::writeChunk);
            timer->start(intervalMs);
            writeChunk();
        } else {
            connect(socket, &QTcpSocket::bytesWritten, this, &StreamWriter::fill);
            fill();
        }
    }

private:
    // Keeps a few chunks in the socket's buffer, no more, so an endless body
    // costs the server no memory.
    void fill()
    {
        // Tops the buffer up to about four chunks. Each bytesWritten signal comes back here, so
        // the stream runs as fast as the client reads.
        while (remaining_ != 0 && socket_->bytesToWrite() < 4 * chunk_.size())
            writeChunk();
    }

    void writeChunk()
    {
        if (remaining_ == 0)
            return;
        // The last piece may be shorter: a total of 10 with chunks of 4 is sent as 4, 4 and 2. An
        // endless stream sends full chunks and its counter stays negative.
        const qint64 size =
            remaining_ < 0 ? chunk_.size() : std::min<qint64>(remaining_, chunk_.size());
        socket_->write(chunk_.constData(), size);
        if (remaining_ > 0)
            remaining_ -= size;
        // Closes only after the buffered bytes have been written, as disconnectFromHost() waits
        // for them.
        if (remaining_ == 0)
            socket_->disconnectFromHost();
    }

    QTcpSocket *socket_;
    qint64 remaining_; // -1: without end
    QByteArray chunk_;
};

} // namespace

// Accepts connections and answers them on the server thread. Its sockets and buffers are used on
// that thread alone and need no lock; only the shared entries do.
class HttpServer::Worker : public QObject
{
public:
    explicit Worker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    quint16 listen()
    {
        connect(&server_, &QTcpServer::newConnection, this, &Worker::accept);
        // Port 0 lets the system pick a free one, so several servers can run side by side. A
        // return of 0 means that listening failed.
        if (!server_.listen(QHostAddress::LocalHost, 0))
            return 0;
        return server_.serverPort();
    }

    void stop()
    {
        server_.close();
        // The sockets are found as children because accept() makes the worker their parent.
        // Aborting one only schedules its deletion, so the pointers in the list stay valid through
        // the loop.
        const auto sockets = findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : sockets)
            socket->abort();
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        }
    }

    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers_[socket];
        buffer += socket->readAll();
        // A header may arrive in several reads; it is kept per socket until the blank line that
        // ends it has come.
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        // Ends the life of the reference above, so the request line has to be split off before
        // this.
        buffers_.remove(socket);
        QString path = requestLine.size() > 1 ? QString::fromUtf8(requestLine.at(1)) : QString();
        // The query is cut off before the lookup: "/a?x=1" is answered and counted as "/a".
        const int query = path.indexOf(QLatin1Char('?'));
        if (query >= 0)
            path.truncate(query);

        Shared::Entry entry;
        bool known = false;
        {
            QMutexLocker lock(&shared_->mutex);
            auto it = shared_->entries.find(path);
            if (it == shared_->entries.end()) {
                // An unknown path gets an entry too, so that its requests can be counted. It keeps
                // status 404 until a setter gives it another.
                it = shared_->entries.insert(path, Shared::Entry());
                it->status = 404;
            } else {
                known = true;
            }
            ++it->requests;
            // The copy lets the answer be built without the lock, and a later change of the entry
            // does not alter an answer already waiting for its delay.
            entry = *it;
        }
        if (!known)
            entry.status = 404;
        // The connection stays open without a byte of answer, until the client leaves or the
        // server stops.
        if (entry.silent)
            return;
        // The client may hang up during the delay and the socket be deleted; the guard is then
        // null and nothing is written.
        QPointer<QTcpSocket> guard(socket);
        auto respond = [guard, entry] {
            if (!guard)
                return;
            if (entry.stream) {
                QByteArray head =
                    "HTTP/1.1 200 OK\r\nContent-Type: " +
                    (entry.contentType.isEmpty() ? QByteArray("text/plain") : entry.contentType) +
                    "\r\n";
                if (entry.streamLength && entry.streamTotal >= 0)
                    head += "Content-Length: " + QByteArray::number(entry.streamTotal) + "\r\n";
                head += "Connection: close\r\n\r\n";
                guard->write(head);
                new StreamWriter(guard, entry.streamTotal, entry.streamChunk,
                                 entry.streamIntervalMs);
                return;
            }
            // Any status but 0 and 200 is sent without the stored body, and only such an answer
            // can carry a Location line.
            const bool ok = entry.status == 0 || entry.status == 200;
            const QByteArray body = ok ? entry.body : QByteArray();
            QByteArray head = "HTTP/1.1 " + QByteArray::number(ok ? 200 : entry.status) +
                              (ok ? " OK" : " Error") + "\r\n";
            head += "Content-Type: " +
                    (entry.contentType.isEmpty() ? QByteArray("text/plain") : entry.contentType) +
                    "\r\n";
            if (!ok && !entry.location.isEmpty())
                head += "Location: " + entry.location + "\r\n";
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
            head += "Connection: close\r\n\r\n";
            guard->write(head + body);
            guard->disconnectFromHost();
        };
        // The worker is the timer's context, so a pending answer is dropped when the worker is
        // deleted.
        if (entry.delayMs > 0)
            QTimer::singleShot(entry.delayMs, this, respond);
        else
            respond();
    }

    std::shared_ptr<Shared> shared_;
    QTcpServer server_{this};
    QHash<QTcpSocket *, QByteArray> buffers_;
};

HttpServer::HttpServer() : shared_(std::make_shared<Shared>()), thread_(new QThread)
{
    thread_->setObjectName(QStringLiteral("HttpServer Thread"));
    worker_ = new Worker(shared_);
    // Moves the listening socket along, as it is a child of the worker. The worker itself has no
    // parent, which moveToThread() requires.
    worker_->moveToThread(thread_.get());
    thread_->start();
    // Waits for the server thread, so port_ is set before the constructor returns.
    QMetaObject::invokeMethod(
        worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
}

HttpServer::~HttpServer()
{
    // The worker is stopped and deleted on its own thread, where its sockets live, while the event
    // loop still runs; only then is the thread told to quit. Must not run on the server thread, as
    // the blocking call would wait for itself.
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            worker_->stop();
            delete worker_;
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

quint16 HttpServer::port() const
{
    return port_;
}

QString HttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

// Replaces the body and ends a stream or an error status, but leaves the delay, silence and
// request count of the path as they were.
void HttpServer::serve(const QString &path, const QByteArray &body, const QByteArray &contentType)
{
    QMutexLocker lock(&shared_->mutex);
    Shared::Entry &entry = shared_->entries[path];
    entry.body = body;
    entry.contentType = contentType;
    entry.status = 200;
    entry.stream = false;
}

void HttpServer::setStatus(const QString &path, int status)
{
    QMutexLocker lock(&shared_->mutex);
    shared_->entries[path].status = status;
    shared_->entries[path].stream = false;
}

void HttpServer::setDelay(const QString &path, int ms)
{
    QMutexLocker lock(&shared_->mutex);
    shared_->entries[path].delayMs = ms;
}

void HttpServer::setSilent(const QString &path, bool silent)
{
    QMutexLocker lock(&shared_->mutex);
    shared_->entries[path].silent = silent;
}

void HttpServer::setRedirect(const QString &path, const QString &location, int status)
{
    QMutexLocker lock(&shared_->mutex);
    Shared::Entry &entry = shared_->entries[path];
    entry.status = status;
    entry.location = location.toUtf8();
    entry.stream = false;
}

void HttpServer::setStream(const QString &path, qint64 totalBytes, int chunkBytes, int intervalMs,
                           bool announceLength)
{
    QMutexLocker lock(&shared_->mutex);
    Shared::Entry &entry = shared_->entries[path];
    entry.status = 200;
    entry.stream = true;
    entry.streamTotal = totalBytes;
    // At least one byte per chunk, as empty chunks would never use up the total.
    entry.streamChunk = std::max(1, chunkBytes);
    entry.streamIntervalMs = intervalMs;
    entry.streamLength = announceLength;
}

int HttpServer::requestCount(const QString &path) const
{
    QMutexLocker lock(&shared_->mutex);
    // Looks the path up without adding it; one never requested nor set up gives 0.
    return shared_->entries.value(path).requests;
}

} // namespace TestSupport
