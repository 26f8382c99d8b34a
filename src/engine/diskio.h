#pragma once

#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>

namespace libtorrent {
struct counters;
struct settings_interface;
} // namespace libtorrent

// The library's memory-mapped disk I/O, with two changes.
//
// A check does not tell the system, piece by piece, that it will not read
// the piece again. On Linux that hint is an `madvise` and an `msync` of every
// piece just hashed, each one making every core that runs one of the
// session's threads flush its address cache; a check of many mods on every
// core spent more of its time there than hashing. The pages are the file
// cache's either way, and they are unmapped when the library closes the
// file. (Windows takes no such hint.)
//
// The disk threads end a few seconds after the last work. The library
// keeps a thread until it has been idle for a whole minute, counted in whole
// minutes from the first thread's start, so after a check on every core
// some thirty threads lingered one to two minutes, each waking every second
// to look for work: thirty wake-ups a second of a program doing nothing.
// New work starts threads again as the library always does.
std::unique_ptr<libtorrent::disk_interface>
makeDiskIo(libtorrent::io_context &ioc, libtorrent::settings_interface const &settings,
           libtorrent::counters &counters);

// How long the disk I/O waits after its last job before it ends its extra
// threads; 0 restores the default.
void setDiskIdleDelayForTests(int milliseconds);
