/*
 * Wraps the library's memory-mapped disk I/O so that its threads go away when there is no work,
 * and so that hashing leaves out one read hint. Calls of work pass through active(), which
 * restores the session's thread numbers if needed and keeps one idle wait running, before the call
 * goes on to the library. When a wait ends with no new calls and no job under way, PoolSettings
 * reports zero threads and the library is told to read its settings again. The idle state is plain
 * data without a lock, so it relies on the calls and the timer sharing one thread.
 */
#include "engine/diskio.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

#include <libtorrent/config.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/storage_defs.hpp>

namespace lt = libtorrent;

namespace {

constexpr int kIdleDelayMs = 5000;
// Read once at the start of each wait, so a new value does not shorten a wait that is already
// running.
std::atomic<int> idleDelayMs{kIdleDelayMs};

} // namespace

void setDiskIdleDelayForTests(int milliseconds)
{
    // Negative values restore the default just as 0 does: 50 is taken as it is, 0 and -1 both give
    // 5000.
    idleDelayMs.store(milliseconds > 0 ? milliseconds : kIdleDelayMs);
}

#if TORRENT_HAVE_MMAP || TORRENT_HAVE_MAP_VIEW_OF_FILE

namespace {

// The session's settings as the library's disk I/O reads them, except that
// while the disk I/O is idle it is told to keep no threads. Work makes it
// take the session's numbers again before the library queues that work.
class PoolSettings final : public lt::settings_interface
{
public:
    // Keeps a reference, not a copy: settings changed while the disk I/O is idle are what it finds
    // when work returns. The session's settings must outlive this object.
    explicit PoolSettings(lt::settings_interface const &session) : session_(session) {}

    // Changes only what get_int answers. The disk I/O acts on it at its next settings_updated(),
    // so a caller has to make that call afterwards.
    void setIdle(bool idle) { idle_.store(idle, std::memory_order_relaxed); }

    // The disk I/O only reads its settings.
    void set_str(int, std::string) override {}
    void set_int(int, int) override {}
    void set_bool(int, bool) override {}
    bool has_val(int name) const override { return session_.has_val(name); }
    std::string const &get_str(int name) const override { return session_.get_str(name); }
    int get_int(int name) const override
    {
        // Only the two thread counts are masked. With aio_threads at 10 the library reads 0 while
        // idle and 10 again after setIdle(false); other settings read the same in both states.
        if ((name == lt::settings_pack::aio_threads ||
             name == lt::settings_pack::hashing_threads) &&
            idle_.load(std::memory_order_relaxed))
            return 0;
        return session_.get_int(name);
    }
    bool get_bool(int name) const override { return session_.get_bool(name); }

private:
    lt::settings_interface const &session_;
    std::atomic<bool> idle_{false};
};

// Every call goes to the library's own disk I/O; a hash's flags change, and
// every call of work counts as activity. All calls come from the session's
// network thread, as does the idle timer's.
class DiskIo final : public lt::disk_interface
{
public:
    DiskIo(lt::io_context &ioc, lt::settings_interface const &settings, lt::counters &counters)
        : settings_(settings), inner_(lt::mmap_disk_io_constructor(ioc, settings_, counters)),
          idleTimer_(ioc)
    {
    }
    // A wait still pending here gets its handler run later, when this object is gone. The handler
    // shares the flag and looks at it before it touches any member.
    ~DiskIo() override { *alive_ = false; }

    lt::storage_holder new_torrent(lt::storage_params const &p,
                                   std::shared_ptr<void> const &torrent) override
    {
        active();
        return inner_->new_torrent(p, torrent);
    }
    // Does not count as work: it neither brings the threads back nor puts off the idle state.
    void remove_torrent(lt::storage_index_t storage) override { inner_->remove_torrent(storage); }

