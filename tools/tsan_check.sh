#!/usr/bin/env bash
# The web view and the cluster link under ThreadSanitizer: the listener and
# the tests that run it (the web view in the test's own process among them),
# built with the tsan preset, only those targets. Every report of every
# process, the listeners the tests start as well as the tests, goes to
# build/tsan/tsan-reports/; any report fails the check, printed whole.
set -euo pipefail
cd "$(dirname "$0")/.."
reports=$PWD/build/tsan/tsan-reports

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report suppressions=$PWD/tests/tsan_suppressions.txt"
status=0
ctest --preset tsan || status=$?
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    for report in $found; do
        echo "--- $report"
        cat "$report"
    done
    echo "tsan: ThreadSanitizer reported $(grep -c . <<<"$found") process(es); their reports are above"
    exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
echo "tsan: no race reported"
