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
# them, and the web view's address stays in view below it. Either program's
# end ends the demo, and so does closing the terminal; a program that cannot
# start keeps its message in view until Enter. The web view is offered where
# the listener was built with one. Without a terminal (piped input)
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
# The same in two lines of at most 40 columns, for a narrower terminal.
KEYS_HINT_FIRST=" Ctrl+P pause/go on   Up/Down speed"
KEYS_HINT_SECOND=" Left/Right step (paused)   Ctrl+X quit"

# Anything in state LISTEN (0A) on local port $1, IPv4 or IPv6.
port_is_taken() {
    local hex
    hex=$(printf '%04X' "$1")
    grep -Eqs "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6
}

# Whether the listener just built has its web view: its build found Boost.Beast.
has_web_view() {
    grep -q '^web_boost_include:PATH=.' build/release/CMakeCache.txt &&
        ! grep -q '^web_boost_include:PATH=.*-NOTFOUND$' build/release/CMakeCache.txt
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

# Whether process $1 is a demo's listener: in a pane of a demo's tmux
# server, or started by a demo without a terminal.
started_by_demo() {
    local parent
    tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -q "^TMUX=.*/wordfeed-demo-[0-9]*," && return 0
    parent=$(awk '{ print $4 }' "/proc/$1/stat" 2>/dev/null) || return 1
    tr '\0' ' ' <"/proc/$parent/cmdline" 2>/dev/null | grep -q "tools/demo\.sh"
}

# The processes of an earlier demo from this folder: its listener, by its
# program, and its tmux server, by its socket's name.
earlier_demo() {
    local process socket
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/exe" 2>/dev/null)" = "$PWD/build/release/display_listener" ] || continue
        started_by_demo "${process#/proc/}" || continue
        echo "demo: an earlier demo's display_listener (pid ${process#/proc/}) is still running;" \
             "end it with: kill ${process#/proc/}"
    done
    for socket in "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)"/wordfeed-demo-*; do
        tmux -S "$socket" has-session 2>/dev/null || continue
        echo "demo: an earlier demo is still running in tmux server ${socket##*/};" \
             "go back to it with: tmux -L ${socket##*/} attach, or end it with: tmux -L ${socket##*/} kill-server"
    done
}

# What listens on local port $1: "PROGRAM PID", found by the socket's
# inode among this user's processes' descriptors; nothing where the
# process is another user's.
port_holder() {
    local hex inode process name
    hex=$(printf '%04X' "$1")
    inode=$(awk -v port=":$hex" '$2 ~ port "$" && $4 == "0A" { print $10; exit }' /proc/net/tcp /proc/net/tcp6)
    [ -n "$inode" ] || return 0
    for process in /proc/[0-9]*; do
        if find "$process/fd" -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null | grep -q .; then
            name=$(readlink "$process/exe" 2>/dev/null) || name=$(cat "$process/comm" 2>/dev/null)
            echo "${name##*/} ${process#/proc/}"
            return 0
        fi
    done
}

# In a pane of the demo's tmux: shows PROGRAM's end in that pane alone and
# waits for Enter, which ends the demo; what the pane showed is kept in
# STATE/ended, for the demo to print once its terminal is back.
# held_end STATE PROGRAM STATUS
held_end() {
    tmux select-pane -t "$TMUX_PANE" \; resize-pane -Z -t "$TMUX_PANE"
    { tmux capture-pane -p -S - -t "$TMUX_PANE" | sed '/^$/d'; echo "demo: $2 ended with status $3"; } >"$1/ended"
    read -rp "demo: $2 ended with status $3; press Enter to end the demo " _ || true
}

# Notes in STATE what ended the demo, unless the other pane did first: WHAT
# where PROGRAM ended with status 0, else its status.
# ended_by STATE WHAT PROGRAM STATUS
ended_by() {
    [ ! -e "$1/ended-by" ] || return 0
    if [ "$4" -eq 0 ]; then
        echo "$2" >"$1/ended-by"
    else
        echo "$3 ended with status $4" >"$1/ended-by"
    fi
}

# The upper pane: the listener, with its options, once the window has both
# panes. It notes in STATE that it could not start, which keeps wordfeed
# from starting below.
if [ "${1:-}" = "--listener-pane" ]; then
    state=$2
    shift 2
    for _ in $(seq 200); do
        [ ! -e "$state/panes" ] || break
        sleep 0.05
    done
    # Ctrl+C reaches this script too: a trap of its own lets it note the end.
    trap : INT
    status=0
    build/release/display_listener --screen "$@" || status=$?
    ended_by "$state" "the display was quit (Ctrl+X, or Ctrl+C in its pane)" "display_listener" "$status"
    if [ "$status" -ne 0 ] && [ ! -e "$state/listening" ]; then
        touch "$state/listener-failed"
        held_end "$state" display_listener "$status"
    fi
    exit 0
fi

