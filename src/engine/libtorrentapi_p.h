#pragma once

// What the files of LibTorrentApi share: the engine's time limits, small
// conversions, and the helper that carries a call over to the worker thread.
// Included only by the engine's own sources.

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <libtorrent/client_data.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QByteArray>
#include <QMetaObject>
#include <QSemaphore>
#include <QString>

#include "common/log.h"
#include "engine/libtorrentapi.h"

namespace LibTorrentApiDetail {

constexpr int kAlertIntervalMs = 1000;
constexpr int kListenBacklog = 512;
constexpr int kReconnectSeconds = 10;
constexpr int kConnectionSpeed = 2000;
constexpr int kDefaultFetchDelayMs = 30000;
constexpr int kMaxFetchDelayMs = 5 * 60 * 1000;
constexpr int kBlockingFetchMs = 10000;
// A call from another thread waits this long for the worker thread; longer
// than the worker's own longest blocking wait (the 10 s metadata wait).
constexpr int kCrossThreadWaitMs = 30000;
constexpr int kShutdownWaitMs = 180000;

constexpr int kResumeSaveIntervalMs = 5 * 60 * 1000;
// How long shutdown waits, in all, for the resume data it asked for.
constexpr int kResumeShutdownWaitMs = 60000;
// How long a removal waits for the library to confirm it.
constexpr int kRemovalRounds = 50;
constexpr int kRemovalRoundMs = 100;

// Forced checks of mods this large run a few at a time: a spinning disk
// that many full checks read at once spends its time seeking between them.
// Smaller mods all check at once, as the library starts them.
constexpr qint64 kLargeCheckBytes = 256LL * 1024 * 1024;
constexpr int kMaxLargeChecks = 4;
inline std::atomic<qint64> largeCheckBytes{kLargeCheckBytes};

inline std::atomic<int> alertIntervalMs{kAlertIntervalMs};
inline std::atomic<int> firstFetchRetryMs{kDefaultFetchDelayMs};
inline std::atomic<int> largeCheckLimit{kMaxLargeChecks};
inline std::atomic<int> resumeSaveIntervalMs{kResumeSaveIntervalMs};
inline std::atomic<int> fetchTimeoutMs{kDefaultFetchDelayMs};

inline QString hexOf(const lt::info_hash_t &hashes)
{
    const lt::sha1_hash hash = hashes.has_v1() ? hashes.v1 : hashes.get_best();
    return QString::fromLatin1(QByteArray(hash.data(), static_cast<int>(hash.size())).toHex());
}

inline QByteArray toBytes(const std::vector<char> &buffer)
{
    return QByteArray(buffer.data(), static_cast<int>(buffer.size()));
}

inline bool isCheckingState(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::checking_files ||
           state == lt::torrent_status::checking_resume_data;
}

// The v1 info-hash when the torrent has one (it names the stored files), the
// best one otherwise: the key of the engine's hash table.
inline lt::sha1_hash hashKey(const lt::info_hash_t &hashes)
{
    return hashes.has_v1() ? hashes.v1 : hashes.get_best();
}

// What every status the engine asks for carries: no piece bitfields, only
// the name and save path beside the counters and flags.
constexpr lt::status_flags_t kStatusFlags =
    lt::torrent_handle::query_name | lt::torrent_handle::query_save_path;

// .torrent downloads in flight at once; the rest wait for a slot.
constexpr int kMaxFetches = 12;

// New torrents that will download start at most kStartsPerSecond a second
// (fewer where the session has fewer connections: two fifths of them), a
// slice's worth or kStartBurst at once, and no more than the session has
// connections among those started in the last kStartWindowMs may still be on
// their way to their pieces. Measured with tiny mods from one seeder that
// takes 200 connections: two thousand came down in 9-12 s at 1000
// connections (mirror) and 400 a second, in 41 s at 200 connections and 80 a
// second; started at four fifths of the connections most waited out the
// library's minute before a peer that turned them away is tried again. The
// count of those starting lags by the tick or two their status takes.
constexpr int kStartsPerSecond = 400;
constexpr int kStartSliceMs = 100;
constexpr int kStartBurst = 20;
constexpr int kStartWindowMs = 5000;
// 0: the session's connection limit.
inline std::atomic<int> startLimit{0};

// Numbers an add in the userdata the library hands back with its answer; the
// pointer is only compared, never followed.
struct AddTicket;
inline lt::client_data_t ticketData(quint64 ticket)
{
    return lt::client_data_t(reinterpret_cast<AddTicket *>(static_cast<quintptr>(ticket)));
}
inline quint64 ticketNumber(const AddTicket *ticket)
{
    return static_cast<quint64>(reinterpret_cast<quintptr>(ticket));
}

} // namespace LibTorrentApiDetail

// Runs call on the worker thread and waits for its answer. The call is queued
// rather than invoked with a blocking connection so that a worker thread that
// no longer runs its event loop (it is being shut down) cannot hang the
// caller: after the wait the neutral answer is given.
template <typename T, typename F> T LibTorrentApi::onWorkerThread(F &&call, T neutral, int waitMs)
{
    struct Answer
    {
        QSemaphore done;
        T value;
    };
    auto answer = std::make_shared<Answer>();
    answer->value = neutral;
    QMetaObject::invokeMethod(
        this,
        [answer, call]() mutable {
            answer->value = call();
            answer->done.release();
        },
        Qt::QueuedConnection);
    if (!answer->done.tryAcquire(1, waitMs)) {
        LOG_ERROR << "The engine thread did not answer in time.";
        return neutral;
    }
    return answer->value;
}

// Queues call on the worker thread. Until it has run, queries from other
// threads wait for the worker thread too, so that a query made after a
// queued call sees what the call did.
template <typename F> bool LibTorrentApi::queueOnWorker(F &&call)
{
    ++queuedCalls_;
    const bool queued = QMetaObject::invokeMethod(
        this,
        [this, call]() mutable {
            call();
            publishChanged();
            --queuedCalls_;
        },
        Qt::QueuedConnection);
    if (!queued)
        --queuedCalls_;
    return queued;
}

// A call carried over publishes what it changed before it answers, so the
// caller's next query sees what the call did.
#define QV_ON_WORKER(neutral, expression)                                                          \
    do {                                                                                           \
        if (offWorkerThread())                                                                     \
            return onWorkerThread(                                                                 \
                [=] {                                                                              \
                    auto answer = expression;                                                      \
                    publishChanged();                                                              \
                    return answer;                                                                 \
                },                                                                                 \
                neutral, kCrossThreadWaitMs);                                                      \
    } while (false)

#define QV_ON_WORKER_VOID(statement)                                                               \
    do {                                                                                           \
        if (offWorkerThread()) {                                                                   \
            onWorkerThread(                                                                        \
                [=] {                                                                              \
                    statement;                                                                     \
                    publishChanged();                                                              \
                    return true;                                                                   \
                },                                                                                 \
                false, kCrossThreadWaitMs);                                                        \
            return;                                                                                \
        }                                                                                          \
    } while (false)
