#include "platform/platform.h"

#include <atomic>
#include <csignal>
#include <string>
#include <system_error>

#include <vector>

#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

namespace {

QString registryValue(const QString &key, const QString &name)
{
    QSettings registry(key, QSettings::NativeFormat);
    return registry.value(name).toString();
}

QString toolProgram(const QString &name)
{
    const QString local = QDir::current().absoluteFilePath(QStringLiteral("bin/") + name);
    return QDir::toNativeSeparators(local);
}

wchar_t crashDumpPath[MAX_PATH] = {};
std::atomic<bool> crashHandlerInstalled{false};

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *exception)
{
    HANDLE file = CreateFileW(crashDumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION info;
        info.ThreadId = GetCurrentThreadId();
        info.ExceptionPointers = exception;
        info.ClientPointers = FALSE;
        MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                          nullptr, nullptr);
        CloseHandle(file);
    }
    OutputDebugStringA("Crash dump written");
    // Handled: the system's own error reporting does not run.
    return EXCEPTION_EXECUTE_HANDLER;
}

// The user a process runs as, as its token tells it; empty when the process
// cannot be asked (another user's, without the right to query it).
std::vector<BYTE> processUser(HANDLE process)
{
    std::vector<BYTE> user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return user;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        user.resize(size);
        if (!GetTokenInformation(token, TokenUser, user.data(), size, &size))
            user.clear();
    }
    CloseHandle(token);
    return user;
}

bool sameUser(const std::vector<BYTE> &a, const std::vector<BYTE> &b)
{
    if (a.empty() || b.empty())
        return false;
    return EqualSid(reinterpret_cast<const TOKEN_USER *>(a.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER *>(b.data())->User.Sid) != FALSE;
}

std::atomic<bool> quitRequested{false};

extern "C" void onQuitSignal(int)
{
    quitRequested = true;
    // The C runtime runs this handler on a thread of its own; a queued call
    // lets the application's thread leave its event loop.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

} // namespace

namespace Platform {

bool processRunning(const QString &imageName, quint64 excludePid)
{
    if (imageName.isEmpty())
        return false;
    QProcess tasklist;
    tasklist.start(QStringLiteral("tasklist"),
                   {QStringLiteral("/NH"), QStringLiteral("/FO"), QStringLiteral("CSV"),
                    QStringLiteral("/FI"), QStringLiteral("IMAGENAME eq ") + imageName});
    if (!tasklist.waitForFinished(10000))
        return false;
    const QStringList lines = QString::fromLocal8Bit(tasklist.readAllStandardOutput())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // "name","pid","session","number","memory"
        const QStringList fields = line.trimmed().split(QStringLiteral("\",\""));
        if (fields.size() < 2)
            continue;
        QString name = fields.at(0);
        name.remove(QLatin1Char('"'));
        if (name.compare(imageName, Qt::CaseInsensitive) != 0)
            continue;
        if (excludePid != 0 && fields.at(1).toULongLong() == excludePid)
            continue;
        return true;
    }
    return false;
}

QList<ProcessInfo> userProcesses(const QString &imageName, quint64 excludePid)
{
    QList<ProcessInfo> found;
    if (imageName.isEmpty())
        return found;
    const std::vector<BYTE> ownUser = processUser(GetCurrentProcess());
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        const quint64 pid = entry.th32ProcessID;
        if ((excludePid != 0 && pid == excludePid) ||
            QString::fromWCharArray(entry.szExeFile).compare(imageName, Qt::CaseInsensitive) != 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue; // not this user's to ask about
        if (sameUser(processUser(process), ownUser)) {
            ProcessInfo info;
            info.pid = pid;
            wchar_t path[MAX_PATH];
            DWORD length = MAX_PATH;
            if (QueryFullProcessImageNameW(process, 0, path, &length))
                info.executable = QString::fromWCharArray(path, int(length));
            // Another process's command line is not told here: every
            // process of this user with the image name counts.
            found.append(info);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

quint64 currentProcessId()
{
    return static_cast<quint64>(GetCurrentProcessId());
}

QString ownImageName()
{
    return QStringLiteral("Quorvel.exe");
}

QString detectSteamPath()
{
    QString path =
        registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Valve\\Steam"),
                      QStringLiteral("InstallPath"));
    if (path.isEmpty())
        path = registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\"
                                            "Windows\\CurrentVersion\\Uninstall\\Steam"),
                             QStringLiteral("InstallLocation"));
    return path;
}

QString detectArma3Path()
{
    QString path = registryValue(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Bohemia Interactive\\arma 3"),
        QStringLiteral("main"));
    if (path.isEmpty())
        path = registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\"
                                            "Windows\\CurrentVersion\\Uninstall\\Steam App 107410"),
                             QStringLiteral("InstallLocation"));
    return path;
}

