#!/usr/bin/env bash
# The measurements behind bench/run.sh, which builds the programs and starts
# this inside a network namespace of its own: port 32767 is free there and no
# byte leaves the machine. Usage: measure.sh BUILD_DIR
#
# The three clients run in turn against the same kind of peer, pinned alike,
# in two layouts: one core (listener and client on the client's CPU) and two
# cores (each on a CPU of its own). Only the first is judged. There a run
# strays by some 3 % from the next, so it takes 15 rounds for the medians to
# resolve the 3 % of the target; across two CPUs, which this VM wakes from a
# halt late and unevenly, a run strays by up to 20 %, too much to judge by.
#
# Settings (environment): BENCH_WORDS (200000), BENCH_ROUNDS (15, one core),
# BENCH_TWO_CORE_ROUNDS (5), BENCH_LISTENER_CPU and BENCH_CLIENT_CPU (1 and
# 2; 0 and 1 on two CPUs).
set -euo pipefail
# shellcheck source=bench/helpers.sh
source "$(dirname "$0")/helpers.sh"
open_bench C

bin=$(build_dir "$1" display_listener wordfeed bench_ping_pong bench_minimal_client bench_make_words bench_timed_run)
words=${BENCH_WORDS:-200000}
one_core_rounds=${BENCH_ROUNDS:-15}
two_core_rounds=${BENCH_TWO_CORE_ROUNDS:-5}
choose_cpus
small_n=10000 # N for the instruction, allocation and system call counts
gib_words=1073742 # of 999 letters and a separator: just over 1 GiB
scratch_folder

declare -A median ratio figure verdict

word_count() { expected "$1" | cut -d' ' -f1; }
file_bytes() { stat -c %s "$work/$1"; }

# run_KIND LISTENER_CPU CLIENT_CPU FILE [WRAPPER...]: one client's pass over
# FILE against a fresh peer, checked; a wrapper (valgrind, strace) goes first.
run_floor()
{
    local count
    count=$(word_count "$3")
    start_listener taskset -c "$1" "$bin/bench_ping_pong" serve
    timed "$2" /dev/null "${@:4}" "$bin/bench_ping_pong" ping "$count"
    finish_listener "$count round trips"
}

run_minimal()
{
    start_listener taskset -c "$1" "$bin/display_listener" --once --quiet
    timed "$2" /dev/null "${@:4}" "$bin/bench_minimal_client" "$work/$3"
    finish_listener "$(closing_line "$3")"
}

run_wordfeed()
{
    start_listener taskset -c "$1" "$bin/display_listener" --once --quiet
    feed "$2" "$3" "${@:4}"
    finish_listener "$(closing_line "$3")"
}

show_rates()
{
    local layout=$1 label=$2 kind=$3
    shift 3
    read -r middle low high <<< "$(spread "$@")"
    median[$layout.$kind]=$middle
    printf '  %-28s %8.0f words/s median  (min %.0f, max %.0f)\n' "$label" "$middle" "$low" "$high"
}

# The ratio of the medians, and how far it strays between two clients run
# next to each other in the same round.
show_ratios()
{
    local layout=$1 kind=$2
    shift 2
    read -r middle low high <<< "$(spread "$@")"
    ratio[$layout.$kind]=$(divide "${median[$layout.wordfeed]}" "${median[$layout.$kind]}")
    printf '  wordfeed / %-16s %s of the medians  (a round: median %.3f, min %.3f, max %.3f)\n' \
        "$kind" "${ratio[$layout.$kind]}" "$middle" "$low" "$high"
}

# measure_layout NAME LISTENER_CPU CLIENT_CPU ROUNDS: the three clients in turn on
# the main file, round after round, every other round in reverse order so
# that a drift of the machine falls on each alike.
measure_layout()
{
    local layout=$1 floor=() minimal=() wordfeed=() to_minimal=() to_floor=() order
    declare -A rate
    echo
    echo "words per second, $layout: listener/server on CPU $2, client on CPU $3; $4 rounds:"
    for round in $(seq "$4"); do
        order=(floor minimal wordfeed)
        [ $((round % 2)) = 1 ] || order=(wordfeed minimal floor)
        for kind in "${order[@]}"; do
            "run_$kind" "$2" "$3" main
            rate[$kind]=$(words_per_second "$words")
        done
        floor+=("${rate[floor]}")
        minimal+=("${rate[minimal]}")
        wordfeed+=("${rate[wordfeed]}")
        to_minimal+=("$(divide "${rate[wordfeed]}" "${rate[minimal]}")")
        to_floor+=("$(divide "${rate[wordfeed]}" "${rate[floor]}")")
    done
    show_rates "$layout" "floor (1-byte ping-pong)" floor "${floor[@]}"
    show_rates "$layout" "minimal client" minimal "${minimal[@]}"
    show_rates "$layout" "wordfeed" wordfeed "${wordfeed[@]}"
    show_ratios "$layout" minimal "${to_minimal[@]}"
    show_ratios "$layout" floor "${to_floor[@]}"
}

