#!/usr/bin/env bash
# The installer under Wine, as a player runs it silently: it installs the
# portable folder with its Start-menu entry and uninstall entry; the
# uninstaller removes the program and keeps the settings and a mod folder,
# and with /REMOVEDATA removes the settings too but still not the mod.
#
#   installer.sh <Quorvel-<version>-setup.exe>
# Runs in the Wine prefix of WINEPREFIX.
set -euo pipefail

setup="$1"
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
work="$(mktemp -d /tmp/quorvel-installer-XXXXXX)"
trap 'rm -rf "$work"' EXIT
target="$work/Programs/Quorvel"
windows_target="Z:${target//\//\\}"

fail() {
  echo "FAIL: $*" >&2
  find "$work" -maxdepth 4 >&2 || true
  exit 1
}
expect_file() { [ -e "$target/$1" ] || fail "$1 is missing"; }
expect_gone() { [ ! -e "$target/$1" ] || fail "$1 is still there"; }

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel'
start_menu() {
  find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/Quorvel/Quorvel.lnk' 2>/dev/null |
    head -n 1
}

install() {
  "$wine" "$setup" /S "/D=$windows_target" || fail "the installer exited with $?"
}
uninstall() {
  # _?= runs the uninstaller in place, so that it is waited for.
  "$wine" "$target/Uninstall.exe" /S "$@" "_?=$windows_target" ||
    fail "the uninstaller exited with $?"
}

install
for file in Quorvel.exe Qt5Core.dll platforms/qwindows.dll bin/7za.exe bin/xdelta3.exe \
  settings Uninstall.exe; do
  expect_file "$file"
done
[ -n "$(start_menu)" ] || fail "no Start-menu entry"
"$wine" reg query "$uninstall_key" /v InstallLocation >/dev/null 2>&1 ||
  fail "no uninstall entry"

# A player's state: settings, the community's file, the engine's files, a log
# and a mod folder someone put below the program folder.
mkdir -p "$target/settings/Quorvel" "$target/settings/sync" "$target/@mod/addons"
echo "[General]" >"$target/settings/Quorvel/Quorvel.ini"
echo '{"repositories": []}' >"$target/settings/repositories.json"
echo "d" >"$target/settings/sync/libtorrent.dat"
echo "log" >"$target/quorvel.log"
echo "pbo" >"$target/@mod/addons/a.pbo"

# An update installs over it and keeps every one of them.
install
[ "$(cat "$target/settings/repositories.json")" = '{"repositories": []}' ] ||
  fail "the update replaced the repositories file"

uninstall
for file in Quorvel.exe Qt5Core.dll platforms bin/7za.exe; do expect_gone "$file"; done
for file in settings/Quorvel/Quorvel.ini settings/repositories.json settings/sync/libtorrent.dat \
  quorvel.log @mod/addons/a.pbo; do
  expect_file "$file"
done
[ -z "$(start_menu)" ] || fail "the Start-menu entry is still there"
if "$wine" reg query "$uninstall_key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi

install
uninstall /REMOVEDATA
for file in Quorvel.exe settings quorvel.log; do expect_gone "$file"; done
expect_file @mod/addons/a.pbo
echo "The installer installs, updates and uninstalls, keeping the player's data unless asked"
