#!/usr/bin/env bash
# The web view's fan-out: `display_listener --web` at 1500 words a minute
# with 0 to 15,000 viewers opened by bench_fanout (a minimal WebSocket
# client on Asio), which then feeds the words itself as wordfeed does, one
# in flight. For each count: whether every viewer got every word in order,
# the word-to-viewer latency (p50, p99, the longest: to the system's taking
# the message in on the viewer's socket; beside it, to the generator's
# reading it), the listener's memory a viewer (VmRSS and VmHWM from /proc)
# and CPU (from /proc/PID/stat), the generator's own CPU, the feed's pace
# against the showing-time rule, and which words reached their last viewer
# latest. At the top count once for each number of web threads asked for.
# Side by side, on the same CPUs, fed the same words at the same pace, the
# same viewers of three yardsticks: a broadcast server on Go's
# gorilla/websocket (bench/go_broadcast, built here from Debian's golang-go
# and golang-github-gorilla-websocket-dev, no download), one on Node's ws
# package (bench/node_broadcast), and the floor, bench_write_floor: one
# send of each word's frame to each viewer over as many threads as the
# servers' CPUs, nothing else. FANOUT_ROUNDS rounds of every count, each
# round the servers in another order, so that the machine's load falls on
# all alike; ours as ratios to Go's and Node's in each round (p50, p99, the
# longest, memory a viewer, CPU), and against the floor's time to reach the
# last viewer (its median over the words). Targets: every word to every
# viewer in order, p99 at most 50 ms, at most 16 KiB a viewer, the pace
# within 1 % of the rule (with 0 viewers too); beside the yardsticks, ours
# ahead of both on every figure in every round, p99 at most 1.5 x the
# floor's last viewer, the longest at most 2 x our p99, and at 15,000
# viewers p99 at most 35 ms and 5 KiB a viewer. bench/run.sh runs it in a
# namespace of its own; by hand: unshare -n bash bench/fanout.sh
# Usage: fanout.sh [BUILD_DIR]   (default build/release)
# Settings (environment): FANOUT_COUNTS ("0 10 1000 5000 10000 15000"),
# FANOUT_THREADS (web threads tried at the top count: 1 up to the
# servers' CPUs, "" for the listener's own choice only), FANOUT_WORDS (400,
# some 30 s at 1500 wpm), FANOUT_LISTENER_CPUS (0-7) and
# FANOUT_VIEWER_CPUS (8-14), where the servers and the viewers run;
# FANOUT_CLIENT_THREADS (the generator's event loops, 7);
# FANOUT_HANDSHAKES (200), how many viewers join at once; FANOUT_NICE (0),
# the niceness of the servers and the generator alike (a negative one, as
# root, to measure beside other work on the machine); FANOUT_ROUNDS (1);
# FANOUT_GO, FANOUT_NODE, FANOUT_FLOOR (1: compare with it, 0: not);
# FANOUT_PLOT (docs/fanout-latency.png, "" for none), the picture of p50,
# p99 and the longest against the viewers, drawn with gnuplot. bench/run.sh
# installs the ws package beforehand (npm install --prefix
# bench/node_broadcast), and the Go packages.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/helpers.sh
source bench/helpers.sh
open_bench C.UTF-8

bin=$(build_dir "${1:-build/release}" display_listener bench_fanout bench_write_floor)
counts=${FANOUT_COUNTS:-0 10 1000 5000 10000 15000}
thread_counts=${FANOUT_THREADS-$(seq -s " " "$(taskset -c "${FANOUT_LISTENER_CPUS:-0-7}" nproc)")}
word_count=${FANOUT_WORDS:-400}
listener_cpus=${FANOUT_LISTENER_CPUS:-0-7}
viewer_cpus=${FANOUT_VIEWER_CPUS:-8-14}
client_threads=${FANOUT_CLIENT_THREADS:-7}
handshakes=${FANOUT_HANDSHAKES:-200}
rounds=${FANOUT_ROUNDS:-1}
compare_node=${FANOUT_NODE:-1}
compare_go=${FANOUT_GO:-1}
compare_floor=${FANOUT_FLOOR:-1}
plot=${FANOUT_PLOT-docs/fanout-latency.png}
priority=${FANOUT_NICE:-0}
server_cpu_count=$(taskset -c "$listener_cpus" nproc)
wpm=1500
web_port=8080
work=$(mktemp -d)
listener=""
trap '[ -z "$listener" ] || kill "$listener" 2>/dev/null; rm -rf "$work"' EXIT
# Each figure of each run, under "FIGURE SERVER VIEWERS THREADS ROUND".
declare -A figure_of=()

