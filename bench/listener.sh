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
export LC_ALL=C.UTF-8
ip link set lo up

bin=$(cd "$1" && pwd)
words=${BENCH_DISPLAY_WORDS:-100000}
rounds=${BENCH_DISPLAY_ROUNDS:-15}
cpus=$(nproc)
listener_cpu=${BENCH_LISTENER_CPU:-$((cpus > 2 ? 1 : 0))}
client_cpu=${BENCH_CLIENT_CPU:-$((cpus > 2 ? 2 : 1))}
work=$(mktemp -d)
listener=""
trap 'rm -rf "$work"' EXIT

# make_file NAME COUNT: words of 1 to 12 letters; NAME.expected holds what
# the listener must report for them.
make_file()
{
    "$bin/bench_make_words" "$2" 1 12 > "$work/$1" 2> "$work/$1.expected"
}

# feed FILE [PIN...]: one wordfeed run over FILE through its dialogue; sets
# elapsed_ns.
feed()
{
    local status
    printf '127.0.0.1\n%s\n' "$work/$1" > "$work/dialogue"
    "${@:2}" "$bin/bench_timed_run" "$work/dialogue" "$work/timing" "$bin/wordfeed" > "$work/client.out" ||
        fail "could not run wordfeed"
    read -r elapsed_ns _ status < "$work/timing"
    [ "$status" = 0 ] || fail "wordfeed exited with $status"
    ! grep -qE 'Error|End of Data|can.t open' "$work/client.out" || fail "wordfeed said: $(cat "$work/client.out")"
}

# The listener has ended and has reported the counts of FILE.
check_counts()
{
    grep -qxF "connection closed: $(cat "$work/$1.expected")" "$work/listener.err" ||
        fail "wrong count or hash: the listener said: $(cat "$work/listener.err")"
}

# rate MODE FILE LISTENER_PIN CLIENT_PIN: words/s of one pass over FILE
# against a fresh listener for one client: quiet, on a pseudo-terminal, or
# the raw recv/send listener (raw); a pin is a taskset command or empty.
rate()
{
    local mode=$1 file=$2 listener_pin=$3 client_pin=$4 count
    count=$(cut -d' ' -f1 "$work/$file.expected")
    if [ "$mode" = quiet ]; then
        $listener_pin "$bin/display_listener" --once --quiet 2> "$work/listener.err" &
    elif [ "$mode" = raw ]; then
        $listener_pin "$bin/bench_raw_listener" 2> "$work/listener.err" &
    else
        script -qfec "$listener_pin $bin/display_listener --once 2> $work/listener.err" /dev/null > /dev/null &
    fi
    listener=$!
    wait_for_port || fail "the listener did not start: $(cat "$work/listener.err")"
    # shellcheck disable=SC2086 # the pin is a command and its arguments
    feed "$file" $client_pin
    wait "$listener" || fail "the listener failed: $(cat "$work/listener.err")"
    check_counts "$file"
    awk -v w="$count" -v ns="$elapsed_ns" 'BEGIN { printf "%.0f", w * 1e9 / ns }'
}

# measure_rates LABEL BASE OTHER LISTENER_PIN CLIENT_PIN: the rounds of
# two modes; sets ratio, the median of OTHER's rate over BASE's in each
# round: runs side by side share the machine's drift, which the ratio of
# the medians does not cancel.
measure_rates()
{
    local label=$1 base=$2 other=$3 base_rates=() other_rates=() ratios=() order
    declare -A run
    shift 3
    for round in $(seq "$rounds"); do
        order=("$base" "$other")
        [ $((round % 2)) = 1 ] || order=("$other" "$base")
        for mode in "${order[@]}"; do
            run[$mode]=$(rate "$mode" main "$@")
        done
        base_rates+=("${run[$base]}")
        other_rates+=("${run[$other]}")
        ratios+=("$(divide "${run[$other]}" "${run[$base]}")")
    done
    read -r base_median base_low base_high <<< "$(spread "${base_rates[@]}")"
    read -r other_median other_low other_high <<< "$(spread "${other_rates[@]}")"
    read -r ratio ratio_low ratio_high <<< "$(spread "${ratios[@]}")"
    ratio=$(divide "$ratio" 1)
    printf '  %-10s %s %6.0f (%.0f-%.0f), %s %6.0f (%.0f-%.0f); ratio in a round %.3f (%.3f-%.3f)\n' \
        "$label" "$(describe "$base")" "$base_median" "$base_low" "$base_high" \
        "$(describe "$other")" "$other_median" "$other_low" "$other_high" "$ratio" "$ratio_low" "$ratio_high"
}

