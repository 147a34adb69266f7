#!/usr/bin/env bash
# Many followers on one machine: a three-node NATS cluster (Debian's
# nats-server, JetStream), one publisher (`--publish`, with a web view of its
# own) and FOLLOWERS followers (`--follow --web`, each on a loopback port of
# its own: a follower serves no client, so none takes port 32767), VIEWERS
# viewers on every web view at once, the publisher's and each follower's.
# bench_fanout opens them all and feeds the publisher the words itself at
# 1500 wpm, one in flight, as wordfeed does. Printed:
#  - the pace, against the rule of bench/pacing_rule.sh, and whether every
#    viewer got every word, in order, each in all its parts;
#  - the publisher's own viewers and the followers' together: latency from
#    the feed's sending, p50 and p99, and from the publisher's showing (a
#    word's first arrival at any of the publisher's viewers), and what the
#    cluster adds to what the publisher's own viewers see;
#  - each follower's viewers, CPU and memory;
#  - the CPU (over the feed) and memory of the publisher, the nodes and the
#    followers.
# By hand: unshare -n bash bench/cluster_followers.sh [BUILD_DIR]   (default build/release)
# Settings (environment): FOLLOWERS (24), FOLLOWERS_VIEWERS (500 on each web
# view), FOLLOWERS_WORDS (300, 12 s at 1500 wpm), FOLLOWERS_SERVER_CPUS
# (2-9: the nodes, the publisher and the followers), FOLLOWERS_VIEWER_CPUS
# (10-14: the generator), FOLLOWERS_CLIENT_THREADS (the generator's event
# loops, 5), FOLLOWERS_WEB_THREADS (each follower's web threads, 1).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener bench_fanout)
followers=${FOLLOWERS:-24}
viewers=${FOLLOWERS_VIEWERS:-500}
word_count=${FOLLOWERS_WORDS:-300}
server_cpus=${FOLLOWERS_SERVER_CPUS:-2-9}
viewer_cpus=${FOLLOWERS_VIEWER_CPUS:-10-14}
client_threads=${FOLLOWERS_CLIENT_THREADS:-5}
web_threads=${FOLLOWERS_WEB_THREADS:-1}
publisher_port=8080
first_follower_port=8101
((followers >= 1 && followers <= 28)) || fail "FOLLOWERS is 1 to 28 (bench_fanout watches 32 processes)"
# Every viewer is a descriptor of the generator's and one of a web view's.
ulimit -n "$(ulimit -Hn)"
scratch_folder

start_cluster "$server_cpus"
taskset -c "$server_cpus" "$bin/display_listener" --publish "$urls" --display bench --web "$publisher_port" \
    --wpm 1500 > /dev/null 2> "$work/publisher.err" &
publisher=$!
pids+=("$!")
{ wait_for_port && wait_for_port "$publisher_port"; } || fail "the publisher did not start: $(cat "$work/publisher.err")"
said "$work/publisher.err" "connected to the cluster" || true

follower_pid=()
ports=$publisher_port
for follower in $(seq "$followers"); do
    port=$((first_follower_port + follower - 1))
    taskset -c "$server_cpus" "$bin/display_listener" --follow "$urls" --display bench --web "$port" \
        --web-threads "$web_threads" > /dev/null 2> "$work/follower$follower.err" &
    follower_pid[follower]=$!
    pids+=("$!")
    ports+=",$port"
done
for follower in $(seq "$followers"); do
    wait_for_port $((first_follower_port + follower - 1)) ||
        fail "follower $follower did not start: $(cat "$work/follower$follower.err")"
done
# The stream is there once the publisher is: each follower follows it.
for follower in $(seq "$followers"); do
    said "$work/follower$follower.err" "following DISPLAY_bench" 300 ||
        fail "follower $follower does not follow: $(cat "$work/follower$follower.err")"
done
make_words "$word_count" > "$work/words"
rule_us=$(rule_total_us 1500 < "$work/words")

# stream_figures: the messages and bytes node 1 holds of JetStream's, one
# replica of the stream.
stream_figures()
{
    curl -s http://127.0.0.1:8221/jsz | tr -d ' ,' | awk -F: '$1 == "\"messages\"" { m = $2 } $1 == "\"bytes\"" { b = $2 } END { print m + 0, b + 0 }'
}

