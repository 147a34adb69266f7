#!/usr/bin/env bash
# The package's service under a real systemd: a minimal Debian 12 root with
# systemd and the package's dependencies (made with mmdebstrap once and kept
# as a tarball in $CACHE, made anew when the dependencies change) is unpacked,
# the .deb installed in it, the token made and the unit enabled as
# display_listener(1)'s SERVICE section says, and the root booted with
# systemd-nspawn --boot. Then the service must have started once and stayed
# up, its feed listening on every address, its web threads behind its
# feed's thread as the program sets them, the machine's address named in
# its journal, its page served with the token (and refused without it),
# and `systemctl stop` must end it cleanly.
# The container's network is a namespace of this test's own: loopback and a
# pair of virtual links with a documentation address, nothing beyond.
# Where it cannot run (not root, no systemd-nspawn or mmdebstrap, no private
# namespace, no mirror reachable, no container can start) it says SKIPPED:
# and why, and exits 0. Usage: service_test.sh DEB
set -euo pipefail
SUITE=bookworm
CACHE=${WORDFEED_ROOT_CACHE:-/var/cache/wordfeed}
# The machine's address inside the test's network; it never leaves it.
ADDRESS=192.0.2.10
PORT=8327
UNIT=display_listener.service
script=$(realpath "$0")
cd "$(dirname "$script")/.."

# shellcheck source=tests/support/shell_checks.sh
source tests/support/shell_checks.sh

skip() {
    echo "SKIPPED: the service under systemd: $*"
    exit 0
}
fail() {
    echo "FAIL: $*"
    exit 1
}

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    fail "usage: service_test.sh DEB (a built wordfeed .deb)"
fi
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || skip "making a root and booting it takes root"
for tool in systemd-nspawn mmdebstrap unshare nsenter curl; do
    command -v "$tool" >/dev/null || skip "$tool is missing (tools/check.sh installs tools/packages/test.txt)"
done
unshare --net true 2>/dev/null || skip "no private network namespace can be made here"

