#!/usr/bin/env bash
# Runs the README's first Quick start command, `bash tools/demo.sh`, as a user
# would: in a copy of the source tree (so it builds its own build/release), in
# a network namespace of its own. First with the answers typed on standard
# input: checks the console and the words the listener
# showed, that a port already taken is said so at once, and that no listener
# outlives the demo. Then in a terminal (a detached tmux session of a fixed
# size): the display's keys typed in wordfeed's pane pause and speed the
# display and never reach the file name, and the display's quit key, Ctrl+C
# in either pane and closing the terminal end the whole demo with no process
# left behind; a second demo meanwhile names the first and how to end it; a
# listener that cannot start keeps its message in view and wordfeed unstarted.
# Usage: demo_test.sh SOURCE_DIR LISTENER   (LISTENER: a built display_listener
# that holds the port for the case where it is taken)
set -euo pipefail
tests_dir=$(dirname "$(dirname "$(realpath "$0")")")
source_dir=$(realpath "$1")
port_holder=$(realpath "$2")

# shellcheck source=../support/shell_checks.sh
source "$tests_dir/support/shell_checks.sh"
run_in_private_network "$0" "$@"
unset WORDFEED_DEMO_LISTENER_OPTIONS

work=$(mktemp -d)
# The tmux servers of the test and of the demos it runs keep their sockets here.
export TMUX_TMPDIR=$work/tmux
mkdir "$TMUX_TMPDIR"
terminal=(tmux -L demo-test -f /dev/null)
pid=""
trap 'stop_demo_processes; "${terminal[@]}" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work" --no-same-owner -xf -
cd "$work"

# The demo's own listeners still running; the namespace is private, so no
# one else's can be among them.
demo_listeners() {
    local process
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/exe" 2>/dev/null)" = "$work/build/release/display_listener" ] &&
            echo "${process#/proc/}"
    done
    return 0
}

host_prompt="Enter the name or IP address of the host running the display listener"
file_prompt="Enter the name of the file to be sent to the display listener"

# --- the port is already taken -------------------------------------------------
"$port_holder" --quiet 2>/dev/null &
holder=$!
if wait_for_port; then
    status=0
    printf 'localhost\n' | timeout 120 bash tools/demo.sh >taken.out 2>taken.err || status=$?
    [ "$status" -ne 0 ] || fail "a taken port: the demo exited 0"
    grep -q "port 32767 is already taken by display_listener (pid $holder), which no demo started; stop it (kill $holder)" \
        taken.err || fail "a taken port is not said so, with what holds it: $(cat taken.err)"
    [ ! -s taken.out ] || fail "a taken port: the demo still ran wordfeed: $(cat taken.out)"
else
    fail "the listener holding the port did not start"
fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

# --- the sample, as the README tells ------------------------------------------
mapfile -t words < <(tr -s ' \t\r\n' '\n' <samples/sample.txt | sed '/^$/d')
[ "${#words[@]}" -eq 30 ] || fail "samples/sample.txt holds ${#words[@]} words, not the 30 this test expects"
{
    echo "display listener running on 127.0.0.1:32767; try: localhost, then samples/sample.txt"
    echo "$host_prompt"
    echo "$file_prompt"
    echo
    printf '%s\n' "${words[@]}"
    echo "$file_prompt"
} >expected.out

status=0
printf 'localhost\nsamples/sample.txt\n' | timeout 240 bash tools/demo.sh >demo.out 2>demo.err || status=$?
[ "$status" -eq 0 ] || fail "the demo exited $status; its errors: $(cat demo.err)"
# The listener answers a word before it writes the word's line, so on their
# shared output the last word of the file may come after wordfeed's next
# prompt: each program's lines are compared in their order, not their
# interleaving.
console="display listener running .*|$host_prompt|$file_prompt|"
console_lines() { grep -E "^($console)\$" "$1" || true; }
word_lines() { grep -vE "^($console)\$" "$1" || true; }
diff -u <(console_lines expected.out) <(console_lines demo.out) || fail "the console differs from the above"
diff -u <(word_lines expected.out) <(word_lines demo.out) || fail "the words shown differ from the above"
grep -q "^listening on 127.0.0.1:32767$" demo.err || fail "the listener did not say it listened: $(cat demo.err)"
grep -q "^demo: building wordfeed and display_listener in build/release" demo.err ||
    fail "the demo did not say it was building: $(cat demo.err)"

left=$(demo_listeners)
if [ -n "$left" ]; then
    fail "display_listener still running after the demo: pid $left"
    kill -KILL $left 2>/dev/null || true
fi
! port_is_listening || fail "port 32767 still listening after the demo"