callgrind_total() { grep -E '^(summary|totals):' "$1" | head -1 | awk '{print $2}'; }

# Each function's own instructions, one "COUNT<tab>NAME" line each.
function_costs()
{
    callgrind_annotate --threshold=100 --show-percs=no --auto=no "$1" |
        sed -n '/file:function/,$p' | sed -nE 's/^ *([0-9,]+) +[^:]*:(.*)$/\1\t\2/p' |
        sed -E 's/ \[[^]]*\/([^]/]*)\]$/ (\1)/' | awk -F '\t' '{ gsub(",", "", $1); print $1 "\t" $2 }'
}

# Instructions per word: the growth from N to 2N words over N, so that
# start-up and the end of the run cancel out.
instructions_per_word()
{
    local kind=$1
    "run_$kind" "$listener_cpu" "$client_cpu" n valgrind --tool=callgrind \
        --callgrind-out-file="$work/$kind.n.cg" --log-file="$work/$kind.n.log"
    "run_$kind" "$listener_cpu" "$client_cpu" 2n valgrind --tool=callgrind \
        --callgrind-out-file="$work/$kind.2n.cg" --log-file="$work/$kind.2n.log"
    awk -v a="$(callgrind_total "$work/$kind.n.cg")" -v b="$(callgrind_total "$work/$kind.2n.cg")" \
        -v n="$small_n" 'BEGIN { printf "%.1f", (b - a) / n }'
}

# show_top_functions KIND: its instructions per word by function. A name can
# stand for several pieces (one per source file): they add up.
show_top_functions()
{
    echo "  $1, by function (callgrind_annotate, own cost a word):"
    awk -F '\t' -v n="$small_n" 'NR == FNR { before[$2] += $1; next } { after[$2] += $1 }
        END { for (name in after) { g = (after[name] - before[name]) / n; if (g >= 0.5) printf "%10.1f  %s\n", g, name } }' \
        <(function_costs "$work/$1.n.cg") <(function_costs "$work/$1.2n.cg") | sort -gr | head -12
}

measure_instructions()
{
    echo
    echo "user-space instructions per word (callgrind; (Ir at $((2 * small_n)) words - Ir at $small_n) / $small_n):"
    figure[ipw.minimal]=$(instructions_per_word minimal)
    figure[ipw.wordfeed]=$(instructions_per_word wordfeed)
    ratio[ipw]=$(divide "${figure[ipw.wordfeed]}" "${figure[ipw.minimal]}")
    printf '  %-28s %8s\n' "minimal client" "${figure[ipw.minimal]}" "wordfeed" "${figure[ipw.wordfeed]}"
    echo "  wordfeed / minimal client = ${ratio[ipw]}"
    show_top_functions wordfeed
    show_top_functions minimal
}

heap_allocations()
{
    run_wordfeed "$listener_cpu" "$client_cpu" "$1" valgrind --tool=memcheck --log-file="$work/memcheck.log"
    sed -nE 's/.*total heap usage: ([0-9,]+) allocs, ([0-9,]+) frees, ([0-9,]+) bytes allocated.*/\1 allocs, \3 bytes/p' \
        "$work/memcheck.log"
}

measure_allocations()
{
    echo
    echo "wordfeed's heap allocations (valgrind memcheck, total heap usage):"
    figure[heap.n]=$(heap_allocations n)
    figure[heap.10n]=$(heap_allocations 10n)
    printf '  %-28s %s\n' "$small_n words" "${figure[heap.n]}" "$((10 * small_n)) words" "${figure[heap.10n]}"
}

system_calls()
{
    run_wordfeed "$listener_cpu" "$client_cpu" "$1" strace -c -f -o "$work/strace.$1"
    strace_counts "$work/strace.$1" > "$work/syscalls.$1"
}

