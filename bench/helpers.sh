# What every bench script sources first: its opening (the locale, a network
# of its own, the build, a scratch folder, the CPUs), failing, a listener
# started and its report read, a client's timed run, and the arithmetic of
# the figures. The functions that run the bench's programs take them from
# $bin, the build the script measures; the words and the showing-time rule
# come with bench/pacing_rule.sh.
# shellcheck shell=bash
# The figures it sets are its callers', as is $bin:
# shellcheck disable=SC2034,SC2154
# shellcheck source=bench/pacing_rule.sh
source "$(dirname "${BASH_SOURCE[0]}")/pacing_rule.sh"

fail()
{
    echo "bench: $*" >&2
    exit 1
}

# open_bench LOCALE: the locale of the script's tools, and its network: one
# of its own, which holds loopback alone (bench/run.sh makes it; by hand,
# unshare -n), so that the fixed ports are free and no byte leaves the
# machine.
open_bench()
{
    local links
    export LC_ALL=$1
    links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
    [ "$links" = "lo " ] || fail "run me in a network namespace of my own (bench/run.sh, or unshare -n): this network has more than loopback ($links)"
    ip link set lo up
}

# build_dir DIR PROGRAM...: DIR as an absolute path, once it holds each
# PROGRAM.
build_dir()
{
    local dir program
    dir=$(cd "$1" && pwd) || fail "no build in $1 (bench/run.sh makes the ones it measures)"
    for program in "${@:2}"; do
        [ -x "$dir/$program" ] && continue
        [ "$program" != bench_fanout ] || fail "no $dir/bench_fanout: it needs Boost's headers (libboost-dev)"
        fail "no $dir/$program (bench/run.sh builds it)"
    done
    echo "$dir"
}

# scratch_folder: $work, a folder of the script's own, and $pids, where it
# adds the processes it leaves running: both go when the script ends, on a
# failure too.
scratch_folder()
{
    work=$(mktemp -d)
    pids=()
    trap 'stop_started; rm -rf "$work"' EXIT
}

stop_started()
{
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
}