# A listener of the demo's own build started by hand is no earlier demo's.
"$work/build/release/display_listener" --quiet 2>/dev/null &
holder=$!
if wait_for_port; then
    status=0
    printf 'localhost\n' | timeout 120 bash tools/demo.sh >by-hand.out 2>by-hand.err || status=$?
    [ "$status" -ne 0 ] || fail "a listener started by hand: the demo exited 0"
    grep -q "taken by display_listener (pid $holder), which no demo started" by-hand.err ||
        fail "a listener started by hand is not named as such: $(cat by-hand.err)"
    ! grep -q "earlier demo" by-hand.err || fail "a listener started by hand is called a demo's: $(cat by-hand.err)"
else
    fail "the listener started by hand did not start"
fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "the demo showed all ${#words[@]} words of the sample and left no listener running"

# --- in a terminal ---------------------------------------------------------------
if ! tmux -V >/dev/null 2>&1; then
    echo "skipped: the demo in a terminal needs tmux (tools/check.sh installs it)"
    exit "$SKIPPED"
fi

# A terminal of 80 x 24 (or demo_columns x demo_rows) running the demo,
# with no keys and no status line of its own; it keeps its pane once the
# demo has ended. Its arguments come before the demo's command
# (env VARIABLE=VALUE).
demo_columns=80 demo_rows=24
server_is_gone() { [ ! -e "/proc/$1" ] || grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; }
start_demo_terminal() {
    local server
    server=$("${terminal[@]}" display-message -p '#{pid}' 2>/dev/null) || server=""
    "${terminal[@]}" kill-server 2>/dev/null || true
    # The last server ends after kill-server returns: the new session must
    # not reach it, or the server exits under it. It may leave its socket.
    [ -z "$server" ] || eventually "server_is_gone $server" "$LOADED_MACHINE_WAIT" \
        "the last terminal's server to end" || true
    rm -f "$TMUX_TMPDIR/tmux-$(id -u)/demo-test"
    "${terminal[@]}" new-session -d -s demo -x "$demo_columns" -y "$demo_rows" -c "$work" "$@" bash tools/demo.sh \; \
        set-option -g remain-on-exit on \; set-option -g prefix None \; set-option -g status off
}
screen() { "${terminal[@]}" capture-pane -p -t demo; }
# Keys as a person types them, one at a time.
type_keys() {
    local key
    for key in "$@"; do
        "${terminal[@]}" send-keys -t demo "$key"
        sleep 0.05
    done
}
type_text() { "${terminal[@]}" send-keys -t demo -l "$1"; }

screen_shows() { screen | grep -Eq -- "$1"; }
screen_below() { printf '\n%s' "$(screen)"; }
# Until the screen matches the extended regular expression PATTERN.
# expect_screen PATTERN
expect_screen() {
    eventually "screen_shows $(printf %q "$1")" "$LOADED_MACHINE_WAIT" "the screen to show '$1'" \
        screen_below || fail "the screen never showed '$1'"
}

# The processes of this demo: its programs, and its tmux server, named after
# the demo's process. demo_processes DEMO_PID
demo_processes() {
    local process
    for process in /proc/[0-9]*; do
        case "$(readlink "$process/exe" 2>/dev/null)" in
        "$work/build/release/display_listener" | "$work/build/release/wordfeed")
            echo "${process#/proc/}"
            continue
            ;;
        esac
        { tr '\0' ' ' <"$process/cmdline"; } 2>/dev/null | grep -q -- "-L wordfeed-demo-$1 " && echo "${process#/proc/}"
    done
    return 0
}

demo_is_gone() { [ -z "$(demo_processes "$1")" ]; }

stop_demo_processes() {
    [ -z "$pid" ] || demo_processes "$pid" | xargs -r kill -KILL 2>/dev/null || true
}

pane_is_dead() { [ "$("${terminal[@]}" display-message -p -t demo '#{pane_dead}')" = 1 ]; }

# The demo has ended by itself, and nothing of it runs on, not even its
# tmux server's socket. expect_demo_ended DEMO_PID WHAT
expect_demo_ended() {
    local pid=$1 what=$2
    eventually pane_is_dead "$LOADED_MACHINE_WAIT" "the demo's pane to end" screen_below ||
        fail "$what did not end the demo"
    expect_nothing_left "$pid" "$what"
}

# Nothing of the demo runs on, not even its tmux server's socket.
# expect_nothing_left DEMO_PID WHAT
expect_nothing_left() {
    local pid=$1 what=$2 left="" socket
    socket=$TMUX_TMPDIR/tmux-$(id -u)/wordfeed-demo-$1
    eventually "demo_is_gone $pid && [ ! -e $(printf %q "$socket") ]" "$LOADED_MACHINE_WAIT" \
        "the demo's processes and tmux socket to go" || true
    left=$(demo_processes "$pid")
    if [ -n "$left" ]; then
        fail "$what left processes running: $(ps -o pid=,args= -p "$(paste -sd, <<<"$left")")"
        stop_demo_processes
    fi
    [ ! -e "$socket" ] || fail "$what left the demo's tmux socket behind"
}

