// The torrent creator's choices that no other client checks for us: the
// piece size for a folder's size, which files go in, in which order, the
// bytes it has always made, the admin's options, and what a new torrent of a
// folder changes for a player holding the previous one.

#include <cstdio>

#include <QFile>
#include <QtTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <libtorrent/torrent_info.hpp>

#include "common/globals.h"
#include "engine/torrentcreator.h"
#include "sandbox.h"
#include "torrentmaker.h"

using TestSupport::TorrentMaker;

namespace {

// A folder with fixed content: 40000 bytes of a pattern and a small text.
QString writePinnedFolder(TestSupport::Sandbox &sandbox)
{
    // These contents must stay as they are, byte for byte, since a pinned info-hash covers them. 7
    // and 251 share no divisor, so the pattern runs through all values from 0 to 250 before it
    // repeats. With the 14 bytes of mod.cpp the folder holds 40014 bytes: two pieces of 16384 and
    // part of a third.
    QByteArray pattern;
    for (int i = 0; i < 40000; ++i)
        pattern.append(char((i * 7) % 251));
    sandbox.writeFile(QStringLiteral("@pin/addons/a.pbo"), pattern);
    sandbox.writeFile(QStringLiteral("@pin/mod.cpp"), "name = \"pin\";\n");
    return sandbox.root() + QStringLiteral("/@pin");
}

// Reads a torrent back through libtorrent. The from_span tag picks the constructor that takes the
// bytes themselves instead of a file name; it throws if they are not a valid torrent.
lt::torrent_info parsed(const QByteArray &bytes)
{
    return lt::torrent_info(lt::span<char const>(bytes.constData(), bytes.size()), lt::from_span);
}

} // namespace

// The tests call the creator's static functions directly, and those that need files make a Sandbox
// of their own, so none depends on another having run.
class TestTorrentCreator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pieceSize_data();
    void pieceSize();
    void filesLeaveHiddenOutInAStableOrder();
    void defaultBytesAreTheOnesAlwaysMade();
    void optionsReachTheTorrent();
    void namesAndLinksThatCannotBePublished_data();
    void namesAndLinksThatCannotBePublished();
    void differenceOfTwoVersions();
};

// The rows pin the rule from both sides of its limits: the smallest power of two from 16 KiB to 16
// MiB that needs at most 2000 pieces. For 1 GiB, 512 KiB would make 2048 pieces, so 1 MiB is
// taken. At 100 GiB the upper limit wins over the count, and 6400 pieces are accepted.
void TestTorrentCreator::pieceSize_data()
{
    QTest::addColumn<qint64>("totalSize");
    QTest::addColumn<int>("pieceSize");

    constexpr qint64 KiB = 1024;
    constexpr qint64 MiB = 1024 * KiB;
    constexpr qint64 GiB = 1024 * MiB;
    QTest::newRow("one byte") << qint64(1) << int(16 * KiB);
    QTest::newRow("2000 smallest pieces") << 2000 * 16 * KiB << int(16 * KiB);
    QTest::newRow("one byte more") << 2000 * 16 * KiB + 1 << int(32 * KiB);
    QTest::newRow("1 GiB: 1024 pieces") << GiB << int(MiB);
    QTest::newRow("3.5 GiB: 1792 pieces") << 3 * GiB + GiB / 2 << int(2 * MiB);
    QTest::newRow("31.25 GiB: 2000 pieces") << 2000 * 16 * MiB << int(16 * MiB);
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
    // Written out of order on purpose, so a list in creation order would fail. The names config
    // and x are not hidden themselves; they must be left out because a folder above them is.
    for (const char *path : {"@mod/b.pbo", "@mod/addons/z.pbo", "@mod/addons/a.pbo", "@mod/A.txt",
                             "@mod/.hidden", "@mod/.git/config", "@mod/addons/.cache/x"})
        sandbox.writeFile(QLatin1String(path), "x");
    QCOMPARE(TorrentCreator::files(sandbox.root() + QStringLiteral("/@mod")),
             (QStringList{"A.txt", "addons/a.pbo", "addons/z.pbo", "b.pbo"}));
}