    void async_read(lt::storage_index_t storage, lt::peer_request const &r,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const &)> handler,
                    lt::disk_job_flags_t flags) override
    {
        active();
        inner_->async_read(storage, r, std::move(handler), flags);
    }
    bool async_write(lt::storage_index_t storage, lt::peer_request const &r, char const *buf,
                     std::shared_ptr<lt::disk_observer> o,
                     std::function<void(lt::storage_error const &)> handler,
                     lt::disk_job_flags_t flags) override
    {
        active();
        // The answer must reach the session unchanged: it says whether the write queue is too
        // full, in which case the session holds back until the observer is called.
        return inner_->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
    }
    void async_hash(
        lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
        lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, lt::sha1_hash const &, lt::storage_error const &)>
            handler) override
    {
        active();
        // Clears just this one bit; the other flags reach the library as the session set them.
        inner_->async_hash(storage, piece, v2, flags & ~volatile_read, std::move(handler));
    }
    void async_hash2(
        lt::storage_index_t storage, lt::piece_index_t piece, int offset,
        lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, lt::sha256_hash const &, lt::storage_error const &)>
            handler) override
    {
        active();
        // The same for the SHA-256 block hashes of v2 torrents, which take this path instead of
        // async_hash.
        inner_->async_hash2(storage, piece, offset, flags & ~volatile_read, std::move(handler));
    }
    void async_move_storage(
        lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
        std::function<void(lt::status_t, std::string const &, lt::storage_error const &)> handler)
        override
    {
        active();
        inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
    }
    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override
    {
        active();
        inner_->async_release_files(storage, std::move(handler));
    }
    void
    async_check_files(lt::storage_index_t storage, lt::add_torrent_params const *resume_data,
                      lt::aux::vector<std::string, lt::file_index_t> links,
                      std::function<void(lt::status_t, lt::storage_error const &)> handler) override
    {
        active();
        inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
    }
    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override
    {
        active();
        inner_->async_stop_torrent(storage, std::move(handler));
    }
    void async_rename_file(
        lt::storage_index_t storage, lt::file_index_t index, std::string name,
        std::function<void(std::string const &, lt::file_index_t, lt::storage_error const &)>
            handler) override
    {
        active();
        inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
    }
    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(lt::storage_error const &)> handler) override
    {
        active();
        inner_->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(
        lt::storage_index_t storage,
        lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
        std::function<void(lt::storage_error const &,
                           lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override
    {
        active();
        inner_->async_set_file_priority(storage, std::move(prio), std::move(handler));
    }
    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override
    {
        active();
        inner_->async_clear_piece(storage, index, std::move(handler));
    }
    void update_stats_counters(lt::counters &c) const override { inner_->update_stats_counters(c); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override
    {
        return inner_->get_status(storage);
    }
    void abort(bool wait) override
    {
        *alive_ = false;
        // Cancelling does not stop a handler that is already queued with success; the flag cleared
        // before this stops that one too.
        idleTimer_.cancel();
        inner_->abort(wait);
    }
    void submit_jobs() override { inner_->submit_jobs(); }
    // Passed on while idle as well: the library then reads through settings_, so a change of
    // settings does not bring the threads back by itself.
    void settings_updated() override { inner_->settings_updated(); }

private:
    // Work arrives: back to the configured threads (the library starts them
    // as the work needs them), and the idle wait starts if it is not on.
    void active()
    {
        // Counted before the wait below starts, so that the wait's snapshot includes this call.
        // Counted later, it would look like new work and cost a second wait.
        ++jobs_;
        // Only the change from idle to busy makes the library read its settings again, not each
        // block read or written. The flag must change before settings_updated(), or the library
        // would read zero threads once more.
        if (idle_) {
            idle_ = false;
            settings_.setIdle(false);
            inner_->settings_updated();
        }
        if (!timerRunning_)
            waitForIdle();
    }

    // Work during a wait does not restart the timer; it only makes the counts differ at the end.
    // With 5 s waits, calls at 0 s and 3 s give a first wait ending at 5 s with 2 against 1, then
    // a second ending at 10 s with 2 against 2, which is idle.
    void waitForIdle()
    {
        timerRunning_ = true;
        jobsAtWait_ = jobs_;
        idleTimer_.expires_after(std::chrono::milliseconds(idleDelayMs.load()));
        // The handler holds its own share of the flag, so the flag can be read even after the
        // object is destroyed. Nothing may use a member before this test.
        idleTimer_.async_wait([this, alive = alive_](const boost::system::error_code &error) {
            if (error || !*alive)
                return;
            timerRunning_ = false;
            checkIdle();
        });
    }

    // Idle when nothing was asked for during the wait and no job is still
    // under way. The library ends a thread only between jobs, so a long
    // job (a move, a large check of files) is never cut short.
    void checkIdle()
    {
        // A local set of counters, filled just for this look, leaves the session's own untouched.
        lt::counters current;
        inner_->update_stats_counters(current);
        // Both tests are needed: a long move asked for before the wait leaves the counts equal,
        // and only num_jobs shows that it still runs.
        if (jobs_ != jobsAtWait_ || current[lt::counters::num_jobs] > 0) {
            waitForIdle();
            return;
        }
        // No new wait starts here, so an idle disk I/O has no timer waking it; the next call of
        // work starts one.
        idle_ = true;
        settings_.setIdle(true);
        inner_->settings_updated();
    }

    // Must stay declared before inner_, which is built with a reference to it and has to be
    // destroyed first.
    PoolSettings settings_;
    std::unique_ptr<lt::disk_interface> inner_;
    boost::asio::steady_timer idleTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Calls of work so far, not jobs under way: it never goes down and is only compared with
    // jobsAtWait_.
    std::uint64_t jobs_ = 0;
    std::uint64_t jobsAtWait_ = 0;
    bool timerRunning_ = false;
    // Changes together with the flag in settings_. Both start as false, so the library begins with
    // the session's thread numbers.
    bool idle_ = false;
};

} // namespace

#endif

std::unique_ptr<lt::disk_interface>
makeDiskIo(lt::io_context &ioc, lt::settings_interface const &settings, lt::counters &counters)
{
#if TORRENT_HAVE_MMAP || TORRENT_HAVE_MAP_VIEW_OF_FILE
    // The settings and counters are passed on by reference and must outlive the returned object.
    return std::make_unique<DiskIo>(ioc, settings, counters);
#else
    // Without memory mapping the library's default disk I/O is used as it is, with neither change;
    // the idle delay then has no effect.
    return lt::default_disk_io_constructor(ioc, settings, counters);
#endif
}