# Starts the demo and answers its host prompt; `pid` is the demo's process.
demo_at_file_prompt() {
    start_demo_terminal
    demo_pid
    expect_screen "$host_prompt"
    type_text localhost
    type_keys Enter
    expect_screen "$file_prompt"
}
demo_pid() { pid=$("${terminal[@]}" display-message -p -t demo '#{pane_pid}'); }

# The display's keys, typed in wordfeed's pane in the middle of a file name.
demo_at_file_prompt
expect_screen "Ctrl\+P pause/go on +Up/Down speed +Left/Right step \(paused\) +Ctrl\+X quit"
expect_screen "web view: http://127\.0\.0\.1:8327/"
type_text samp
type_keys C-p
expect_screen "paused  300 wpm  shown 0 "
type_keys C-p
expect_screen "running  300 wpm  shown 0 "
type_keys Up
expect_screen "running  320 wpm  shown 0 "
type_keys Up Down Up
expect_screen "running  340 wpm  shown 0 "
# A held key comes faster than anyone types.
"${terminal[@]}" send-keys -t demo Up Up Up Down
expect_screen "running  380 wpm  shown 0 "
type_text les/sample.txt
type_keys Enter
expect_screen "380 wpm  shown ${#words[@]} "
# wordfeed's pane has scrolled past the lines the demo began it with, and
# the web view's address is still in view.
screen_shows "web view: http://127\.0\.0\.1:8327/" || fail "the web view's address scrolled out of view by the first file:
$(screen)"
screen | grep -qx "samples/sample.txt" || fail "wordfeed's file name is not samples/sample.txt alone:
$(screen)"
! screen | grep -q "can't open" || fail "wordfeed could not open the file name typed:
$(screen)"
type_keys C-x
expect_demo_ended "$pid" "the display's quit key, Ctrl+X,"
expect_screen "^demo: the display was quit \(Ctrl\+X, or Ctrl\+C in its pane\); the demo is over$"

# Ctrl+C in wordfeed's pane, in the middle of a file.
demo_at_file_prompt
type_text samples/sample.txt
type_keys Enter
expect_screen "shown [1-9]"
type_keys C-c
expect_demo_ended "$pid" "Ctrl+C in wordfeed's pane"
expect_screen "^demo: wordfeed was stopped \(Ctrl\+C\); the demo is over$"

# Ctrl+C in the display's pane (reached with tmux's own keys: Ctrl+B, then Up).
demo_at_file_prompt
type_keys C-b Up C-c
expect_demo_ended "$pid" "Ctrl+C in the display's pane"
expect_screen "^demo: the display was quit \(Ctrl\+X, or Ctrl\+C in its pane\); the demo is over$"

# A second demo while the first runs names the first and how to end it,
# and closing the first one's terminal ends it whole.
demo_at_file_prompt
status=0
printf 'localhost\n' | timeout 120 bash tools/demo.sh >second.out 2>second.err || status=$?
[ "$status" -ne 0 ] || fail "a second demo while the first runs exited 0"
grep -q "an earlier demo is still running in tmux server wordfeed-demo-$pid;.* tmux -L wordfeed-demo-$pid kill-server" \
    second.err || fail "a second demo does not name the first one's tmux server: $(cat second.err)"
[ ! -s second.out ] || fail "a second demo still ran wordfeed: $(cat second.out)"
"${terminal[@]}" kill-server
expect_nothing_left "$pid" "closing the demo's terminal"

# On 40 columns the keys are named in two lines, all of them, and the web
# view's address in a third.
demo_columns=40 demo_rows=10
start_demo_terminal
demo_pid
expect_screen "300 wpm"
expect_screen "^ Ctrl\+P pause/go on   Up/Down speed *$"
expect_screen "^ Left/Right step \(paused\)   Ctrl\+X quit *$"
expect_screen "^ web view: http://127\.0\.0\.1:8327/ *$"
type_keys C-x
expect_demo_ended "$pid" "Ctrl+X on 40 columns"
demo_columns=80 demo_rows=24

# A listener that cannot start: its message stays in view, wordfeed never
# asks for a host, and Enter ends the demo.
start_demo_terminal env WORDFEED_DEMO_LISTENER_OPTIONS="--record $work/no-such-folder/words"
demo_pid
expect_screen "display_listener: record: cannot open $work/no-such-folder/words"
expect_screen "display_listener ended with status 1; press Enter to end the demo"
! screen | grep -q "$host_prompt" || fail "wordfeed asked for a host though the listener did not start:
$(screen)"
type_keys Enter
expect_demo_ended "$pid" "Enter after the listener's failure"
expect_screen "display_listener: record: cannot open"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "in a terminal the display's keys worked from wordfeed's pane, each way of quitting ended the demo," \
    "a second demo named the first, and a listener's failure stayed in view"
