#pragma once

// One HTTP download of a .torrent file. libtorrent no longer fetches .torrent
// files from a URL itself, so the engine does it with Qt Network: with a
// time limit and a size cap, and the body must parse as a torrent.

#include <functional>

#include <libtorrent/add_torrent_params.hpp>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class TorrentDownload : public QObject
{
    Q_OBJECT

public:
    // Called once: error empty and params holding the torrent's metadata on
    // success, otherwise the reason of the failure.
    using Done =
        std::function<void(const libtorrent::add_torrent_params &params, const QString &error)>;

    static constexpr qint64 kMaxTorrentSize = 10000000;
    // A .torrent that moved is followed this far; a loop ends here.
    static constexpr int kMaxRedirects = 10;

    TorrentDownload(QNetworkAccessManager *manager, const QString &url, int timeoutMs, Done done,
                    QObject *parent = nullptr);
    ~TorrentDownload() override;

    void start();
    // Stops the download without calling back.
    void cancel();
    // After a failure: whether trying again cannot help, because the server
    // answered that it has no such file (a 4xx status) or sent something
    // that is no torrent. A refused connection, a 5xx status or no answer in
    // time may pass.
    bool failedForGood() const { return failedForGood_; }

    // Parses a downloaded body as a torrent with libtorrent's load limits.
    static bool parseTorrent(const QByteArray &body, libtorrent::add_torrent_params &params,
                             QString &error);

    // Downloads on a helper thread of its own while the caller waits, so that a
    // thread without a running event loop can fetch too.
    static QString fetchBlocking(const QString &url, int timeoutMs,
                                 libtorrent::add_torrent_params &params);

private:
    // A connection on which nothing arrives for half the time the whole
    // download has is given up then: a server that has gone quiet does not
    // keep the slot for the rest of it.
    int stallMs() const { return timeoutMs_ / 2; }
    void finish(const QString &error, bool forGood = false);
    void onFinished();

    QNetworkAccessManager *manager_;
    QString url_;
    int timeoutMs_;
    Done done_;
    QPointer<QNetworkReply> reply_;
    QTimer *timer_ = nullptr;
    qint64 received_ = 0;
    bool finished_ = false;
    bool failedForGood_ = false;
};
