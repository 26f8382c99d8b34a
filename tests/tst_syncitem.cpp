#include <QtTest>

#include "model/syncitem.h"

namespace {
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
    void workingSet_data();
    void workingSet();
    void newItemHasNoSyncConnection();
};

void TestSyncItem::formats_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");
    QTest::addColumn<QString>("expected");

    constexpr qint64 MiB = 1048576;
    QTest::newRow("size 0") << "size" << qint64(0) << qint64(0) << "??.?? MB";
    QTest::newRow("size 512") << "size" << qint64(512) << qint64(0) << "512.00 B";
    QTest::newRow("size 1024") << "size" << qint64(1024) << qint64(0) << "1024.00 B";
    QTest::newRow("size 1025") << "size" << qint64(1025) << qint64(0) << "1.00 kB";
    QTest::newRow("size 1.5 MB") << "size" << qint64(1572864) << qint64(0) << "1.50 MB";
    QTest::newRow("size 1.5 GB") << "size" << qint64(1610612736) << qint64(0) << "1.50 GB";
    QTest::newRow("size 2048 GB") << "size" << qint64(2048) * 1073741824 << qint64(0) << "2048.00 GB";
    QTest::newRow("eta 3661") << "eta" << qint64(3661) << qint64(0) << "01:01:01";
    QTest::newRow("eta 25 h") << "eta" << qint64(25 * 3600) << qint64(0) << "01:00:00";
    QTest::newRow("eta 0") << "eta" << qint64(0) << qint64(0) << "00:00:00";
    QTest::newRow("eta max") << "eta" << qint64(21474836) << qint64(0) << "??:??:??";
    QTest::newRow("eta below max") << "eta" << qint64(21474835) << qint64(0) << "13:13:55";
    QTest::newRow("eta negative") << "eta" << qint64(-1) << qint64(0) << "23:59:59";
    QTest::newRow("progress complete") << "progress" << 100 * MiB << 100 * MiB << "100 / 100";
    QTest::newRow("progress 99.5") << "progress" << 100 * MiB << qint64(99.5 * MiB) << "99 / 100";
    QTest::newRow("progress 5.5 of 10") << "progress" << 10 * MiB << qint64(5.5 * MiB) << "5 / 10";
    QTest::newRow("progress 5 bytes") << "progress" << qint64(5) << qint64(0) << "0 / 1";
    QTest::newRow("progress 1 MiB short") << "progress" << 10 * MiB << MiB << "0 / 10";
    QTest::newRow("progress total -1") << "progress" << qint64(-1) << qint64(0) << "???";
    QTest::newRow("progress done -1") << "progress" << qint64(10) << qint64(-1) << "???";
    QTest::newRow("progress both 0") << "progress" << qint64(0) << qint64(0) << "0 / 0";
}

void TestSyncItem::formats()
{
    QFETCH(QString, kind);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    QFETCH(QString, expected);
    QString actual;
    if (kind == QLatin1String("size"))
        actual = SyncItem::sizeText(a);
    else if (kind == QLatin1String("eta"))
        actual = SyncItem::etaText(int(a));
    else
        actual = SyncItem::progressText(a, b);
    QCOMPARE(actual, expected);
}

void TestSyncItem::workingSet_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("active");
    const QStringList activeTexts{"Downloading...", "Checking...", "Downloading Patch...", "No Peers",
                                  "Patching...", "Queued", "Ready", "Ready and Paused",
                                  "Checking Patches...", "Moving files..."};
    for (const QString &s : activeTexts)
        QTest::newRow(qPrintable(s)) << s << true;
    const QStringList inactiveTexts{"Waiting...", "Paused", "Inactive", "Starting...",
                                    "Extracting Patch...", "Error: ", "Error: disk full",
                                    "No Sync Connection.", "Processing new mods..."};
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
    item.setStatus(QStringLiteral("Ready"));
    item.setStatus(QStringLiteral("Ready"));
    QCOMPARE(item.statusStr(), QStringLiteral("Ready"));
}

QTEST_GUILESS_MAIN(TestSyncItem)
#include "tst_syncitem.moc"
