#!/usr/bin/env bash
# The web view's fan-out: `display_listener --web` at 1500 words a minute
# with 0, 10, 100, 1,000 and 10,000 viewers opened by bench_fanout (Beast's
# WebSocket client), which then feeds the words itself as wordfeed does, one
# in flight. For each count: whether every viewer got every word in order,
# the word-to-viewer latency (p50, p99), the listener's memory a viewer
# (VmRSS and VmHWM from /proc) and CPU (from /proc/PID/stat), and the feed's
# pace against the showing-time rule. Targets at 1,000 viewers: every word to
# every viewer in order, p99 at most 50 ms, memory at most 32 KiB a viewer,
# the pace within 1 % of the rule (with 0 viewers too). bench/run.sh runs it
# in a namespace of its own; by hand: unshare -n bash bench/fanout.sh
# Usage: fanout.sh [BUILD_DIR]   (default build/release)
# Settings (environment): FANOUT_COUNTS ("0 10 100 1000 10000"), FANOUT_WORDS
# (400, some 30 s at 1500 wpm), FANOUT_LISTENER_CPUS (1-2) and
# FANOUT_VIEWER_CPUS (3-6), where the listener and the viewers run;
# FANOUT_HANDSHAKES (200), how many viewers join at once.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener bench_fanout)
counts=${FANOUT_COUNTS:-0 10 100 1000 10000}
word_count=${FANOUT_WORDS:-400}
listener_cpus=${FANOUT_LISTENER_CPUS:-1-2}
viewer_cpus=${FANOUT_VIEWER_CPUS:-3-6}
handshakes=${FANOUT_HANDSHAKES:-200}
wpm=1500
web_port=8080
work=$(mktemp -d)
listener=""
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT

make_words "$word_count" > "$work/words"
rule_us=$(rule_total_us "$wpm" < "$work/words")

# measure VIEWERS: one fresh listener, VIEWERS viewers, the words fed once.
measure()
{
    taskset -c "$listener_cpus" "$bin/display_listener" --web "$web_port" --wpm "$wpm" \
        > /dev/null 2> "$work/listener.err" &
    listener=$!
    { wait_for_port && wait_for_port "$web_port"; } || fail "the listener did not start: $(cat "$work/listener.err")"
    taskset -c "$viewer_cpus" "$bin/bench_fanout" "$1" "$web_port" "$work/words" "$listener" 4 "$handshakes" \
        > "$work/figures" 2> "$work/fanout.err" || fail "bench_fanout failed: $(cat "$work/fanout.err")"
    sed 's/^/                 /' "$work/fanout.err"
    kill "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
    listener=""
    local -A figure=()
    local pair pairs
    read -ra pairs < "$work/figures"
    for pair in "${pairs[@]}"; do
        figure[${pair%%=*}]=${pair#*=}
    done
    local memory="" per_viewer=""
    if [ "${figure[viewers]}" -gt 0 ]; then
        per_viewer=$(awk -v a="${figure[rss_kib_after]}" -v b="${figure[rss_kib_before]}" -v n="${figure[opened]}" \
            'BEGIN { printf "%.1f", n ? (a - b) / n : 0 }')
        memory="  RSS +$((figure[rss_kib_after] - figure[rss_kib_before])) KiB ($per_viewer KiB a viewer), HWM ${figure[hwm_kib_after]} KiB"
    fi
    awk -v n="${figure[viewers]}" -v opened="${figure[opened]}" -v refused="${figure[refused]}" \
        -v dropped="${figure[dropped]}" -v in_order="${figure[in_order]}" -v p50="${figure[latency_p50_ms]}" \
        -v p99="${figure[latency_p99_ms]}" -v s50="${figure[spread_p50_ms]}" -v s99="${figure[spread_p99_ms]}" \
        -v feed_ms="${figure[feed_ms]}" -v rule_us="$rule_us" -v words="${figure[words]}" -v cpu="${figure[cpu_s]}" \
        -v per_viewer="$per_viewer" -v memory="$memory" 'BEGIN {
        ratio = feed_ms * 1000 / rule_us
        printf "  %5d viewers: %d open, %d refused, %d dropped; every word in order: %d\n", n, opened, refused, dropped, in_order
        if (n > 0)
            printf "                 latency p50 %.2f ms, p99 %.2f ms (spread p50 %.2f, p99 %.2f)%s\n", p50, p99, s50, s99, memory
        printf "                 pace %.1f words/min: feed %.3f s against the rule %.3f s, ratio %.4f; listener CPU %.2f s (%.1f %%)\n",
            words * 60000 / feed_ms, feed_ms / 1000, rule_us / 1e6, ratio, cpu, cpu * 100000 / feed_ms
        if (n == 0 || n == 1000) {
            verdict = ratio >= 0.99 && ratio <= 1.01
            if (n == 1000)
                verdict = verdict && in_order == n && p99 <= 50 && per_viewer <= 32
            printf "                 target (%s): %s\n", n ? "all in order, p99 <= 50 ms, <= 32 KiB a viewer, pace within 1 %" : "pace within 1 %", verdict ? "PASS" : "MISS"
        }
    }'
}

echo
echo "the web view's fan-out at $wpm wpm, $word_count words, listener on CPUs $listener_cpus, viewers on $viewer_cpus"
for count in $counts; do
    measure "$count"
done
