#pragma once

// Keeps two Quorvel processes from using the same engine files: a lock file
// in the program folder's settings folder, held while a headless job runs.

#include <memory>

#include <QString>

class QLockFile;

class EngineLock
{
public:
    EngineLock();
    ~EngineLock();
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;

    // True when this process holds the lock now; otherwise error() says why.
    bool acquire();
    QString error() const { return error_; }

    static QString lockFilePath();

private:
    std::unique_ptr<QLockFile> file_;
    QString error_;
};
