#!/usr/bin/env bash
# The web view's fan-out: `display_listener --web` at 1500 words a minute
# with 0 to 15,000 viewers opened by bench_fanout (a minimal WebSocket
# client on Asio), which then feeds the words itself as wordfeed does, one
# in flight. For each count: whether every viewer got every word in order,
# the word-to-viewer latency (p50, p99: to the system's taking the message
# in on the viewer's socket; beside it, to the generator's reading it), the
# listener's memory a viewer (VmRSS and VmHWM from /proc) and CPU (from
# /proc/PID/stat), the generator's own CPU, and the feed's pace against the
# showing-time rule. At the top count
# once for each number of web threads asked for. Side by side, where node
# is at hand, the same viewers of a minimal broadcast server on the ws
# package (bench/node_broadcast), fed the same words at the same pace, and
# our p99, memory and CPU as ratios to its. Targets: every word to every
# viewer in order, p99 at most 50 ms, at most 16 KiB a viewer, the pace
# within 1 % of the rule (with 0 viewers too). bench/run.sh runs it in a
# namespace of its own; by hand: unshare -n bash bench/fanout.sh
# Usage: fanout.sh [BUILD_DIR]   (default build/release)
# Settings (environment): FANOUT_COUNTS ("0 10 1000 5000 10000 15000"),
# FANOUT_THREADS (web threads tried at the top count: 1 up to the
# listener's CPUs, "" for the listener's own choice only), FANOUT_WORDS (400, some 30 s at 1500 wpm),
# FANOUT_LISTENER_CPUS (0-7) and FANOUT_VIEWER_CPUS (8-14), where the
# listener and the viewers run; FANOUT_CLIENT_THREADS (the generator's
# event loops, 7); FANOUT_HANDSHAKES (200), how many viewers join at once;
# FANOUT_NICE (0), the niceness of the servers and the generator alike (a
# negative one, as root, to measure beside other work on the machine);
# FANOUT_NODE (1: compare with the ws server, 0: not); the ws package is
# installed beforehand by bench/run.sh (npm install --prefix bench/node_broadcast).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener bench_fanout)
counts=${FANOUT_COUNTS:-0 10 1000 5000 10000 15000}
thread_counts=${FANOUT_THREADS-$(seq -s " " "$(taskset -c "${FANOUT_LISTENER_CPUS:-0-7}" nproc)")}
word_count=${FANOUT_WORDS:-400}
listener_cpus=${FANOUT_LISTENER_CPUS:-0-7}
viewer_cpus=${FANOUT_VIEWER_CPUS:-8-14}
client_threads=${FANOUT_CLIENT_THREADS:-7}
handshakes=${FANOUT_HANDSHAKES:-200}
compare_node=${FANOUT_NODE:-1}
priority=${FANOUT_NICE:-0}
wpm=1500
web_port=8080
work=$(mktemp -d)
listener=""
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT
declare -A p99_of=() kib_of=() cpu_of=()

if [ "$compare_node" = 1 ]; then
    # Installed outside the namespace, which has no network (bench/run.sh).
    if command -v node > /dev/null && [ -f bench/node_broadcast/node_modules/ws/package.json ]; then
        echo "the yardstick: node $(node --version), ws $(node -p 'require("./bench/node_broadcast/node_modules/ws/package.json").version')"
    else
        echo "no node or no ws (npm install --prefix bench/node_broadcast): the ws server is left out"
        compare_node=0
    fi
fi

make_words "$word_count" > "$work/words"
rule_us=$(rule_total_us "$wpm" < "$work/words")

