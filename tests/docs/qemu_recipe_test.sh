#!/usr/bin/env bash
# Follows docs/platforms.md's recipe for one cross build as written, from the
# source folder: the listener's block in the background, the client's block,
# in a private network namespace. The listener must show every word of the
# sample, and wordfeed write its prompts.
# Usage: qemu_recipe_test.sh SOURCE_DIR ARCHITECTURE BUILD_DIR
set -uo pipefail
script=$(realpath "$0")
source_dir=$(realpath "$1") architecture=$2 build_dir=$(realpath "$3")
# shellcheck source=tests/support/shell_checks.sh
source "$source_dir/tests/support/shell_checks.sh"
# shellcheck source=tests/support/recipes.sh
source "$source_dir/tests/support/recipes.sh"
[ "$build_dir" = "$source_dir/build/$architecture" ] || {
    echo "skipped: the page's commands name build/$architecture, and this build is $build_dir"
    exit 77
}
run_in_private_network "$script" "$@"
page=$source_dir/docs/platforms.md
cd "$source_dir" || exit 1
work=$(mktemp -d)
listener_pid=""
trap '[ -z "$listener_pid" ] || kill "$listener_pid" 2>/dev/null; wait; rm -rf "$work"' EXIT

listener=$(recipe_block "$page" "qemu-$architecture-listener") || exit 1
client=$(recipe_block "$page" "qemu-$architecture-client") || exit 1
timeout 120 bash -c "$listener" >"$work/listener.out" 2>"$work/listener.err" &
listener_pid=$!
wait_for_port 2400 "$listener_pid" || { fail "the listener does not listen: $(cat "$work/listener.err")"; exit 1; }
timeout 120 bash -c "$client" >"$work/client.out" 2>&1 || fail "the client's block ended with $?: $(cat "$work/client.out")"
wait "$listener_pid" || fail "the listener's block ended with $?: $(cat "$work/listener.err")"
listener_pid=""

grep -c '^Enter the name' "$work/client.out" | grep -qx 3 ||
    fail "wordfeed did not ask for the host, the file and the next file: $(cat "$work/client.out")"
tr -s ' \t\r\n' '\n' <samples/sample.txt | sed '/^$/d' >"$work/expected"
diff -u "$work/expected" "$work/listener.out" >"$work/diff" || fail "the listener showed other words: $(cat "$work/diff")"
exit "$failures"
