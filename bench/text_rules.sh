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
open_bench C.UTF-8

# The client and the bench's own programs come from the build with ICU.
bin=$(build_dir "$1" display_listener wordfeed bench_make_words bench_timed_run bench_presentation_work)
with_icu=$bin
without_icu=$(build_dir "$2" display_listener bench_presentation_work)
sentences=$(cd "$(dirname "$0")" && pwd)/japanese_text.txt
words=${BENCH_TEXT_WORDS:-100000}
rounds=${BENCH_TEXT_ROUNDS:-11}
choose_cpus
scratch_folder

make_file latin "$words"
lines=$(wc -l < "$sentences")
for _ in $(seq $((words / 10 / lines))); do cat "$sentences"; done > "$work/japanese"

# rate BUILD FILE: words/s of one wordfeed run over FILE against a fresh
# --once --quiet listener of BUILD.
rate()
{
    local build=$1 file=$2 count
    count=$(wc -w < "$work/$file")
    start_listener taskset -c "$listener_cpu" "$build/display_listener" --once --quiet
    feed "$client_cpu" "$file"
    wait "$listener" || fail "the listener failed: $(cat "$work/listener.err")"
    grep -q "connection closed: $count words," "$work/listener.err" ||
        fail "not every word came: $(cat "$work/listener.err")"
    words_per_second "$count"
}

# measure_rates FILE: sets ratio, the median over the rounds of the rate
# with ICU over the rate without it in the same round.
measure_rates()
{
    compare_rounds "$rounds" "$without_icu" "$with_icu" "$1"
    printf '  %-9s with ICU %s, without %s; ratio in a round %s\n' "$1" "$other_figures" "$base_figures" \
        "$ratio_figures"
}

# quiet_peak_kib BUILD: the peak resident memory of a --quiet listener of
# BUILD once it has served the Japanese file.
quiet_peak_kib()
{
    start_listener "$1/display_listener" --quiet
    feed "" japanese
    listener_peak_kib
    stop_listener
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
make_file latin-short 20000
"$with_icu/bench_presentation_work" "$work/latin-short" 5
"$without_icu/bench_presentation_work" "$work/latin-short" 5
echo "the --quiet listener's peak resident memory (VmHWM) after the Japanese file:"
printf '  with ICU %s KiB, without %s KiB\n' "$(quiet_peak_kib "$with_icu")" "$(quiet_peak_kib "$without_icu")"
printf '  the listener program: with ICU %s bytes, without %s bytes; Debian libicu72 installed: %s KiB\n' \
    "$(stat -c %s "$with_icu/display_listener")" "$(stat -c %s "$without_icu/display_listener")" \
    "$(dpkg-query -W -f='${Installed-Size}' "libicu72:$(dpkg --print-architecture)" 2> /dev/null || echo unknown)"
echo
echo "targets:"
echo "  $(at_least "$latin_ratio" 0.97)  --quiet on Latin words with ICU >= 0.97 x without: $latin_ratio"
echo "  (shown, not judged: on Japanese sentences $japanese_ratio)"
echo "  $(at_least "$headroom" 10)  the presentation keeps up with 1500 wpm on Japanese with >= 10x headroom: ${headroom}x"
