#!/usr/bin/env bash
# Tries wordfeed on this machine: builds what is missing, starts the display
# listener on loopback, and runs wordfeed. Type localhost at the first prompt,
# then file names (samples/sample.txt is one); end with Ctrl+D.
#
# In a terminal, the two share one tmux window: the listener's full screen in
# the upper part, wordfeed's dialogue in the lower. It is a tmux session of
# its own, or a new window when run inside tmux; ending wordfeed ends the
# display and the session (or the window). Without a terminal (piped input)
# the listener runs in the background with its line display, showing each
# word on a line as it arrives, and stops with wordfeed.
# WORDFEED_DEMO_LISTENER_OPTIONS adds options to the listener's command line,
# e.g. "--wpm 400" (or "--pace 250" without a terminal).
set -euo pipefail
cd "$(dirname "$0")/.."

# Anything in state LISTEN (0A) on local port 32767 (7FFF), IPv4 or IPv6.
port_is_taken() {
    grep -Eqs '^ *[0-9]+: [0-9A-F]+:7FFF [0-9A-F]+:[0-9A-F]+ 0A ' /proc/net/tcp /proc/net/tcp6
}

# The lower pane of the tmux window: wordfeed once the listener above listens;
# when it ends, `tmux KILL TARGET` ends the demo's session or window.
if [ "${1:-}" = "--wordfeed-pane" ]; then
    for _ in $(seq 100); do
        port_is_taken && break
        sleep 0.05
    done
    echo "the display listener is above (space pauses, +/- change the speed, q quits it);"
    echo "type localhost, then a file name (samples/sample.txt is one); Ctrl+D ends the demo"
    build/release/wordfeed || true
    tmux "$2" -t "$3"
    exit 0
fi

if port_is_taken; then
    echo "demo: port 32767 is already taken by a listener on this machine;" \
         "stop it (ss -ltnp 'sport = :32767' shows which) and run the demo again" >&2
    exit 1
fi

in_terminal=false
[ -t 0 ] && [ -t 1 ] && in_terminal=true

# Standard input is left for wordfeed alone.
bash tools/install_missing.sh cmake g++ make libncurses-dev </dev/null
! $in_terminal || bash tools/install_missing.sh tmux </dev/null
[ -f build/release/CMakeCache.txt ] || cmake --preset release </dev/null >/dev/null
cmake --build --preset release -j "$(nproc)" </dev/null >/dev/null

read -ra listener_options <<<"${WORDFEED_DEMO_LISTENER_OPTIONS:-}"

if $in_terminal; then
    # A listener that cannot start says why before its pane closes.
    upper=(bash -c 'build/release/display_listener --screen "$@" ||
                    read -rp "display_listener ended with status $?; press Enter " _' demo "${listener_options[@]}")
    if [ -n "${TMUX:-}" ]; then
        window=$(tmux new-window -P -F '#{window_id}' -n wordfeed-demo -c "$PWD" "${upper[@]}")
        tmux split-window -v -l 30% -t "$window" -c "$PWD" bash tools/demo.sh --wordfeed-pane kill-window "$window"
        exit 0
    fi
    session=wordfeed-demo-$$
    tmux new-session -d -s "$session" -n wordfeed-demo -x "$(tput cols)" -y "$(tput lines)" -c "$PWD" "${upper[@]}"
    tmux split-window -v -l 30% -t "$session" -c "$PWD" bash tools/demo.sh --wordfeed-pane kill-session "$session"
    exec tmux attach-session -t "$session"
fi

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
