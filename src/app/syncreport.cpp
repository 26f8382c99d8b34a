/*
 * Turns one list of mod states into a text line for people and a JSON document for monitoring, and
 * saves that document to disk. Both reports add up the ready mods and the bytes in a single pass
 * and cap the summed done bytes at the total, so their overall figures agree for the same list.
 * Nothing is kept between calls: the overall rate comes from the caller, and only the document's
 * timestamp is read from the clock.
 */
#include "app/syncreport.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "model/syncitem.h"

namespace {

QString amount(double bytes, double unit, const char *name)
{
    return QString::number(bytes / unit, 'f', 1) + QLatin1Char(' ') + QLatin1String(name);
}

// "3.2/18.0 GB": both in the unit the total reads best in.
QString doneOfTotal(qint64 done, qint64 total)
{
    // The total alone picks the decimal unit, so a small start can read as nothing: 40000000 of
    // 18000000000 bytes gives "0.0/18.0 GB".
    double unit = 1e3;
    const char *name = "kB";
    if (total >= 1000000000) {
        unit = 1e9;
        name = "GB";
    } else if (total >= 1000000) {
        unit = 1e6;
        name = "MB";
    }
    return QString::number(done / unit, 'f', 1) + QLatin1Char('/') + amount(total, unit, name);
}

QString rateText(qint64 bytesPerSecond)
{
    // Whole numbers come from integer division, which cuts instead of rounding: 48900000 gives "48
    // MB/s", 999999 gives "999 kB/s" and anything below 1000 gives "0 kB/s".
    if (bytesPerSecond >= 10000000)
        return QString::number(bytesPerSecond / 1000000) + QStringLiteral(" MB/s");
    if (bytesPerSecond >= 1000000)
        return QString::number(bytesPerSecond / 1e6, 'f', 1) + QStringLiteral(" MB/s");
    return QString::number(bytesPerSecond / 1000) + QStringLiteral(" kB/s");
}

QJsonValue countOrNull(int count)
{
    // A default QJsonValue is null, which keeps an unknown count apart from a real 0.
    return count < 0 ? QJsonValue() : QJsonValue(count);
}

} // namespace

QString SyncReport::progressLine(const QList<ModState> &mods, qint64 rate)
{
    int ready = 0;
    qint64 done = 0;
    qint64 total = 0;
    qint64 toCome = 0;
    QStringList notable;
    for (const ModState &mod : mods) {
        if (mod.ready)
            ++ready;
        if (mod.notable)
            notable << mod.name + QStringLiteral(": ") + mod.status;
        // Not an else: a mod with both texts gets two entries, its status first.
        if (!mod.news.isEmpty())
            notable << mod.name + QStringLiteral(": ") + mod.news;
        total += mod.bytesTotal;
        done += mod.bytesDone;
        // A 0 is taken as given; only a negative value falls back to the difference. The floor at
        // 0 keeps a mod that is past its total from shrinking what the others still need.
        toCome += mod.bytesToCome >= 0 ? mod.bytesToCome
                                       : qMax<qint64>(0, mod.bytesTotal - mod.bytesDone);
    }
    done = qMin(done, total);

    QString line = QStringLiteral("%1/%2 mods ready  ").arg(ready).arg(mods.size()) +
                   doneOfTotal(done, total) + QStringLiteral("  ") + rateText(rate);
    // The rate test also guards the division, which yields whole seconds: 4300000000 bytes at
    // 48000000 per second give 89.
    if (ready < mods.size() && rate > 0 && toCome > 0)
        line += QStringLiteral("  about %1 left").arg(SyncItem::durationText(toCome / rate));
    for (const QString &text : qAsConst(notable))
        line += QStringLiteral("  ") + text;
    return line;
}

QString SyncReport::stateName(State state)
{
    switch (state) {
    case State::Running:
        return QStringLiteral("running");
    case State::Ready:
        return QStringLiteral("ready");
    case State::NotReady:
        return QStringLiteral("not ready");
    case State::Failed:
        return QStringLiteral("failed");
    case State::TimedOut:
        return QStringLiteral("timed out");
    case State::Stopped:
        return QStringLiteral("stopped");
    }
    return QString();
}

QByteArray SyncReport::statusDocument(const QString &job, const QString &folder, State state,
                                      int exitCode, const QList<ModState> &mods, qint64 rate)
{
    QJsonArray list;
    int ready = 0;
    qint64 done = 0;
    qint64 total = 0;
    for (const ModState &mod : mods) {
        // Each entry carries its bytes uncapped, so the entries can add up to more than the
        // document's own bytesDone.
        list.append(QJsonObject{
            {QStringLiteral("name"), mod.name},
            {QStringLiteral("folder"), mod.folder},
            {QStringLiteral("status"), mod.status},
            {QStringLiteral("ready"), mod.ready},
            {QStringLiteral("bytesDone"), mod.bytesDone},
            {QStringLiteral("bytesTotal"), mod.bytesTotal},
            {QStringLiteral("rate"), mod.rate},
            {QStringLiteral("peers"), countOrNull(mod.peers)},
            {QStringLiteral("seeds"), countOrNull(mod.seeds)},
            {QStringLiteral("trackerError"), mod.trackerError},
            {QStringLiteral("lastError"), mod.lastError},
        });
        ready += mod.ready ? 1 : 0;
        done += mod.bytesDone;
        total += mod.bytesTotal;
    }
    // An exit code of 0 is written as a number; only a negative one becomes null.
    const QJsonObject document{
        {QStringLiteral("job"), job},
        {QStringLiteral("folder"), QDir::toNativeSeparators(folder)},
        {QStringLiteral("state"), stateName(state)},
        {QStringLiteral("exitCode"), exitCode < 0 ? QJsonValue() : QJsonValue(exitCode)},
        {QStringLiteral("updated"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("modsReady"), ready},
        {QStringLiteral("modsTotal"), mods.size()},
        {QStringLiteral("bytesDone"), qMin(done, total)},
        {QStringLiteral("bytesTotal"), total},
        {QStringLiteral("rate"), rate},
        {QStringLiteral("mods"), list},
    };
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

bool SyncReport::writeStatusFile(const QString &path, const QByteArray &document, QString *error)
{
    // The temporary file is created next to the target, so the folder must already exist.
    QSaveFile file(path);
    // The tests run in order: a short write ends the chain before the commit, and the old file
    // stays.
    if (file.open(QIODevice::WriteOnly) && file.write(document) == document.size() && file.commit())
        return true;
    *error = file.errorString();
    return false;
}