// Without options the creator gives the bytes it gave before it had any: the
// info-hash of a fixed folder is pinned, and so is everything around the
// piece hashes.
void TestTorrentCreator::defaultBytesAreTheOnesAlwaysMade()
{
    TestSupport::Sandbox sandbox;
    const QString folder = writePinnedFolder(sandbox);
    const TorrentCreator::Result result =
        TorrentCreator::create(folder, {QStringLiteral("http://127.0.0.1:1/announce")},
                               {QStringLiteral("http://127.0.0.1:2/mods/")});
    QVERIFY2(result.ok(), qPrintable(result.error));
    // The hash covers the whole info dictionary: names, lengths, order, piece size and piece
    // hashes. A change to any of these turns an unchanged folder into a different torrent for
    // clients that already have it.
    QCOMPARE(result.infoHash, QStringLiteral("2a2539262c7ed40ebbd4b9912a0ba4e865d6949e"));
    const QByteArray creator = TorrentCreator::creator().toUtf8();
    // Written out in bencoding, where each string carries its length in bytes and dictionary keys
    // are sorted. A creation date would stand between "created by" and "info"; without one, the
    // same folder gives the same bytes at any time. The creator's name is measured when the test
    // runs, so its length may change without breaking the check.
    const QByteArray head = "d8:announce27:http://127.0.0.1:1/announce10:created by" +
                            QByteArray::number(creator.size()) + ':' + creator +
                            "4:infod5:filesld6:lengthi40000e4:pathl6:addons5:a.pboeed6:lengthi14e4:"
                            "pathl7:mod.cppeee4:name4:@pin12:piece lengthi16384e6:pieces60:";
    // The first e closes the info dictionary and the last one the torrent. The 60 bytes skipped
    // before it are three SHA-1 hashes of 20 bytes, one for each piece; the pinned info-hash
    // already covers them.
    const QByteArray tail = "e8:url-list24:http://127.0.0.1:2/mods/e";
    QCOMPARE(result.torrent.left(head.size()), head);
    QCOMPARE(result.torrent.mid(head.size() + 60), tail);
    QCOMPARE(result.torrent.size(), head.size() + 60 + tail.size());
}

void TestTorrentCreator::optionsReachTheTorrent()
{
    TestSupport::Sandbox sandbox;
    const QString folder = writePinnedFolder(sandbox);
    const QStringList trackers = {QStringLiteral("http://127.0.0.1:1/announce")};
    const TorrentCreator::Result plain = TorrentCreator::create(folder, trackers, {});
    TorrentCreator::Options options;
    // Differs from the default on purpose: 40014 bytes fit in one piece of 65536, where the
    // automatic choice of 16384 makes three. The piece count of 1 below thus shows that the option
    // was used.
    options.pieceSize = 64 * 1024;
    options.isPrivate = true;
    options.comment = QStringLiteral("Main EU mods");
    options.source = QStringLiteral("main-eu");
    const TorrentCreator::Result chosen = TorrentCreator::create(folder, trackers, {}, options);
    QVERIFY2(chosen.ok(), qPrintable(chosen.error));
    const lt::torrent_info info = parsed(chosen.torrent);
    QCOMPARE(info.piece_length(), 64 * 1024);
    QCOMPARE(chosen.pieceCount, 1);
    QVERIFY(info.priv());
    QCOMPARE(QString::fromStdString(info.comment()), options.comment);
    // Looked for in its bencoded form, key and value each with its length, so the text has to be
    // the value of source and not just appear somewhere.
    QVERIFY(chosen.torrent.contains("6:source7:main-eu"));
    // The source is part of the info dictionary: another info-hash, which the
    // result reports as the torrent has it.
    QVERIFY(chosen.infoHash != plain.infoHash);
    // The expected hash is worked out from the finished torrent's bytes, so a hash taken before
    // the options were applied would be caught.
    QCOMPARE(chosen.infoHash, TorrentMaker::infoHashV1(chosen.torrent));

    // A comment alone leaves the info-hash as it was.
    TorrentCreator::Options commentOnly;
    // The comment lies outside the info dictionary, so the torrent's bytes change while its
    // identity does not.
    commentOnly.comment = QStringLiteral("just a note");
    const TorrentCreator::Result commented =
        TorrentCreator::create(folder, trackers, {}, commentOnly);
    QCOMPARE(commented.infoHash, plain.infoHash);
    QVERIFY(commented.torrent != plain.torrent);

    // Both limits are included. 48 KiB is within them and a multiple of 16 KiB, but not a power of
    // two; 8 KiB is a power of two but too small.
    QVERIFY(TorrentCreator::usablePieceSize(16 * 1024));
    QVERIFY(TorrentCreator::usablePieceSize(16 * 1024 * 1024));
    QVERIFY(!TorrentCreator::usablePieceSize(48 * 1024));
    QVERIFY(!TorrentCreator::usablePieceSize(8 * 1024));
}

