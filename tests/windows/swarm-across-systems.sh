#!/usr/bin/env bash
# One swarm across the two systems, on loopback: Quorvel.exe from the portable
# Windows folder, under Wine, syncs a mod set from a Linux seeder (aria2c)
# and must end with the same bytes; then it seeds them as a mirror, the Linux
# seeder is gone, and a Linux client (aria2c) downloads the set from the
# Windows Quorvel alone, byte for byte.
#
#   swarm-across-systems.sh <portable Quorvel folder>
# Runs in the Wine prefix of WINEPREFIX; needs opentracker, aria2c, mktorrent
# and python3.
set -euo pipefail

portable="$1"
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all

work="$(mktemp -d /tmp/quorvel-swarm-XXXXXX)"
chmod 755 "$work"
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The v1 info-hash of a .torrent file: SHA-1 of its bencoded info dictionary.
info_hash() {
  python3 - "$1" <<'PY'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
def end(i):
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = end(i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])
i = 1
while data[i:i + 1] != b"e":
    key_end = end(i)
    key = data[data.index(b":", i) + 1:key_end]
    value_end = end(key_end)
    if key == b"info":
        print(hashlib.sha1(data[key_end:value_end]).hexdigest())
        break
    i = value_end
PY
}

windows_path() { echo "Z:${1//\//\\}"; }

wait_for() {
  local what="$1" tries="$2"
  shift 2
  local i
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 1
  done
  fail "$what"
}

# The mod set: two mods, nested folders, a file name with a space.
mkdir -p "$work/seed/@alpha/addons" "$work/seed/@beta/keys/sub"
head -c 3145728 /dev/urandom >"$work/seed/@alpha/addons/alpha data.pbo"
head -c 70000 /dev/urandom >"$work/seed/@alpha/mod.cpp"
head -c 1048576 /dev/urandom >"$work/seed/@beta/keys/sub/beta.bikey"
echo "beta" >"$work/seed/@beta/meta.cpp"

tracker_port="$(free_port)"
http_port="$(free_port)"
announce="http://127.0.0.1:$tracker_port/announce"
mkdir -p "$work/www" "$work/tracker"
chmod 755 "$work/tracker"
for mod in @alpha @beta; do
  (cd "$work/seed" && mktorrent -a "$announce" -l 16 -o "$work/www/$mod.torrent" "$mod" >/dev/null)
  info_hash "$work/www/$mod.torrent" >>"$work/tracker/whitelist"
done
chmod 644 "$work/tracker/whitelist"

opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" \
  -w whitelist >"$work/tracker.log" 2>&1 &
children+=($!)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port" \
  >"$work/http.log" 2>&1 &
children+=($!)
wait_for "the tracker and the web server start" 30 \
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $tracker_port)).close(); socket.create_connection(('127.0.0.1', $http_port)).close()"

aria2c_common=(--enable-dht=false --enable-dht6=false --bt-enable-lpd=false
  --enable-peer-exchange=false --file-allocation=none --summary-interval=0
  --console-log-level=warn --bt-tracker-interval=2)

# The Linux seeder.
aria2c "${aria2c_common[@]}" --interface=127.0.0.2 --listen-port="$(free_port)" \
  --dir="$work/seed" --check-integrity=true --seed-ratio=0.0 --bt-seed-unverified=false \
  "$work/www/@alpha.torrent" "$work/www/@beta.torrent" >"$work/seeder.log" 2>&1 &
seeder=$!
children+=($seeder)

# The Windows program folder: the portable folder as a player unpacks it.
program="$work/Quorvel"
cp -a "$portable" "$program"
mkdir -p "$program/settings/Quorvel" "$work/winmods"
alpha_size=$(du -sb "$work/seed/@alpha" | cut -f1)
beta_size=$(du -sb "$work/seed/@beta" | cut -f1)
cat >"$program/settings/repositories.json" <<EOF
{"repositories": [{"name": "Across", "serverAddress": "127.0.0.1", "serverPort": 2302,
  "mods": [
    {"name": "@alpha", "key": "http://127.0.0.1:$http_port/@alpha.torrent", "fileSize": $alpha_size},
    {"name": "@beta", "key": "http://127.0.0.1:$http_port/@beta.torrent", "fileSize": $beta_size}]}]}
EOF
cat >"$program/settings/Quorvel/Quorvel.ini" <<EOF
[General]
bindAddress=127.0.0.3
EOF

# 1. Windows downloads from Linux.
set +e
(cd "$work" && "$wine" "$program/Quorvel.exe" --sync "$(windows_path "$work/winmods")" \
  --timeout 600 --port "$(free_port)" >"$work/sync.out" 2>"$work/sync.log")
status=$?
set -e
[ "$status" -eq 0 ] || fail "the Windows sync exited with $status"
last="$(tr -d '\r' <"$work/sync.out" | tail -n 1)"
[ "$last" = "-mod=@alpha;@beta" ] || fail "the Windows sync's last line is '$last'"
for mod in @alpha @beta; do
  diff -r "$work/seed/$mod" "$work/winmods/$mod" >/dev/null ||
    fail "$mod differs after the Windows download"
done
echo "Windows Quorvel downloaded the mod set from the Linux seeder, byte-identical"

# 2. Linux downloads from Windows: the Linux seeder goes, a Windows mirror
# seeds the folder it synced.
kill "$seeder"
wait "$seeder" 2>/dev/null || true
(cd "$work" && exec "$wine" "$program/Quorvel.exe" --mirror "$(windows_path "$work/winmods")" \
  --port "$(free_port)" >"$work/mirror.log" 2>&1) &
children+=($!)
# aria2c finds the mirror through the tracker once the mirror has checked
# its files and announced them.
mkdir -p "$work/linux"
set +e
timeout 600 aria2c "${aria2c_common[@]}" --interface=127.0.0.4 --listen-port="$(free_port)" \
  --dir="$work/linux" --seed-time=0 \
  "$work/www/@alpha.torrent" "$work/www/@beta.torrent" >"$work/client.log" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || fail "the Linux client exited with $status"
for mod in @alpha @beta; do
  diff -r "$work/seed/$mod" "$work/linux/$mod" >/dev/null ||
    fail "$mod differs after the Linux download from Windows"
done
echo "A Linux client downloaded the mod set from the Windows Quorvel, byte-identical"
