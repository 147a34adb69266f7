#!/usr/bin/env bash
# Tries wordfeed on this machine: builds what is missing, starts the display
# listener on loopback, and runs wordfeed in the foreground. Type localhost at
# the first prompt, then file names (samples/sample.txt is one); end with
# Ctrl+D. The listener shows each word as it arrives and stops with wordfeed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_missing.sh cmake g++ make
[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

build/release/display_listener ${WORDFEED_DEMO_LISTENER_OPTIONS:-} &
listener=$!
trap 'kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q ':7FFF 00000000:0000 0A' /proc/net/tcp 2>/dev/null && break
    sleep 0.05
done
echo "display listener running on 127.0.0.1:32767; try: localhost, then samples/sample.txt"
build/release/wordfeed
