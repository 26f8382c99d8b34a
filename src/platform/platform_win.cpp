#include "platform/platform.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

// clang-format off
#include <windows.h>
#include <dbghelp.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

namespace {

// A registry value as a folder: the quotes an installer may have written
// around it and a trailing backslash go, so that "\Steam.exe" appended to
// it names one file. A drive's root keeps its backslash.
QString registryFolder(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2).trimmed();
    while (value.size() > 3 &&
           (value.endsWith(QLatin1Char('\\')) || value.endsWith(QLatin1Char('/'))))
        value.chop(1);
    return value;
}

// A missing key or value gives an empty string, which the callers take as the sign to try their
// next source.
QString registryValue(const QString &key, const QString &name)
{
    QSettings registry(key, QSettings::NativeFormat);
    return registry.value(name).toString();
}

// Names the copy in bin below the current working directory, whether or not it exists; PATH is not
// searched.
QString toolProgram(const QString &name)
{
    const QString local = QDir::current().absoluteFilePath(QStringLiteral("bin/") + name);
    return QDir::toNativeSeparators(local);
}

// The form of a path that the wide file functions take at any length: an
// absolute path longer than MAX_PATH needs the "\\?\" prefix.
std::wstring longPath(const QString &path)
{
    QString native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (native.startsWith(QStringLiteral("\\\\?\\")))
        return native.toStdWString();
    if (native.startsWith(QStringLiteral("\\\\")))
        native = QStringLiteral("\\\\?\\UNC\\") + native.mid(2);
    else
        native = QStringLiteral("\\\\?\\") + native;
    return native.toStdWString();
}

// The name of an existing entry of folder as the file system spells it, for
// a name that matches it ignoring letter case; empty when there is none.
QString entryOnDisk(const QString &folder, const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?')))
        return QString();
    WIN32_FIND_DATAW found;
    const std::wstring pattern = longPath(folder + QLatin1Char('/') + name);
    HANDLE handle = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (handle == INVALID_HANDLE_VALUE)
        return QString();
    FindClose(handle);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return QString();
    return QString::fromWCharArray(found.cFileName);
}

// Crash handling ---------------------------------------------------------

// Long enough for a "\\?\" path of any length Windows allows.
constexpr std::size_t kDumpPathLength = 32768;
wchar_t crashDumpPath[kDumpPathLength] = {};
std::atomic<bool> crashHandlerInstalled{false};

// The dump is written by a thread of its own, made when the handler is
// installed: the crashed thread may have no stack left (an overflow), and
// the writer must not need the heap or a lock the crash may hold.
HANDLE crashRequested = nullptr;
HANDLE crashWritten = nullptr;
EXCEPTION_POINTERS *crashException = nullptr;
DWORD crashThreadId = 0;

void writeCrashDump()
{
    HANDLE file = CreateFileW(crashDumpPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    MINIDUMP_EXCEPTION_INFORMATION info;
    info.ThreadId = crashThreadId;
    info.ExceptionPointers = crashException;
    info.ClientPointers = FALSE;
    const BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                           MiniDumpNormal, &info, nullptr, nullptr);
    CloseHandle(file);
    // No empty or half file that looks like a dump.
    if (!written)
        DeleteFileW(crashDumpPath);
}

DWORD WINAPI crashDumpWriter(LPVOID)
{
    WaitForSingleObject(crashRequested, INFINITE);
    writeCrashDump();
    SetEvent(crashWritten);
    return 0;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *exception)
{
    crashException = exception;
    crashThreadId = GetCurrentThreadId();
    SetEvent(crashRequested);
    WaitForSingleObject(crashWritten, INFINITE);
    OutputDebugStringA("BreakpadQt crash");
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

// Quit signals -----------------------------------------------------------

extern "C" void onQuitSignal(int signalNumber)
{
    // The C runtime resets a handler once it has run.
    std::signal(signalNumber, onQuitSignal);
    // It runs the handler on a thread of its own (a console's control
    // thread); a queued call lets the application's thread leave its loop.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

// A windowed program has no console of its own; a command-line job started
// from one writes to it. Standard handles that were handed over (a pipe, a
// file) are kept.
void attachParentConsole()
{
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if ((output && output != INVALID_HANDLE_VALUE) || (error && error != INVALID_HANDLE_VALUE))
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    FILE *stream = nullptr;
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
}

} // namespace

namespace Platform {

int processEntry(int argc, char *argv[], int (*mode)(int, char **))
{
    (void)argc;
    (void)argv;
    // The wide command line, split as the system splits it and converted to
    // the ANSI code page, which Qt's own argument handling expects.
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return -1;
    std::vector<std::unique_ptr<char[]>> strings;
    std::vector<char *> arguments;
    for (int i = 0; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_ACP, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        auto text = std::make_unique<char[]>(size > 0 ? size : 1);
        text[0] = '\0';
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, wide[i], -1, text.get(), size, nullptr, nullptr);
        arguments.push_back(text.get());
        strings.push_back(std::move(text));
    }
    arguments.push_back(nullptr);
    LocalFree(wide);
    if (count >= 2)
        attachParentConsole();
    return mode(count, arguments.data());
}

QStringList commandLineArguments(int argc, char *argv[])
{
    // The ANSI form of argv loses letters outside its code page; the
    // application's own list comes from the wide command line.
    if (QCoreApplication::instance())
        return QCoreApplication::arguments();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// The process list from a Toolhelp snapshot: exact image names, in any
// language of the system. tasklist prints its "no tasks" notice in the
// system's language and its names in the OEM code page, takes its time to
// start, and under Wine prints nothing at all.
bool processRunning(const QString &imageName, quint64 excludePid)
{
    if (imageName.isEmpty())
        return false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring wanted = imageName.toStdWString();
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        if (excludePid != 0 && entry.th32ProcessID == excludePid)
            continue;
        found = wanted == entry.szExeFile;
    }
    CloseHandle(snapshot);
    return found;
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
            QString::fromWCharArray(entry.szExeFile) != imageName)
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
    QString path = registryFolder(
        registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Valve\\Steam"),
                      QStringLiteral("InstallPath")));
    if (path.isEmpty())
        path = registryFolder(
            registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\"
                                         "Windows\\CurrentVersion\\Uninstall\\Steam"),
                          QStringLiteral("InstallLocation")));
    return path;
}

