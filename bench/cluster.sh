#!/usr/bin/env bash
# The presentation through a three-node NATS cluster (Debian's nats-server,
# JetStream): a publisher (`--publish`, with its own `--web` too) and three
# followers (`--follow --web`). bench_fanout opens VIEWERS viewers on one
# web view and feeds the publisher the words itself, one in flight, noting
# when each went out; so a word's latency is the client's send to the
# viewer's receipt. Printed, in one run: viewers served by the publisher
# directly, then by each follower in turn (the other two followers following
# too), then a follower's viewers while the node the publisher is linked to
# is stopped halfway through the words (the longest latency is the failover
# gap). Every line says whether every viewer got every word in order.
# bench/run.sh-like by hand: unshare -n bash bench/cluster.sh [BUILD_DIR]
# Settings (environment): CLUSTER_VIEWERS (1000), CLUSTER_WORDS (300).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener bench_fanout)
command -v nats-server > /dev/null || fail "no nats-server (Debian's package nats-server)"
viewers=${CLUSTER_VIEWERS:-1000}
word_count=${CLUSTER_WORDS:-300}
scratch_folder

node_pid=()
urls=""
for node in 1 2 3; do
    cat > "$work/node$node.conf" << CONF
server_name: node$node
listen: 127.0.0.1$node:4222
http: 127.0.0.1:822$node
jetstream { store_dir: "$work/store$node" }
cluster { name: bench, listen: 127.0.0.1$node:6222,
          routes: [nats://127.0.0.11:6222, nats://127.0.0.12:6222, nats://127.0.0.13:6222] }
CONF
    nats-server -c "$work/node$node.conf" > "$work/node$node.log" 2>&1 &
    node_pid[node]=$!
    pids+=("$!")
    urls+="${urls:+,}nats://127.0.0.1$node:4222"
done
for _ in $(seq 300); do
    leaders=0
    for node in 1 2 3; do
        curl -s "http://127.0.0.1:822$node/jsz" 2> /dev/null | grep -q '"leader": "node' && leaders=$((leaders + 1))
    done
    [ "$leaders" -eq 3 ] && break
    sleep 0.1
done
[ "$leaders" -eq 3 ] || fail "the cluster elected no JetStream leader"

# A fresh publisher for each measure: bench_fanout counts the words from 1.
start_publisher()
{
    [ -z "${publisher:-}" ] || { kill "$publisher"; wait "$publisher" 2> /dev/null || true; }
    "$bin/display_listener" --publish "$urls" --display bench --web 8080 --wpm 1500 > /dev/null \
        2>> "$work/publisher.err" &
    publisher=$!
    pids+=("$!")
    wait_for_port && wait_for_port 8080 || fail "the publisher did not start: $(cat "$work/publisher.err")"
    for _ in $(seq 100); do
        grep -q "connected to the cluster" "$work/publisher.err" && return 0
        sleep 0.1
    done
}
for follower in 1 2 3; do
    "$bin/display_listener" --follow "$urls" --display bench --web "808$follower" \
        > /dev/null 2> "$work/follower$follower.err" &
    pids+=("$!")
    wait_for_port "808$follower" || fail "follower $follower did not start: $(cat "$work/follower$follower.err")"
done
make_words "$word_count" > "$work/words"

# report LABEL FIGURES_FILE
report()
{
    local -A figure=()
    local pair pairs
    read -ra pairs < "$2"
    for pair in "${pairs[@]}"; do figure[${pair%%=*}]=${pair#*=}; done
    printf '%-34s viewers=%s complete=%s in_order=%s p50=%s ms p99=%s ms max=%s ms\n' "$1" \
        "${figure[opened]}" "${figure[complete]}" "${figure[in_order]}" "${figure[latency_p50_ms]}" \
        "${figure[latency_p99_ms]}" "${figure[latency_max_ms]}"
}

# fan_out PORT: bench_fanout's figures for viewers on PORT.
fan_out()
{
    "$bin/bench_fanout" "$viewers" "$1" "$work/words" "$publisher" 4 200 > "$work/figures" 2> "$work/fanout.err" ||
        fail "bench_fanout failed: $(cat "$work/fanout.err")"
}

echo "== $viewers viewers on one web view, $word_count words at 1500 wpm, $(nproc) cores"
start_publisher
fan_out 8080 && report "publisher, its own viewers" "$work/figures"
for follower in 1 2 3; do
    start_publisher
    fan_out "808$follower" && report "follower $follower, through the cluster" "$work/figures"
done

# The node serving the publisher stopped halfway through the words.
start_publisher
serving=""
for node in 1 2 3; do
    curl -s "http://127.0.0.1:822$node/connz" | grep -q "display_listener --publish bench" && serving=$node
done
[ -n "$serving" ] || fail "no node serves the publisher"
( sleep "$(awk -v n="$word_count" 'BEGIN { printf "%.1f", n * 0.04 / 2 }')"; kill "${node_pid[$serving]}" ) &
fan_out 8081 && report "follower 1, node $serving stopped" "$work/figures"
grep -h "lost\|again" "$work/publisher.err" "$work/follower1.err" | sed 's/^/    /'
