# Helpers both bench scripts source: failing, waiting for the listener's
# port, and the arithmetic of the figures.

fail()
{
    echo "bench: $*" >&2
    exit 1
}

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

# Prints "median min max" of its arguments.
spread()
{
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

divide() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
