#!/usr/bin/env bash
# The same sessions with the programs of this machine and those of the
# target, in every pairing: whichever client sends and whichever listener
# receives, the listener must receive the same bytes, show the same lines and
# report the same count, size and hash as when both are this machine's. The
# files hold what a word size or byte order would break first: words of every
# length up to the listener's limit and past it, text of many scripts,
# control bytes, CR LF, and more than one buffer of input.
# Usage: cross_sessions.sh SOURCE_DIR NATIVE_CLIENT NATIVE_LISTENER TARGET_CLIENT TARGET_LISTENER
# (each program a command of one word: the target's are the emulator's launchers)
set -euo pipefail
source_dir=$(realpath "$1")
declare -A program=([native.client]=$2 [native.listener]=$3 [target.client]=$4 [target.listener]=$5)

# shellcheck source=support/shell_checks.sh
source "$source_dir/tests/support/shell_checks.sh"
run_in_private_network "$0" "$@"
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$source_dir/samples/sample.txt" "$work/sample.txt"
{
    printf 'Größe façade naïve 日本語の文 Ελληνικά русский עברית\r\n'
    printf 'bell\a escape\033[31m delete\177 nul-free\x01\x1f tab\tend\r\n'
    printf 'broken\xc3 utf8\xe6\x97 overlong\xc0\xaf high\xff\n'
    for length in 1 2 3 4 7 8 9 15 16 17 31 32 33 63 64 65 127 128 129 255 256 257 511 512 513 1023 1024 1025; do
        head -c "$length" /dev/zero | tr '\0' 'w'
        printf ' '
    done
    printf '\n'
    seq 1 3000 | sed 's/^/word/' | tr '\n' ' '
} >"$work/edges.txt"

# run PAIR CLIENT LISTENER: one session over both files; its results in $work/PAIR.*
run() {
    local pair=$1 client=${program[$2.client]} listener=${program[$3.listener]}
    (cd "$work" && exec timeout 120 "$listener" --once --record "$pair.wire" >"$pair.shown" 2>"$pair.report") &
    local listener_pid=$!
    wait_for_port "$LOADED_MACHINE_WAIT" "$listener_pid" || fail "$pair: the listener did not start: $(cat "$work/$pair.report")"
    (cd "$work" && printf '127.0.0.1\nsample.txt\nedges.txt\n' | timeout 120 "$client" >"$pair.console" 2>&1) ||
        fail "$pair: the client ended with $?: $(cat "$work/$pair.console")"
    wait "$listener_pid" || fail "$pair: the listener ended with $?: $(cat "$work/$pair.report")"
    grep '^connection closed: ' "$work/$pair.report" >"$work/$pair.closed" || true
}

run native-native native native
grep -q '^connection closed: [0-9]* words' "$work/native-native.closed" ||
    fail "native-native: the listener reported no words: $(cat "$work/native-native.report")"
for pair in target-native:target:native native-target:native:target target-target:target:target; do
    IFS=: read -r name client listener <<<"$pair"
    run "$name" "$client" "$listener"
    for part in console wire shown closed; do
        cmp -s "$work/native-native.$part" "$work/$name.$part" ||
            fail "$name: the $part differs from native-native's: $(diff <(od -c "$work/native-native.$part") <(od -c "$work/$name.$part") | head -20)"
    done
    echo "$name: $(cat "$work/$name.closed"), wire sha256 $(sha256sum <"$work/$name.wire" | cut -c1-16)"
done
echo "native-native: $(cat "$work/native-native.closed"), wire sha256 $(sha256sum <"$work/native-native.wire" | cut -c1-16)"
exit "$failures"
