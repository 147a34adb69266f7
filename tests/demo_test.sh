#!/usr/bin/env bash
# Runs the README's first Quick start command, `bash tools/demo.sh`, as a user
# would: in a copy of the source tree (so it builds its own build/release), in
# a network namespace of its own, with the answers typed on standard input.
# Checks the console and the words the listener showed, that a port already
# taken is said so at once, and that no listener outlives the demo.
# Usage: demo_test.sh SOURCE_DIR LISTENER   (LISTENER: a built display_listener
# that holds the port for the case where it is taken)
set -euo pipefail
tests_dir=$(dirname "$(realpath "$0")")
source_dir=$(realpath "$1")
port_holder=$(realpath "$2")

# shellcheck source=support/shell_checks.sh
source "$tests_dir/support/shell_checks.sh"
run_in_private_network "$0" "$@"
unset WORDFEED_DEMO_LISTENER_OPTIONS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
    grep -q "port 32767 is already taken" taken.err || fail "a taken port is not said so: $(cat taken.err)"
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
console_lines() { grep -E "^(display listener running .*|$host_prompt|$file_prompt|)\$" "$1" || true; }
word_lines() { grep -vE "^(display listener running .*|$host_prompt|$file_prompt|)\$" "$1" || true; }
diff -u <(console_lines expected.out) <(console_lines demo.out) || fail "the console differs from the above"
diff -u <(word_lines expected.out) <(word_lines demo.out) || fail "the words shown differ from the above"
grep -q "^listening on 127.0.0.1:32767$" demo.err || fail "the listener did not say it listened: $(cat demo.err)"

left=$(demo_listeners)
if [ -n "$left" ]; then
    fail "display_listener still running after the demo: pid $left"
    kill -KILL $left 2>/dev/null || true
fi
! port_is_listening || fail "port 32767 still listening after the demo"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "the demo showed all ${#words[@]} words of the sample and left no listener running"
