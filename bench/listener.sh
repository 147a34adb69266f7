#!/usr/bin/env bash
# The listener's own figures, run by bench/run.sh after the client's, in a
# network namespace of its own. Usage: listener.sh BUILD_DIR
#
# - The listener at the floor: wordfeed's words a second against
#   display_listener --quiet and against a raw listener of one blocking recv
#   and one send a word (bench_raw_listener), both on one CPU, side by side
#   in alternating rounds.
# - The line display's cost to the feed: wordfeed's words a second against
#   a listener that shows every word on a pseudo-terminal (script(1) holds
#   its other side, as a terminal emulator would), and against one run with
#   --quiet, side by side in alternating rounds, every other one reversed.
#   Judged with the listener and wordfeed each on a CPU of its own, as a
#   display and its feed run; shown with both on one CPU, where the
#   terminal's work (the kernel's too) queues up with the feed's.
# - The listener's resident memory (VmHWM) after 10,000 and 100,000 words
#   shown, and after 1 and 50 clients served.
#
# Settings (environment): BENCH_DISPLAY_WORDS (100000), BENCH_DISPLAY_ROUNDS
# (15), BENCH_LISTENER_CPU and BENCH_CLIENT_CPU (1 and 2; 0 and 1 on two
# CPUs).
set -euo pipefail
# shellcheck source=bench/helpers.sh
source "$(dirname "$0")/helpers.sh"
open_bench C.UTF-8

bin=$(build_dir "$1" display_listener wordfeed bench_raw_listener bench_make_words bench_timed_run)
words=${BENCH_DISPLAY_WORDS:-100000}
rounds=${BENCH_DISPLAY_ROUNDS:-15}
choose_cpus
scratch_folder

# rate MODE FILE LISTENER_CPU CLIENT_CPU: words/s of one pass over FILE
# against a fresh listener for one client: quiet, on a pseudo-terminal, or
# the raw recv/send listener (raw).
rate()
{
    local mode=$1 file=$2 listener_cpu=$3 client_cpu=$4
    if [ "$mode" = quiet ]; then
        start_listener taskset -c "$listener_cpu" "$bin/display_listener" --once --quiet
    elif [ "$mode" = raw ]; then
        start_listener taskset -c "$listener_cpu" "$bin/bench_raw_listener"
    else
        start_listener script -qfec \
            "taskset -c $listener_cpu $bin/display_listener --once 2>> $work/listener.err" /dev/null
    fi
    feed "$client_cpu" "$file"
    finish_listener "$(closing_line "$file")"
    words_per_second "$(expected "$file" | cut -d' ' -f1)"
}

# measure_rates LABEL BASE OTHER LISTENER_CPU CLIENT_CPU: the rounds of two
# modes on the main file; sets ratio, the median of OTHER's rate over BASE's
# in each round.
measure_rates()
{
    local label=$1 base=$2 other=$3
    compare_rounds "$rounds" "$base" "$other" main "$4" "$5"
    printf '  %-10s %s %s, %s %s; ratio in a round %s\n' "$label" "$(describe "$base")" "$base_figures" \
        "$(describe "$other")" "$other_figures" "$ratio_figures"
}

describe()
{
    case $1 in
    quiet) echo "--quiet" ;;
    raw) echo "raw recv/send listener" ;;
    *) echo "on a terminal" ;;
    esac
}

# The same listener is measured after 10,000 words and again after 90,000
# more: separate processes differ by some 100 KiB from one start to the next
# (where the system lays them out), which would hide what the words do. It
# shows the words on standard output (to /dev/null: the memory is the same).
measure_memory()
{
    local after_10k after_100k after_1 after_50
    start_listener "$bin/display_listener"
    feed "" n
    reported "$(closing_line n)"
    after_10k=$(listener_peak_kib)
    feed "" 9n
    reported "$(closing_line 9n)"
    after_100k=$(listener_peak_kib)
    stop_listener
    start_listener "$bin/display_listener"
    feed "" small
    after_1=$(listener_peak_kib)
    for _ in $(seq 49); do
        feed "" small
    done
    [ "$(grep -c "$(closing_line small)" "$work/listener.err")" = 50 ] ||
        fail "not every client was served: $(cat "$work/listener.err")"
    after_50=$(listener_peak_kib)
    stop_listener
    echo
    echo "the listener's peak resident memory (VmHWM), words shown on standard output:"
    printf '  after %-28s %6s KiB\n' "10,000 words" "$after_10k" "100,000 words" "$after_100k" \
        "1 client" "$after_1" "50 clients" "$after_50"
    memory_growth=$((after_100k - after_10k > after_50 - after_1 ? after_100k - after_10k : after_50 - after_1))
}

# instructions MODE FILE: the instructions the listener ran in user space
# over one pass of FILE, counted by callgrind; the machine's load cannot
# move this figure, as it moves every rate above.
instructions()
{
    local mode=$1 file=$2 program=("$bin/display_listener" --once --quiet)
    [ "$mode" = raw ] && program=("$bin/bench_raw_listener")
    start_listener valgrind --tool=callgrind --callgrind-out-file=/dev/null "${program[@]}"
    feed "" "$file"
    wait "$listener" || fail "the listener failed under valgrind: $(cat "$work/listener.err")"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/listener.err"
}

# The instructions a word: the difference between 90,000 and 10,000 words,
# so that starting and ending the program count for nothing.
instructions_a_word()
{
    local few many
    few=$(instructions "$1" n)
    many=$(instructions "$1" 9n)
    awk -v a="$few" -v b="$many" 'BEGIN { printf "%.0f", (b - a) / 80000 }'
}

make_file main "$words"
make_file n 10000
make_file 9n 90000
make_file small 100
echo
echo "display_listener bench: $words words a run, $rounds rounds; words/s median (min-max)"
echo "the listener at the floor, --quiet against a raw recv/send listener, both on one CPU:"
measure_rates "one CPU" raw quiet "$client_cpu" "$client_cpu"
floor_ratio=$ratio
if command -v valgrind > /dev/null; then
    printf '  user-space instructions a word (callgrind): raw recv/send listener %s, --quiet %s\n' \
        "$(instructions_a_word raw)" "$(instructions_a_word quiet)"
fi
echo "the line display's cost to the feed, on a pseudo-terminal against --quiet:"
measure_rates "two CPUs" quiet terminal "$listener_cpu" "$client_cpu"
judged_ratio=$ratio
measure_rates "one CPU" quiet terminal "$client_cpu" "$client_cpu"
one_cpu_ratio=$ratio
measure_memory
echo
echo "targets:"
echo "  $(at_least "$floor_ratio" 0.97)  words/s of --quiet >= 0.97 x a raw recv/send listener, one CPU: $floor_ratio"
echo "  $(at_least "$judged_ratio" 0.95)  words/s with the line display on a terminal >= 0.95 x --quiet, two CPUs: $judged_ratio"
echo "  (shown, not judged: one CPU for both, $one_cpu_ratio; there the terminal's work and the feed's queue up)"
echo "  $( [ "$memory_growth" -le 64 ] && echo PASS || echo MISS)  resident memory flat (within 64 KiB) over words and clients: grew $memory_growth KiB"
