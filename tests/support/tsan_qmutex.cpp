// Linked into every target of a ThreadSanitizer build (-DQUORVEL_SANITIZE=
// thread) and nowhere else. Debian's Qt is not built with ThreadSanitizer, and
// QMutex locks in uninstrumented code (futexes), so TSan would take every
// QMutexLocker of ours for no lock at all and report the data it guards as
// raced. These definitions stand in front of Qt's own (the program's calls
// reach them first), call Qt's, and tell TSan about the acquire and release.

#include <dlfcn.h>

#include <sanitizer/tsan_interface.h>

#include <QMutex>

namespace {

template <typename Function> Function qtFunction(const char *symbol)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtFunction<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = qtFunction<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = qtFunction<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

// The slow paths of the inline QBasicMutex::lock() and unlock().
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real =
        qtFunction<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    real(this);
    __tsan_acquire(this);
}

void QBasicMutex::unlockInternal() noexcept
{
    static const auto real =
        qtFunction<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real(this);
}
