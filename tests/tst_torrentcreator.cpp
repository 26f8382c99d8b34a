// The torrent creator's choices that no other client checks for us: the
// piece size for a folder's size, and which files go in, in which order.

#include <QtTest>

#include "engine/torrentcreator.h"
#include "sandbox.h"

class TestTorrentCreator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pieceSize_data();
    void pieceSize();
    void filesLeaveHiddenOutInAStableOrder();
};

void TestTorrentCreator::pieceSize_data()
{
    QTest::addColumn<qint64>("totalSize");
    QTest::addColumn<int>("pieceSize");

    constexpr qint64 KiB = 1024;
    constexpr qint64 MiB = 1024 * KiB;
    constexpr qint64 GiB = 1024 * MiB;
    QTest::newRow("one byte") << qint64(1) << int(16 * KiB);
    QTest::newRow("2000 smallest pieces") << 2000 * 16 * KiB << int(16 * KiB);
    // 32,768,001 bytes would take 2001 pieces of 16 KiB, so the size doubles; the row above, with
    // exactly 2000, still keeps the small one.
    QTest::newRow("one byte more") << 2000 * 16 * KiB + 1 << int(32 * KiB);
    QTest::newRow("1 GiB: 1024 pieces") << GiB << int(MiB);
    QTest::newRow("3.5 GiB: 1792 pieces") << 3 * GiB + GiB / 2 << int(2 * MiB);
    QTest::newRow("31.25 GiB: 2000 pieces") << 2000 * 16 * MiB << int(16 * MiB);
    // Pieces of 16 MiB make 6400 of them here: the upper limit on the size wins over the 2000
    // pieces.
    QTest::newRow("100 GiB: no larger than 16 MiB") << 100 * GiB << int(16 * MiB);
}

void TestTorrentCreator::pieceSize()
{
    QFETCH(qint64, totalSize);
    QFETCH(int, pieceSize);
    QCOMPARE(TorrentCreator::pieceSizeFor(totalSize), pieceSize);
}

void TestTorrentCreator::filesLeaveHiddenOutInAStableOrder()
{
    TestSupport::Sandbox sandbox;
    // Hidden names come as a file, as a folder and as a folder further down; the plain files
    // inside the hidden folders must stay out too.
    for (const char *path : {"@mod/b.pbo", "@mod/addons/z.pbo", "@mod/addons/a.pbo", "@mod/A.txt",
                             "@mod/.hidden", "@mod/.git/config", "@mod/addons/.cache/x"})
        sandbox.writeFile(QLatin1String(path), "x");
    // Paths are relative to the folder and sorted as whole strings, so "b.pbo" comes after
    // everything in "addons".
    QCOMPARE(TorrentCreator::files(sandbox.root() + QStringLiteral("/@mod")),
             (QStringList{"A.txt", "addons/a.pbo", "addons/z.pbo", "b.pbo"}));
}

QTEST_GUILESS_MAIN(TestTorrentCreator)
#include "tst_torrentcreator.moc"
