#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/stacktrace/safe_dump_to.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

namespace {

// /proc/<pid>/comm holds at most this many characters of the name.
constexpr int kCommLength = 15;

// An unreadable or vanished file gives the same empty array as an empty one, so a process that
// ends during the scan yields nothing to compare. The cap of 64 KiB bounds the cost of a very long
// command line.
QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(64 * 1024);
}

QString lastPathComponent(const QString &path)
{
    const int cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// A process that has ended but was never reaped (state Z) still has its
// comm; it runs nothing and must not count.
bool processIsDead(const QString &procDir)
{
    // "pid (comm) S ...": comm may hold spaces and parentheses itself.
    const QByteArray stat = readSmallFile(procDir + QStringLiteral("/stat"));
    // The last parenthesis closes comm. In "42 (my app) Z 1" it is at index 10, so the state
    // letter is at index 12. An empty or cut-off read fails the size check and counts as not dead.
    const int end = stat.lastIndexOf(')');
    if (end < 0 || end + 2 >= stat.size())
        return false;
    const char state = stat.at(end + 2);
    return state == 'Z' || state == 'X';
}

bool processMatches(const QString &procDir, const QString &imageName)
{
    QString exe = QFileInfo(procDir + QStringLiteral("/exe")).symLinkTarget();
    if (!exe.isEmpty()) {
        // A replaced executable reads as "/path/name (deleted)".
        const QLatin1String deleted(" (deleted)");
        if (exe.endsWith(deleted))
            exe.chop(deleted.size());
        if (QFileInfo(exe).fileName() == imageName)
            return true;
    }

    const QByteArray cmdline = readSmallFile(procDir + QStringLiteral("/cmdline"));
    if (!cmdline.isEmpty()) {
        const QString first = QString::fromLocal8Bit(cmdline.constData()); // up to the first NUL
        if (!first.isEmpty() && lastPathComponent(first) == imageName)
            return true;
    }

    const QString comm =
        QString::fromLocal8Bit(readSmallFile(procDir + QStringLiteral("/comm"))).trimmed();
    return !comm.isEmpty() && comm.left(kCommLength) == imageName.left(kCommLength);
}

// Calls visit(pid, "/proc/<pid>") for every live process with the image name,
// excludePid not counted, until visit returns false.
template <typename Visit>
void forEachProcess(const QString &imageName, quint64 excludePid, Visit visit)
{
    if (imageName.isEmpty())
        return;
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const quint64 pid = entry.toULongLong(&isPid);
        if (!isPid || (excludePid != 0 && pid == excludePid))
            continue;
        const QString procDir = QStringLiteral("/proc/") + entry;
        if (processMatches(procDir, imageName) && !processIsDead(procDir) && !visit(pid, procDir))
            return;
    }
}

// A copy in bin below the current working directory wins over one on PATH, so the result depends
// on the directory at the time of the call. With neither present the bare name is returned.
QString toolProgram(const QString &name)
{
    const QString local = QDir::current().absoluteFilePath(QStringLiteral("bin/") + name);
    if (QFileInfo(local).isFile())
        return local;
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? name : found;
}