started=$SECONDS
work=$(mktemp -d /var/tmp/service-test.XXXXXX)
root=$work/root
# nspawn keeps a folder a machine under /run: a name of this run's own.
machine=wordfeed-${work##*.}
holder="" container=""
# The container powered off (SIGTERM asks nspawn for that), killed if it
# does not end in time, then the network's holder; the root goes once
# nothing has it mounted.
clean_up() {
    if [ -n "$container" ] && kill -0 "$container" 2>/dev/null; then
        kill -TERM "$container" 2>/dev/null || true
        eventually "! kill -0 $container 2>/dev/null" 30 "the container to power off" >/dev/null ||
            kill -KILL "$container" 2>/dev/null || true
    fi
    [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
    wait 2>/dev/null || true
    grep -q " $root/" /proc/mounts || rm -rf "$work"
}
trap clean_up EXIT
trap "exit 143" TERM INT HUP

# --- the root -------------------------------------------------------------------
# The package's dependencies by name (the first of alternatives), systemd as
# init, and openssl, which makes the token.
packages=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u |
    tr '\n' ',')systemd,systemd-sysv,openssl
key=$(echo "$SUITE $packages" | sha256sum | cut -c1-16)
tarball=$CACHE/service-root-$SUITE-$key.tar
if [ ! -s "$tarball" ]; then
    sources=()
    grep -qs '^deb ' /etc/apt/sources.list && sources+=(/etc/apt/sources.list)
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && sources+=("$file")
    done
    ((${#sources[@]})) || skip "this machine has no apt sources to take the mirror from"
    mkdir -p "$CACHE"
    if ! mmdebstrap --variant=apt --quiet --include="$packages" "$SUITE" "$work/root.tar" "${sources[@]}" \
        >"$work/mmdebstrap.log" 2>&1; then
        if grep -Eq "Could not resolve|Temporary failure resolving|Failed to fetch|Could not connect|Network is unreachable" \
            "$work/mmdebstrap.log"; then
            skip "mmdebstrap cannot reach the mirror: $(grep -Em1 'resolve|fetch|connect|unreachable' "$work/mmdebstrap.log")"
        fi
        cat "$work/mmdebstrap.log"
        fail "mmdebstrap could not make a $SUITE root with $packages"
    fi
    # One root kept: those of older dependencies go.
    rm -f "$CACHE"/service-root-*.tar
    mv "$work/root.tar" "$tarball"
    echo "a minimal $SUITE root with systemd and the package's dependencies: made in $((SECONDS - started)) s"
fi
mkdir "$root"
tar -xf "$tarball" -C "$root"

# A command in the root, not booted: nspawn as a chroot that mounts what
# dpkg and systemctl need. in_root COMMAND
in_root() {
    systemd-nspawn --quiet --register=no --keep-unit --private-network -D "$root" -M "$machine" /bin/sh -c "$1" 2> >(
        grep -v 'Attempted to remove disk file system' >&2)
}
in_root true >"$work/probe.log" 2>&1 || skip "systemd-nspawn cannot start a container here: $(head -n 3 "$work/probe.log")"

# --- the package installed, the token made, the unit enabled ----------------------
cp "$deb" "$root/root/wordfeed.deb"
in_root 'dpkg -i /root/wordfeed.deb' >"$work/dpkg.log" 2>&1 || fail "dpkg -i $(basename "$deb") in the root: $(cat "$work/dpkg.log")"
# As the manual page says, without sudo: the commands run as root there.
in_root 'install -d -m 0700 /etc/display_listener &&
    sh -c "umask 077; openssl rand -hex 16 >/etc/display_listener/token" &&
    systemctl enable '"$UNIT" >"$work/enable.log" 2>&1 || fail "making the token and enabling $UNIT: $(cat "$work/enable.log")"
token=$(cat "$root/etc/display_listener/token")
[ -n "$token" ] || fail "openssl made an empty token"

# --- the network, and the boot ----------------------------------------------------
unshare --net sh -c "ip link set lo up &&
    ip link add wordfeed0 type veth peer name wordfeed1 &&
    ip address add $ADDRESS/24 dev wordfeed0 && ip link set wordfeed0 up && ip link set wordfeed1 up &&
    touch '$work/network' && exec sleep infinity" &
holder=$!
eventually "[ -e '$work/network' ] || ! kill -0 $holder 2>/dev/null" 10 "the test's network" || true
[ -e "$work/network" ] || skip "no network with virtual links can be made here (ip link add type veth failed)"
boot_started=$SECONDS
systemd-nspawn --boot --quiet --register=no --keep-unit --console=read-only -D "$root" -M "$machine" \
    --network-namespace-path="/proc/$holder/ns/net" </dev/null >"$work/boot.log" 2>&1 &
container=$!
# The container's init, nspawn's child; commands run in all its namespaces.
init=""
find_init() {
    init=$(pgrep -P "$container" | head -n 1)
    [ -n "$init" ]
}
eventually "find_init || ! kill -0 $container" 30 "the container's init" || true
[ -n "$init" ] || fail "systemd-nspawn --boot started no init: $(tail -n 20 "$work/boot.log")"
inside() { nsenter -t "$init" --all "$@"; }
booted() { inside systemctl is-system-running 2>/dev/null | grep -Eqx 'running|degraded'; }
eventually booted 60 "the container to finish booting" "inside systemctl is-system-running" ||
    fail "the container did not boot: $(tail -n 30 "$work/boot.log")"
echo "the root booted under systemd in $((SECONDS - boot_started)) s"
journal() { inside journalctl --no-pager -o cat -u "$UNIT"; }
property() { inside systemctl show -p "$1" --value "$UNIT"; }
report() {
    echo "--- systemctl status $UNIT:"
    inside systemctl status --no-pager "$UNIT" 2>&1 | head -n 30 || true
    echo "--- its journal:"
    journal 2>&1 | tail -n 30 || true
}

# --- the service as it runs -------------------------------------------------------
# shellcheck disable=SC2016 # the conditions are expanded by eventually, each time
eventually '[ "$(property ActiveState)" = active ]' 30 "$UNIT to be active" "property ActiveState" || {
    report
    fail "$UNIT is not active after the boot"
}
main_pid=$(property MainPID)
# The status of a request for the page from the container's network. page_status QUERY
page_status() {
    nsenter -t "$holder" --net curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$PORT/$1"
}
# shellcheck disable=SC2016
eventually '[ "$(page_status "?token=$token")" = 200 ] || [ "$(property ActiveState)" = failed ]' 30 \
    "the page with the token to be served (200)" 'page_status "?token=$token"' || true
if [ "$(page_status "?token=$token")" != 200 ]; then
    report
    fail "the service does not serve its page"
fi
[ "$(page_status "")" != 200 ] || fail "the service serves its page without the token"
# Up some seconds later still, the same process: not restarted after a fault.
sleep 2
if [ "$(property ActiveState)" != active ] || [ "$(property MainPID)" != "$main_pid" ] || [ "$(property NRestarts)" != 0 ]; then
    report
    fail "$UNIT did not stay up: main process $main_pid, now $(property MainPID), $(property NRestarts) restarts"
fi
echo "$UNIT: active, its page served with the token, $((SECONDS - boot_started)) s after the boot began"

# Its feed on every address, as the unit says.
nsenter -t "$holder" --net ss -Hltn 'sport = :32767' | grep -q '0\.0\.0\.0:32767' ||
    fail "the service's feed does not listen on 0.0.0.0:32767: $(nsenter -t "$holder" --net ss -ltn)"

# Its web threads lower their own priority (setpriority), as the sandbox must let them.
niceness() {
    local stat
    stat=$(inside cat "/proc/$1/stat") || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086 # split into the fields after the name
    set -- $stat
    echo "${17}"
}
main_niceness=$(niceness "$main_pid")
behind=no
for task in $(inside ls "/proc/$main_pid/task"); do
    [ "$(niceness "$task")" -gt "$main_niceness" ] && behind=yes
done
[ "$behind" = yes ] || fail "no thread of the service runs behind its main thread: the sandbox refused setpriority"

# The machine's address found (getifaddrs asks netlink), not loopback alone.
journal | grep -q "$ADDRESS" || {
    report
    fail "the service's journal never names the machine's address $ADDRESS"
}

# --- systemctl stop ---------------------------------------------------------------
stop_started=$SECONDS
inside systemctl stop "$UNIT" || fail "systemctl stop $UNIT ended with $?"
stop_seconds=$((SECONDS - stop_started))
state="$(property ActiveState) $(property Result)"
[ "$state" = "inactive success" ] || {
    report
    fail "systemctl stop left $UNIT $state, not inactive success"
}
! journal | grep -q "SIGKILL" || fail "systemctl stop had to kill $UNIT: $(journal | grep SIGKILL)"
echo "$UNIT: stopped cleanly in $stop_seconds s"
echo "service test: passed in $((SECONDS - started)) s"
