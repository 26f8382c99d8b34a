/*
 * Builds a .torrent file from one folder for the command line: the options are checked first, then
 * the folder and the output path, then the content is hashed and the result written in one step.
 * Exit code 1 stands for unusable options and 2 for whatever fails after that, so a script can
 * tell a wrong command from a failed run. The output file is not touched until hashing has
 * succeeded.
 */
#include "app/maketorrentjob.h"

#include <atomic>

#include <QDir>
#include <QFileInfo>

#include "app/jobinput.h"
#include "app/joboutput.h"
#include "common/fileutils.h"
#include "common/log.h"
#include "engine/torrentcreator.h"

namespace {

QString sizeText(qint64 bytes)
{
    // Decimal units, not binary ones: 1500000 gives "1.5 MB", while 999999 stays "999999 bytes".
    if (bytes >= 1000000000)
        return QString::number(bytes / 1e9, 'f', 1) + QStringLiteral(" GB");
    if (bytes >= 1000000)
        return QString::number(bytes / 1e6, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes) + QStringLiteral(" bytes");
}

} // namespace

int MakeTorrentJob::run(const MakeTorrentOptions &options)
{
    // Each later check runs while error is still empty, so the first problem found is the one
    // reported.
    QString error = options.trackers.isEmpty()
                        ? QStringLiteral("--make-torrent needs at least one --tracker.")
                        : JobInput::badUrls(QStringLiteral("tracker"), options.trackers,
                                            JobInput::trackerSchemes());
    if (error.isEmpty() && options.output.isEmpty())
        error = QStringLiteral("--make-torrent needs --output <file.torrent>.");
    if (error.isEmpty())
        error =
            JobInput::badUrls(QStringLiteral("web-seed"), options.webSeeds, JobInput::webSchemes());
    if (!error.isEmpty()) {
        JobOutput::error(error);
        return 1;
    }

    // cleanPath() drops a trailing slash, with which fileName() below would return an empty name.
    const QString folder = QDir::cleanPath(QFileInfo(options.folder).absoluteFilePath());
    error = JobInput::notAFolder(QStringLiteral("The folder"), folder);
    if (!error.isEmpty()) {
        JobOutput::error(error);
        return 2;
    }
    const QString output = QFileInfo(options.output).absoluteFilePath();
    // Found out before the hashing, which can take minutes.
    error = JobInput::unwritableFile(output);
    if (!error.isEmpty()) {
        JobOutput::error(error);
        return 2;
    }

    const QString name = QFileInfo(folder).fileName();
    std::atomic<int> shownTenths{0};
    const TorrentCreator::Result result = TorrentCreator::create(
        folder, options.trackers, options.webSeeds, options.torrent, [&](int done, int total) {
            // Progress moves in tenths: 7 of 25 pieces gives 70 / 25 = 2, shown as 20%. A total of
            // zero counts as finished, which also avoids dividing by zero.
            const int tenths = total > 0 ? done * 10 / total : 10;
            int shown = shownTenths.load();
            while (tenths > shown) {
                // A failed exchange loads the current value into shown, so the loop ends once
                // another call has announced this tenth or a higher one. Each step is printed at
                // most once even when calls overlap.
                if (shownTenths.compare_exchange_weak(shown, tenths)) {
                    JobOutput::line(QStringLiteral("Hashing %1: %2% (%3/%4 pieces)")
                                        .arg(name)
                                        .arg(tenths * 10)
                                        .arg(done)
                                        .arg(total));
                    break;
                }
            }
        });
    if (!result.ok()) {
        JobOutput::error(result.error);
        return 2;
    }

    // Replaced whole or not at all, outside the delete guard: the user named it.
    QString reason;
    if (!FileUtils::replaceFile(result.torrent, output, &reason)) {
        JobOutput::error(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(output) +
                         QStringLiteral(": ") + reason);
        return 2;
    }
    LOG << "Torrent written to " << output;
    JobOutput::line(QStringLiteral("%1: %2 files, %3, %4 pieces of %5 KiB")
                        .arg(name)
                        .arg(result.fileCount)
                        .arg(sizeText(result.totalSize))
                        .arg(result.pieceCount)
                        .arg(result.pieceSize / 1024));
    JobOutput::line(QStringLiteral("Info-hash: ") + result.infoHash);
    JobOutput::line(QStringLiteral("Written: ") + QDir::toNativeSeparators(output));
    return 0;
}
