#!/usr/bin/env bash
# Tries wordfeed on this machine: builds what is missing, starts the display
# listener on loopback (in a terminal with its web view too), and runs
# wordfeed. Type localhost at the first prompt, then file names
# (samples/sample.txt is one); end with Ctrl+D between files.
#
# In a terminal, the two share one window of a tmux server of the demo's own
# (its own socket and no configuration file, so the user's tmux is untouched):
# the listener's full screen in the upper pane, wordfeed's dialogue in the
# lower. The display's keys are bound in that server, so they work from
# either pane without reaching wordfeed's file name; the status line names
# them. Either program's end ends the demo. Without a terminal (piped input)
# the listener runs in the background with its line display, showing each
# word on a line as it arrives, and stops with wordfeed.
# WORDFEED_DEMO_LISTENER_OPTIONS adds options to the listener's command line,
# e.g. "--wpm 400" (or "--pace 250" without a terminal).
set -euo pipefail
cd "$(dirname "$0")/.."

LISTENER_PORT=32767
FIRST_WEB_PORT=8327
LAST_WEB_PORT=8336
KEYS_HINT=" Ctrl+P pause/go on   Up/Down speed   Left/Right step (paused)   Ctrl+X quit"

# Anything in state LISTEN (0A) on local port $1, IPv4 or IPv6.
port_is_taken() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -Eqs "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6
}

# The first free port for the web view, or nothing when all are taken.
free_web_port() {
    local port
    for ((port = FIRST_WEB_PORT; port <= LAST_WEB_PORT; port++)); do
        port_is_taken "$port" || {
            echo "$port"
            return
        }
    done
}

# The lower pane: wordfeed, once the listener above listens. When this pane
# ends, the demo's server ends the demo (its pane-exited hook).
if [ "${1:-}" = "--wordfeed-pane" ]; then
    for _ in $(seq 100); do
        port_is_taken "$LISTENER_PORT" && break
        sleep 0.05
    done
    echo "the display is above; its keys, on the bottom line, work from this pane too"
    [ -z "$2" ] || echo "web view: $2 (open it in a browser on this machine)"
    echo "type localhost, then a file name (samples/sample.txt is one); Ctrl+D between files ends the demo"
    build/release/wordfeed || true
    exit 0
fi

if port_is_taken "$LISTENER_PORT"; then
    echo "demo: port $LISTENER_PORT is already taken by a listener on this machine;" \
         "stop it (ss -ltnp 'sport = :$LISTENER_PORT' shows which) and run the demo again" >&2
    exit 1
fi

in_terminal=false
[ -t 0 ] && [ -t 1 ] && in_terminal=true

# Standard input is left for wordfeed alone.
bash tools/install_missing.sh cmake g++ make libncurses-dev libicu-dev </dev/null
! $in_terminal || bash tools/install_missing.sh tmux </dev/null
[ -f build/release/CMakeCache.txt ] || cmake --preset release </dev/null >/dev/null
cmake --build --preset release -j "$(nproc)" </dev/null >/dev/null

# In a terminal the words are paced on the screen and in the browser too;
# piped, the line display shows each word at once, for logs and scripts.
listener_options=()
web_address=""
if $in_terminal; then
    web_port=$(free_web_port)
    if [ -n "$web_port" ]; then
        web_address="http://127.0.0.1:$web_port/"
        listener_options+=(--web "127.0.0.1:$web_port")
    else
        echo "demo: ports $FIRST_WEB_PORT to $LAST_WEB_PORT are all taken; no web view this time" >&2
    fi
fi
# The user's options come last, so that theirs count where both give one.
read -ra user_options <<<"${WORDFEED_DEMO_LISTENER_OPTIONS:-}"
listener_options+=("${user_options[@]}")

if $in_terminal; then
    socket=wordfeed-demo-$$
    session=wordfeed-demo
    demo_tmux() { tmux -L "$socket" -f /dev/null "$@"; }
    # A listener that cannot start says why before its pane closes.
    upper=(bash -c 'build/release/display_listener --screen "$@" ||
                    read -rp "display_listener ended with status $?; press Enter " _' demo "${listener_options[@]}")
    display=$(demo_tmux new-session -d -P -F '#{pane_id}' -s "$session" -n "$session" \
        -x "$(tput cols)" -y "$(tput lines)" -c "$PWD" "${upper[@]}")
    # Whichever program ends, by its quit key, Ctrl+C or Ctrl+D, the demo ends with it.
    demo_tmux set-hook -g pane-exited "kill-session -t $session"
    # Keys a file name never holds, sent to the display wherever they are
    # typed; also when they come fast (a held key, a slow link), which tmux
    # would otherwise take for pasted text and pass on to wordfeed.
    demo_tmux set-option -g assume-paste-time 0
    demo_tmux bind-key -n C-p send-keys -t "$display" Space
    demo_tmux bind-key -n C-x send-keys -t "$display" q
    for key in Up Down Left Right; do
        demo_tmux bind-key -n "$key" send-keys -t "$display" "$key"
    done
    demo_tmux set-option -g status-format[0] "$KEYS_HINT"
    demo_tmux split-window -v -l 30% -t "$display" -c "$PWD" bash tools/demo.sh --wordfeed-pane "$web_address"
    # tmux leaves its socket behind when its server ends.
    socket_path=$(demo_tmux display-message -p '#{socket_path}')
    TMUX="" tmux -L "$socket" attach-session -t "$session" || true
    rm -f "$socket_path"
    exit 0
fi

build/release/display_listener "${listener_options[@]}" </dev/null &
listener=$!
trap 'kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    port_is_taken "$LISTENER_PORT" && break
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.05
done
if ! kill -0 "$listener" 2>/dev/null || ! port_is_taken "$LISTENER_PORT"; then
    echo "demo: display_listener did not start listening on 127.0.0.1:$LISTENER_PORT (see above)" >&2
    exit 1
fi
echo "display listener running on 127.0.0.1:$LISTENER_PORT; try: localhost, then samples/sample.txt"
build/release/wordfeed
