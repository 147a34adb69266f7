#!/usr/bin/env bash
# Makes a fresh Wine prefix for the Windows session tests; each test process
# runs the program on a private copy of it.
# Usage: prepare_wine_prefix.sh WINE_LOADER WINESERVER PREFIX
set -euo pipefail
loader=$1 server=$2 prefix=$3

rm -rf "$prefix"
# WINE_PREFIX_TEMPLATE marks the processes as this build's (end_wine_leftovers.sh).
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINE_PREFIX_TEMPLATE=$prefix
# A wineboot that fails or is ended leaves no server of the prefix behind
# (wineboot runs in the background, so that a signal is acted on at once).
trap '[ $? -eq 0 ] || "$server" -k 2>/dev/null || true' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
"$loader" wineboot --init </dev/null &
wait $!
# The registry is complete on disk only once the server has ended.
"$server" -w
# Debian's Wine leaves the folder of the server's socket behind.
socket_folder=$(cat "$prefix/wineserver" 2>/dev/null || true)
if [[ $socket_folder == wine-* && $socket_folder != */* ]]; then
    rm -rf "${TMPDIR:-/tmp}/$socket_folder"
fi
[ -f "$prefix/system.reg" ] && [ -d "$prefix/drive_c" ]