// kind picks what the test puts into the folder; an empty message means that creating must
// succeed. The doubled backslash expects the offending byte spelled out as the four characters
// \xe9, which keeps the message itself readable.
void TestTorrentCreator::namesAndLinksThatCannotBePublished_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("a name that is not UTF-8") << "bad name"
                                              << "/@mod/addons/caf\\xe9.pbo is not valid UTF-8";
    QTest::newRow("a folder name that is not UTF-8") << "bad folder"
                                                     << "/@mod/d\\xfcr is not valid UTF-8";
    QTest::newRow("a link to a file outside") << "link out"
                                              << "/@mod/link-out leads outside the folder";
    QTest::newRow("a link to a folder outside") << "folder link out"
                                                << "/@mod/outside-dir leads outside the folder";
    QTest::newRow("a link inside the folder is followed") << "link in"
                                                          << "";
}

void TestTorrentCreator::namesAndLinksThatCannotBePublished()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
#ifdef Q_OS_WIN
    // The rest is compiled only elsewhere, since it uses the POSIX mkdir and raw byte names.
    QSKIP("File names there are UTF-16 and links need rights a test does not have");
#else
    TestSupport::Sandbox sandbox;
    // One good file is there in each case, so an empty list later on comes from the refusal and
    // not from an empty folder.
    sandbox.writeFile(QStringLiteral("@mod/addons/ok.pbo"), "12345");
    sandbox.writeFile(QStringLiteral("outside/secret"), "secret");
    const QString mod = sandbox.root() + QStringLiteral("/@mod");
    const QByteArray encodedMod = QFile::encodeName(mod);
    if (kind == QLatin1String("bad name")) {
        // Written through the raw name: QFile would re-encode a decoded one.
        FILE *raw = std::fopen((encodedMod + "/addons/caf\xe9.pbo").constData(), "w");
        // 0xE9 opens a three-byte sequence in UTF-8, and the dot after it cannot continue one, so
        // the name is invalid.
        QVERIFY(raw);
        std::fputs("x", raw);
        std::fclose(raw);
    } else if (kind == QLatin1String("bad folder")) {
        QVERIFY(QDir().mkpath(mod));
        // The folder stays empty: its own name must be refused even though no file path leads
        // through it. The escape ends before the r, which is not a hex digit.
        QCOMPARE(::mkdir((encodedMod + "/d\xfcr").constData(), 0755), 0);
    } else if (kind == QLatin1String("link out")) {
        // QFile::link takes the target first and the new link second.
        QVERIFY(QFile::link(sandbox.root() + QStringLiteral("/outside/secret"),
                            mod + QStringLiteral("/link-out")));
    } else if (kind == QLatin1String("folder link out")) {
        QVERIFY(QFile::link(sandbox.root() + QStringLiteral("/outside"),
                            mod + QStringLiteral("/outside-dir")));
    } else {
        QVERIFY(
            QFile::link(mod + QStringLiteral("/addons/ok.pbo"), mod + QStringLiteral("/copy.pbo")));
    }
    QString error;
    // Listing and creating are both tried on the same folder, because each has to report the
    // problem by itself.
    const QStringList files = TorrentCreator::files(mod, &error);
    const TorrentCreator::Result result =
        TorrentCreator::create(mod, {QStringLiteral("http://127.0.0.1:1/announce")}, {});
    if (message.isEmpty()) {
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(files, (QStringList{"addons/ok.pbo", "copy.pbo"}));
        // ok.pbo has 5 bytes and the link to it counts as a second file with the same content,
        // hence 10.
        QCOMPARE(result.totalSize, qint64(10));
        return;
    }
    // One bad entry refuses the whole folder: no partial list and no torrent that silently lacks a
    // file. The messages are searched, not compared whole, as the sandbox's path comes before the
    // expected part.
    QVERIFY(files.isEmpty());
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(!result.ok());
    QVERIFY2(result.error.contains(message), qPrintable(result.error));
    QVERIFY(result.torrent.isEmpty());