watched=$publisher,${node_pid[1]},${node_pid[2]},${node_pid[3]}
for follower in $(seq "$followers"); do watched+=",${follower_pid[follower]}"; done
views=$((followers + 1))
echo "== $followers followers, $viewers viewers on each of $views web views ($((views * viewers)) at once), $word_count words at 1500 wpm"
echo "   servers on CPUs $server_cpus (each follower with $web_threads web thread(s)), the generator on $viewer_cpus ($client_threads event loops)"
echo "   at the start: $(uptime)"
# 24 joining at a time on each web view: a web view keeps 32 places for one
# address's handshakes.
taskset -c "$viewer_cpus" "$bin/bench_fanout" "$viewers" "$ports" "$work/words" "$watched" "$client_threads" \
    $((24 * views)) > "$work/figures" 2> "$work/fanout.err" &
fanout=$!
# The stream's figures from the feed's start (the viewers' joining changes
# the publisher's state, which it publishes too) to its end.
said "$work/fanout.err" "viewers in" 1800 || true
stored_before=$(stream_figures)
wait "$fanout" || fail "bench_fanout failed: $(cat "$work/fanout.err")"
sed 's/^/   /' "$work/fanout.err"
echo "   at the end: $(uptime)"
stored_after=$(stream_figures)

# figure LINE_START NAME: the figure NAME of the first line that starts
# with LINE_START ("" for the line of all the viewers).
figure()
{
    local line
    if [ -z "$1" ]; then line=$(head -n 1 "$work/figures"); else line=$(grep -m 1 "^$1 " "$work/figures"); fi
    tr ' ' '\n' <<< "$line" | sed -n "s/^$2=//p"
}

feed_ms=$(figure "" feed_ms)
awk -v f="$feed_ms" -v r="$rule_us" 'BEGIN { printf "the pace: the feed %.3f s against the rule'"'"'s %.3f s, ratio %.4f\n", f / 1000, r / 1e6, f * 1000 / r }'
echo "every word to every viewer, in order, each in all its parts: $(figure "" in_order) of $(figure "" viewers) ($(figure "" refused) refused, $(figure "" dropped) dropped, $(figure "" short_of_parts) short of a long word's parts)"
for group in "port=$publisher_port" port=others; do
    awk -v label="$([ "$group" = port=others ] && echo "the followers' viewers" || echo "the publisher's own viewers")" \
        -v opened="$(figure "$group" opened)" -v in_order="$(figure "$group" in_order)" -v short="$(figure "$group" short_of_parts)" \
        -v p50="$(figure "$group" latency_p50_ms)" -v p99="$(figure "$group" latency_p99_ms)" \
        -v longest="$(figure "$group" latency_max_ms)" -v b50="$(figure "$group" behind_first_p50_ms)" \
        -v b99="$(figure "$group" behind_first_p99_ms)" 'BEGIN {
        printf "  %-28s %6d open, %6d in order (%d short of parts); from the feed p50 %7.2f, p99 %7.2f, the longest %7.2f ms; from the publisher'"'"'s showing p50 %7.2f, p99 %7.2f ms\n",
            label, opened, in_order, short, p50, p99, longest, b50, b99 }'
done
awk -v fp50="$(figure port=others latency_p50_ms)" -v fp99="$(figure port=others latency_p99_ms)" \
    -v pp50="$(figure "port=$publisher_port" latency_p50_ms)" -v pp99="$(figure "port=$publisher_port" latency_p99_ms)" \
    -v fb50="$(figure port=others behind_first_p50_ms)" -v fb99="$(figure port=others behind_first_p99_ms)" \
    -v pb50="$(figure "port=$publisher_port" behind_first_p50_ms)" -v pb99="$(figure "port=$publisher_port" behind_first_p99_ms)" 'BEGIN {
    printf "the cluster adds, from the feed: %.2f ms at p50, %.2f ms at p99; from the publisher'"'"'s showing: %.2f ms at p50, %.2f ms at p99\n",
        fp50 - pp50, fp99 - pp99, fb50 - pb50, fb99 - pb99 }'
