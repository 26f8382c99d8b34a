/*
 * Wraps libtorrent's memory-mapped disk I/O in an object that forwards each call to it and clears
 * one flag on the two hash calls. The session talks to the wrapper, while storages, threads and
 * queues belong to the wrapped object. makeCheckingDiskIo() has the signature of a libtorrent disk
 * I/O constructor, so a session can be given it directly. Where the platform has no file mapping,
 * the wrapper is not built and the library's default is returned as it is.
 */
#include "engine/checkingdiskio.h"

#include <libtorrent/config.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/storage_defs.hpp>

namespace lt = libtorrent;

#if TORRENT_HAVE_MMAP || TORRENT_HAVE_MAP_VIEW_OF_FILE

namespace {

// Every call goes to the library's own disk I/O; only a hash's flags change.
class CheckingDiskIo final : public lt::disk_interface
{
public:
    // Takes over the wrapped object, which must not be null: the methods use it without a test.
    explicit CheckingDiskIo(std::unique_ptr<lt::disk_interface> inner) : inner_(std::move(inner)) {}

    // The index in the returned holder is assigned by the wrapped object, so the other calls can
    // pass it through unchanged. The holder also refers to that object, so letting go of it
    // removes the torrent there without coming through this class.
    lt::storage_holder new_torrent(lt::storage_params const &p,
                                   std::shared_ptr<void> const &torrent) override
    {
        return inner_->new_torrent(p, torrent);
    }
    void remove_torrent(lt::storage_index_t storage) override { inner_->remove_torrent(storage); }

    void async_read(lt::storage_index_t storage, lt::peer_request const &r,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const &)> handler,
                    lt::disk_job_flags_t flags) override
    {
        inner_->async_read(storage, r, std::move(handler), flags);
    }
    bool async_write(lt::storage_index_t storage, lt::peer_request const &r, char const *buf,
                     std::shared_ptr<lt::disk_observer> o,
                     std::function<void(lt::storage_error const &)> handler,
                     lt::disk_job_flags_t flags) override
    {
        // The result must reach the caller: it says whether the write queue is full, in which case
        // the observer is told when to go on.
        return inner_->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
    }
    void async_hash(
        lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
        lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, lt::sha1_hash const &, lt::storage_error const &)>
            handler) override
    {
        // Only the volatile_read bit is cleared; the others must survive, such as the one asking
        // for the v1 hash, without which the SHA-1 result would not be computed. v2 is a view of
        // the caller's memory that is filled in later, so it is passed on and not copied.
        inner_->async_hash(storage, piece, v2, flags & ~volatile_read, std::move(handler));
    }
    void async_hash2(
        lt::storage_index_t storage, lt::piece_index_t piece, int offset,
        lt::disk_job_flags_t flags,
        std::function<void(lt::piece_index_t, lt::sha256_hash const &, lt::storage_error const &)>
            handler) override
    {
        // The v2 hash of a single block carries the same hint, so it gets the same treatment as
        // the piece hash above.
        inner_->async_hash2(storage, piece, offset, flags & ~volatile_read, std::move(handler));
    }
    void async_move_storage(
        lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
        std::function<void(lt::status_t, std::string const &, lt::storage_error const &)> handler)
        override
    {
        inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
    }
    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override
    {
        inner_->async_release_files(storage, std::move(handler));
    }
    void
    async_check_files(lt::storage_index_t storage, lt::add_torrent_params const *resume_data,
                      lt::aux::vector<std::string, lt::file_index_t> links,
                      std::function<void(lt::status_t, lt::storage_error const &)> handler) override
    {
        // This step compares the files with the resume data; the hashing of a full check comes in
        // through async_hash, so there is no flag to change here.
        inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
    }
    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override
    {
        inner_->async_stop_torrent(storage, std::move(handler));
    }
    void async_rename_file(
        lt::storage_index_t storage, lt::file_index_t index, std::string name,
        std::function<void(std::string const &, lt::file_index_t, lt::storage_error const &)>
            handler) override
    {
        inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
    }
    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(lt::storage_error const &)> handler) override
    {
        inner_->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(
        lt::storage_index_t storage,
        lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
        std::function<void(lt::storage_error const &,
                           lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override
    {
        inner_->async_set_file_priority(storage, std::move(prio), std::move(handler));
    }
    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override
    {
        inner_->async_clear_piece(storage, index, std::move(handler));
    }
    void update_stats_counters(lt::counters &c) const override { inner_->update_stats_counters(c); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override
    {
        return inner_->get_status(storage);
    }
    void abort(bool wait) override { inner_->abort(wait); }
    // Jobs may wait in the wrapped object's queue until this call, so it has to be forwarded even
    // though it carries no data.
    void submit_jobs() override { inner_->submit_jobs(); }
    void settings_updated() override { inner_->settings_updated(); }

private:
    // Sole owner of the real disk I/O, which is destroyed together with the wrapper.
    std::unique_ptr<lt::disk_interface> inner_;
};

} // namespace

#endif

// The result keeps using the I/O context, settings and counters, so all three have to outlive it.
std::unique_ptr<lt::disk_interface> makeCheckingDiskIo(lt::io_context &ioc,
                                                       lt::settings_interface const &settings,
                                                       lt::counters &counters)
{
#if TORRENT_HAVE_MMAP || TORRENT_HAVE_MAP_VIEW_OF_FILE
    // The mapped variant is named outright, so the choice is not left to the library's default;
    // the condition around it matches the one around the class.
    return std::make_unique<CheckingDiskIo>(lt::mmap_disk_io_constructor(ioc, settings, counters));
#else
    return lt::default_disk_io_constructor(ioc, settings, counters);
#endif
}