if [ "$compare_node" = 1 ]; then
    # Installed outside the namespace, which has no network (bench/run.sh).
    if command -v node > /dev/null && [ -f bench/node_broadcast/node_modules/ws/package.json ]; then
        echo "a yardstick: node $(node --version), ws $(node -p 'require("./bench/node_broadcast/node_modules/ws/package.json").version')"
    else
        echo "no node or no ws (npm install --prefix bench/node_broadcast): the ws server is left out"
        compare_node=0
    fi
fi
if [ "$compare_go" = 1 ]; then
    # Debian's packages alone: the websocket package in Debian's GOPATH, no
    # module proxy.
    if ! command -v go > /dev/null || [ ! -d /usr/share/gocode/src/github.com/gorilla/websocket ]; then
        echo "no go or no gorilla/websocket (Debian's golang-go and golang-github-gorilla-websocket-dev): the Go server is left out"
        compare_go=0
    elif ! (cd bench/go_broadcast && GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off GOFLAGS="" \
        GOCACHE="$work/go-cache" go build -o "$work/go_broadcast" .) > "$work/go.err" 2>&1; then
        echo "the Go server did not build, so it is left out: $(cat "$work/go.err")"
        compare_go=0
    else
        echo "a yardstick: $(go version | cut -d' ' -f3), gorilla/websocket $(dpkg-query -W -f='${Version}' golang-github-gorilla-websocket-dev 2> /dev/null || echo '?')"
    fi
fi
servers=(listener)
[ "$compare_go" = 1 ] && servers+=(go)
[ "$compare_node" = 1 ] && servers+=(node)
[ "$compare_floor" = 1 ] && servers+=(floor)

make_words "$word_count" > "$work/words"
rule_us=$(rule_total_us "$wpm" < "$work/words")

# start_server SERVER [THREADS]: one fresh server in the background on the
# servers' CPUs: ours ("listener", with THREADS web threads where given),
# "go", "node", or "floor" (over as many threads as those CPUs).
start_server()
{
    local server=$1 threads=${2:-} command=()
    case $server in
        listener) command=("$bin/display_listener" --web "$web_port" --wpm "$wpm" ${threads:+--web-threads "$threads"}) ;;
        go) command=("$work/go_broadcast" "$web_port" "$wpm") ;;
        node) command=(node bench/node_broadcast/server.js "$web_port" "$wpm") ;;
        floor) command=("$bin/bench_write_floor" "$web_port" "$server_cpu_count" "$wpm") ;;
    esac
    nice -n "$priority" taskset -c "$listener_cpus" "${command[@]}" > /dev/null 2> "$work/listener.err" &
    listener=$!
}