QString detectTeamSpeak3Path()
{
    QString path = registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\"
                                                "Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                                "TeamSpeak 3 Client"),
                                 QStringLiteral("InstallLocation"));
    if (!path.isEmpty())
        return path;
    // The file association's command: "C:\...\ts3client_win64.exe" "%1"
    path = registryValue(QStringLiteral("HKEY_CLASSES_ROOT\\ts3file\\shell\\open\\command"),
                         QStringLiteral("Default"));
    path.remove(QStringLiteral(" \"%1\""));
    path.remove(QStringLiteral("\\ts3client_win64.exe"));
    path.remove(QLatin1Char('"'));
    return path;
}

QString teamSpeak3UserFolder()
{
    // The roaming data folder's "TS3Client" is found by the settings' own rule.
    return QString();
}

QString sevenZipProgram()
{
    return toolProgram(QStringLiteral("7za.exe"));
}

QString xdelta3Program()
{
    return toolProgram(QStringLiteral("xdelta3.exe"));
}

QString steamExecutable(const QString &steamPath)
{
    return steamPath + QStringLiteral("\\Steam.exe");
}

QString launcherExecutable(const QString &arma3Dir)
{
    return arma3Dir + QStringLiteral("\\arma3launcher.exe");
}

QString modFolder(const QString &downloadDir, const QString &modName)
{
    // The file system ignores letter case.
    return downloadDir + QLatin1Char('/') + modName;
}

QString subFolder(const QString &base, const QString &relativePath)
{
    return base + QLatin1Char('/') + relativePath;
}

QString fileSystemOf(const QString &path)
{
    const std::wstring folder = QDir::toNativeSeparators(QDir(path).absolutePath()).toStdWString();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QString();
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(folder.c_str(), volume, MAX_PATH + 1))
        return QString();
    // A folder is opened with backup semantics; the handle names its volume.
    HANDLE handle =
        CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QString();
    BY_HANDLE_FILE_INFORMATION information = {};
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    CloseHandle(handle);
    if (!known)
        return QString();
    return QDir::fromNativeSeparators(QString::fromWCharArray(volume)) + QLatin1Char('|') +
           QString::number(information.dwVolumeSerialNumber, 16);
}

QString gamePath(const QString &absolutePath)
{
    return QDir::toNativeSeparators(QFileInfo(absolutePath).absoluteFilePath());
}

QString inactiveModDeleteCommand()
{
    return QStringLiteral("rmdir /s");
}

CommandShell commandShell()
{
    return CommandShell::Cmd;
}

void installCrashHandler(const QString &folder)
{
    if (crashHandlerInstalled.exchange(true))
        return;
    const QString name =
        QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".dmp");
    const QString path = QDir::toNativeSeparators(QDir(folder).absoluteFilePath(name));
    const int length = qMin(path.size(), MAX_PATH - 1);
    path.left(length).toWCharArray(crashDumpPath);
    crashDumpPath[length] = L'\0';
    SetUnhandledExceptionFilter(onUnhandledException);
}

void installThreadCrashStack()
{
    // Room the system keeps for the exception filter after a stack overflow.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
}

void giveCrashStack(QThread &thread)
{
    QObject::connect(&thread, &QThread::started, &thread, &installThreadCrashStack,
                     Qt::DirectConnection);
}

void installQuitSignalHandlers()
{
    std::signal(SIGINT, onQuitSignal);
    std::signal(SIGTERM, onQuitSignal);
}

void ignoreBrokenPipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe only fails.
}

FileLock::FileLock(const QString &path) : path_(path) {}

FileLock::~FileLock()
{
    unlock();
}

bool FileLock::isLocked() const
{
    return handle_ != -1;
}

namespace {

// The locked byte lies far beyond the holder's text: Windows locks are
// mandatory, and the text must stay readable for whoever is refused.
OVERLAPPED lockedRange()
{
    OVERLAPPED range = {};
    range.Offset = 0;
    range.OffsetHigh = 1;
    return range;
}

QString lastErrorText()
{
    return QString::fromLocal8Bit(std::system_category().message(int(GetLastError())).c_str());
}

} // namespace

FileLock::Result FileLock::tryLock(const QByteArray &holderText)
{
    if (isLocked())
        return Result::Locked;
    holder_.clear();
    error_.clear();
    const std::wstring name = QDir::toNativeSeparators(path_).toStdWString();
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error_ = lastErrorText();
        return Result::Failed;
    }
    OVERLAPPED range = lockedRange();
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            char buffer[4096];
            DWORD size = 0;
            if (ReadFile(file, buffer, sizeof(buffer), &size, nullptr) && size > 0)
                holder_ = QByteArray(buffer, int(size));
            CloseHandle(file);
            return Result::HeldByOther;
        }
        error_ = lastErrorText();
        CloseHandle(file);
        return Result::Failed;
    }
    DWORD written = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    WriteFile(file, holderText.constData(), DWORD(holderText.size()), &written, nullptr);
    handle_ = reinterpret_cast<qintptr>(file);
    return Result::Locked;
}

void FileLock::unlock()
{
    if (!isLocked())
        return;
    // The file stays: removing it could remove one that another process has
    // just opened to lock.
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED range = lockedRange();
    UnlockFileEx(file, 0, 1, 0, &range);
    CloseHandle(file);
    handle_ = -1;
}

} // namespace Platform
