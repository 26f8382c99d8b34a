#include "engine/syncnetworkaccessmanager.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include "common/log.h"
#include "platform/platform.h"

namespace {
const char *const kTooLarge = "quorvelBodyTooLarge";
const char *const kTimedOut = "quorvelTimedOut";
const char *const kReceived = "quorvelReceived";
} // namespace

SyncNetworkAccessManager::SyncNetworkAccessManager(QObject *parent) : QNetworkAccessManager(nullptr)
{
    Q_UNUSED(parent);
    qRegisterMetaType<QNetworkRequest>("QNetworkRequest");
    moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("SyncNetworkManager Thread"));
    Platform::giveCrashStack(thread_);
    thread_.start(QThread::InheritPriority);
    LOG << "Thread = " << QString::number(quintptr(&thread_), 16)
        << " id = " << QString::number(quintptr(QThread::currentThreadId()));
}

SyncNetworkAccessManager::~SyncNetworkAccessManager()
{
    // Bring the manager and its replies back to the destroying thread while
    // its own thread still runs, so that nothing is torn down from a thread
    // it does not belong to.
    if (thread_.isRunning() && QThread::currentThread() != &thread_) {
        QThread *target = QThread::currentThread();
        QMetaObject::invokeMethod(
            this, [this, target] { moveToThread(target); }, Qt::BlockingQueuedConnection);
    }
    thread_.quit();
    if (!thread_.wait(1000)) {
        thread_.terminate();
        thread_.wait(1000);
    }
}

QByteArray SyncNetworkAccessManager::fetchBytes(const QString &url)
{
    if (QThread::currentThread() == &thread_) {
        LOG_ERROR << "Called on the manager's own thread. url = " << url;
        return QByteArray();
    }
    QByteArray result;
    QMetaObject::invokeMethod(
        this, [this, url] { return fetchBytesSlot(url); }, Qt::BlockingQueuedConnection, &result);
    return result;
}

QByteArray SyncNetworkAccessManager::fetchBytesSlot(QString url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // A document that moved (to https, or to another host) is still fetched;
    // a redirect from https back to plain http is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    QNetworkReply *reply = nullptr;
    syncGetSlot(request, reply, kRequestTimeoutMs);
    if (reply == nullptr) {
        LOG_WARNING << "Failed. url = " << url;
        return QByteArray();
    }
    reply->deleteLater();

    // Only a complete, successful answer counts: a body cut short by the time
    // limit or an error page is not the document that was asked for.
    if (reply->property(kTooLarge).toBool()) {
        LOG_ERROR << "Response larger than " << QString::number(kMaxBodyBytes)
                  << " bytes refused. url = " << url;
    } else if (!reply->property(kTimedOut).toBool() && reply->error() == QNetworkReply::NoError &&
               reply->bytesAvailable() > 0) {
        return reply->readAll();
    } else if (reply->error() != QNetworkReply::NoError && !reply->property(kTimedOut).toBool()) {
        LOG_WARNING << "Request error: " << reply->errorString();
    } else if (!reply->property(kTimedOut).toBool()) {
        LOG_WARNING << "Empty response. url = " << url;
    }
    LOG_WARNING << "Failed. url = " << url;
    return QByteArray();
}

void SyncNetworkAccessManager::syncGetSlot(QNetworkRequest req, QNetworkReply *&reply, int timeout)
{
    QEventLoop loop;
    reply = get(req);
    QNetworkReply *current = reply;
    connect(current, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(current, &QNetworkReply::downloadProgress, &loop,
            [current, &loop](qint64 received, qint64 total) {
                current->setProperty(kReceived, received);
                if (received > kMaxBodyBytes || total > kMaxBodyBytes) {
                    current->setProperty(kTooLarge, true);
                    current->abort();
                    loop.quit();
                }
            });
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout);
    if (!current->isFinished())
        loop.exec();

    if (!current->isFinished()) {
        LOG_ERROR << "Request timeout from url " << req.url().toString() << " after "
                  << QString::number(timeout) << " ms, "
                  << QString::number(current->property(kReceived).toLongLong())
                  << " bytes received";
        // The answer would come too late for the caller; stop the transfer so
        // that it neither keeps the connection nor grows in the background.
        current->setProperty(kTimedOut, true);
        disconnect(current, nullptr, &loop, nullptr);
        current->abort();
    }
}