describe()
{
    case $1 in
    quiet) echo "--quiet" ;;
    raw) echo "raw recv/send listener" ;;
    *) echo "on a terminal" ;;
    esac
}

# Starts a listener that serves clients until it is stopped, its words
# shown on standard output (to /dev/null: the memory is the same).
start_listener()
{
    "$bin/display_listener" > /dev/null 2> "$work/listener.err" &
    listener=$!
    wait_for_port || fail "the listener did not start: $(cat "$work/listener.err")"
}

stop_listener()
{
    kill "$listener"
    wait "$listener" || true
}

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$listener/status"; }

# The same listener is measured after 10,000 words and again after 90,000
# more: separate processes differ by some 100 KiB from one start to the next
# (where the system lays them out), which would hide what the words do.
measure_memory()
{
    local after_10k after_100k after_1 after_50
    start_listener
    feed n
    check_counts n
    after_10k=$(peak_kib)
    feed 9n
    check_counts 9n
    after_100k=$(peak_kib)
    stop_listener
    start_listener
    feed small
    after_1=$(peak_kib)
    for _ in $(seq 49); do
        feed small
    done
    [ "$(grep -c "connection closed: $(cat "$work/small.expected")" "$work/listener.err")" = 50 ] ||
        fail "not every client was served: $(cat "$work/listener.err")"
    after_50=$(peak_kib)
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
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "${program[@]}" 2> "$work/listener.err" &
    listener=$!
    wait_for_port || fail "the listener did not start under valgrind: $(cat "$work/listener.err")"
    feed "$file"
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

at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? "PASS" : "MISS" }'; }

make_file main "$words"
make_file n 10000
make_file 9n 90000
make_file small 100
echo
echo "display_listener bench: $words words a run, $rounds rounds; words/s median (min-max)"
echo "the listener at the floor, --quiet against a raw recv/send listener, both on one CPU:"
measure_rates "one CPU" raw quiet "taskset -c $client_cpu" "taskset -c $client_cpu"
floor_ratio=$ratio
if command -v valgrind > /dev/null; then
    printf '  user-space instructions a word (callgrind): raw recv/send listener %s, --quiet %s\n' \
        "$(instructions_a_word raw)" "$(instructions_a_word quiet)"
fi
echo "the line display's cost to the feed, on a pseudo-terminal against --quiet:"
measure_rates "two CPUs" quiet terminal "taskset -c $listener_cpu" "taskset -c $client_cpu"
judged_ratio=$ratio
measure_rates "one CPU" quiet terminal "taskset -c $client_cpu" "taskset -c $client_cpu"
one_cpu_ratio=$ratio
measure_memory
echo
echo "targets:"
echo "  $(at_least "$floor_ratio" 0.97)  words/s of --quiet >= 0.97 x a raw recv/send listener, one CPU: $floor_ratio"
echo "  $(at_least "$judged_ratio" 0.95)  words/s with the line display on a terminal >= 0.95 x --quiet, two CPUs: $judged_ratio"
echo "  (shown, not judged: one CPU for both, $one_cpu_ratio; there the terminal's work and the feed's queue up)"
echo "  $( [ "$memory_growth" -le 64 ] && echo PASS || echo MISS)  resident memory flat (within 64 KiB) over words and clients: grew $memory_growth KiB"
