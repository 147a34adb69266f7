#!/usr/bin/env bash
# The presentation through a three-node NATS cluster (Debian's nats-server,
# JetStream): a publisher (`--publish`, with its own `--web` too) and three
# followers (`--follow --web`). bench_fanout opens VIEWERS viewers on each
# web view it is given and feeds the publisher the words itself, one in
# flight, noting when each went out; so a word's latency is the client's
# send to the viewer's receipt, on one clock. Printed, each with a fresh
# publisher, and every line saying whether every viewer got every word in
# order:
#  1. latency: VIEWERS on the publisher's own web view and VIEWERS on each
#     follower's, all in the same run, and what the cluster adds at p99;
#  2. scale: one listener alone (no cluster) with VIEWERS and with
#     SCALE_VIEWERS, against the three followers with as many each;
#  3. failover: the followers' viewers while the node the publisher is
#     linked to is stopped halfway through the words (the longest latency
#     is the gap a viewer sees).
# By hand: unshare -n bash bench/cluster.sh [BUILD_DIR]
# Settings (environment): CLUSTER_VIEWERS (1000), CLUSTER_SCALE_VIEWERS
# (2000, a web view's limit), CLUSTER_WORDS (300), CLUSTER_THREADS (8, the
# load generator's event loops).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener bench_fanout)
viewers=${CLUSTER_VIEWERS:-1000}
scale_viewers=${CLUSTER_SCALE_VIEWERS:-2000}
word_count=${CLUSTER_WORDS:-300}
threads=${CLUSTER_THREADS:-8}
scratch_folder

start_cluster "" # the nodes on any CPU

# stop_publisher: the listener on port 32767, if one runs.
stop_publisher()
{
    [ -z "${publisher:-}" ] || { kill "$publisher"; wait "$publisher" 2> /dev/null || true; }
    publisher=""
}

# A fresh publisher for each measure: bench_fanout counts the words from 1.
start_publisher()
{
    stop_publisher
    "$bin/display_listener" --publish "$urls" --display bench --web 8080 --wpm 1500 > /dev/null \
        2>> "$work/publisher.err" &
    publisher=$!
    pids+=("$!")
    { wait_for_port && wait_for_port 8080; } || fail "the publisher did not start: $(cat "$work/publisher.err")"
    said "$work/publisher.err" "connected to the cluster" || true
}

# One listener of its own, no cluster: the web view's figure to scale against.
start_lone_listener()
{
    stop_publisher
    "$bin/display_listener" --web 8090 --wpm 1500 > /dev/null 2>> "$work/lone.err" &
    publisher=$!
    pids+=("$!")
    { wait_for_port && wait_for_port 8090; } || fail "the lone listener did not start: $(cat "$work/lone.err")"
}

for follower in 1 2 3; do
    "$bin/display_listener" --follow "$urls" --display bench --web "808$follower" \
        > /dev/null 2> "$work/follower$follower.err" &
    pids+=("$!")
    wait_for_port "808$follower" || fail "follower $follower did not start: $(cat "$work/follower$follower.err")"
done
make_words "$word_count" > "$work/words"

# report LABEL LINE: one line of bench_fanout's figures.
report()
{
    local -A figure=()
    local pair pairs
    read -ra pairs <<< "$2"
    for pair in "${pairs[@]}"; do figure[${pair%%=*}]=${pair#*=}; done
    printf '  %-40s viewers=%s complete=%s in_order=%s p50=%s ms p99=%s ms max=%s ms\n' "$1" \
        "${figure[opened]}" "${figure[complete]}" "${figure[in_order]}" "${figure[latency_p50_ms]}" \
        "${figure[latency_p99_ms]}" "${figure[latency_max_ms]}"
}

# fan_out VIEWERS PORTS: bench_fanout's figures for VIEWERS on each of PORTS,
# joining 24 at a time on each (a web view keeps 32 places for a peer's
# handshakes, and all of these come from 127.0.0.1).
fan_out()
{
    local ports
    IFS=, read -ra ports <<< "$2"
    "$bin/bench_fanout" "$1" "$2" "$work/words" "$publisher" "$threads" $((24 * ${#ports[@]})) > "$work/figures" \
        2> "$work/fanout.err" || fail "bench_fanout failed: $(cat "$work/fanout.err")"
    grep "the first" "$work/fanout.err" | sed "s/^/    /" || true
}

# Once the first publisher has made the stream: every follower follows it.
wait_for_followers()
{
    for follower in 1 2 3; do
        said "$work/follower$follower.err" "following DISPLAY_bench" 200 ||
            fail "follower $follower does not follow: $(cat "$work/follower$follower.err")"
    done
}

# p99 PORT: the p99 of that web view's line in the last figures.
p99_of() { sed -n "s/^port=$1 .*latency_p99_ms=\([0-9.]*\).*/\1/p" "$work/figures"; }

echo "== through a NATS cluster: $word_count words at 1500 wpm, $(nproc) cores; $(uptime)"
echo "1. $viewers viewers on each web view at once: the publisher's own, and each follower's"
start_publisher
wait_for_followers
fan_out "$viewers" 8080,8081,8082,8083
report "all $((4 * viewers))" "$(sed -n 1p "$work/figures")"
report "the publisher's own viewers" "$(grep '^port=8080 ' "$work/figures")"
for follower in 1 2 3; do
    report "follower $follower's, through the cluster" "$(grep "^port=808$follower " "$work/figures")"
done
for follower in 1 2 3; do
    awk -v f="$(p99_of "808$follower")" -v p="$(p99_of 8080)" -v n="$follower" \
        'BEGIN { printf "  the cluster adds at p99, follower %d: %.2f ms (goal: at most 5)\n", n, f - p }'
done

echo "2. scale: one listener alone, against the three followers with as many viewers each"
for count in "$viewers" "$scale_viewers"; do
    start_lone_listener
    fan_out "$count" 8090 && report "one listener, $count viewers" "$(sed -n 1p "$work/figures")"
    start_publisher
    fan_out "$count" 8081,8082,8083 && report "three followers, $count each" "$(sed -n 1p "$work/figures")"
done

echo "3. failover: the node serving the publisher stopped halfway through the words"
start_publisher
serving=""
for node in 1 2 3; do
    curl -s "http://127.0.0.1:822$node/connz" | grep -q "display_listener --publish bench" && serving=$node
done
[ -n "$serving" ] || fail "no node serves the publisher"
# Halfway through the feed, which begins once every viewer is in.
rm -f "$work/fanout.err"
(
    for _ in $(seq 1200); do grep -q "viewers in" "$work/fanout.err" 2> /dev/null && break; sleep 0.1; done
    sleep "$(awk -v n="$word_count" 'BEGIN { printf "%.1f", n * 0.04 / 2 }')"
    kill "${node_pid[$serving]}"
) &
fan_out "$viewers" 8081,8082,8083 && report "the followers' viewers, node $serving stopped" "$(sed -n 1p "$work/figures")"
grep -h "lost\|again" "$work/publisher.err" "$work/follower"*.err | sed 's/^/    /'
