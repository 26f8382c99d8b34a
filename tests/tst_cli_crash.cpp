// The program killed half-way through a download, as a crash or a power loss
// ends it: the built program as a mirror on a local swarm, SIGKILL while one
// mod is still coming from a slow seeder, then a restart. Nothing stored is
// damaged, no .torrent is fetched again, what was on disk is not downloaded
// again, and a mod finished before the kill is not hashed again.

#include <algorithm>
#include <csignal>

#include <sys/types.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include "httpserver.h"
#include "programcopy.h"
#include "sandbox.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"

using TestSupport::ProcessGuard;
using TestSupport::TorrentMaker;

namespace {

constexpr int kPieceSize = 65536;
constexpr qint64 kLargeSize = 6 * 1024 * 1024;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

lt::torrent_info infoOf(const QByteArray &torrent)
{
    return lt::torrent_info(lt::span<char const>(torrent.constData(), torrent.size()),
                            lt::from_span);
}

// Pieces the resume data says are there; -1 when it does not read.
int piecesIn(const QByteArray &resume, const QString &hash)
{
    lt::error_code ec;
    const lt::add_torrent_params params =
        lt::read_resume_data(lt::span<char const>(resume.constData(), resume.size()), ec);
    if (resume.isEmpty() || ec ||
        QString::fromLatin1(QByteArray(params.info_hashes.v1.data(), 20).toHex()) != hash)
        return -1;
    return int(std::count(params.have_pieces.begin(), params.have_pieces.end(), true));
}

// Pieces of a one-file mod whose bytes on disk match their hash.
int verifiedPieces(const QByteArray &torrent, const QString &file)
{
    const lt::torrent_info info = infoOf(torrent);
    QFile data(file);
    if (!data.open(QIODevice::ReadOnly))
        return 0;
    int verified = 0;
    for (const lt::piece_index_t piece : info.piece_range()) {
        data.seek(qint64(static_cast<int>(piece)) * info.piece_length());
        const QByteArray bytes = data.read(info.piece_size(piece));
        const lt::sha1_hash expected = info.hash_for_piece(piece);
        if (bytes.size() == info.piece_size(piece) &&
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha1) ==
                QByteArray(expected.data(), int(expected.size())))
            ++verified;
    }
    return verified;
}

} // namespace

class TestCliCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedMirrorResumes();
};

