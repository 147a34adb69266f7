#!/usr/bin/env bash
# Ends the Wine processes the Windows tests of this build left running: a
# test killed at its time limit cannot stop its prefix's server, nor the
# services that keep it alive. Every Wine process of those tests carries
# WINE_PREFIX_TEMPLATE=PREPARED_PREFIX in its environment; other builds'
# have another. Runs after the last of them (their fixture's clean-up).
# Usage: end_wine_leftovers.sh PREPARED_PREFIX
set -euo pipefail
mark="WINE_PREFIX_TEMPLATE=$1"

leftovers() {
    local process
    for process in /proc/[0-9]*; do
        [ "${process#/proc/}" != "$$" ] || continue
        { tr '\0' '\n' <"$process/environ"; } 2>/dev/null | grep -qxF -- "$mark" && echo "${process#/proc/}"
    done
    return 0
}

mapfile -t found < <(leftovers)
if [ "${#found[@]}" -eq 0 ]; then
    echo "no Wine process of this build's tests is left"
    exit 0
fi
for pid in "${found[@]}"; do
    echo "ending $pid: $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null || true)"
done
kill -KILL "${found[@]}" 2>/dev/null || true
echo "ended ${#found[@]} Wine processes a test left behind"