# measure SERVER VIEWERS [THREADS]: one fresh server (ours, "listener",
# with THREADS web threads where given, or "node"), VIEWERS viewers, the
# words fed once. Keeps p99, memory and CPU under "SERVER VIEWERS THREADS".
measure()
{
    local server=$1 viewers=$2 threads=${3:-}
    if [ "$server" = node ]; then
        nice -n "$priority" taskset -c "$listener_cpus" node bench/node_broadcast/server.js "$web_port" "$wpm" \
            > /dev/null 2> "$work/listener.err" &
    else
        nice -n "$priority" taskset -c "$listener_cpus" "$bin/display_listener" --web "$web_port" --wpm "$wpm" \
            ${threads:+--web-threads "$threads"} > /dev/null 2> "$work/listener.err" &
    fi
    listener=$!
    { wait_for_port && wait_for_port "$web_port"; } || fail "$server did not start: $(cat "$work/listener.err")"
    echo "  $server${threads:+, $threads web threads}: $(grep -h 'viewers on' "$work/listener.err" | sed 's/^display_listener: --web: //')"
    nice -n "$priority" taskset -c "$viewer_cpus" "$bin/bench_fanout" "$viewers" "$web_port" "$work/words" "$listener" "$client_threads" \
        "$handshakes" > "$work/figures" 2> "$work/fanout.err" || fail "bench_fanout failed: $(cat "$work/fanout.err")"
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
    local key="$server $viewers $threads"
    p99_of[$key]=${figure[latency_p99_ms]}
    cpu_of[$key]=${figure[cpu_s]}
    local memory="" per_viewer=""
    if [ "${figure[viewers]}" -gt 0 ]; then
        per_viewer=$(awk -v a="${figure[rss_kib_after]}" -v b="${figure[rss_kib_before]}" -v n="${figure[opened]}" \
            'BEGIN { printf "%.1f", n ? (a - b) / n : 0 }')
        memory="  RSS +$((figure[rss_kib_after] - figure[rss_kib_before])) KiB ($per_viewer KiB a viewer), HWM ${figure[hwm_kib_after]} KiB"
        kib_of[$key]=$per_viewer
    fi
    awk -v n="${figure[viewers]}" -v opened="${figure[opened]}" -v refused="${figure[refused]}" \
        -v dropped="${figure[dropped]}" -v in_order="${figure[in_order]}" -v p50="${figure[latency_p50_ms]}" \
        -v p99="${figure[latency_p99_ms]}" -v s50="${figure[spread_p50_ms]}" -v s99="${figure[spread_p99_ms]}" \
        -v feed_ms="${figure[feed_ms]}" -v rule_us="$rule_us" -v words="${figure[words]}" -v cpu="${figure[cpu_s]}" \
        -v per_viewer="$per_viewer" -v memory="$memory" -v client_cpu="${figure[fanout_cpu_s]}" \
        -v r50="${figure[read_p50_ms]}" -v r99="${figure[read_p99_ms]}" -v wait_ms="${figure[feeder_wait_ms]}" -v wait_max_ms="${figure[feeder_wait_max_ms]}" 'BEGIN {
        ratio = feed_ms * 1000 / rule_us
        printf "  %5d viewers: %d open, %d refused, %d dropped; every word in order: %d\n", n, opened, refused, dropped, in_order
        if (n > 0)
            printf "                 latency p50 %.2f ms, p99 %.2f ms (spread p50 %.2f, p99 %.2f; read by the generator p50 %.2f, p99 %.2f)%s\n", p50, p99, s50, s99, r50, r99, memory
        printf "                 pace %.1f words/min: feed %.3f s against the rule %.3f s, ratio %.4f; server CPU %.2f s (%.1f %%), generator CPU %.1f %%\n",
            words * 60000 / feed_ms, feed_ms / 1000, rule_us / 1e6, ratio, cpu, cpu * 100000 / feed_ms, client_cpu * 100000 / feed_ms
        # A word'"'"'s time counts from the answer before where the next word
        # follows within a quarter of it: a longer wait here comes on top.
        printf "                 the generator'"'"'s own wait from an answer to the next word: %.1f ms in all, %.2f ms the longest\n", wait_ms, wait_max_ms
        # Below 1,000 viewers the first viewer'"'"'s own cost fills the memory a viewer.
        verdict = ratio >= 0.99 && ratio <= 1.01
        if (n > 0)
            verdict = verdict && in_order == n && p99 <= 50 && (n < 1000 || per_viewer <= 16)
        printf "                 target (%s): %s\n", n ? "all in order, p99 <= 50 ms, <= 16 KiB a viewer from 1,000, pace within 1 %" : "pace within 1 %", verdict ? "PASS" : "MISS"
    }'
}

# ratio NAME OURS THEIRS: ours as a ratio to the ws server's, lower is better.
ratio()
{
    awk -v name="$1" -v a="$2" -v b="$3" 'BEGIN {
        if (a == "" || b == "" || b == 0) printf "  %s: -", name; else printf "  %s %.2f", name, a / b }'
}

echo
echo "the web view's fan-out at $wpm wpm, $word_count words, server on CPUs $listener_cpus, viewers on $viewer_cpus"
top=0
for count in $counts; do
    measure listener "$count"
    [ "$compare_node" = 1 ] && measure node "$count"
    [ "$count" -gt "$top" ] && top=$count
done
for threads in $thread_counts; do
    measure listener "$top" "$threads"
done
if [ "$compare_node" = 1 ]; then
    echo
    echo "ours as a ratio to the ws server's (below 1: ahead of it):"
    for count in $counts; do
        [ "$count" -gt 0 ] || continue
        echo "  $count viewers:$(ratio p99 "${p99_of[listener $count ]}" "${p99_of[node $count ]}")$(ratio "memory a viewer" "${kib_of[listener $count ]}" "${kib_of[node $count ]}")$(ratio CPU "${cpu_of[listener $count ]}" "${cpu_of[node $count ]}")"
    done
fi
