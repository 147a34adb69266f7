#!/usr/bin/env bash
# The screen's pacing: `display_listener --screen` answers each word when its
# showing time is over, so wordfeed's run over a file should take the sum of
# the showing times that man display_listener (PACING) gives its words, and
# little more. The listener runs in a detached tmux session of 80x24 inside a
# network namespace; wordfeed sends it a file of known words, at the default
# speed and at the highest. Prints the figures and PASS or MISS (within 1 %).
# bench/run.sh installs tmux and runs it in a namespace of its own once the
# release build is there; by hand: unshare -n bash bench/screen_pacing.sh
# Usage: screen_pacing.sh [BUILD_DIR]   (default build/release)
# Settings (environment): PACING_WORDS_SLOW (80, at 300 wpm) and
# PACING_WORDS_FAST (400, at 1500 wpm), some 30 s each.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener wordfeed)
command -v tmux >/dev/null || fail "tmux is missing (bench/run.sh installs it)"

work=$(mktemp -d)
export TMUX_TMPDIR=$work
unset TMUX
tmux_here=(tmux -L screen_pacing -f /dev/null)
trap '"${tmux_here[@]}" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

# Until the listener's screen says it waits for a client, 500 looks at most.
wait_for_screen()
{
    for _ in $(seq 500); do
        "${tmux_here[@]}" capture-pane -p -t pacing 2>/dev/null | grep -q "waiting on 127.0.0.1:32767" && return 0
        sleep 0.01
    done
    echo "screen pacing: the listener's screen did not come up in its tmux session" >&2
    exit 1
}

# measure WPM COUNT: one wordfeed run against the screen at WPM.
measure()
{
    local wpm=$1 count=$2 file="$work/words.$1"
    make_words "$count" > "$file"
    local expected_us
    expected_us=$(rule_total_us "$wpm" < "$file")
    "${tmux_here[@]}" kill-session -t pacing 2>/dev/null || true
    "${tmux_here[@]}" new-session -d -s pacing -x 80 -y 24 \
        "$bin/display_listener" --screen --once --wpm "$wpm"
    wait_for_screen
    local started ended
    started=$(date +%s%N)
    printf '127.0.0.1\n%s\n' "$file" | "$bin/wordfeed" > "$work/console"
    ended=$(date +%s%N)
    if ! grep -q "^Enter the name of the file" "$work/console"; then
        echo "screen pacing: wordfeed did not run: $(cat "$work/console")" >&2
        exit 1
    fi
    awk -v wpm="$wpm" -v words="$count" -v want="$expected_us" -v got_ns="$((ended - started))" 'BEGIN {
        got = got_ns / 1000; ratio = got / want
        printf "  %4d wpm  %4d words  rule %8.3f s  measured %8.3f s  ratio %.4f  (%+.3f ms a word)  %s\n",
            wpm, words, want / 1e6, got / 1e6, ratio, (got - want) / words / 1000,
            (ratio >= 0.99 && ratio <= 1.01) ? "PASS" : "MISS"
    }'
}

echo
echo "the screen's pacing: wordfeed's run against display_listener --screen (tmux, 80x24), against the"
echo "sum of the showing times man display_listener (PACING) gives the words; target: within 1 %"
measure 300 "${PACING_WORDS_SLOW:-80}"
measure 1500 "${PACING_WORDS_FAST:-400}"
