/*
 * Checks SyncItem's text and number helpers, its status handling and the TransferRate meter
 * against tables of expected values. Qt Test runs a slot ending in _data first, then calls the
 * slot of the same base name once per row, where QFETCH reads the columns by name. Names and types
 * must agree between the two halves of a pair, as they are matched only at run time. Each row
 * builds its own meter or item, so no state passes from one to the next.
 */
#include <QtTest>

#include "model/syncitem.h"
#include "model/transferrate.h"

namespace {
// Fixed answers and empty actions make a SyncItem that can be built without a mod or a running
// sync behind it.
class TestItem : public SyncItem
{
public:
    TestItem() : SyncItem(QStringLiteral("item")) {}
    bool optional() override { return true; }
    bool ticked() override { return false; }
    void checkboxClicked() override {}
    void check() override {}
    QString progressStr() override { return QString(); }
    void processCompletion() override {}
};
} // namespace

class TestSyncItem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formats_data();
    void formats();
    void progressFraction_data();
    void progressFraction();
    void transferRate_data();
    void transferRate();
    void workingSet_data();
    void workingSet();
    void newItemHasNoSyncConnection();
};

// One table serves four formatters, chosen by kind, which also decides what a and b mean: bytes
// for size, seconds for eta, total then done bytes for progress, bytes left then bytes per second
// for left. The size and eta calls ignore b.
void TestSyncItem::formats_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<QString>("expected");

    constexpr qint64 MiB = 1048576;
    // Zero gives the placeholder, not 0.00 B. The unit changes above 1024, not at it: 1024 stays
    // in bytes, while 1025 / 1024 = 1.001 becomes 1.00 kB.
    QTest::newRow("size 0") << "size" << qint64(0) << qint64(0) << "??.?? MB";
    QTest::newRow("size 512") << "size" << qint64(512) << qint64(0) << "512.00 B";
    QTest::newRow("size 1024") << "size" << qint64(1024) << qint64(0) << "1024.00 B";
    QTest::newRow("size 1025") << "size" << qint64(1025) << qint64(0) << "1.00 kB";
    QTest::newRow("size 1.5 MB") << "size" << qint64(1572864) << qint64(0) << "1.50 MB";
    QTest::newRow("size 1.5 GB") << "size" << qint64(1610612736) << qint64(0) << "1.50 GB";
    // The cast has to come before the product, because 2048 * 1073741824 is 2^41 and would
    // overflow an int.
    QTest::newRow("size 2048 GB") << "size" << qint64(2048) * 1073741824 << qint64(0)
                                  << "2048.00 GB";
    QTest::newRow("eta 3661") << "eta" << qint64(3661) << qint64(0) << "01:01:01";
    // The clock has no day part, so whole days are dropped: 25 h reads as 1 h, and -1 wraps back
    // to one second before midnight. Likewise 21474835 s is 248 days and 47635 s, of which
    // 13:13:55 remains; one second more gives the placeholder.
    QTest::newRow("eta 25 h") << "eta" << qint64(25 * 3600) << qint64(0) << "01:00:00";
    QTest::newRow("eta 0") << "eta" << qint64(0) << qint64(0) << "00:00:00";
    QTest::newRow("eta max") << "eta" << qint64(21474836) << qint64(0) << "??:??:??";
    QTest::newRow("eta below max") << "eta" << qint64(21474835) << qint64(0) << "13:13:55";
    QTest::newRow("eta negative") << "eta" << qint64(-1) << qint64(0) << "23:59:59";
    QTest::newRow("progress complete") << "progress" << 100 * MiB << 100 * MiB << "100 / 100";
    // Done is cut, not rounded, so 99.5 of 100 does not look finished. The total goes up instead:
    // 5 bytes count as 1.
    QTest::newRow("progress 99.5") << "progress" << 100 * MiB << qint64(99.5 * MiB) << "99 / 100";
    QTest::newRow("progress 5.5 of 10") << "progress" << 10 * MiB << qint64(5.5 * MiB) << "5 / 10";
    QTest::newRow("progress 5 bytes") << "progress" << qint64(5) << qint64(0) << "0 / 1";
    QTest::newRow("progress 1 MiB short") << "progress" << 10 * MiB << MiB << "0 / 10";
    QTest::newRow("progress total -1") << "progress" << qint64(-1) << qint64(0) << "???";
    QTest::newRow("progress done -1") << "progress" << qint64(10) << qint64(-1) << "???";
    QTest::newRow("progress both 0") << "progress" << qint64(0) << qint64(0) << "0 / 0";

    // Time left: bytes left, bytes per second.
    constexpr qint64 MB = 1000000;
    // Sizes are shown in units of 1024 while the rates here are multiples of 1000000, so 30 * MB
    // bytes read as 28.6 MB yet take 30 s. With nothing left the text is empty; a rate of 0 drops
    // the time, as there is nothing to divide by.
    QTest::newRow("left nothing") << "left" << qint64(0) << 10 * MB << "";
    QTest::newRow("left negative") << "left" << qint64(-5) << 10 * MB << "";
    QTest::newRow("left no rate") << "left" << 350 * MiB << qint64(0) << "350.0 MB left";
    QTest::newRow("left bytes") << "left" << qint64(500) << qint64(0) << "500 bytes left";
    QTest::newRow("left 1.2 GB, 2 min")
        << "left" << qint64(1288490189) << 10 * MB << "1.2 GB left, about 2 min";
    QTest::newRow("left seconds") << "left" << 30 * MB << MB << "28.6 MB left, about 30 s";
    QTest::newRow("left under a second") << "left" << qint64(1) << MB << "1 bytes left, about 1 s";
    // 3576 s is 59.6 min, which rounds to 60 and must then be shown as 1 h, not as 60 min.
    QTest::newRow("left 59.6 min is an hour")
        << "left" << qint64(3576) * MB << MB << "3.3 GB left, about 1 h";
    QTest::newRow("left hours") << "left" << qint64(3 * 3600 + 5 * 60) * MB << MB
                                << "10.3 GB left, about 3 h 5 min";
    QTest::newRow("left days") << "left" << qint64(52 * 3600) * MB << MB
                               << "174.3 GB left, about 2 d 4 h";
}

