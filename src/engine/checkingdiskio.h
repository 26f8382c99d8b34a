#pragma once

#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>

namespace libtorrent {
struct counters;
struct settings_interface;
} // namespace libtorrent

// The library's memory-mapped disk I/O, except that a check does not tell
// the system, piece by piece, that it will not read the piece again. On
// Linux that hint is an `madvise` and an `msync` of every piece just hashed,
// each one making every core that runs one of the session's threads flush
// its address cache; a check of many mods on every core spent more of its
// time there than hashing. Nothing else changes: the pages are the file
// cache's either way, and they are unmapped when the library closes the
// file. (Windows takes no such hint.)
std::unique_ptr<libtorrent::disk_interface>
makeCheckingDiskIo(libtorrent::io_context &ioc, libtorrent::settings_interface const &settings,
                   libtorrent::counters &counters);
