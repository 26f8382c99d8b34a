#pragma once

// What a patch archive would write, judged from its listing ("7za l -slt")
// before anything is extracted. An entry is refused when extracting it could
// write outside the working folder "delta_patch", now or later through a
// link, or would make 7-Zip ask for a password. Pure: it reads only the text.

#include <QString>

class ArchiveListing
{
public:
    explicit ArchiveListing(const QString &listing);

    // Whether every entry may be extracted.
    bool safe() const { return safe_; }
    // The first refused entry's path and why; empty when safe.
    QString refusedEntry() const { return refusedEntry_; }
    QString refusal() const { return refusal_; }
    // Total size of the files the archive holds.
    qint64 contentSize() const { return contentSize_; }

private:
    bool safe_ = true;
    QString refusedEntry_;
    QString refusal_;
    qint64 contentSize_ = 0;
};