// Steam's library list: every "path" entry names one library folder.
QStringList steamLibraries(const QString &steamPath)
{
    QStringList libraries;
    QFile file(steamPath + QStringLiteral("/steamapps/libraryfolders.vdf"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return libraries;
    const QString text = QString::fromUtf8(file.readAll());
    // The group takes a backslash together with the character after it, so an escaped quote does
    // not end the value. The capture is still escaped: D:\\Games in the file becomes D:\Games
    // below.
    static const QRegularExpression pathEntry(
        QStringLiteral("\"path\"\\s+\"((?:[^\"\\\\]|\\\\.)*)\""),
        QRegularExpression::CaseInsensitiveOption);
    auto it = pathEntry.globalMatch(text);
    while (it.hasNext()) {
        QString path = it.next().captured(1);
        path.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        path.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        if (!path.isEmpty())
            libraries << path;
    }
    return libraries;
}

// Crash handling ---------------------------------------------------------

char crashDumpPath[PATH_MAX] = {};
// Enough for the handler: safe_dump_to walks the stack that overflowed.
constexpr std::size_t kCrashStackSize = 64 * 1024;
std::atomic<bool> crashHandlerInstalled{false};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

extern "C" void onCrashSignal(int signalNumber)
{
    // Only async-signal-safe work here: safe_dump_to opens, writes and closes.
    boost::stacktrace::safe_dump_to(crashDumpPath);
    // Restoring the default action lets the process end by the original signal, so its parent sees
    // a crash. The signal is blocked while its handler runs, so the raised one takes effect once
    // this function returns.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    raise(signalNumber);
}

// A thread's own signal stack; disabled and freed when the thread ends.
class ThreadCrashStack
{
public:
    ThreadCrashStack()
    {
        stack_t current;
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return; // installed by installCrashHandler or an earlier call
        const std::size_t size = std::max<std::size_t>(kCrashStackSize, SIGSTKSZ);
        auto memory = std::make_unique<char[]>(size);
        stack_t stack;
        std::memset(&stack, 0, sizeof(stack));
        stack.ss_sp = memory.get();
        stack.ss_size = size;
        // The block moves to memory_ only when the kernel accepted it; otherwise it is freed here
        // and the destructor has nothing to undo.
        if (sigaltstack(&stack, nullptr) == 0)
            memory_ = std::move(memory);
    }
    // The body switches the stack off before memory_ is released; the other order would leave the
    // kernel pointing at freed memory.
    ~ThreadCrashStack()
    {
        if (!memory_)
            return;
        stack_t off;
        std::memset(&off, 0, sizeof(off));
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    ThreadCrashStack(const ThreadCrashStack &) = delete;
    ThreadCrashStack &operator=(const ThreadCrashStack &) = delete;

private:
    std::unique_ptr<char[]> memory_;
};

// Quit signals -----------------------------------------------------------

int quitSocket[2] = {-1, -1};
// Guards the creation of the socket pair and the notifier. The signal handler must not take it,
// since locking is not async-signal-safe.
QMutex quitMutex;
// Turns null when the application destroys its child notifier, so a later application object can
// get a new one.
QPointer<QSocketNotifier> quitNotifier;

extern "C" void onQuitSignal(int)
{
    // write may change errno while the interrupted code is about to read it.
    const int savedErrno = errno;
    const char byte = 1;
    // Qt must not be entered from a signal handler; the notifier takes over.
    [[maybe_unused]] const ssize_t written = ::write(quitSocket[0], &byte, 1);
    errno = savedErrno;
}

void createQuitNotifier()
{
    QMutexLocker lock(&quitMutex);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || quitNotifier)
        return;
    auto *notifier = new QSocketNotifier(quitSocket[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[64];
        // Empties the socket so that several pending signals cause one exit. The loop ends because
        // the socket is non-blocking: read returns -1 once nothing is left.
        while (::read(quitSocket[1], buffer, sizeof(buffer)) > 0) {
        }
        QCoreApplication::exit(0);
    });
    quitNotifier = notifier;
}

} // namespace

namespace Platform {

int processEntry(int argc, char *argv[], int (*mode)(int, char **))
{
    return mode(argc, argv);
}

QStringList commandLineArguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    return arguments;
}

bool processRunning(const QString &imageName, quint64 excludePid)
{
    bool running = false;
    forEachProcess(imageName, excludePid, [&running](quint64, const QString &) {
        running = true;
        return false;
    });
    return running;
}

QList<ProcessInfo> userProcesses(const QString &imageName, quint64 excludePid)
{
    QList<ProcessInfo> found;
    const uint user = ::geteuid();
    forEachProcess(imageName, excludePid, [&found, user](quint64 pid, const QString &procDir) {
        // The folder belongs to the user the process runs as.
        if (QFileInfo(procDir).ownerId() != user)
            return true;
        ProcessInfo process;
        process.pid = pid;
        const QList<QByteArray> arguments =
            readSmallFile(procDir + QStringLiteral("/cmdline")).split('\0');
        // The list ends with a NUL, which leaves one empty part.
        int count = 0;
        for (const QByteArray &argument : arguments)
            count += argument.isEmpty() ? 0 : 1;
        process.withArguments = count > 1;
        process.executable = QFileInfo(procDir + QStringLiteral("/exe")).symLinkTarget();
        process.executable.remove(QRegularExpression(QStringLiteral(" \\(deleted\\)$")));
        if (process.executable.isEmpty() && !arguments.isEmpty())
            process.executable = QString::fromLocal8Bit(arguments.first());
        found.append(process);
        return true;
    });
    return found;
}

quint64 currentProcessId()
{
    return static_cast<quint64>(::getpid());
}

QString ownImageName()
{
    return QStringLiteral("Quorvel");
}

QString detectSteamPath()
{
    const QString home = QDir::homePath();
    const QStringList candidates = {
        home + QStringLiteral("/.local/share/Steam"),
        home + QStringLiteral("/.steam/steam"),
        home + QStringLiteral("/.var/app/com.valvesoftware.Steam/.local/share/Steam"),
    };
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    return QString();
}

QString detectArma3Path()
{
    const QString steam = detectSteamPath();
    if (steam.isEmpty())
        return QString();
    const QString relative = QStringLiteral("/steamapps/common/Arma 3");
    // The default library is tested first, so the library list is read only when the game is not
    // there.
    if (QFileInfo(steam + relative).isDir())
        return steam + relative;
    const QStringList libraries = steamLibraries(steam);
    for (const QString &library : libraries) {
        const QString candidate = QDir::fromNativeSeparators(library) + relative;
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    return QString();
}

QString detectTeamSpeak3Path()
{
    // The TeamSpeak 3 client has no system-wide install folder on Linux.
    return QString();
}

QString teamSpeak3UserFolder()
{
    const QString folder = QDir::homePath() + QStringLiteral("/.ts3client");
    return QFileInfo(folder).isDir() ? folder : QString();
}

QString sevenZipProgram()
{
    return toolProgram(QStringLiteral("7za"));
}

QString xdelta3Program()
{
    return toolProgram(QStringLiteral("xdelta3"));
}

QString steamExecutable(const QString &steamPath)
{
    return steamPath + QStringLiteral("/steam.sh");
}

QString launcherExecutable(const QString &arma3Dir)
{
    return arma3Dir + QStringLiteral("/arma3launcher.exe");
}

namespace {

// The folder names of a download folder as they were when its change time
// was changeNs, case-folded name (as a comparison ignoring letter case
// folds it) to names, for the look-ups of a start of
// thousands of mods whose folders differ in letter case from their names:
// reading the folder once for each of them made that start quadratic.
struct FolderListing
{
    qint64 changeNs = 0;
    QHash<QString, QStringList> names;
};

QMutex listingsMutex;
QHash<QString, FolderListing> listings;

qint64 ctimeOf(const struct stat &info)
{
    return qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

// Whether the entry called name in folder is a folder: a link counts as the
// folder it leads to, and one that leads nowhere still names the mod's
// folder, as a lost drive does.
bool isFolderEntry(const QString &folder, const QString &name, unsigned char type)
{
    if (type != DT_LNK && type != DT_UNKNOWN)
        return type == DT_DIR;
    struct stat info;
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
    return ::stat(path.constData(), &info) != 0 ? type == DT_LNK : S_ISDIR(info.st_mode);
}

FolderListing readListing(const QString &folder)
{
    FolderListing listing;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(QFile::encodeName(folder).constData()),
                                                   ::closedir);
    if (!dir)
        return listing;
    while (const dirent *entry = ::readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String("..") ||
            !isFolderEntry(folder, name, entry->d_type))
            continue;
        listing.names[name.toCaseFolded()].append(name);
    }
    return listing;
}

// The folder below folder whose name equals name ignoring letter case, the
// first in name order of two variants; empty when there is none.
QString caseVariant(const QString &folder, const QString &name)
{
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
        return QString();
    const qint64 changed = ctimeOf(info);
    // Any entry made, removed or renamed in the folder moves its change
    // time on to the present, and unlike the modification time nobody can
    // set it back. A listing is kept only when that time lay well behind the
    // clock when the folder was read, so that a change in the same tick of
    // the file system's clock cannot hide behind an unchanged time: ten
    // ticks of the kernel's clock where the file system keeps fractions of
    // a second, a few seconds where its times are whole seconds.
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    const qint64 kSettledNs =
        info.st_ctim.tv_nsec != 0 ? qint64(100) * 1000000 : qint64(3) * 1000000000;
    QMutexLocker lock(&listingsMutex);
    auto cached = listings.constFind(folder);
    FolderListing listing;
    if (cached != listings.constEnd() && cached->changeNs == changed) {
        listing = *cached;
    } else {
        listing = readListing(folder);
        listing.changeNs = changed;
        if (listings.size() > 64)
            listings.clear();
        if (nowNs - changed > kSettledNs)
            listings.insert(folder, listing);
        else
            listings.remove(folder);
    }
    QStringList variants;
    for (const QString &candidate : listing.names.value(name.toCaseFolded())) {
        if (candidate.compare(name, Qt::CaseInsensitive) == 0)
            variants.append(candidate);
    }
    if (variants.isEmpty())
        return QString();
    std::sort(variants.begin(), variants.end());
    return variants.first();
}

} // namespace

QString modFolder(const QString &downloadDir, const QString &modName)
{
    const QString exact = downloadDir + QLatin1Char('/') + modName;
    if (QFileInfo(exact).isDir())
        return exact;
    const QString variant = caseVariant(downloadDir, modName);
    return variant.isEmpty() ? exact : downloadDir + QLatin1Char('/') + variant;
}

QString subFolder(const QString &base, const QString &relativePath)
{
    QString folder = base;
    const QStringList parts = relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The folder found for one part is the base for the next. If /m holds only Store, and that is
    // empty, "store/userconfig" becomes /m/Store and then /m/Store/userconfig.
    for (const QString &part : parts)
        folder = modFolder(folder, part);
    return folder;
}

namespace {
// The mount a folder is on: the kernel's id of the mount where it has one,
// which also tells a bind mount apart from the file system it shows, else
// the device.
bool mountOf(const QString &path, quint64 &mount, bool &isDir)
{
    const QByteArray name = QFile::encodeName(path);
    struct statx info
    {
    };
    if (::statx(AT_FDCWD, name.constData(), 0, STATX_TYPE | STATX_MNT_ID, &info) == 0) {
        isDir = S_ISDIR(info.stx_mode);
        if (info.stx_mask & STATX_MNT_ID) {
            mount = info.stx_mnt_id;
            return true;
        }
        mount = (quint64(info.stx_dev_major) << 32) | info.stx_dev_minor;
        return true;
    }
    struct stat plain
    {
    };
    if (::stat(name.constData(), &plain) != 0)
        return false;
    isDir = S_ISDIR(plain.st_mode);
    mount = quint64(plain.st_dev);
    return true;
}
} // namespace

// The mount point is the highest folder on the way to "/" that is still on
// the folder's mount: its parent is on another one (or it is "/").
QString fileSystemOf(const QString &path)
{
    QString current = QDir::cleanPath(QDir(path).absolutePath());
    quint64 mount = 0;
    bool isDir = false;
    if (!mountOf(current, mount, isDir) || !isDir)
        return QString();
    while (current != QLatin1String("/")) {
        const int slash = current.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash <= 0 ? QStringLiteral("/") : current.left(slash);
        quint64 above = 0;
        bool aboveIsDir = false;
        if (!mountOf(parent, above, aboveIsDir) || above != mount)
            break;
        current = parent;
    }
    return current;
}

QString gamePath(const QString &absolutePath)
{
    // The game runs under Proton/Wine, whose drive Z: is the Linux root.
    return QStringLiteral("Z:") + QFileInfo(absolutePath).absoluteFilePath();
}

QString inactiveModDeleteCommand()
{
    return QStringLiteral("rm -r");
}

CommandShell commandShell()
{
    return CommandShell::Posix;
}

void installCrashHandler(const QString &folder)
{
    // The atomic exchange lets one caller through; later calls change nothing, whatever folder
    // they pass.
    if (crashHandlerInstalled.exchange(true))
        return;
    const QString name =
        QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".dmp");
    // Made absolute and encoded now, because the handler must not allocate and the working
    // directory may change before a crash.
    const QByteArray path = QFile::encodeName(QDir(folder).absoluteFilePath(name));
    // The array starts zeroed and its last byte is left alone, so even a path that is cut short
    // stays terminated.
    std::strncpy(crashDumpPath, path.constData(), sizeof(crashDumpPath) - 1);

    // An own stack, so that a stack overflow can still be written down.
    static char alternateStack[kCrashStackSize];
    stack_t stack;
    std::memset(&stack, 0, sizeof(stack));
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    sigaltstack(&stack, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onCrashSignal;
    // Without this flag the handler would run on the overflowed stack and fault again.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kCrashSignals)
        sigaction(signalNumber, &action, nullptr);
}

void installThreadCrashStack()
{
    thread_local ThreadCrashStack stack;
}

// The QThread object belongs to the thread that created it, so a queued call would run there and
// give the stack to the wrong thread.
void giveCrashStack(QThread &thread)
{
    // started is emitted on the new thread before its event loop runs.
    QObject::connect(&thread, &QThread::started, &thread, &installThreadCrashStack,
                     Qt::DirectConnection);
}

void installQuitSignalHandlers()
{
    {
        // The inner block releases the lock before createQuitNotifier takes it again; quitMutex is
        // not recursive, so holding it longer would deadlock.
        QMutexLocker lock(&quitMutex);
        if (quitSocket[0] < 0) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSocket) != 0) {
                qWarning("Unable to create the socket pair for quit signals: %s",
                         std::strerror(errno));
                return;
            }
            ::fcntl(quitSocket[0], F_SETFL, ::fcntl(quitSocket[0], F_GETFL) | O_NONBLOCK);
            ::fcntl(quitSocket[1], F_SETFL, ::fcntl(quitSocket[1], F_GETFL) | O_NONBLOCK);

            // Registered after the socket pair exists, so the handler has a valid descriptor to
            // write to.
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            action.sa_handler = onQuitSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            sigaction(SIGINT, &action, nullptr);
            sigaction(SIGTERM, &action, nullptr);
        }
    }

    // Without an application the handlers are in place but nothing listens yet. A later call adds
    // the notifier, and a byte already waiting in the socket then triggers it.
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        qWarning("Quit signals need a QCoreApplication");
        return;
    }
    // The notifier belongs to the application's thread.
    if (QThread::currentThread() == app->thread())
        createQuitNotifier();
    else
        QMetaObject::invokeMethod(app, &createQuitNotifier, Qt::QueuedConnection);
}