QString detectArma3Path()
{
    QString path = registryFolder(registryValue(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Bohemia Interactive\\arma 3"),
        QStringLiteral("main")));
    if (path.isEmpty())
        path = registryFolder(
            registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\"
                                         "Windows\\CurrentVersion\\Uninstall\\Steam App 107410"),
                          QStringLiteral("InstallLocation")));
    return path;
}

QString detectTeamSpeak3Path()
{
    QString path = registryFolder(registryValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                                                               "Wow6432Node\\Microsoft\\Windows\\"
                                                               "CurrentVersion\\Uninstall\\"
                                                               "TeamSpeak 3 Client"),
                                                QStringLiteral("InstallLocation")));
    if (!path.isEmpty())
        return path;
    // The file association's command: "C:\...\ts3client_win64.exe" "%1"
    path = registryValue(QStringLiteral("HKEY_CLASSES_ROOT\\ts3file\\shell\\open\\command"),
                         QStringLiteral("Default"));
    path.remove(QStringLiteral(" \"%1\""));
    path.remove(QStringLiteral("\\ts3client_win64.exe"));
    path.remove(QLatin1Char('"'));
    return registryFolder(path);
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
    return QDir::toNativeSeparators(registryFolder(steamPath) + QStringLiteral("/Steam.exe"));
}

QString launcherExecutable(const QString &arma3Dir)
{
    return QDir::toNativeSeparators(registryFolder(arma3Dir) +
                                    QStringLiteral("/arma3launcher.exe"));
}

QString modFolder(const QString &downloadDir, const QString &modName)
{
    // The file system ignores letter case; the folder is named as it is on
    // disk, so that what is shown and compared is the folder's own name.
    const QString onDisk = entryOnDisk(downloadDir, modName);
    return downloadDir + QLatin1Char('/') + (onDisk.isEmpty() ? modName : onDisk);
}

QString subFolder(const QString &base, const QString &relativePath)
{
    QString folder = base;
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        folder = modFolder(folder, part);
    return folder;
}

QString fileSystemOf(const QString &path)
{
    // A mod folder may lie deeper than MAX_PATH.
    const std::wstring folder = longPath(path);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QString();
    std::vector<wchar_t> buffer(kDumpPathLength);
    if (!GetVolumePathNameW(folder.c_str(), buffer.data(), DWORD(buffer.size())))
        return QString();
    QString volume = QString::fromWCharArray(buffer.data());
    if (volume.startsWith(QStringLiteral("\\\\?\\UNC\\")))
        volume = QStringLiteral("\\\\") + volume.mid(8);
    else if (volume.startsWith(QStringLiteral("\\\\?\\")))
        volume = volume.mid(4);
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
    return QDir::fromNativeSeparators(volume) + QLatin1Char('|') +
           QString::number(information.dwVolumeSerialNumber, 16);
}

QString gamePath(const QString &absolutePath)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(absolutePath).absoluteFilePath()));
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
    const std::wstring path = longPath(QDir(folder).absoluteFilePath(name));
    const std::size_t length = std::min(path.size(), kDumpPathLength - 1);
    std::wmemcpy(crashDumpPath, path.c_str(), length);
    crashDumpPath[length] = L'\0';
    crashRequested = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    crashWritten = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE writer = crashRequested && crashWritten
                        ? CreateThread(nullptr, 256 * 1024, crashDumpWriter, nullptr, 0, nullptr)
                        : nullptr;
    if (!writer)
        return;
    CloseHandle(writer);
    SetUnhandledExceptionFilter(onUnhandledException);
    installThreadCrashStack();
}

void installThreadCrashStack()
{
    // Room the system keeps for the exception filter after a stack overflow.
    ULONG guarantee = 64 * 1024;
    // Applies to the calling thread alone, so it has to run on the thread it is meant for.
    SetThreadStackGuarantee(&guarantee);
}

// The direct connection makes the call run on the new thread, which emits started; a queued one
// would run on the thread that owns the QThread object.
void giveCrashStack(QThread &thread)
{
    QObject::connect(&thread, &QThread::started, &thread, &installThreadCrashStack,
                     Qt::DirectConnection);
}

void installQuitSignalHandlers()
{
    std::signal(SIGINT, onQuitSignal);
    std::signal(SIGTERM, onQuitSignal);
    std::signal(SIGBREAK, onQuitSignal);
}

void ignoreBrokenPipe()
{
    // Windows has no SIGPIPE: a write to a closed pipe only fails.
}

int raiseOpenFileLimit()
{
    // Sockets and files are handles of the system, with no limit per process
    // worth raising.
    return -1;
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
