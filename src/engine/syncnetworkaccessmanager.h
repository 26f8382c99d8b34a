#pragma once

// A network access manager on a thread of its own, for callers that need the
// bytes of a URL in the middle of their own work: fetchBytes blocks the
// calling thread until the answer is there or the time limit has passed.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QString>
#include <QThread>

class QNetworkReply;

class SyncNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT

public:
    static constexpr int kRequestTimeoutMs = 3000;
    // Nothing the program fetches this way is anywhere near this large; a
    // larger answer is not what was asked for and is not kept in memory.
    static constexpr qint64 kMaxBodyBytes = 10000000;
    // A document that moved is followed this far; a loop ends here.
    static constexpr int kMaxRedirects = 10;

    // An object with a parent cannot change its thread, so the manager always
    // starts without one; the caller owns it.
    explicit SyncNetworkAccessManager(QObject *parent = nullptr);
    ~SyncNetworkAccessManager() override;

    // The body of url, or empty bytes when the request failed, timed out or
    // answered with more than kMaxBodyBytes. Not to be called on the
    // manager's own thread.
    QByteArray fetchBytes(const QString &url);

public Q_SLOTS:
    void syncGetSlot(QNetworkRequest req, QNetworkReply *&reply, int timeout);
    QByteArray fetchBytesSlot(QString url);

private:
    QThread thread_;
};