// With the signal ignored, a write to a closed pipe returns EPIPE to its caller. The setting holds
// for the whole process.
void ignoreBrokenPipe()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

int raiseOpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
}

FileLock::FileLock(const QString &path) : path_(path) {}

FileLock::~FileLock()
{
    unlock();
}

bool FileLock::isLocked() const
{
    return handle_ >= 0;
}

FileLock::Result FileLock::tryLock(const QByteArray &holderText)
{
    if (isLocked())
        return Result::Locked;
    holder_.clear();
    error_.clear();
    const QByteArray name = QFile::encodeName(path_);
    // A holder that lets go removes the file while it still holds the lock,
    // so a file locked here after that is no longer the one at the path:
    // then it is opened again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                char buffer[4096];
                const ssize_t size = ::pread(fd, buffer, sizeof(buffer), 0);
                if (size > 0)
                    holder_ = QByteArray(buffer, int(size));
                ::close(fd);
                return Result::HeldByOther;
            }
            ::close(fd);
            error_ = QString::fromLocal8Bit(std::strerror(error));
            return Result::Failed;
        }
        struct stat opened;
        struct stat named;
        if (::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            // The text is only for messages: a failed write leaves the lock.
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t written =
                    ::pwrite(fd, holderText.constData(), size_t(holderText.size()), 0);
            }
            handle_ = fd;
            return Result::Locked;
        }
        ::close(fd);
    }
    error_ = QStringLiteral("the file keeps being replaced");
    return Result::Failed;
}

void FileLock::unlock()
{
    if (!isLocked())
        return;
    // Removed before the lock ends, so nobody locks a file that is gone.
    ::unlink(QFile::encodeName(path_).constData());
    ::close(int(handle_));
    handle_ = -1;
}

} // namespace Platform