# said FILE TEXT [TENTHS]: FILE holds TEXT within TENTHS tenths of a
# second (100).
said()
{
    for _ in $(seq "${3:-100}"); do
        grep -q "$2" "$1" 2> /dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start_cluster [CPUS]: a three-node JetStream cluster of Debian's
# nats-server on 127.0.0.11-13 (clients on port 4222, monitoring on
# 8221-8223), pinned to CPUS where given, its files in $work; sets urls (the
# three, as --publish and --follow take them) and node_pid (by node), adds
# the nodes to $pids, and returns once each node names a JetStream leader.
start_cluster()
{
    local node leaders pin=()
    command -v nats-server > /dev/null || fail "no nats-server (Debian's package nats-server)"
    [ -z "${1:-}" ] || pin=(taskset -c "$1")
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
        "${pin[@]}" nats-server -c "$work/node$node.conf" > "$work/node$node.log" 2>&1 &
        node_pid[node]=$!
        pids+=("$!")
        urls+="${urls:+,}nats://127.0.0.1$node:4222"
    done
    for _ in $(seq 300); do
        leaders=0
        for node in 1 2 3; do
            curl -s "http://127.0.0.1:822$node/jsz" 2> /dev/null | grep -q '"leader": "node' && leaders=$((leaders + 1))
        done
        [ "$leaders" -eq 3 ] && return 0
        sleep 0.1
    done
    fail "the cluster elected no JetStream leader"
}

# choose_cpus: cpus, and the CPUs the listener and the client are pinned to:
# BENCH_LISTENER_CPU and BENCH_CLIENT_CPU, else 1 and 2 (0 and 1 on two CPUs).
choose_cpus()
{
    cpus=$(nproc)
    listener_cpu=${BENCH_LISTENER_CPU:-$((cpus > 2 ? 1 : 0))}
    client_cpu=${BENCH_CLIENT_CPU:-$((cpus > 2 ? 2 : 1))}
}

# make_file NAME COUNT [MIN MAX]: the file $work/NAME of COUNT words of MIN
# to MAX letters (1 to 12), and in $work/NAME.expected what the listener
# must report for them.
make_file()
{
    "$bin/bench_make_words" "$2" "${3:-1}" "${4:-12}" > "$work/$1" 2> "$work/$1.expected"
}

expected() { cat "$work/$1.expected"; }

# The listener's line for a client that sent the file NAME.
closing_line() { echo "connection closed: $(expected "$1")"; }

# Waits until something listens on TCP port PORT (default 32767).
wait_for_port()
{
    local listening
    listening=$(printf ':%04X 00000000:0000 0A' "${1:-32767}")
    for _ in $(seq 500); do
        grep -q "$listening" /proc/net/tcp && return 0
        sleep 0.01
    done
    return 1
}

# start_listener COMMAND...: the listener (or a server of the bench's own,
# either under taskset or script) in the background, its standard output
# dropped and its standard error in $work/listener.err; sets listener once
# the port is taken.
start_listener()
{
    "$@" > /dev/null 2> "$work/listener.err" &
    listener=$!
    wait_for_port 32767 || fail "$* did not start listening: $(cat "$work/listener.err")"
}

stop_listener()
{
    kill "$listener"
    wait "$listener" || true
}

# The listener's peak resident memory in KiB (VmHWM), while it runs.
listener_peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$listener/status"; }

# reported LINE: the listener says LINE on its standard error, within 5 s.
reported()
{
    for _ in $(seq 500); do
        grep -qxF "$1" "$work/listener.err" && return 0
        sleep 0.01
    done
    fail "wrong count or hash: expected '$1', the listener said: $(cat "$work/listener.err")"
}

# finish_listener LINE: the listener has ended by itself and has said LINE.
finish_listener()
{
    wait "$listener" || fail "the listener failed: $(cat "$work/listener.err")"
    reported "$1"
}

# timed CPU INPUT COMMAND...: COMMAND run by bench_timed_run with INPUT as its
# standard input, on CPU (on any for ""); sets elapsed_ns and peak_kib (its
# own), and fails unless it exits 0.
timed()
{
    local cpu=$1 input=$2 status pin=()
    shift 2
    [ -z "$cpu" ] || pin=(taskset -c "$cpu")
    "${pin[@]}" "$bin/bench_timed_run" "$input" "$work/timing" "$@" > "$work/client.out" 2> "$work/client.err" ||
        fail "could not run $*: $(cat "$work/client.err")"
    read -r elapsed_ns peak_kib status < "$work/timing"
    [ "$status" = 0 ] || fail "$* exited with $status: $(cat "$work/client.out" "$work/client.err")"
}

# feed CPU NAME [WRAPPER...]: wordfeed's run over the file $work/NAME through
# its console dialogue (the host, the file's name, the end of input), timed
# as above, a wrapper (valgrind, strace) before wordfeed.
feed()
{
    printf '127.0.0.1\n%s\n' "$work/$2" > "$work/dialogue"
    timed "$1" "$work/dialogue" "${@:3}" "$bin/wordfeed"
    ! grep -qE 'Error|End of Data|can.t open' "$work/client.out" || fail "wordfeed said: $(cat "$work/client.out")"
}

# "SYSCALL<tab>CALLS" lines of an strace -c table, in the order join wants.
strace_counts()
{
    awk '$NF != "syscall" && $NF != "total" && $1 !~ /^-/ { printf "%s\t%s\n", $NF, $4 }' "$1" |
        sort -t $'\t' -k1,1
}

words_per_second() { awk -v w="$1" -v ns="$elapsed_ns" 'BEGIN { printf "%.0f", w * 1e9 / ns }'; }

# Prints "median min max" of its arguments.
spread()
{
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

divide() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# PASS where A >= B, else MISS.
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? "PASS" : "MISS" }'; }

# compare_rounds ROUNDS BASE OTHER ARGUMENT...: ROUNDS rounds of the script's
# own `rate BASE ARGUMENT...` and `rate OTHER ARGUMENT...` (a words/s each),
# every other round in the other order, so that a drift of the machine falls
# on both alike. Sets base_figures and other_figures, "median (min-max)" of
# each one's rates; ratio_figures, the same of OTHER's rate over BASE's in
# each round (runs side by side share the machine's drift, which the ratio
# of the medians does not cancel); and ratio, that median.
compare_rounds()
{
    local rounds=$1 base=$2 other=$3 base_rates=() other_rates=() ratios=() round order mode median low high
    local -A rate_of
    shift 3
    for round in $(seq "$rounds"); do
        order=("$base" "$other")
        [ $((round % 2)) = 1 ] || order=("$other" "$base")
        for mode in "${order[@]}"; do
            rate_of[$mode]=$(rate "$mode" "$@")
        done
        base_rates+=("${rate_of[$base]}")
        other_rates+=("${rate_of[$other]}")
        ratios+=("$(divide "${rate_of[$other]}" "${rate_of[$base]}")")
    done
    read -r median low high <<< "$(spread "${base_rates[@]}")"
    base_figures=$(printf '%6.0f (%.0f-%.0f)' "$median" "$low" "$high")
    read -r median low high <<< "$(spread "${other_rates[@]}")"
    other_figures=$(printf '%6.0f (%.0f-%.0f)' "$median" "$low" "$high")
    read -r median low high <<< "$(spread "${ratios[@]}")"
    ratio=$(divide "$median" 1)
    ratio_figures=$(printf '%.3f (%.3f-%.3f)' "$ratio" "$low" "$high")
}