void TestSyncItem::formats()
{
    QFETCH(QString, kind);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(QString, expected);
    QString actual;
    // A kind not named here falls through to progressText, so a new formatter needs a branch as
    // well as rows. The cast means eta rows must stay within the range of int.
    if (kind == QLatin1String("size"))
        actual = SyncItem::sizeText(a);
    else if (kind == QLatin1String("eta"))
        actual = SyncItem::etaText(int(a));
    else if (kind == QLatin1String("left"))
        actual = SyncItem::timeLeftText(a, b);
    else
        actual = SyncItem::progressText(a, b);
    QCOMPARE(actual, expected);
}

void TestSyncItem::progressFraction_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<double>("fraction");
    QTest::newRow("half") << qint64(200) << qint64(100) << 0.5;
    QTest::newRow("nothing yet") << qint64(200) << qint64(0) << 0.0;
    QTest::newRow("complete") << qint64(200) << qint64(200) << 1.0;
    QTest::newRow("one byte short") << qint64(200) << qint64(199) << 0.995;
    // The counts are read one after the other while they change.
    QTest::newRow("done ahead of total") << qint64(200) << qint64(300) << 1.0;
    // -1.0 says that no fraction can be given, as opposed to 0.0 for a transfer that has not
    // begun. A total of 0 belongs here too, since 0 / 0 has no value.
    QTest::newRow("total unknown") << qint64(-1) << qint64(0) << -1.0;
    QTest::newRow("done unknown") << qint64(200) << qint64(-1) << -1.0;
    QTest::newRow("nothing to transfer") << qint64(0) << qint64(0) << -1.0;
}

void TestSyncItem::progressFraction()
{
    QFETCH(qint64, total);
    QFETCH(qint64, done);
    QFETCH(double, fraction);
    QCOMPARE(SyncItem::progressFraction(total, done), fraction);
}

