// Linked into every target of a ThreadSanitizer build (-DQUORVEL_SANITIZE=
// thread) and nowhere else. Debian's Qt is not built with ThreadSanitizer: it
// locks its mutexes and hands calls to other threads in uninstrumented code
// (futexes, its event queue, a semaphore for blocking calls), so TSan would
// take every QMutexLocker and QSemaphore of ours for no synchronisation at
// all, and everything handed to another thread with QMetaObject::invokeMethod
// for a race. These definitions stand in front of Qt's own (the program's
// calls reach them first), call Qt's, and tell TSan about the order Qt
// guarantees.

#include <dlfcn.h>

#include <sanitizer/tsan_interface.h>

// In libtsan, not in GCC's header: the calling thread's memory accesses are
// not looked at between the two.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

namespace {

template <typename Function> Function qtFunction(const char *symbol)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

// A functor or slot handed to QMetaObject::invokeMethod, wrapped so that TSan
// sees what the call orders: everything before the call happens before the
// functor runs on the target thread, and for a blocking call the functor and
// its destruction happen before the caller goes on.
class OrderedSlot : public QtPrivate::QSlotObjectBase
{
public:
    OrderedSlot(QtPrivate::QSlotObjectBase *inner, char *callerWaits)
        : QSlotObjectBase(&impl), inner_(inner), callerWaits_(callerWaits)
    {
        __tsan_release(this);
    }

private:
    static void impl(int which, QSlotObjectBase *base, QObject *receiver, void **arguments,
                     bool *result)
    {
        auto *self = static_cast<OrderedSlot *>(base);
        switch (which) {
        case Destroy:
            // Qt drops its last reference on either thread, after the call.
            __tsan_acquire(&self->called_);
            self->inner_->destroyIfLastRef();
            if (self->callerWaits_)
                __tsan_release(self->callerWaits_);
            delete self;
            break;
        case Call: {
            __tsan_acquire(self);
            char *const callerWaits = self->callerWaits_;
            self->inner_->call(receiver, arguments);
            // Nothing of self is touched after this: Qt may destroy it now.
            __tsan_release(&self->called_);
            if (callerWaits)
                __tsan_release(callerWaits);
            break;
        }
        case Compare:
            *result = self->inner_->compare(arguments);
            break;
        default:
            break;
        }
    }

    QtPrivate::QSlotObjectBase *inner_;
    char *callerWaits_;
    char called_ = 0;
};

// Every event Qt delivers passes here on the receiver's thread: a call queued
// with QMetaObject::invokeMethod by name or a deleteLater() of ours (both
// released on the receiver below) happens before the receiver handles it.
bool onEventDelivered(void **data)
{
    const auto *event = static_cast<const QEvent *>(data[1]);
    if (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete)
        __tsan_acquire(data[0]);
    return false;
}

const bool eventHookRegistered =
    QInternal::registerCallback(QInternal::EventNotifyCallback, &onEventDelivered);

} // namespace

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot,
                                   Qt::ConnectionType type, void *ret)
{
    using Real = bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *);
    static const auto real = qtFunction<Real>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14Connecti"
        "onTypeEPv");
    char callerWaits = 0;
    const bool blocking = type == Qt::BlockingQueuedConnection;
    auto *ordered = new OrderedSlot(slot, blocking ? &callerWaits : nullptr);
    const bool invoked = real(object, ordered, type, ret);
    if (blocking)
        __tsan_acquire(&callerWaits);
    return invoked;
}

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

// A semaphore of ours released on one thread and acquired on another.
void QSemaphore::release(int n)
{
    static const auto real = qtFunction<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    real(this, n);
}

void QSemaphore::acquire(int n)
{
    static const auto real = qtFunction<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    real(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static const auto real =
        qtFunction<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = real(this, n);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static const auto real =
        qtFunction<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = real(this, n, timeout);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

// Waiting unlocks the mutex and locks it again inside Qt.
bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    static const auto real = qtFunction<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    static const auto real = qtFunction<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QMetaObject::invokeMethod(QObject *obj, const char *member, Qt::ConnectionType type,
                               QGenericReturnArgument ret, QGenericArgument val0,
                               QGenericArgument val1, QGenericArgument val2, QGenericArgument val3,
                               QGenericArgument val4, QGenericArgument val5, QGenericArgument val6,
                               QGenericArgument val7, QGenericArgument val8, QGenericArgument val9)
{
    using Real = bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument);
    static const auto real = qtFunction<Real>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument"
        "16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    __tsan_release(obj);
    // Queued to another thread, the call only looks the method up here
    // (through the receiver's metaObject()) before it posts it: those reads
    // come after the release above, yet before the receiver can see the call,
    // so they are not TSan's to see. A direct call runs the method right here
    // and is seen as it is.
    const bool elsewhere =
        type == Qt::QueuedConnection || type == Qt::BlockingQueuedConnection ||
        (type == Qt::AutoConnection && obj->thread() != QThread::currentThread());
    if (elsewhere)
        __tsan_ignore_thread_begin();
    const bool invoked =
        real(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
    if (elsewhere)
        __tsan_ignore_thread_end();
    // A blocking call has run on the receiver's thread when it returns.
    if (type == Qt::BlockingQueuedConnection)
        __tsan_acquire(obj);
    return invoked;
}

void QObject::deleteLater()
{
    static const auto real = qtFunction<void (*)(QObject *)>("_ZN7QObject11deleteLaterEv");
    __tsan_release(this);
    real(this);
}

// A thread's work happens before wait() sees it finished: finished is
// emitted on the thread itself once its run() is done.
void QThread::start(Priority priority)
{
    static const auto real =
        qtFunction<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
    QObject::connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    real(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static const auto real =
        qtFunction<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = real(this, deadline);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::wait(unsigned long time)
{
    static const auto real = qtFunction<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool finished = real(this, time);
    if (finished)
        __tsan_acquire(this);
    return finished;
}
