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

# Waits until port 32767 listens, at most TRIES times 25 ms, or until the
# process PID has ended. wait_for_port [TRIES [PID]]
wait_for_port() {
    local tries=${1:-200} pid=${2:-}
    for _ in $(seq "$tries"); do
        port_is_listening && return 0
        [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.025
    done
    return 1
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
