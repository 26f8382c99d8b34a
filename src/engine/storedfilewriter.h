#pragma once

// Writes the engine's stored files (.torrent, .link, .fastresume) on a
// thread of its own, in the order they were handed over, so that the
// engine's thread, which the status updates and the mods share, never waits
// for a disk. Every file goes through FileUtils: replaced atomically, and
// removed only through the delete guard. A file whose content is already on
// disk is not written again.

#include <memory>

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

class StoredFileWriter
{
public:
    using File = QPair<QString, QByteArray>;

    StoredFileWriter();
    // Finishes what was handed over, then ends the thread.
    ~StoredFileWriter();
    StoredFileWriter(const StoredFileWriter &) = delete;
    StoredFileWriter &operator=(const StoredFileWriter &) = delete;

    // Writes the files in the order given; a file is written only when the
    // one before it was (a .link names a .torrent that is there).
    void write(const QVector<File> &files);
    void remove(const QStringList &paths);
    // Returns once everything handed over so far is done.
    void flush();

    // Files written and files left as they were because their content was
    // already there, since the start; for tests and benchmarks.
    int written() const;
    int unchanged() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