void TestCliCrash::killedMirrorResumes()
{
    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QHash<QString, qint64> sizes = {{QStringLiteral("@small"), 300000},
                                          {QStringLiteral("@large"), kLargeSize}};
    QHash<QString, QByteArray> torrents;
    QHash<QString, QString> paths;
    QHash<QString, QString> hashes;
    QJsonArray mods;
    for (const QString &name : {QStringLiteral("@small"), QStringLiteral("@large")}) {
        const QString dir = TorrentMaker::writeModFolder(
            source, name, {{"addons/" + name.mid(1) + ".pbo", sizes.value(name)}},
            quint32(sizes.value(name)));
        const QByteArray torrent =
            TorrentMaker::makeTorrent(dir, tracker.announceUrl(), kPieceSize);
        hashes.insert(name, TorrentMaker::infoHashV1(torrent));
        tracker.allow(hashes.value(name));
        const QString path = QStringLiteral("/Mods/%1.torrent").arg(name);
        http.serve(path, torrent);
        torrents.insert(name, torrent);
        paths.insert(name, path);
        mods.append(QJsonObject{
            {"key", http.url(path)}, {"name", name}, {"optional", false}, {"fileSize", 1000}});
    }
    sandbox.writeFile(
        QStringLiteral("program/settings/repositories.json"),
        QJsonDocument(QJsonObject{{"repositories", QJsonArray{QJsonObject{{"name", "Alpha"},
                                                                          {"serverAddress", "h"},
                                                                          {"serverPort", 2302},
                                                                          {"mods", mods}}}}})
            .toJson());

    auto smallSeeder = std::make_unique<TestSupport::Seeder>(QStringLiteral("127.0.0.2"));
    QVERIFY(smallSeeder->seed(torrents.value("@small"), source));
    TestSupport::Seeder largeSeeder(QStringLiteral("127.0.0.3"));
    QVERIFY(largeSeeder.seed(torrents.value("@large"), source));
    largeSeeder.setUploadRateLimit(300 * 1024);

    // The program as a copy of its own, under a name the single-instance
    // check does not count.
    const QString program = sandbox.programDir();
    const QString executable = program + QStringLiteral("/Quorvel-tst_cli_crash");
    QVERIFY(QFile::copy(TestSupport::quorvelExecutable(), executable));
    QFile::setPermissions(executable,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString game = sandbox.makeDir(QStringLiteral("game"));
    {
        QSettings ini(program + QStringLiteral("/settings/Quorvel/Quorvel.ini"),
                      QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
        ini.setValue(QStringLiteral("arma3Dir"), game);
        ini.setValue(QStringLiteral("teamSpeak3Path"), game);
        ini.setValue(QStringLiteral("steamPath"), game);
        ini.sync();
        QCOMPARE(ini.status(), QSettings::NoError);
    }
    const QString mirrorDir = sandbox.makeDir(QStringLiteral("mirror-mods"));
    const QString work = sandbox.makeDir(QStringLiteral("mirror-work"));
    const QString syncDir = program + QStringLiteral("/settings/sync");
    auto start = [&](QProcess &process, const QString &out) {
        process.setWorkingDirectory(work);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(out);
        process.start(executable, {QStringLiteral("--mirror"), mirrorDir, QStringLiteral("--port"),
                                   QString::number(TestSupport::freePort())});
        return process.waitForStarted(10000);
    };
    auto stored = [&](const QString &name, const char *suffix) {
        return contents(syncDir + QLatin1Char('/') + hashes.value(name) + QLatin1String(suffix));
    };
    const int smallPieces = infoOf(torrents.value("@small")).num_pieces();

    const QString firstOut = sandbox.root() + QStringLiteral("/first.out");
    TestSupport::ChildProcess first;
    ProcessGuard firstGuard{first};
    QVERIFY(start(first, firstOut));
    // @small is finished and its resume data stored; @large is half-way.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return piecesIn(stored("@small", ".fastresume"), hashes.value("@small")) ==
                                smallPieces &&
                            largeSeeder.uploadedBytes() >= kLargeSize / 2;
                 },
                 240000),
             contents(firstOut).right(4000).constData());
    QVERIFY(largeSeeder.uploadedBytes() < kLargeSize);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitStatus(), QProcess::CrashExit);

    // No stored file is truncated or empty, and both .torrent files are there.
    const QStringList files = QDir(syncDir).entryList(QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QByteArray bytes = contents(syncDir + QLatin1Char('/') + file);
        const QString hash = file.section(QLatin1Char('.'), 0, 0);
        if (file.endsWith(QLatin1String(".torrent")))
            QVERIFY2(TorrentMaker::infoHashV1(bytes) == hash, qPrintable(file));
        else if (file.endsWith(QLatin1String(".link")))
            QVERIFY2(bytes.startsWith("http://127.0.0.1:"), qPrintable(file));
        else if (file.endsWith(QLatin1String(".fastresume")))
            QVERIFY2(piecesIn(bytes, hash) >= 0, qPrintable(file));
    }
    for (const QString &name : {QStringLiteral("@small"), QStringLiteral("@large")}) {
        QVERIFY2(TorrentMaker::infoHashV1(stored(name, ".torrent")) == hashes.value(name),
                 qPrintable(name + ": " + files.join(' ')));
        QCOMPARE(QString::fromLocal8Bit(stored(name, ".link")),
                 http.url(paths.value(name)).toLower());
    }
    const QString largeFile = mirrorDir + QStringLiteral("/@large/addons/large.pbo");
    const int onDisk = verifiedPieces(torrents.value("@large"), largeFile);
    const qint64 uploadedBeforeKill = largeSeeder.uploadedBytes();
    QHash<QString, int> requests;
    for (const QString &name : paths.keys())
        requests.insert(name, http.requestCount(paths.value(name)));

    // Nobody can repair @small any more, and one byte of it changes without
    // its size or time: only hashing it again would notice.
    smallSeeder.reset();
    {
        QFile file(mirrorDir + QStringLiteral("/@small/addons/small.pbo"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
        file.seek(1000);
        const char byte = file.peek(1).at(0);
        file.write(QByteArray(1, char(byte ^ 0x5a)));
        file.setFileTime(modified, QFileDevice::FileModificationTime);
    }

    const QString secondOut = sandbox.root() + QStringLiteral("/second.out");
    TestSupport::ChildProcess second;
    ProcessGuard secondGuard{second};
    QVERIFY(start(second, secondOut));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return TorrentMaker::sameContent(source + QStringLiteral("/@large"),
                                                      mirrorDir + QStringLiteral("/@large"));
                 },
                 240000),
             contents(secondOut).right(4000).constData());
    ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
    QVERIFY2(second.waitForFinished(120000), contents(secondOut).right(4000).constData());
    QCOMPARE(second.exitCode(), 0);

    const qint64 sent = largeSeeder.uploadedBytes();
    qInfo() << "at the kill:" << onDisk << "of" << kLargeSize / kPieceSize
            << "pieces on disk, about" << uploadedBeforeKill << "bytes sent; in all" << sent
            << "bytes sent for" << kLargeSize;
    for (const QString &name : paths.keys())
        QVERIFY2(http.requestCount(paths.value(name)) == requests.value(name), qPrintable(name));
    // What was on disk came from the disk: the mod was downloaded about once
    // in all (the pieces half-received at the kill come again), not once
    // plus what was on disk.
    QVERIFY(onDisk >= 16);
    QVERIFY2(sent <= kLargeSize + 16 * kPieceSize, qPrintable(QString::number(sent)));
    // @small was taken from its resume data, not hashed again: the changed
    // piece would have been found and could not have been had from anyone.
    const QByteArray output = contents(secondOut);
    QVERIFY(!output.contains("Fast resume rejected for torrent: @small"));
    QCOMPARE(piecesIn(stored("@small", ".fastresume"), hashes.value("@small")), smallPieces);
    QVERIFY(output.contains("Session deleted"));
}

QTEST_GUILESS_MAIN(TestCliCrash)
#include "tst_cli_crash.moc"
