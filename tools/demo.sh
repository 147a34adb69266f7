#!/usr/bin/env bash
# Tries wordfeed on this machine: builds what is missing, starts the display
# listener on loopback, and runs wordfeed in the foreground. Type localhost at
# the first prompt, then file names (samples/sample.txt is one); end with
# Ctrl+D. The listener shows each word as it arrives and stops with wordfeed.
# WORDFEED_DEMO_LISTENER_OPTIONS adds options to the listener's command line,
# e.g. "--pace 250".
set -euo pipefail
cd "$(dirname "$0")/.."

# Anything in state LISTEN (0A) on local port 32767 (7FFF), IPv4 or IPv6.
port_is_taken() {
    grep -Eqs '^ *[0-9]+: [0-9A-F]+:7FFF [0-9A-F]+:[0-9A-F]+ 0A ' /proc/net/tcp /proc/net/tcp6
}

if port_is_taken; then
    echo "demo: port 32767 is already taken by a listener on this machine;" \
         "stop it (ss -ltnp 'sport = :32767' shows which) and run the demo again" >&2
    exit 1
fi

# Standard input is left for wordfeed alone.
bash tools/install_missing.sh cmake g++ make </dev/null
[ -f build/release/CMakeCache.txt ] || cmake --preset release </dev/null >/dev/null
cmake --build --preset release -j "$(nproc)" </dev/null >/dev/null

read -ra listener_options <<<"${WORDFEED_DEMO_LISTENER_OPTIONS:-}"
build/release/display_listener "${listener_options[@]}" </dev/null &
listener=$!
trap 'kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    port_is_taken && break
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.05
done
if ! kill -0 "$listener" 2>/dev/null || ! port_is_taken; then
    echo "demo: display_listener did not start listening on 127.0.0.1:32767 (see above)" >&2
    exit 1
fi
echo "display listener running on 127.0.0.1:32767; try: localhost, then samples/sample.txt"
build/release/wordfeed
