// A downloaded or stored .torrent file is outside input: parsing must refuse
// what is not a torrent without crashing or running away.

#include <cstddef>
#include <cstdint>

#include <libtorrent/add_torrent_params.hpp>

#include <QByteArray>
#include <QString>

#include "engine/torrentdownload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    lt::add_torrent_params params;
    QString error;
    TorrentDownload::parseTorrent(body, params, error);
    return 0;
}