# What grows from N to 10N words must be one sendto and one recvfrom a word
# and one read a chunk of 512 bytes of the file; everything else is fixed.
measure_system_calls()
{
    system_calls n
    system_calls 10n
    local added_words=$((9 * small_n))
    local added_chunks=$((($(file_bytes 10n) + 511) / 512 - ($(file_bytes n) + 511) / 512))
    echo
    echo "wordfeed's system calls (strace -c -f), growth from $small_n to $((10 * small_n)) words:"
    printf '  %-16s %10s %10s %14s\n' syscall "$small_n" "$((10 * small_n))" "growth a word"
    verdict[syscalls]=PASS
    while IFS=$'\t' read -r name at_n at_10n; do
        local growth=$((at_10n - at_n)) wanted=0
        case $name in
            sendto | recvfrom) wanted=$added_words ;;
            read) wanted=$added_chunks ;;
        esac
        [ "$growth" -eq "$wanted" ] || verdict[syscalls]=MISS
        printf '  %-16s %10s %10s %14s\n' "$name" "$at_n" "$at_10n" "$(divide "$growth" "$added_words")"
    done < <(join -t $'\t' -a 1 -a 2 -e 0 -o 0,1.2,2.2 "$work/syscalls.n" "$work/syscalls.10n")
    figure[reads]=$(join -t $'\t' "$work/syscalls.n" "$work/syscalls.10n" |
        awk -F '\t' -v c="$added_chunks" '$1 == "read" { printf "%.3f", ($3 - $2) / c }')
    echo "  read: ${figure[reads]} more a 512-byte chunk of the file ($added_chunks more chunks)"
}

# The 1 GiB file is a FIFO fed by the generator as wordfeed reads it.
measure_memory()
{
    local cpu=$client_cpu started
    echo
    echo "wordfeed's peak resident memory (getrusage of the child; listener and client on CPU $cpu):"
    run_wordfeed "$cpu" "$cpu" kib
    figure[rss.kib]=$peak_kib
    printf '  %-52s %6s KiB\n' "1 KiB file ($(word_count kib) words, $(file_bytes kib) bytes)" "$peak_kib"
    mkfifo "$work/gib"
    started=$(date +%s%N)
    taskset -c "$listener_cpu" "$bin/bench_make_words" "$gib_words" 999 999 > "$work/gib" 2> "$work/gib.expected" &
    local generator=$!
    start_listener taskset -c "$cpu" "$bin/display_listener" --once --quiet
    feed "$cpu" gib
    wait "$generator" || fail "the generator of the 1 GiB file failed"
    finish_listener "$(closing_line gib)"
    figure[rss.gib]=$peak_kib
    figure[gib.seconds]=$(awk -v ns="$(($(date +%s%N) - started))" 'BEGIN { printf "%.1f", ns / 1e9 }')
    local gib_bytes
    gib_bytes=$(expected gib | cut -d' ' -f3)
    printf '  %-52s %6s KiB  (%s s)\n' "1 GiB FIFO ($gib_words words of 999, $gib_bytes bytes)" \
        "$peak_kib" "${figure[gib.seconds]}"
}

judge()
{
    if [ "$1" = 1 ]; then echo PASS; else echo MISS; fi
}

show_targets()
{
    local growth=$((${figure[rss.gib]} - ${figure[rss.kib]}))
    growth=${growth#-}
    local heap_n=${figure[heap.n]%% *} heap_10n=${figure[heap.10n]%% *}
    echo
    echo "targets:"
    echo "  $(at_least "${ratio[one core.minimal]}" 0.97)  words/s, one core: wordfeed >= 0.97 x minimal client (medians): ${ratio[one core.minimal]}"
    echo "  (shown, not judged: two cores, ${ratio[two cores.minimal]}; there one run differs from the next by far more than 3 %)"
    echo "  $(at_least 1.5 "${ratio[ipw]}")  instructions per word: wordfeed <= 1.5 x minimal client: ${ratio[ipw]}"
    echo "  $(judge "$([ "$heap_n" = "$heap_10n" ] && echo 1)")  heap allocations independent of the word count: $heap_n and $heap_10n"
    echo "  ${verdict[syscalls]}  system calls growing with the words: 1 sendto + 1 recvfrom a word, 1 read a 512-byte chunk, nothing else"
    echo "  $(judge "$([ "$growth" -le 64 ] && echo 1)")  peak memory, 1 GiB file within 64 KiB of 1 KiB file: ${figure[rss.gib]} and ${figure[rss.kib]} KiB"
}

make_file main "$words" 1 12
make_file n "$small_n" 1 12
make_file 2n "$((2 * small_n))" 1 12
make_file 10n "$((10 * small_n))" 1 12
make_file kib 128 7 7
echo "wordfeed bench, $(date -u '+%Y-%m-%d %H:%M UTC'), $cpus CPUs ($(uname -r)), private network namespace"
echo "main file: $(expected main | cut -d, -f1,2) (words of 1 to 12 letters, each whitespace byte in turn)"
echo "every run checked: the listener's word count and fnv1a64 of the stream against the generator's"
echo "pinned with taskset; valgrind and strace runs as in two cores"
measure_layout "one core" "$client_cpu" "$client_cpu" "$one_core_rounds"
measure_layout "two cores" "$listener_cpu" "$client_cpu" "$two_core_rounds"
measure_instructions
measure_allocations
measure_system_calls
measure_memory
show_targets
echo "the bench took $SECONDS s"
