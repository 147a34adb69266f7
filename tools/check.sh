#!/usr/bin/env bash
# Builds wordfeed and runs every test, installing what is missing first.
# Each step's whole output goes to build/check-logs/STEP.log; the terminal
# gets one line a step and, at the end, a summary: the tests passed in each
# ctest run, every skip with its reason, the fuzz runs, the static checks and
# the package test. A step that fails stops the check with a non-zero status,
# after the last lines of its log.
set -euo pipefail
cd "$(dirname "$0")/.."

LOGS=build/check-logs
TAIL_LINES=100
mkdir -p "$LOGS"
rm -f "$LOGS"/*.log
summary=()
started=$SECONDS
# Every ctest run (the presets fix no number) runs as many tests at once as
# this machine has cores; the heavy ones are held to their resource slots.
# Most of the native tests wait on the programs they start, so on a machine
# of fewer than four cores the native suites run two tests a core, and a
# test that takes two cores at its busiest runs alone (tests/CMakeLists.txt);
# under ThreadSanitizer and qemu, where the programs themselves are slow,
# one a core.
native_tests_at_once=${CTEST_PARALLEL_LEVEL:-$(($(nproc) < 4 ? 2 * $(nproc) : $(nproc)))}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# Runs COMMAND with its output in the log of NAME; on failure prints the
# log's tail and the summary so far, and ends the check with its status.
run_logged() {
    local name=$1 step_started=$SECONDS status=0
    shift
    printf '%-22s' "$name"
    "$@" </dev/null >"$LOGS/$name.log" 2>&1 || status=$?
    end_step "$name" "$status" "$step_started"
}

# Says how the step NAME ended; a failure ends the check with its status.
# end_step NAME STATUS STARTED
end_step() {
    local name=$1 status=$2 log=$LOGS/$1.log
    if [ "$status" -ne 0 ]; then
        echo "FAILED (status $status)"
        echo "--- the last $TAIL_LINES lines of $log:"
        tail -n "$TAIL_LINES" "$log"
        echo "---"
        print_summary
        echo "check: FAILED at $name; its whole log is $log"
        exit "$status"
    fi
    echo "ok ($((SECONDS - $3)) s)"
}

# A step that only makes ready (installs, configures, builds): its log
# holds nothing for the summary. prepare NAME COMMAND...
prepare() {
    run_logged "$@"
}

# A step that checks: its results go into the summary. step NAME COMMAND...
step() {
    run_logged "$@"
    add_results "$1"
}

add_results() {
    summary+=("$1:")
    local line
    while IFS= read -r line; do
        summary+=("  $line")
    done < <(results_of "$LOGS/$1.log")
}

# A step that waits mostly on the network and the disk (a fresh root's
# packages): it runs beside the steps that follow and is collected by
# collect_beside; on a small machine it shares the cores with the builds
# alone and is collected before the first tests (collect_beside_before_tests),
# so that it never loads the timed tests. beside NAME COMMAND...
BESIDE_MIN_CPUS=8
beside_name="" beside_pid="" beside_started=0
beside() {
    beside_name=$1 beside_started=$SECONDS
    shift
    printf '%-22s%s\n' "$beside_name" "started beside the next steps"
    "$@" </dev/null >"$LOGS/$beside_name.log" 2>&1 &
    beside_pid=$!
    # A check that fails meanwhile ends it too, so nothing of it runs on.
    trap '[ -z "$beside_pid" ] || kill "$beside_pid" 2>/dev/null || true' EXIT
}

collect_beside_before_tests() {
    [ "$(nproc)" -ge "$BESIDE_MIN_CPUS" ] || collect_beside
}

collect_beside() {
    [ -n "$beside_pid" ] || return 0
    local status=0
    wait "$beside_pid" || status=$?
    beside_pid=""
    printf '%-22s' "$beside_name"
    end_step "$beside_name" "$status" "$beside_started"
    add_results "$beside_name"
}

# What a log says about its results: for each ctest run in it the tests
# passed and each skip with its reason, each from that run's own part of the
# log (from its "Test project" line to the next); the lines that say
# SKIPPED: or NOTE:; and, where no ctest ran, the last line, which the
# project's check scripts give their result.
results_of() {
    local log=$1 parts part
    grep -E '^(SKIPPED|NOTE): ' "$log" || true
    if ! grep -q '^Test project ' "$log"; then
        grep -v '^[[:space:]]*$' "$log" | tail -n 1 || true
        return 0
    fi
    parts=$(mktemp -d)
    awk -v parts="$parts" '/^Test project / { run++ } run { print > (parts "/" sprintf("%03d", run)) }' "$log"
    for part in "$parts"/*; do
        ctest_results "$part" "$(sed -n '1s/^Test project //p' "$part")"
    done
    rm -rf "$parts"
}

# The counts of one ctest run, from its part of the log RUN_LOG, of the build
# folder PROJECT, and its skips, each with the reason its test gave (from
# the run's LastTest.log). ctest_results RUN_LOG PROJECT
ctest_results() {
    local log=$1 project=$2 counts total failed names skipped
    counts=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [ -z "$counts" ]; then
        echo "$(basename "$project"): the run ended before its counts"
        return 0
    fi
    total=${counts##* }
    failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$counts")
    names=$(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log")
    skipped=$(grep -c . <<<"$names" || true)
    echo "$(basename "$project"): $((total - failed - skipped)) of $total tests passed, $skipped skipped"
    [ "$skipped" -eq 0 ] || skip_reasons "$project/Testing/Temporary/LastTest.log" "$names"
}

# Writes "skipped NAME: REASON" for each test NAMES names (one a line), its
# reason read from LAST_TEST_LOG: the line after a GoogleTest "file:line:
# Skipped", or else the test's first line that begins with "skipped".
# skip_reasons LAST_TEST_LOG NAMES
skip_reasons() {
    awk -v names="$2" '
        BEGIN { count = split(names, order, "\n"); for (i = 1; i <= count; i++) wanted[order[i]] = 1 }
        /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, "Test: ") + 6); after_skipped = 0; next }
        !(name in wanted) || (name in reason) { next }
        after_skipped { reason[name] = $0; next }
        /: Skipped$/ { after_skipped = 1; next }
        tolower($0) ~ /^skipped/ { reason[name] = $0 }
        END {
            for (i = 1; i <= count; i++)
                print "  skipped " order[i] ": " (order[i] in reason ? reason[order[i]] : "(no reason given)")
        }' "$1"
}

print_summary() {
    ((${#summary[@]})) || return 0
    echo
    echo "== summary (whole logs in $LOGS/)"
    printf '%s\n' "${summary[@]}"
}

# What building and running the programs needs (the demo installs the same
# list), then what only the tests need: GoogleTest, Wine, valgrind, the
# browser, nginx, mmdebstrap; each package with its reason in its list.
prepare install-run-packages bash tools/install_missing.sh --list tools/packages/run.txt
prepare install-test-packages bash tools/install_missing.sh --list tools/packages/test.txt

# The Quick start's first line on a fresh minimal Debian 12 root (mmdebstrap).
beside fresh-machine bash tools/fresh_machine_test.sh

prepare configure-dev cmake --preset dev
prepare build-dev cmake --build --preset dev -j "$(nproc)"
collect_beside_before_tests
step tests-dev ctest --preset dev -j "$native_tests_at_once"
# The listener as a build without the NATS client library makes it: the
# options refused, the usage saying so, everything else as before. The
# Windows programs and the client under valgrind are the same as in the dev
# build, which tests them.
prepare configure-without-nats cmake --preset dev -B build/without-nats -DWORDFEED_NATS=OFF -DWORDFEED_WINDOWS_TESTS=OFF
prepare build-without-nats cmake --build build/without-nats -j "$(nproc)"
step tests-without-nats ctest --test-dir build/without-nats -j "$native_tests_at_once" -R "listener|display_listener|web_view|web_messages|presentation|cluster" \
    -E "^memcheck\."

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
step tests-asan cmake --workflow --preset asan

# The web view and the cluster link under ThreadSanitizer: the listener's
# threads, in its own tests and in the web view in the tests' process.
step tests-tsan bash tools/tsan_check.sh

# 30 s of each fuzz target from its corpus, where clang's libFuzzer is at hand.
step fuzz bash tools/fuzz.sh 30

# clang-tidy, clang-format and cppcheck over the whole tree.
step static-checks bash tools/static_checks.sh build/dev

# The arm64, armhf and s390x builds, their tests run under qemu.
step cross-check bash tools/cross_check.sh

# The Debian package and the Windows zip: built, checked with lintian and
# hardening-check, the .deb installed, run and removed, the zip run under Wine.
step package-test bash tools/package_test.sh

collect_beside

print_summary
echo "check: every step passed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
