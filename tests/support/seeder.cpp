/*
 * Runs one libtorrent session that serves torrents from local folders. The constructor fixes the
 * network settings, and the other methods work through that session. seed() and seedAll() parse
 * torrent bytes, add them unpaused and poll until they seed, fail or run out of time.
 * connectPeer() and uploadedBytes() go over the torrents the session holds at that moment, so
 * peers are connected after the torrents are added. The rate limit and the address filter apply to
 * the session as a whole.
 */
#include "seeder.h"

#include <chrono>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QElapsedTimer>

namespace TestSupport {

Seeder::Seeder(const QString &address) : address_(address)
{
    lt::settings_pack pack;
    // Port 0 lets the system pick a free port, so several seeders can run side by side;
    // listenPort() tells which one it became.
    pack.set_str(lt::settings_pack::listen_interfaces,
                 (address + QStringLiteral(":0")).toStdString());
    pack.set_str(lt::settings_pack::outgoing_interfaces, address.toStdString());
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // With uTP off both ways, peers are reached over TCP only, which is the kind of endpoint
    // connectPeer() builds.
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // Several local clients may connect; the tracker hands out loopback addresses.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status);
    // -1 means no limit: however many torrents seedAll() adds, none waits in a queue and no peer
    // waits for an upload slot.
    pack.set_int(lt::settings_pack::active_seeds, -1);
    pack.set_int(lt::settings_pack::active_limit, -1);
    pack.set_int(lt::settings_pack::unchoke_slots_limit, -1);
    session_ = std::make_unique<lt::session>(lt::session_params(pack));
}

// Defined here because the header only forward-declares the session, and unique_ptr needs the
// complete type to delete it.
Seeder::~Seeder() = default;

QString Seeder::address() const
{
    return address_;
}

int Seeder::listenPort() const
{
    return session_->listen_port();
}

bool Seeder::seed(const QByteArray &torrent, const QString &savePath, bool seedMode, int timeoutMs)
{
    lt::error_code ec;
    auto ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.constData(), torrent.size()), ec, lt::from_span);
    if (ec)
        return false;
    lt::add_torrent_params params;
    params.ti = ti;
    params.save_path = QDir::toNativeSeparators(QDir(savePath).absolutePath()).toStdString();
    // A new add_torrent_params has both flags set; left in, the torrent would start paused and
    // wait for the session's queue to start it.
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    if (seedMode)
        params.flags |= lt::torrent_flags::seed_mode;
    lt::torrent_handle handle = session_->add_torrent(params, ec);
    if (ec || !handle.is_valid())
        return false;
    QElapsedTimer clock;
    clock.start();
    // Without seedMode the files are hashed first. If pieces are missing, the torrent ends up
    // downloading rather than seeding, and the loop runs to the timeout and returns false.
    while (clock.elapsed() < timeoutMs) {
        const lt::torrent_status st = handle.status();
        if (st.state == lt::torrent_status::seeding && !st.errc)
            return true;
        if (st.errc)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void Seeder::connectPeer(const QString &address, int port)
{
    lt::error_code ec;
    const lt::address ip = lt::make_address(address.toStdString(), ec);
    // An address that does not parse is dropped silently; the caller gets no sign of it.
    if (ec)
        return;
    for (const lt::torrent_handle &h : session_->get_torrents()) {
        if (h.is_valid())
            h.connect_peer(lt::tcp::endpoint(ip, static_cast<std::uint16_t>(port)));
    }
}

bool Seeder::seedAll(const QList<QByteArray> &torrents, const QString &savePath, int timeoutMs)
{
    std::vector<lt::torrent_handle> handles;
    for (const QByteArray &torrent : torrents) {
        lt::error_code ec;
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(torrent.constData(), torrent.size()), ec, lt::from_span);
        if (ec)
            return false;
        params.save_path = QDir::toNativeSeparators(QDir(savePath).absolutePath()).toStdString();
        params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        params.flags |= lt::torrent_flags::seed_mode;
        handles.push_back(session_->add_torrent(params, ec));
        if (ec || !handles.back().is_valid())
            return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Index of the first torrent not yet seen seeding. It moves on without sleeping, so three
    // torrents that already seed take three quick passes. The timeout is shared by the whole list,
    // and an empty list returns true at once.
    std::size_t next = 0;
    while (next < handles.size() && clock.elapsed() < timeoutMs) {
        const lt::torrent_status st = handles[next].status();
        if (st.errc)
            return false;
        if (st.state == lt::torrent_status::seeding)
            ++next;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return next == handles.size();
}

qint64 Seeder::uploadedBytes() const
{
    qint64 total = 0;
    for (const lt::torrent_handle &h : session_->get_torrents()) {
        if (h.is_valid())
            total += h.status().all_time_upload;
    }
    return total;
}

void Seeder::setUploadRateLimit(int bytesPerSecond)
{
    lt::ip_filter classes;
    // The rule's last value is a bit mask of peer classes, not a class id: id 0 becomes 1u << 0 =
    // 1. The range covers all of IPv4.
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    session_->set_peer_class_filter(classes);
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    // Only the settings in the pack change; those from the constructor stay.
    session_->apply_settings(std::move(pack));
}

void Seeder::refusePeersFrom(const QString &address, bool refuse)
{
    lt::ip_filter filter;
    if (refuse) {
        const lt::address peer = lt::make_address(address.toStdString());
        filter.add_rule(peer, peer, lt::ip_filter::blocked);
    }
    // This replaces the whole filter, so one address at most is refused at a time, and the empty
    // filter of refuse = false lets everyone in again.
    session_->set_ip_filter(filter);
}

} // namespace TestSupport
