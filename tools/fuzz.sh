#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset, clang's libFuzzer) and runs each,
# both at once, for SECONDS (default 30) from its corpus in tests/fuzz/corpus;
# further arguments go to libFuzzer (a long run: 600 -jobs=6 -workers=6).
# New inputs go to build/fuzz/corpus/<name>, never into the repository. A
# finding, a hang of more than 10 s or a run past 2 GB fails the run; its
# input is kept in build/fuzz/findings/. Skipped, with the reason, where
# clang's libFuzzer is not at hand.
# Usage: fuzz.sh [SECONDS [LIBFUZZER_OPTION...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=(word_reader read_word)

bash tools/install_missing.sh cmake make clang libclang-rt-14-dev ||
    echo "fuzz: clang or libclang-rt-14-dev could not be installed"
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then
    echo "fuzzing skipped: clang++ with libFuzzer (packages clang, libclang-rt-14-dev) is not available"
    exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzz=$PWD/build/fuzz
seeds=$PWD/tests/fuzz/corpus
mkdir -p "$fuzz/findings"
pids=()
for target in "${targets[@]}"; do
    # Each target in a folder of its own, where -jobs leaves its fuzz-N.log files.
    mkdir -p "$fuzz/corpus/$target" "$fuzz/run-$target"
    (cd "$fuzz/run-$target" && exec "$fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$fuzz/findings/$target-" "$@" \
        "$fuzz/corpus/$target" "$seeds/$target") >"$fuzz/$target.log" 2>&1 &
    pids+=($!)
done
status=0
executions=()
for i in "${!targets[@]}"; do
    log="build/fuzz/${targets[i]}.log"
    if wait "${pids[i]}"; then
        summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
        echo "fuzz_${targets[i]}: ${summary:-done}, no finding"
        count=$(sed -nE 's/^#([0-9]+)[[:space:]]+DONE.*/\1/p' <<<"$summary")
        executions+=("${targets[i]} ${count:-?} executions")
    else
        status=1
        echo "fuzz_${targets[i]}: FINDING (input in build/fuzz/findings/, log $log)"
        tail -40 "$log"
    fi
done
# The last line sums the run up, for tools/check.sh.
if [ "$status" -eq 0 ]; then
    printf -v joined '%s, ' "${executions[@]}"
    echo "fuzzing: $seconds s of each target, no finding: ${joined%, }"
fi
exit "$status"