#endif
}

// A player with the first version: one file changed inside its own pieces,
// one added, one removed, one left as it was.
void TestTorrentCreator::differenceOfTwoVersions()
{
    TestSupport::Sandbox sandbox;
    const QStringList trackers = {QStringLiteral("http://127.0.0.1:1/announce")};
    // All sizes are multiples of 16 KiB, the piece size chosen for 144 KiB, so files begin and end
    // on piece borders: a.pbo has pieces 0 to 3, b.pbo 4 to 6, c.pbo 7 and 8. No piece is shared,
    // so each change can be pinned to one file, which is why unsure is expected to be empty.
    const QString folder = TorrentMaker::writeModFolder(
        sandbox.root(), QStringLiteral("@mod"),
        {{"addons/a.pbo", 64 * 1024}, {"addons/b.pbo", 48 * 1024}, {"addons/c.pbo", 32 * 1024}}, 7);
    const TorrentCreator::Result first = TorrentCreator::create(folder, trackers, {});
    QVERIFY(first.ok());

    // b.pbo: 16 KiB in its middle replaced; c.pbo goes; d.pbo is new.
    QFile b(folder + QStringLiteral("/addons/b.pbo"));
    // ReadWrite keeps the existing content, where WriteOnly alone would truncate the file. b.pbo
    // stays at 48 KiB and only its second piece differs, so the change shows in the hashes and not
    // in the size.
    QVERIFY(b.open(QIODevice::ReadWrite));
    QVERIFY(b.seek(16 * 1024));
    b.write(QByteArray(16 * 1024, 'z'));
    // Closing flushes the new bytes, which must be on disk before the second torrent is made.
    b.close();
    QVERIFY(QFile::remove(folder + QStringLiteral("/addons/c.pbo")));
    sandbox.writeFile(QStringLiteral("@mod/addons/d.pbo"), QByteArray(16 * 1024, 'd'));
    const TorrentCreator::Result second = TorrentCreator::create(folder, trackers, {});
    QVERIFY(second.ok());

    // The older torrent comes first. By now the folder holds the files of the second version.
    const TorrentCreator::Difference difference =
        TorrentCreator::difference(first.torrent, second.torrent, folder);
    QVERIFY2(difference.error.isEmpty(), qPrintable(difference.error));
    QCOMPARE(difference.added, QStringList{"addons/d.pbo"});
    QCOMPARE(difference.sizes.value("addons/d.pbo"), qint64(16 * 1024));
    QCOMPARE(difference.changed, QStringList{"addons/b.pbo"});
    QCOMPARE(difference.unsure, QStringList());
    QCOMPARE(difference.removed, QStringList{"addons/c.pbo"});
    // The changed piece of b.pbo and the new file's piece.
    QCOMPARE(difference.downloadBytes, qint64(2 * 16 * 1024));

    // The same torrent twice: nothing to download, nothing changed.
    const TorrentCreator::Difference none =
        TorrentCreator::difference(second.torrent, second.torrent, folder);
    QVERIFY(none.added.isEmpty() && none.changed.isEmpty() && none.removed.isEmpty());
    QCOMPARE(none.downloadBytes, qint64(0));
}

// The tests need an application object but no display.
QTEST_GUILESS_MAIN(TestTorrentCreator)
#include "tst_torrentcreator.moc"
