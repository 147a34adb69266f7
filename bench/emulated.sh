#!/usr/bin/env bash
# wordfeed built for arm64 and run under qemu-aarch64, against this
# machine's listener (--once --quiet) as in bench/measure.sh: the system
# calls that grow with the words must be those of the native program, one
# sendto and one recvfrom a word and one read a 512-byte chunk of the file
# (about 2 + 1/68 a word for words of 1 to 12 letters). The guest's calls
# are counted from qemu's own -strace log, the native program's with strace.
# The words a second under emulation are shown, not judged: they measure
# qemu, not a board. Run by bench/run.sh, last, in a network namespace of
# its own. Usage: emulated.sh NATIVE_BUILD_DIR ARM64_BUILD_DIR
set -euo pipefail
# shellcheck source=bench/helpers.sh
source "$(dirname "$0")/helpers.sh"
open_bench C

bin=$(build_dir "$1" display_listener wordfeed bench_make_words bench_timed_run)
arm64=$(build_dir "$2" wordfeed)
small_n=10000
scratch_folder

for n in $small_n $((10 * small_n)); do
    make_file "words.$n" "$n"
done

# run N COMMAND...: wordfeed (the command) over the file of N words against
# a fresh listener; sets elapsed_ns.
run() {
    local n=$1
    shift
    start_listener "$bin/display_listener" --once --quiet
    printf '127.0.0.1\n%s\n' "$work/words.$n" >"$work/dialogue"
    timed "" "$work/dialogue" "$@"
    finish_listener "$(closing_line "words.$n")"
}

# "SYSCALL<tab>CALLS" of a qemu -strace log, as strace_counts gives them.
qemu_counts() {
    sed -nE 's/^[0-9]+ ([a-z_0-9]+)\(.*/\1/p' "$1" | sort | uniq -c | awk '{ printf "%s\t%s\n", $2, $1 }' |
        sort -t $'\t' -k1,1
}

for n in $small_n $((10 * small_n)); do
    run "$n" strace -c -f -o "$work/strace.$n" "$bin/wordfeed"
    strace_counts "$work/strace.$n" >"$work/native.$n"
    run "$n" qemu-aarch64 -strace -D "$work/qemu.$n" "$arm64/wordfeed"
    qemu_counts "$work/qemu.$n" >"$work/arm64.$n"
done

added=$((9 * small_n))
echo "wordfeed's system calls that grow with the words, from $small_n to $((10 * small_n)) words, a word:"
printf '  %-10s %12s %22s\n' syscall "amd64" "arm64 under qemu"
verdict=PASS
for name in sendto recvfrom read; do
    per_word=()
    for build in native arm64; do
        growth=$(join -t $'\t' "$work/$build.$small_n" "$work/$build.$((10 * small_n))" |
            awk -F '\t' -v s="$name" '$1 == s { print $3 - $2 }')
        per_word+=("$(divide "${growth:-0}" "$added")")
    done
    [ "${per_word[0]}" = "${per_word[1]}" ] || verdict=MISS
    printf '  %-10s %12s %22s\n' "$name" "${per_word[@]}"
done
# Nothing else may grow under qemu either.
others=$(join -t $'\t' "$work/arm64.$small_n" "$work/arm64.$((10 * small_n))" |
    awk -F '\t' '$1 != "sendto" && $1 != "recvfrom" && $1 != "read" && $3 != $2 { print $1 }' | tr '\n' ' ')
[ -z "$others" ] || verdict=MISS
echo "  other calls that grow under qemu: ${others:-none}"
echo "  $verdict  the same system calls a word under qemu-aarch64 as natively"

# Throughput, the 100,000 words without tracing: shown, not judged.
run $((10 * small_n)) "$bin/wordfeed"
native_rate=$(words_per_second $((10 * small_n)))
run $((10 * small_n)) qemu-aarch64 "$arm64/wordfeed"
arm64_rate=$(words_per_second $((10 * small_n)))
echo "words a second, $((10 * small_n)) words (shown, not judged): amd64 $native_rate, arm64 under qemu-aarch64 $arm64_rate"