# The lower pane: wordfeed, once the listener above listens. When either
# pane ends, the demo's server ends the demo (its pane-exited hook).
if [ "${1:-}" = "--wordfeed-pane" ]; then
    state=$2 web_note=$3
    for _ in $(seq 600); do
        [ ! -e "$state/listener-failed" ] || break
        if port_is_taken "$LISTENER_PORT"; then
            touch "$state/listening"
            break
        fi
        sleep 0.05
    done
    if [ ! -e "$state/listening" ]; then
        [ -e "$state/listener-failed" ] || echo "demo: display_listener did not listen on port $LISTENER_PORT in 30 s"
        # The listener's pane shows why and ends the demo.
        exec sleep 86400
    fi
    echo "the display is above; its keys, on the bottom line, work from this pane too"
    echo "$web_note"
    echo "type localhost, then a file name (samples/sample.txt is one); Ctrl+D between files ends the demo"
    # Ctrl+C reaches this script too: a trap of its own lets it note the end.
    trap : INT
    status=0
    build/release/wordfeed || status=$?
    case $status in
    0) ended_by "$state" "wordfeed ended (Ctrl+D at its file prompt)" wordfeed 0 ;;
    130) ended_by "$state" "wordfeed was stopped (Ctrl+C)" wordfeed 0 ;;
    *) ended_by "$state" "" wordfeed "$status" ;;
    esac
    # Ctrl+C (status 130) is a way to end the demo, not a failure.
    [ "$status" -eq 0 ] || [ "$status" -eq 130 ] || held_end "$state" wordfeed "$status"
    exit 0
fi

earlier=$(earlier_demo)
if [ -n "$earlier" ]; then
    echo "$earlier" >&2
    exit 1
fi
if port_is_taken "$LISTENER_PORT"; then
    read -r holder holder_pid <<<"$(port_holder "$LISTENER_PORT")" || true
    if [ -n "${holder_pid:-}" ]; then
        echo "demo: port $LISTENER_PORT is already taken by $holder (pid $holder_pid), which no demo started;" \
             "stop it (kill $holder_pid) and run the demo again" >&2
    else
        echo "demo: port $LISTENER_PORT is already taken by another user's program;" \
             "stop it (ss -ltnp 'sport = :$LISTENER_PORT' shows which) and run the demo again" >&2
    fi
    exit 1
fi

in_terminal=false
[ -t 0 ] && [ -t 1 ] && in_terminal=true

# Standard input is left for wordfeed alone. The list is the one that
# tools/check.sh installs; configuring each time finds what came since the
# last (a dependency cached as not found is looked for again).
echo "demo: looking for the packages the programs need" >&2
bash tools/install_missing.sh --list tools/packages/run.txt </dev/null
echo "demo: building wordfeed and display_listener in build/release" \
     "(the first time takes a few minutes)" >&2
cmake --preset release </dev/null >/dev/null
cmake --build --preset release -j "$(nproc)" </dev/null >/dev/null
echo "demo: built; starting the display" >&2

# In a terminal the words are paced on the screen and in the browser too;
# piped, the line display shows each word at once, for logs and scripts.
listener_options=()
web_note=""
web_address=""
if $in_terminal; then
    web_port=$(free_web_port)
    if ! has_web_view; then
        web_note="no web view: this display_listener was built without one (Boost's headers, libboost-dev, were not found)"
    elif [ -z "$web_port" ]; then
        web_note="no web view: ports $FIRST_WEB_PORT to $LAST_WEB_PORT are all taken"
    else
        web_address="http://127.0.0.1:$web_port/"
        web_note="web view: $web_address (open it in a browser on this machine)"
        listener_options+=(--web "127.0.0.1:$web_port")
    fi
fi
# The user's options come last, so that theirs count where both give one.
read -ra user_options <<<"${WORDFEED_DEMO_LISTENER_OPTIONS:-}"
listener_options+=("${user_options[@]}")

if $in_terminal; then
    socket=wordfeed-demo-$$
    session=wordfeed-demo
    demo_tmux() { tmux -L "$socket" -f /dev/null "$@"; }
    state=$(mktemp -d)
    display=$(demo_tmux new-session -d -P -F '#{pane_id}' -s "$session" -n "$session" \
        -x "$(tput cols)" -y "$(tput lines)" -c "$PWD" \
        bash tools/demo.sh --listener-pane "$state" "${listener_options[@]}")
    # tmux leaves its socket behind when its server ends.
    socket_path=$(demo_tmux display-message -p '#{socket_path}')
    # shellcheck disable=SC2317 # run by the trap
    end_demo() {
        demo_tmux kill-server 2>/dev/null || true
        rm -rf "$socket_path" "$state"
    }
    trap end_demo EXIT
    # Closing the terminal ends the demo: the server once its client is
    # gone, this script by its hangup.
    trap 'exit 129' HUP
    trap 'exit 143' TERM
    demo_tmux set-hook -g client-detached kill-server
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
    # The status lines: the keys, and the web view's address, which stays in
    # view there once wordfeed's pane has scrolled past the lines it began with.
    status_lines=("$KEYS_HINT")
    [ "$(tput cols)" -gt "${#KEYS_HINT}" ] || status_lines=("$KEYS_HINT_FIRST" "$KEYS_HINT_SECOND")
    [ -z "$web_address" ] || status_lines+=(" web view: $web_address")
    for line in "${!status_lines[@]}"; do
        demo_tmux set-option -g "status-format[$line]" "${status_lines[$line]}"
    done
    [ "${#status_lines[@]}" -eq 1 ] || demo_tmux set-option -g status "${#status_lines[@]}"
    demo_tmux split-window -v -l 30% -t "$display" -c "$PWD" bash tools/demo.sh --wordfeed-pane "$state" "$web_note"
    touch "$state/panes"
    TMUX="" tmux -L "$socket" attach-session -t "$session" || true
    if [ -e "$state/ended" ]; then
        cat "$state/ended" >&2
        exit 1
    fi
    if [ -e "$state/ended-by" ]; then
        echo "demo: $(cat "$state/ended-by"); the demo is over"
    else
        echo "demo: the demo's terminal was closed; the demo is over"
    fi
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