echo "the way alone (a word's first arrival at a follower's viewers less its first at the publisher's, over the words and followers): p50 $(figure port=others first_arrival_behind_p50_ms) ms, p99 $(figure port=others first_arrival_behind_p99_ms) ms"
awk -v before="$stored_before" -v after="$stored_after" -v n="$followers" -v feed_ms="$feed_ms" 'BEGIN {
    split(before, b, " "); split(after, a, " "); m = a[1] - b[1]; bytes = a[2] - b[2]
    printf "through the cluster while the words were fed: %d messages stored (%.1f a second, %.0f bytes each), %.0f a second out to the %d followers (%.1f KB/s)\n",
        m, m * 1000 / feed_ms, m ? bytes / m : 0, m * n * 1000 / feed_ms, n, bytes * n / feed_ms }'
awk -v pub="$(figure "port=$publisher_port" bytes_a_viewer)" -v fol="$(figure port=others bytes_a_viewer)" \
    -v pub_frames="$(figure "port=$publisher_port" frames_a_viewer)" -v fol_frames="$(figure port=others frames_a_viewer)" -v feed_ms="$feed_ms" 'BEGIN {
    printf "a viewer read %.0f bytes in %.0f frames of the publisher'"'"'s web view, %.0f in %.0f of a follower'"'"'s: %.1f and %.1f KB, %.1f and %.1f frames a second of the feed\n",
        pub, pub_frames, fol, fol_frames, pub / feed_ms, fol / feed_ms, pub_frames * 1000 / feed_ms, fol_frames * 1000 / feed_ms }'
awk -v r50="$(figure "" read_p50_ms)" -v r99="$(figure "" read_p99_ms)" -v cpu="$(figure "" fanout_cpu_s)" -v feed_ms="$feed_ms" \
    'BEGIN { printf "the generator: read p50 %.2f, p99 %.2f ms after the feed sent a word; its CPU %.1f %% of a CPU\n", r50, r99, cpu * 100000 / feed_ms }'

# process_line NAME PID: its CPU over the feed and its memory.
process_line()
{
    local cpu rss hwm
    if [ "$2" = "$publisher" ]; then
        cpu=$(figure "" cpu_s) rss=$(figure "" rss_kib_after) hwm=$(figure "" hwm_kib_after)
    else
        cpu=$(figure "pid=$2" cpu_s) rss=$(figure "pid=$2" rss_kib_after) hwm=$(figure "pid=$2" hwm_kib_after)
    fi
    awk -v name="$1" -v cpu="$cpu" -v rss="$rss" -v hwm="$hwm" -v feed_ms="$feed_ms" 'BEGIN {
        printf "  %-12s CPU %6.2f s (%5.1f %% of a CPU), RSS %7.1f MiB, HWM %7.1f MiB\n", name, cpu, cpu * 100000 / feed_ms, rss / 1024, hwm / 1024 }'
}

echo "CPU over the feed and memory at its end:"
process_line publisher "$publisher"
for node in 1 2 3; do process_line "node $node" "${node_pid[node]}"; done
follower_cpu=0
for follower in $(seq "$followers"); do
    follower_cpu=$(awk -v a="$follower_cpu" -v b="$(figure "pid=${follower_pid[follower]}" cpu_s)" 'BEGIN { print a + b }')
done
awk -v n="$followers" -v cpu="$follower_cpu" -v feed_ms="$feed_ms" \
    'BEGIN { printf "  the %d followers together: CPU %.2f s (%.1f %% of a CPU)\n", n, cpu, cpu * 100000 / feed_ms }'
echo "each follower (its viewers: in order, from the feed p50 / p99 ms, from the publisher's showing p50 / p99 ms, the way alone p50 / p99 ms; its CPU and memory):"
for follower in $(seq "$followers"); do
    group="port=$((first_follower_port + follower - 1))"
    printf '  %2d: %4s in order, %7s / %7s, %7s / %7s, %6s / %6s;%s\n' "$follower" "$(figure "$group" in_order)" \
        "$(figure "$group" latency_p50_ms)" "$(figure "$group" latency_p99_ms)" \
        "$(figure "$group" behind_first_p50_ms)" "$(figure "$group" behind_first_p99_ms)" \
        "$(figure "$group" first_arrival_behind_p50_ms)" "$(figure "$group" first_arrival_behind_p99_ms)" \
        "$(process_line "" "${follower_pid[follower]}" | sed 's/^ *//; s/^/ /')"
done
grep -h "dropped\|lost\|behind" "$work/publisher.err" "$work/follower"*.err | sort | uniq -c | sed 's/^/   /' || true