# measure SERVER VIEWERS [THREADS [ROUND]]: one fresh server, VIEWERS
# viewers, the words fed once. Keeps its figures in figure_of.
measure()
{
    local server=$1 viewers=$2 threads=${3:-} round=${4:-1} said
    start_server "$server" "$threads"
    { wait_for_port && wait_for_port "$web_port"; } || fail "$server did not start: $(cat "$work/listener.err")"
    said=$(grep -h 'viewers on' "$work/listener.err" | sed 's/^display_listener: --web: /: /' || true)
    echo "  $server${threads:+, $threads web threads}, round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)$said"
    nice -n "$priority" taskset -c "$viewer_cpus" "$bin/bench_fanout" "$viewers" "$web_port" "$work/words" "$listener" "$client_threads" \
        "$handshakes" > "$work/figures" 2> "$work/fanout.err" || fail "bench_fanout failed: $(cat "$work/fanout.err")"
    sed 's/^/                 /' "$work/fanout.err"
    kill "$listener" 2> /dev/null || true
    wait "$listener" 2> /dev/null || true
    listener=""
    local -A figure=()
    local pair pairs
    read -ra pairs < <(head -n 1 "$work/figures")
    for pair in "${pairs[@]}"; do
        figure[${pair%%=*}]=${pair#*=}
    done
    local key="$server $viewers $threads $round"
    figure_of[p50 $key]=${figure[latency_p50_ms]}
    figure_of[p99 $key]=${figure[latency_p99_ms]}
    figure_of[max $key]=${figure[latency_max_ms]}
    figure_of[last $key]=${figure[last_p50_ms]}
    figure_of[cpu $key]=${figure[cpu_s]}
    local memory="" per_viewer=""
    if [ "${figure[viewers]}" -gt 0 ]; then
        per_viewer=$(awk -v a="${figure[rss_kib_after]}" -v b="${figure[rss_kib_before]}" -v n="${figure[opened]}" \
            'BEGIN { printf "%.1f", n ? (a - b) / n : 0 }')
        memory="  RSS +$((figure[rss_kib_after] - figure[rss_kib_before])) KiB ($per_viewer KiB a viewer), HWM ${figure[hwm_kib_after]} KiB"
        figure_of[kib $key]=$per_viewer
    fi
    awk -v n="${figure[viewers]}" -v opened="${figure[opened]}" -v refused="${figure[refused]}" \
        -v dropped="${figure[dropped]}" -v in_order="${figure[in_order]}" -v p50="${figure[latency_p50_ms]}" \
        -v p99="${figure[latency_p99_ms]}" -v longest="${figure[latency_max_ms]}" -v last="${figure[last_p50_ms]}" \
        -v s50="${figure[spread_p50_ms]}" -v s99="${figure[spread_p99_ms]}" \
        -v feed_ms="${figure[feed_ms]}" -v rule_us="$rule_us" -v words="${figure[words]}" -v cpu="${figure[cpu_s]}" \
        -v per_viewer="$per_viewer" -v memory="$memory" -v client_cpu="${figure[fanout_cpu_s]}" \
        -v r50="${figure[read_p50_ms]}" -v r99="${figure[read_p99_ms]}" -v wait_ms="${figure[feeder_wait_ms]}" -v wait_max_ms="${figure[feeder_wait_max_ms]}" 'BEGIN {
        ratio = feed_ms * 1000 / rule_us
        printf "  %5d viewers: %d open, %d refused, %d dropped; every word in order: %d\n", n, opened, refused, dropped, in_order
        if (n > 0)
            printf "                 latency p50 %.2f ms, p99 %.2f ms, the longest %.2f ms, a word to its last viewer %.2f ms (spread p50 %.2f, p99 %.2f; read by the generator p50 %.2f, p99 %.2f)%s\n", p50, p99, longest, last, s50, s99, r50, r99, memory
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

# The servers in the order of round ROUND: each round starts one further on.
round_order()
{
    local round=$1 index count=${#servers[@]}
    for ((index = 0; index < count; index++)); do
        printf '%s ' "${servers[$(((index + round - 1) % count))]}"
    done
}

# median FIGURE SERVER VIEWERS: that figure's median over the rounds.
median()
{
    local round values=()
    for round in $(seq "$rounds"); do
        [ -z "${figure_of[$1 $2 $3  $round]:-}" ] || values+=("${figure_of[$1 $2 $3  $round]}")
    done
    ((${#values[@]})) || return 0
    spread "${values[@]}" | cut -d' ' -f1
}

# ratios FIGURE VIEWERS OTHER: ours over OTHER's in each round, as
# "median (min-max)", and "ahead" where ours is below in every round.
ratios()
{
    local round
    for round in $(seq "$rounds"); do
        awk -v a="${figure_of[$1 listener $2  $round]:-}" -v b="${figure_of[$1 $3 $2  $round]:-}" \
            'BEGIN { if (a != "" && b != "" && b != 0) printf "%.3f\n", a / b }'
    done | sort -g | awk '{ v[++n] = $1 }
        END { if (!n) { printf "-"; exit }
              m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
              printf "%.2f (%.2f-%.2f)%s", m, v[1], v[n], v[n] < 1 ? " ahead" : "" }'
}

echo
echo "the web view's fan-out at $wpm wpm, $word_count words, servers on CPUs $listener_cpus, viewers on $viewer_cpus, $rounds round(s) of: ${servers[*]}"
top=0
for count in $counts; do
    for round in $(seq "$rounds"); do
        for server in $(round_order "$round"); do
            measure "$server" "$count" "" "$round"
        done
    done
    [ "$count" -gt "$top" ] && top=$count
done
for threads in $thread_counts; do
    measure listener "$top" "$threads"
done

echo
echo "ours against the others at each count, over $rounds round(s) (ours over theirs in each round: median (min-max); below 1 is ahead):"
for count in $counts; do
    [ "$count" -gt 0 ] || continue
    for other in go node; do
        [[ " ${servers[*]} " == *" $other "* ]] || continue
        echo "  $count viewers, ours / $other: p50 $(ratios p50 "$count" "$other"); p99 $(ratios p99 "$count" "$other"); longest $(ratios max "$count" "$other"); memory a viewer $(ratios kib "$count" "$other"); CPU $(ratios cpu "$count" "$other")"
    done
    floor_last=""
    [ "$compare_floor" = 1 ] && floor_last=$(median last floor "$count")
    awk -v n="$count" -v p99="$(median p99 listener "$count")" -v longest="$(median max listener "$count")" \
        -v kib="$(median kib listener "$count")" -v floor="$floor_last" 'BEGIN {
        line = sprintf("  %d viewers, ours: p99 %.2f ms, the longest %.2f ms (%.2f x p99, <= 2: %s)", n, p99, longest, longest / p99, longest <= 2 * p99 ? "PASS" : "MISS")
        if (floor != "")
            line = line sprintf("; the floor reaches its last viewer in %.2f ms, our p99 %.2f x it (<= 1.5: %s)", floor, p99 / floor, p99 <= 1.5 * floor ? "PASS" : "MISS")
        if (n >= 15000)
            line = line sprintf("; p99 <= 35 ms and <= 5 KiB a viewer: %s", p99 <= 35 && kib <= 5 ? "PASS" : "MISS")
        print line }'
done

# draw_latencies: the picture of p50, p99 and the longest against the
# viewers, each server's median over the rounds, into $plot.
draw_latencies()
{
    local count server index column line lines=()
    local -A title_of=([listener]="ours" [go]="Go, gorilla/websocket" [node]="Node, ws" [floor]="the floor: one send a viewer")
    for count in $counts; do
        [ "$count" -gt 0 ] || continue
        printf '%s' "$count"
        for server in "${servers[@]}"; do
            printf ' %s %s %s' "$(median p50 "$server" "$count")" "$(median p99 "$server" "$count")" "$(median max "$server" "$count")"
        done
        echo
    done > "$work/plot.dat"
    for column in 0 1 2; do
        line=""
        for index in "${!servers[@]}"; do
            line+="${line:+, }'$work/plot.dat' using 1:$((2 + index * 3 + column)) with linespoints linestyle $((index + 1)) title '${title_of[${servers[$index]}]}'"
        done
        lines+=("$line")
    done
    gnuplot << EOF
set terminal pngcairo size 1500,520 font 'sans,11'
set output '$plot'
set multiplot layout 1,3 title "The web view's fan-out at $wpm wpm: a word's sending to its arrival at a viewer (servers on CPUs $listener_cpus, median of $rounds round(s))"
set xlabel 'viewers'
set ylabel 'ms'
set grid
set key top left
set yrange [0:*]
set style line 1 linecolor rgb '#1f77b4' linewidth 2 pointtype 7
set style line 2 linecolor rgb '#2ca02c' linewidth 2 pointtype 5
set style line 3 linecolor rgb '#d62728' linewidth 2 pointtype 9
set style line 4 linecolor rgb '#7f7f7f' linewidth 2 dashtype 2 pointtype 1
set title 'p50'
plot ${lines[0]}
set title 'p99'
plot ${lines[1]}
set title 'the longest'
plot ${lines[2]}
unset multiplot
EOF
}

if [ -n "$plot" ] && command -v gnuplot > /dev/null; then
    draw_latencies && echo "the picture: $plot" || echo "gnuplot failed: no picture"
elif [ -n "$plot" ]; then
    echo "no gnuplot (Debian's gnuplot-nox): no picture"
fi