void TestSyncItem::transferRate_data()
{
    // Samples as pairs of milliseconds and done bytes.
    QTest::addColumn<QList<qint64>>("samples");
    QTest::addColumn<qint64>("rate");
    QTest::newRow("no sample") << QList<qint64>{} << qint64(0);
    // The 5000 bytes present at the first sample are a starting point, not a transfer; a rate
    // needs a second sample.
    QTest::newRow("one sample") << QList<qint64>{0, 5000} << qint64(0);
    QTest::newRow("steady") << QList<qint64>{0, 0, 1000, 2000, 2000, 4000} << qint64(2000);
    QTest::newRow("uneven ticks") << QList<qint64>{0, 0, 1500, 3000, 2400, 4800} << qint64(2000);
    QTest::newRow("a slow tick is smoothed")
        << QList<qint64>{0, 0, 1000, 2000, 2000, 4000, 3000, 4000, 4000, 6000} << qint64(1500);
    // Ten ticks at 1000 B/s after a stall: the stall has left the window.
    QList<qint64> recovered;
    // Done stays 0 up to t = 4 and reaches 10000 at t = 14. Over the whole span that is 10000 /
    // 14, about 714 B/s, so 1000 comes out only if the samples before t = 4 no longer count.
    for (qint64 t = 0; t <= 14; ++t)
        recovered << t * 1000 << qMax<qint64>(t - 4, 0) * 1000;
    QTest::newRow("old ticks drop out") << recovered << qint64(1000);
    // A check found damage: fewer bytes than before, counting starts over.
    QTest::newRow("done falls back")
        << QList<qint64>{0, 0, 1000, 9000, 2000, 3000, 3000, 5000} << qint64(2000);
    // Two samples in the same millisecond leave no time to divide by. In the row before, the drop
    // from 9000 to 3000 discards what came earlier, and 2000 bytes in the last 1000 ms give the
    // rate.
    QTest::newRow("no time between") << QList<qint64>{1000, 0, 1000, 5000} << qint64(0);
}

void TestSyncItem::transferRate()
{
    QFETCH(QList<qint64>, samples);
    QFETCH(qint64, rate);
    TransferRate transfer;
    // The flat list is read in pairs, time first; the bound i + 1 keeps an odd last value from
    // being read past the end.
    for (int i = 0; i + 1 < samples.size(); i += 2)
        transfer.add(samples.at(i), samples.at(i + 1));
    QCOMPARE(transfer.bytesPerSecond(), rate);
    transfer.reset();
    QCOMPARE(transfer.bytesPerSecond(), qint64(0));
}

void TestSyncItem::workingSet_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("active");
    // Active does not mean that data moves: Queued and No Peers count, and so does Ready and
    // Paused, although Paused alone does not. Looking for a single word in the text would
    // therefore sort some of these wrongly.
    const QStringList activeTexts{"Downloading...", "Checking...",      "Downloading Patch...",
                                  "No Peers",       "Patching...",      "Queued",
                                  "Ready",          "Ready and Paused", "Checking Patches...",
                                  "Moving files..."};
    for (const QString &s : activeTexts)
        QTest::newRow(qPrintable(s)) << s << true;
    const QStringList inactiveTexts{"Waiting...",
                                    "Paused",
                                    "Inactive",
                                    "Starting...",
                                    "Extracting Patch...",
                                    "Error: ",
                                    "Error: disk full",
                                    "No Sync Connection.",
                                    "Processing new mods..."};
    for (const QString &s : inactiveTexts)
        QTest::newRow(qPrintable(s)) << s << false;
}

void TestSyncItem::workingSet()
{
    QFETCH(QString, status);
    QFETCH(bool, active);
    TestItem item;
    item.setStatus(status);
    QCOMPARE(item.statusStr(), status);
    QCOMPARE(item.active(), active);
}

void TestSyncItem::newItemHasNoSyncConnection()
{
    TestItem item;
    QCOMPARE(item.statusStr(), QStringLiteral("No Sync Connection."));
    QCOMPARE(item.name(), QStringLiteral("item"));
    QCOMPARE(item.sizeStr(), QStringLiteral("??.?? MB"));
    QCOMPARE(item.checkText(), QStringLiteral("false"));
    // Setting the same status again must leave it as it is.
    item.setStatus(QStringLiteral("Ready"));
    item.setStatus(QStringLiteral("Ready"));
    QCOMPARE(item.statusStr(), QStringLiteral("Ready"));
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestSyncItem)
#include "tst_syncitem.moc"
