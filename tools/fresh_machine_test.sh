#!/usr/bin/env bash
# The Quick start's first line on a fresh machine: a minimal Debian 12 root
# made anew with mmdebstrap from this machine's own apt sources, the project
# cloned into it (its committed HEAD), and `bash tools/demo.sh` run there as
# a person would, first with its input piped (a word of the sample must
# reach the listener), then in a terminal (tmux; the web view's address must
# be printed, and its page and /live must answer). The root lives in its own
# mount and network namespaces: loopback up, and slirp4netns's user-mode
# network to reach the package mirror, so port 32767 is private and the
# mounts end with the namespace. Nothing is kept between runs.
# Where it cannot run (not root, no mmdebstrap, no private namespace, no
# mirror reachable) it says SKIPPED: and why, and exits 0.
# Usage: fresh_machine_test.sh
set -euo pipefail
SUITE=bookworm
PATH_INSIDE=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
script=$(realpath "$0")
cd "$(dirname "$script")/.."
source_dir=$PWD

host_prompt="Enter the name or IP address of the host running the display listener"

# A command in the root as its root user would give it at a fresh login,
# from the clone's folder, in the namespaces that HOLDER holds.
# fresh_machine_test.sh --inside HOLDER ROOT TERM COMMAND
if [ "${1:-}" = --inside ]; then
    exec nsenter -t "$2" --net --mount chroot "$3" /usr/bin/env -i HOME=/root TERM="$4" LANG=C.UTF-8 \
        PATH="$PATH_INSIDE" bash -c "cd /root/wordfeed && $5"
fi

