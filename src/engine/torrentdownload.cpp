/*
 * Fetches a .torrent over HTTP and hands the parsed result, or an error text, to a callback.
 * start() sends the request and arms a timer; the reply's progress, its end or the timer then
 * leads to finish() or to the success path in onFinished(). Both set finished_ through cancel()
 * before they call back, so a later event finds nothing to do. fetchBlocking() runs the same
 * asynchronous download on a temporary thread and waits on a semaphore.
 */
#include "torrentdownload.h"

#include <exception>
#include <memory>

#include <libtorrent/load_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "platform/platform.h"

TorrentDownload::TorrentDownload(QNetworkAccessManager *manager, const QString &url, int timeoutMs,
                                 Done done, QObject *parent)
    : QObject(parent), manager_(manager), url_(url), timeoutMs_(timeoutMs), done_(std::move(done))
{
}

TorrentDownload::~TorrentDownload()
{
    // Destroying a running download aborts its request without invoking the callback.
    cancel();
}

void TorrentDownload::start()
{
    QNetworkRequest request(QUrl(url_, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // Restarted by arriving data, unlike timer_, which bounds the whole download: with timeoutMs
    // 30000 a silent connection ends after 15 s, a slow but steady one after 30 s.
    request.setTransferTimeout(stallMs());
    reply_ = manager_->get(request);
    connect(reply_, &QNetworkReply::finished, this, &TorrentDownload::onFinished);
    // total is -1 while the server has not told the length; the check on received covers that
    // case.
    connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        received_ = received;
        // Stop as soon as the body is known to be too large, not after storing it.
        if (received > kMaxTorrentSize || total > kMaxTorrentSize)
            finish(QStringLiteral("the file is larger than %1 bytes").arg(kMaxTorrentSize));
    });
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    // A server that drips its answer is given up after the same time as one
    // that does not answer at all.
    connect(timer_, &QTimer::timeout, this, [this] {
        if (received_ > 0)
            finish(QStringLiteral("the download did not end within %1 s (%2 bytes received)")
                       .arg(timeoutMs_ / 1000.0)
                       .arg(received_));
        else
            finish(QStringLiteral("no answer within %1 s").arg(timeoutMs_ / 1000.0));
    });
    timer_->start(timeoutMs_);
}

void TorrentDownload::cancel()
{
    // Set first, so that neither finish() nor onFinished() does anything from here on.
    finished_ = true;
    if (timer_)
        timer_->stop();
    if (reply_) {
        QNetworkReply *reply = reply_;
        reply_ = nullptr;
        // abort() emits finished() at once; without the disconnect, onFinished() would run in the
        // middle of the teardown.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void TorrentDownload::finish(const QString &error, bool forGood)
{
    // The first outcome wins; later ones are dropped, which keeps the callback to a single call.
    if (finished_)
        return;
    failedForGood_ = forGood;
    cancel();
    // Moved into a local before the call, and no member is touched after it. A failure passes
    // empty params.
    const Done done = std::move(done_);
    if (done)
        done(libtorrent::add_torrent_params(), error);
}

void TorrentDownload::onFinished()
{
    if (finished_ || !reply_)
        return;
    // The status is 0 when no HTTP answer came, as with a refused connection; such a failure falls
    // through to the reply's own error text.
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply_->error() != QNetworkReply::NoError || (status != 0 && status >= 400)) {
        // A 404 is final, a 503 is not: only statuses below 500 set failedForGood_.
        if (status >= 400)
            finish(QStringLiteral("HTTP status %1").arg(status), status < 500);
        else if (reply_->error() == QNetworkReply::OperationCanceledError)
            // Only the transfer timeout cancels a reply that is still ours.
            finish(QStringLiteral("nothing arrived for %1 s").arg(stallMs() / 1000.0));
        else
            finish(reply_->errorString());
        return;
    }
    // The server has answered: what it sent is what it has.
    const QByteArray body = reply_->read(kMaxTorrentSize + 1);
    // From here on failures are final, since they lie in the content itself and not in the
    // connection.
    if (body.isEmpty()) {
        finish(QStringLiteral("the server sent an empty file"), true);
        return;
    }
    if (body.size() > kMaxTorrentSize) {
        finish(QStringLiteral("the file is larger than %1 bytes").arg(kMaxTorrentSize), true);
        return;
    }
    libtorrent::add_torrent_params params;
    QString error;
    if (!parseTorrent(body, params, error)) {
        finish(error, true);
        return;
    }
    // Success does not pass through finish(), so it ends the timer and releases the reply itself
    // before it reports.
    finished_ = true;
    cancel();
    const Done done = std::move(done_);
    if (done)
        done(params, QString());
}

bool TorrentDownload::parseTorrent(const QByteArray &body, libtorrent::add_torrent_params &params,
                                   QString &error)
{
    // Repeated here because callers can reach this static method without a download.
    if (body.size() > kMaxTorrentSize) {
        error = QStringLiteral("the file is larger than %1 bytes").arg(kMaxTorrentSize);
        return false;
    }
    // This overload reports malformed input by throwing; the exception ends here and becomes an
    // error text.
    try {
        // The defaults are libtorrent's own load limits (10,000,000 bytes,
        // depth 100, 3,000,000 tokens).
        params = lt::load_torrent_buffer(lt::span<char const>(body.constData(), body.size()),
                                         lt::load_torrent_limits());
    } catch (const std::exception &e) {
        error = QStringLiteral("not a torrent file (%1)").arg(QString::fromLocal8Bit(e.what()));
        return false;
    }
    if (!params.ti || !params.ti->is_valid()) {
        error = QStringLiteral("not a torrent file");
        return false;
    }
    return true;
}

QString TorrentDownload::fetchBlocking(const QString &url, int timeoutMs,
                                       libtorrent::add_torrent_params &params)
{
    // The helper thread fills params and error before it releases the semaphore, and the caller
    // reads them only after acquiring it, so no lock is needed.
    struct Result
    {
        QSemaphore done;
        libtorrent::add_torrent_params params;
        QString error;
    };
    auto result = std::make_shared<Result>();
    QThread thread;
    thread.setObjectName(QStringLiteral("Torrent fetch thread"));
    // Has no parent, as an object with one cannot move to another thread. Calls invoked on it run
    // in the helper thread's event loop.
    auto *holder = new QObject;
    holder->moveToThread(&thread);
    Platform::giveCrashStack(thread);
    thread.start();
    QMetaObject::invokeMethod(
        holder,
        [holder, result, url, timeoutMs] {
            // Created inside the queued call so that the manager, its replies and the timer belong
            // to the helper thread.
            auto *manager = new QNetworkAccessManager(holder);
            auto *download = new TorrentDownload(
                manager, url, timeoutMs,
                [result](const libtorrent::add_torrent_params &p, const QString &error) {
                    result->params = p;
                    result->error = error;
                    result->done.release();
                },
                holder);
            download->start();
        },
        Qt::QueuedConnection);
    QString error;
    // The extra 2 s let the download's own timer report first, with its more exact message: for
    // timeoutMs 30000 the caller waits up to 32 s. If that passes too, params stays untouched.
    if (result->done.tryAcquire(1, timeoutMs + 2000)) {
        params = result->params;
        error = result->error;
    } else {
        error = QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
    }
    // The thread deletes deferred objects when it ends, so the manager and the
    // download die on their own thread.
    QMetaObject::invokeMethod(holder, &QObject::deleteLater, Qt::QueuedConnection);
    thread.quit();
    // A QThread must not be destroyed while it runs, so the function returns only after the thread
    // has ended.
    thread.wait();
    return error;
}
