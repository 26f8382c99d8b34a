#pragma once

// An HTTP server on 127.0.0.1 for .torrent and repositories files. It runs on
// a thread of its own, so a test that blocks its main thread still gets
// answers.
//
//   TestSupport::HttpServer http;
//   http.serve("/Mods/@Ace.torrent", bytes);     // paths are case-sensitive
//   http.url("/Mods/@Ace.torrent")               // "http://127.0.0.1:PORT/Mods/@Ace.torrent"
//   http.setStatus(path, 404);                   // answer with that status, empty body
//   http.setDelay(path, 5000);                   // answer after 5 s
//   http.setSilent(path, true);                  // accept, read, never answer
//   http.setRedirect(path, "/other", 301);       // answer with a redirect to a path or URL
//   http.setStream(path, -1, 1, 1000);           // a body without end, one byte a second
//   http.requestCount(path)
//
// Paths nobody registered answer 404.

#include <memory>

#include <QByteArray>
#include <QString>

class QThread;

namespace TestSupport {

class HttpServer
{
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    quint16 port() const;
    QString url(const QString &path) const;

    void serve(const QString &path, const QByteArray &body,
               const QByteArray &contentType = "application/x-bittorrent");
    void setStatus(const QString &path, int status); // 0 or 200: serve the body
    void setDelay(const QString &path, int ms);
    void setSilent(const QString &path, bool silent);
    // Answers path with status (a 3xx) and a Location header naming location.
    void setRedirect(const QString &path, const QString &location, int status = 302);
    // Answers path with 200 and a body of totalBytes (-1: without end),
    // chunkBytes at a time, one chunk every intervalMs (0: as fast as the
    // client reads). announceLength sends a Content-Length header; without
    // it the body ends when the connection closes; totalBytes 0 without it
    // sends the headers and then nothing, never closing. serve() or
    // setStatus() ends the stream mode.
    void setStream(const QString &path, qint64 totalBytes, int chunkBytes, int intervalMs,
                   bool announceLength = false);
    int requestCount(const QString &path) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    class Worker;
    std::unique_ptr<QThread> thread_;
    Worker *worker_ = nullptr;
    quint16 port_ = 0;
};

} // namespace TestSupport
