# Helpers of the shell tests that run the programs: failures counted as they
# are reported, and port 32767 watched in /proc (in the test's private network
# namespace, whatever listens there is the test's own).
# shellcheck shell=bash
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

port_is_listening() {
    grep -Eqs '^ *[0-9]+: [0-9A-F]+:7FFF [0-9A-F]+:[0-9A-F]+ 0A ' /proc/net/tcp /proc/net/tcp6
}

# What happens at once on an idle machine may take many times as long on a
# loaded one of two cores: a wait gives it this many seconds.
LOADED_MACHINE_WAIT=60

# Runs CONDITION (a command line, as eval runs it) again and again until it
# succeeds, at most LIMIT seconds. In vain, says it waited for WHAT and what
# the command line SEEN, if given, prints, and returns 1.
# eventually CONDITION LIMIT WHAT [SEEN]
eventually() {
    local condition=$1 limit=$2 what=$3 seen=${4:-} started=$SECONDS
    until eval "$condition"; do
        if [ $((SECONDS - started)) -ge "$limit" ]; then
            echo "waited $((SECONDS - started)) s in vain for $what${seen:+; seen: $(eval "$seen" 2>&1)}"
            return 1
        fi
        sleep 0.05
    done
}

# Until port 32767 listens, at most SECONDS (by default a loaded machine's
# wait), or until the process PID has ended. wait_for_port [SECONDS [PID]]
wait_for_port() {
    local limit=${1:-$LOADED_MACHINE_WAIT} pid=${2:-}
    eventually "port_is_listening || { [ -n '$pid' ] && ! kill -0 '$pid' 2>/dev/null; }" "$limit" \
        "port 32767 to listen" && port_is_listening
}

# Runs the calling script again in a network namespace of its own, loopback
# up there, or ends it as skipped (status 77) where none can be made. The
# script calls it first, as: run_in_private_network "$0" "$@"
run_in_private_network() {
    if [ -n "${WORDFEED_TEST_NAMESPACE:-}" ]; then
        ip link set lo up
        return 0
    fi
    local enter=(unshare --net)
    [ "$(id -u)" -eq 0 ] || enter=(unshare --user --map-root-user --net)
    if ! "${enter[@]}" true 2>/dev/null; then
        echo "skipped: no private network namespace can be made here (${enter[*]} failed)"
        exit 77
    fi
    WORDFEED_TEST_NAMESPACE=1 exec "${enter[@]}" bash "$@"
}
