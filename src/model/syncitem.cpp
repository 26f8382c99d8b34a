#include "model/syncitem.h"

#include <climits>

#include <QLocale>
#include <QMutexLocker>
#include <QTime>

namespace SyncStatus {
// READY and READY_PAUSED belong here, so active() holds for a finished item too; PAUSED, WAITING
// and ERRORED do not.
const QSet<QString> &workingSet()
{
    static const QSet<QString> set{
        DOWNLOADING, CHECKING, DOWNLOADING_PATCHES, NO_PEERS,         PATCHING,
        QUEUED,      READY,    READY_PAUSED,        CHECKING_PATCHES, MOVING_FILES};
    return set;
}

const QStringList &allTexts()
{
    static const QStringList texts{NO_SYNC_CONNECTION,
                                   STARTING,
                                   INACTIVE,
                                   ERRORED,
                                   MOVING_FILES,
                                   QUEUED,
                                   CHECKING_PATCHES,
                                   CHECKING,
                                   DOWNLOADING_PATCHES,
                                   DOWNLOADING,
                                   WAITING,
                                   READY,
                                   READY_PAUSED,
                                   PAUSED,
                                   EXTRACTING_PATCH,
                                   PATCHING,
                                   NO_PEERS,
                                   PROCESSING};
    return texts;
}
} // namespace SyncStatus

SyncItem::SyncItem(const QString &name) : name_(name), status_(SyncStatus::NO_SYNC_CONNECTION) {}

QString SyncItem::checkText()
{
    return ticked() ? QStringLiteral("true") : QStringLiteral("false");
}

QString SyncItem::name() const
{
    return name_;
}

int SyncItem::eta() const
{
    return eta_;
}

void SyncItem::setEta(int seconds)
{
    eta_ = seconds;
}

QString SyncItem::statusStr()
{
    QMutexLocker lock(&mutex_);
    return status_;
}

void SyncItem::setStatus(const QString &text)
{
    QMutexLocker lock(&mutex_);
    if (status_ != text)
        status_ = text;
}

QString SyncItem::etaStr() const
{
    return etaText(eta_);
}

QString SyncItem::sizeStr() const
{
    return sizeText(size_);
}

bool SyncItem::active()
{
    return SyncStatus::workingSet().contains(statusStr());
}

QString SyncItem::sizeText(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("??.?? MB");
    static const char *const units[] = {"B", "kB", "MB", "GB"};
    double x = static_cast<double>(static_cast<quint64>(bytes));
    int unit = 0;
    // Exactly 1024 bytes stays "1024.00 B", 1536 becomes "1.50 kB", and beyond the last unit the
    // number just grows, as in "2048.00 GB".
    while (x > 1024 && unit < 3) {
        x /= 1024;
        ++unit;
    }
    return QString::number(x, 'f', 2) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString SyncItem::etaText(int seconds)
{
    if (seconds >= INT_MAX / 100)
        return QStringLiteral("??:??:??");
    // Whole days drop out: 90000 s shows as 01:00:00. The remainder also keeps the product in
    // milliseconds within an int.
    return QTime(0, 0).addMSecs((seconds % 86400) * 1000).toString(QStringLiteral("hh:mm:ss"));
}

QString SyncItem::progressText(qint64 total, qint64 done)
{
    constexpr qint64 MiB = 1048576;
    if (total < 0 || done < 0)
        return QStringLiteral("???");
    // Both counts are rounded up, so an unfinished item first loses 1 MiB, lest it read as
    // complete. With 9.5 of 10 MiB done, 8.5 rounds up to "9 / 10"; untouched, 9.5 would give "10
    // / 10".
    if (done < total)
        done = done <= MiB ? 0 : done - MiB;
    // Zero is handled apart because (0 - 1) / MiB truncates to 0 and would give 1.
    auto toMiB = [](qint64 v) { return v == 0 ? 0 : (v - 1) / MiB + 1; };
    return QStringLiteral("%1 / %2").arg(toMiB(done)).arg(toMiB(total));
}

double SyncItem::progressFraction(qint64 total, qint64 done)
{
    if (total <= 0 || done < 0)
        return -1;
    // The two counts are read one after the other while the worker thread
    // writes them, so done may briefly run ahead of total.
    return done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

QString SyncItem::durationText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(qMax<qint64>(seconds, 1));
    // Rounded before the unit is chosen, so 3570 s becomes 60 minutes and reads "1 h", not "60
    // min".
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    if (minutes < 24 * 60) {
        const qint64 rest = minutes % 60;
        return rest == 0 ? QStringLiteral("%1 h").arg(minutes / 60)
                         : QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(rest);
    }
    // Rounded from the seconds again, not from the minutes: 100000 s gives 28 hours, "1 d 4 h".
    const qint64 hours = (seconds + 1800) / 3600;
    const qint64 rest = hours % 24;
    return rest == 0 ? QStringLiteral("%1 d").arg(hours / 24)
                     : QStringLiteral("%1 d %2 h").arg(hours / 24).arg(rest);
}

QString SyncItem::rateText(qint64 bytesPerSecond)
{
    if (bytesPerSecond <= 1000000)
        return QString::number(bytesPerSecond / 1000) + QStringLiteral(" kB/s");
    return QString::number(bytesPerSecond / 1000000.0, 'g', 2) + QStringLiteral(" MB/s");
}

QString SyncItem::timeLeftText(qint64 bytesLeft, qint64 bytesPerSecond)
{
    if (bytesLeft <= 0)
        return QString();
    QString text =
        QLocale::c().formattedDataSize(bytesLeft, 1, QLocale::DataSizeTraditionalFormat) +
        QStringLiteral(" left");
    if (bytesPerSecond > 0) {
        // Rounded up, so 1001 bytes at 1000 a second take 2 s; a rate of zero never gets here.
        const qint64 seconds = (bytesLeft + bytesPerSecond - 1) / bytesPerSecond;
        text += QStringLiteral(", about ") + durationText(seconds);
    }
    return text;
}