skip() {
    echo "SKIPPED: the fresh-machine test: $*"
    exit 0
}
fail() {
    echo "FAIL: $*"
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "making a root and entering it takes root"
for tool in mmdebstrap slirp4netns unshare nsenter tmux python3 git; do
    command -v "$tool" >/dev/null || skip "$tool is missing (tools/check.sh installs tools/packages/test.txt)"
done
unshare --net --mount true 2>/dev/null || skip "no private network and mount namespaces can be made here"
# This machine's own apt sources, as mmdebstrap's mirror arguments.
sources=()
grep -qs '^deb ' /etc/apt/sources.list && sources+=(/etc/apt/sources.list)
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && sources+=("$file")
done
((${#sources[@]})) || skip "this machine has no apt sources to take the mirror from"

started=$SECONDS
work=$(mktemp -d /var/tmp/fresh-machine.XXXXXX)
root=$work/root
holder="" slirp=""
export TMUX_TMPDIR=$work/tmux
mkdir "$TMUX_TMPDIR"
terminal=(tmux -L fresh-machine -f /dev/null)
# Every process inside the root, the terminal, the network and the holder of
# the namespaces; the mounts go with the last process in them.
clean_up() {
    "${terminal[@]}" kill-server 2>/dev/null || true
    local process left
    for _ in 1 2 3; do
        left=""
        for process in /proc/[0-9]*; do
            [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] || continue
            kill -KILL "${process#/proc/}" 2>/dev/null && left=yes
        done
        [ -n "$left" ] || break
        sleep 0.2
    done
    [ -z "$slirp" ] || kill "$slirp" 2>/dev/null || true
    [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
    wait 2>/dev/null || true
    # Only once nothing has them mounted.
    grep -q " $root/" /proc/mounts || rm -rf "$work"
}
trap clean_up EXIT
trap "exit 143" TERM INT HUP

# --- the root -------------------------------------------------------------------
if ! mmdebstrap --variant=apt --quiet "$SUITE" "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
    if grep -Eq "Could not resolve|Temporary failure resolving|Failed to fetch|Could not connect|Network is unreachable" \
        "$work/mmdebstrap.log"; then
        skip "mmdebstrap cannot reach the mirror: $(grep -Em1 'resolve|fetch|connect|unreachable' "$work/mmdebstrap.log")"
    fi
    cat "$work/mmdebstrap.log"
    fail "mmdebstrap could not make a $SUITE root"
fi
echo "a minimal $SUITE root: $((SECONDS - started)) s, $(du -sm "$root" | cut -f1) MB"
git clone --quiet "$source_dir" "$root/root/wordfeed"
# What an installed system has and a bare root lacks. The name server is
# slirp4netns's, inside the private network.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
echo "nameserver 10.0.2.3" >"$root/etc/resolv.conf"

# The namespaces, held by a process that mounts what the root needs and waits.
# shellcheck disable=SC2016 # expanded by the holder
unshare --net --mount bash -c '
    root=$1
    ip link set lo up
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    touch "$root/../mounted"
    exec sleep infinity' holder "$root" &
holder=$!
for _ in $(seq 100); do
    [ -e "$work/mounted" ] && break
    sleep 0.1
done
[ -e "$work/mounted" ] || fail "the namespaces for the root could not be made"
slirp4netns --configure --disable-host-loopback "$holder" tap0 >"$work/slirp4netns.log" 2>&1 &
slirp=$!
for _ in $(seq 100); do
    nsenter -t "$holder" --net ip -o -4 addr show tap0 2>/dev/null | grep -q inet && break
    sleep 0.1
done
nsenter -t "$holder" --net ip -o -4 addr show tap0 2>/dev/null | grep -q inet ||
    fail "slirp4netns gave the private network no way out: $(cat "$work/slirp4netns.log")"

# A command of this machine in the private network. in_network COMMAND...
in_network() { nsenter -t "$holder" --net "$@"; }

# --- input piped ----------------------------------------------------------------
mapfile -t words < <(tr -s ' \t\r\n' '\n' <samples/sample.txt | sed '/^$/d')
piped_started=$SECONDS
status=0
printf 'localhost\nsamples/sample.txt\n' | timeout 1200 bash "$script" --inside "$holder" "$root" dumb 'bash tools/demo.sh' \
    >"$work/piped.out" 2>"$work/piped.err" || status=$?
if [ "$status" -ne 0 ] || ! grep -qxF "${words[-1]}" "$work/piped.out"; then
    tail -n 40 "$work/piped.out" "$work/piped.err"
    fail "bash tools/demo.sh with its input piped (status $status) did not show the sample's last word, '${words[-1]}'"
fi
echo "the demo, input piped: the sample's words reached the listener ($((SECONDS - piped_started)) s from a bare root)"

# --- in a terminal ----------------------------------------------------------------
screen() { "${terminal[@]}" capture-pane -p -t fresh; }
# Waits at most SECONDS until the screen matches PATTERN. wait_for_screen PATTERN SECONDS
wait_for_screen() {
    for _ in $(seq $(($2 * 10))); do
        screen | grep -Eq -- "$1" && return 0
        sleep 0.1
    done
    return 1
}
"${terminal[@]}" new-session -d -s fresh -x 100 -y 30 bash "$script" --inside "$holder" "$root" screen 'bash tools/demo.sh' \; \
    set-option -g remain-on-exit on \; set-option -g prefix None \; set-option -g status off
wait_for_screen "$host_prompt|no web view" 600 || fail "the demo in a terminal never asked for a host; it shows:
$(screen)"
address=$(screen | sed -nE 's|^web view: (http://127\.0\.0\.1:[0-9]+/) .*|\1|p')
[ -n "$address" ] || fail "the demo in a terminal printed no web view address; it shows:
$(screen)"
# The page, and /live as a browser opens it: a WebSocket upgrade from the page's origin.
in_network python3 - "$address" <<'EOF' || fail "the web view at $address did not answer as above"
import socket, sys, urllib.parse, urllib.request
address = sys.argv[1]
page = urllib.request.urlopen(address, timeout=30).read().decode()
if "<html" not in page.lower():
    sys.exit(f"{address}: no page: {page[:200]!r}")
url = urllib.parse.urlsplit(address)
with socket.create_connection((url.hostname, url.port), timeout=30) as live:
    live.sendall((f"GET /live HTTP/1.1\r\nHost: {url.netloc}\r\nOrigin: http://{url.netloc}\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    answer = live.recv(4096).decode(errors="replace")
if not answer.startswith("HTTP/1.1 101"):
    sys.exit(f"{address}live: not upgraded: {answer.splitlines()[:1]}")
EOF
echo "the demo in a terminal: its web view at $address answered with its page and /live"
"${terminal[@]}" send-keys -t fresh C-x
for _ in $(seq 100); do
    [ "$("${terminal[@]}" display-message -p -t fresh '#{pane_dead}')" = 1 ] && break
    sleep 0.1
done
[ "$("${terminal[@]}" display-message -p -t fresh '#{pane_dead}')" = 1 ] || fail "Ctrl+X did not end the demo; it shows:
$(screen)"

echo "fresh-machine test: passed in $((SECONDS - started)) s; the root grew to $(du -sm "$root" | cut -f1) MB"
