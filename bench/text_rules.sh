#!/usr/bin/env bash
# What ICU costs the listener, run by bench/run.sh in a network namespace of
# its own. Usage: text_rules.sh BUILD_DIR NO_ICU_BUILD_DIR (the same release
# build, configured with -DWORDFEED_ICU=OFF).
#
# - wordfeed's words a second against display_listener --once --quiet of
#   either build, side by side in alternating rounds, on Latin words and on
#   Japanese sentences (bench/japanese_text.txt, each line one word as
#   wordfeed sends it), the listener and wordfeed each on a CPU of its own.
#   --quiet shows nothing, so no text rule is asked there.
# - The presentation's own work a word and a part (bench_presentation_work)
#   at 1500 words a minute, with ICU and without, and its peak resident
#   memory before and after the words.
# - The listener's peak resident memory after a --quiet run of each build,
#   and the size of what ICU brings: Debian's libicu72, which the package
#   depends on.
#
# Settings (environment): BENCH_TEXT_WORDS (100000), BENCH_TEXT_ROUNDS (11),
# BENCH_LISTENER_CPU and BENCH_CLIENT_CPU (1 and 2; 0 and 1 on two CPUs).
set -euo pipefail
# shellcheck source=bench/helpers.sh
source "$(dirname "$0")/helpers.sh"
export LC_ALL=C.UTF-8
ip link set lo up

with_icu=$(cd "$1" && pwd)
without_icu=$(cd "$2" && pwd)
sentences=$(cd "$(dirname "$0")" && pwd)/japanese_text.txt
words=${BENCH_TEXT_WORDS:-100000}
rounds=${BENCH_TEXT_ROUNDS:-11}
cpus=$(nproc)
listener_cpu=${BENCH_LISTENER_CPU:-$((cpus > 2 ? 1 : 0))}
client_cpu=${BENCH_CLIENT_CPU:-$((cpus > 2 ? 2 : 1))}
work=$(mktemp -d)
listener=""
trap 'rm -rf "$work"' EXIT

"$with_icu/bench_make_words" "$words" 1 12 > "$work/latin" 2> /dev/null
lines=$(wc -l < "$sentences")
for _ in $(seq $((words / 10 / lines))); do cat "$sentences"; done > "$work/japanese"

# rate BUILD FILE: words/s of one wordfeed run over FILE against a fresh
# --once --quiet listener of BUILD.
rate()
{
    local build=$1 file=$2 count elapsed_ns status
    count=$(wc -w < "$work/$file")
    taskset -c "$listener_cpu" "$build/display_listener" --once --quiet 2> "$work/listener.err" &
    listener=$!
    wait_for_port || fail "the listener did not start: $(cat "$work/listener.err")"
    printf '127.0.0.1\n%s\n' "$work/$file" > "$work/dialogue"
    taskset -c "$client_cpu" "$with_icu/bench_timed_run" "$work/dialogue" "$work/timing" "$with_icu/wordfeed" \
        > "$work/client.out" || fail "could not run wordfeed"
    read -r elapsed_ns _ status < "$work/timing"
    [ "$status" = 0 ] || fail "wordfeed exited with $status"
    wait "$listener" || fail "the listener failed: $(cat "$work/listener.err")"
    grep -q "connection closed: $count words," "$work/listener.err" ||
        fail "not every word came: $(cat "$work/listener.err")"
    awk -v w="$count" -v ns="$elapsed_ns" 'BEGIN { printf "%.0f", w * 1e9 / ns }'
}

# measure_rates FILE: sets ratio, the median over the rounds of the rate
# with ICU over the rate without it in the same round.
measure_rates()
{
    local file=$1 with_rates=() without_rates=() ratios=() with without
    for round in $(seq "$rounds"); do
        if [ $((round % 2)) = 1 ]; then
            with=$(rate "$with_icu" "$file")
            without=$(rate "$without_icu" "$file")
        else
            without=$(rate "$without_icu" "$file")
            with=$(rate "$with_icu" "$file")
        fi
        with_rates+=("$with")
        without_rates+=("$without")
        ratios+=("$(divide "$with" "$without")")
    done
    read -r with_median with_low with_high <<< "$(spread "${with_rates[@]}")"
    read -r without_median without_low without_high <<< "$(spread "${without_rates[@]}")"
    read -r ratio ratio_low ratio_high <<< "$(spread "${ratios[@]}")"
    ratio=$(divide "$ratio" 1)
    printf '  %-9s with ICU %6.0f (%.0f-%.0f), without %6.0f (%.0f-%.0f); ratio in a round %.3f (%.3f-%.3f)\n' \
        "$file" "$with_median" "$with_low" "$with_high" "$without_median" "$without_low" "$without_high" \
        "$ratio" "$ratio_low" "$ratio_high"
}

# quiet_peak_kib BUILD: the peak resident memory of a --quiet listener of
# BUILD once it has served the Japanese file.
quiet_peak_kib()
{
    "$1/display_listener" --quiet 2> "$work/listener.err" &
    listener=$!
    wait_for_port || fail "the listener did not start: $(cat "$work/listener.err")"
    printf '127.0.0.1\n%s\n' "$work/japanese" > "$work/dialogue"
    "$with_icu/bench_timed_run" "$work/dialogue" "$work/timing" "$with_icu/wordfeed" > /dev/null ||
        fail "could not run wordfeed"
    awk '/^VmHWM:/ { print $2 }' "/proc/$listener/status"
    kill "$listener"
    wait "$listener" || true
}

echo
echo "text rules bench: wordfeed's words/s against --once --quiet, $rounds rounds, median (min-max):"
measure_rates latin
latin_ratio=$ratio
measure_rates japanese
japanese_ratio=$ratio
echo "the presentation's work at 1500 wpm, Japanese sentences (bench/japanese_text.txt):"
"$with_icu/bench_presentation_work" "$sentences" 200 | tee "$work/presentation"
"$without_icu/bench_presentation_work" "$sentences" 200
headroom=$(awk '/headroom/ { sub(/x$/, "", $NF); print $NF }' "$work/presentation")
echo "the presentation's work at 1500 wpm, Latin words:"
"$with_icu/bench_make_words" 20000 1 12 > "$work/latin-short" 2> /dev/null
"$with_icu/bench_presentation_work" "$work/latin-short" 5
"$without_icu/bench_presentation_work" "$work/latin-short" 5
echo "the --quiet listener's peak resident memory (VmHWM) after the Japanese file:"
printf '  with ICU %s KiB, without %s KiB\n' "$(quiet_peak_kib "$with_icu")" "$(quiet_peak_kib "$without_icu")"
printf '  the listener program: with ICU %s bytes, without %s bytes; Debian libicu72 installed: %s KiB\n' \
    "$(stat -c %s "$with_icu/display_listener")" "$(stat -c %s "$without_icu/display_listener")" \
    "$(dpkg-query -W -f='${Installed-Size}' "libicu72:$(dpkg --print-architecture)" 2> /dev/null || echo unknown)"
echo
echo "targets:"
echo "  $(awk -v r="$latin_ratio" 'BEGIN { print (r >= 0.97) ? "PASS" : "MISS" }')  --quiet on Latin words with ICU >= 0.97 x without: $latin_ratio"
echo "  (shown, not judged: on Japanese sentences $japanese_ratio)"
echo "  $(awk -v h="$headroom" 'BEGIN { print (h >= 10) ? "PASS" : "MISS" }')  the presentation keeps up with 1500 wpm on Japanese with >= 10x headroom: ${headroom}x"
