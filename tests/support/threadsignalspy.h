#pragma once

// QSignalSpy for a signal emitted on another thread. QSignalSpy appends each
// emission on the emitting thread while the test reads it on its own, with
// no lock between them; this one records under a lock and is read the same
// way (size(), isEmpty(), at(i).at(argument), wait()).
//
//   TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
//   QTRY_COMPARE(spy.size(), 1);

#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QTest>
#include <QVariant>

namespace TestSupport {

template <typename... Args> class ThreadSignalSpy
{
public:
    template <typename Sender, typename Signal> ThreadSignalSpy(const Sender *sender, Signal signal)
    {
        // No context object: the lambda runs on the emitting thread.
        connection_ = QObject::connect(sender, signal, [this](Args... args) {
            QMutexLocker lock(&mutex_);
            emissions_.append(QVariantList{QVariant::fromValue(args)...});
        });
    }
    ~ThreadSignalSpy() { QObject::disconnect(connection_); }
    ThreadSignalSpy(const ThreadSignalSpy &) = delete;
    ThreadSignalSpy &operator=(const ThreadSignalSpy &) = delete;

    int size() const
    {
        QMutexLocker lock(&mutex_);
        return emissions_.size();
    }
    bool isEmpty() const { return size() == 0; }
    QVariantList at(int index) const
    {
        QMutexLocker lock(&mutex_);
        return emissions_.value(index);
    }
    // Whether another emission came within timeoutMs.
    bool wait(int timeoutMs = 5000)
    {
        const int before = size();
        return QTest::qWaitFor([this, before] { return size() > before; }, timeoutMs);
    }

private:
    mutable QMutex mutex_;
    QList<QVariantList> emissions_;
    QMetaObject::Connection connection_;
};

} // namespace TestSupport
