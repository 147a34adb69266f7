#!/usr/bin/env bash
# Follows docs/proxy.md's steps as written: the listener, the certificate,
# the server block enabled, checked and reloaded, with nginx started as
# Debian starts it. It runs as root in a network and mount namespace of its
# own, where this machine's nginx and TLS folders are copies, so that the
# steps' sudo, /etc/nginx and /etc/ssl touch nothing outside it.
# Usage: proxy_recipe_test.sh SOURCE_DIR DISPLAY_LISTENER
# shellcheck disable=SC2317 # the functions run from the trap and from the steps' bash
set -uo pipefail
source_dir=$(realpath "$1")
listener_dir=$(dirname "$(realpath "$2")")
script=$(realpath "$0")
# shellcheck source=tests/support/shell_checks.sh
source "$source_dir/tests/support/shell_checks.sh"
# shellcheck source=tests/support/recipes.sh
source "$source_dir/tests/support/recipes.sh"
page=$source_dir/docs/proxy.md

# The page's copy of the server block is the file the steps install.
# shellcheck disable=SC2016 # the backquotes are the page's fence
sed -n '/^```nginx$/,/^```$/p' "$page" | sed '1d;$d' >"${TMPDIR:-/tmp}/page-block.$$"
sed -n '/^map /,$p' "$source_dir/tools/nginx-display.conf" | diff -u - "${TMPDIR:-/tmp}/page-block.$$" ||
    fail "docs/proxy.md's server block differs from tools/nginx-display.conf (+ is the page's)"
rm -f "${TMPDIR:-/tmp}/page-block.$$"

if [ "${3:-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || { echo "skipped: the steps install into /etc as root, so the test needs root"; exit 77; }
    for program in nginx openssl curl unshare ip; do
        command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] ||
            { echo "skipped: the steps need $program (packages nginx-light, openssl, curl, util-linux, iproute2)"; exit 77; }
    done
    [ -f /etc/nginx/nginx.conf ] || { echo "skipped: no /etc/nginx/nginx.conf from Debian's nginx here"; exit 77; }
    unshare --mount --net --propagation private true 2>/dev/null ||
        { echo "skipped: no private network and mount namespace can be made here (unshare failed)"; exit 77; }
    [ "$failures" -eq 0 ] || exit 1
    exec timeout 150 unshare --mount --net --propagation private bash "$script" "$1" "$2" --inside
fi

# --- inside the namespaces ---------------------------------------------------
ip link set lo up
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
work=$(mktemp -d)
copies=$work/copies
for folder in /etc/nginx /etc/ssl /var/log/nginx /var/lib/nginx /run; do
    mkdir -p "$copies$folder"
    if [ "$folder" != /run ]; then cp -a "$folder/." "$copies$folder/"; fi
    mount --bind "$copies$folder" "$folder"
done
# The machine's own logs stay behind: nginx writes fresh ones here.
rm -f /var/log/nginx/*
nginx_pid() { cat /run/nginx.pid 2>/dev/null; }
listener_pid=""
finish() {
    [ -z "$listener_pid" ] || kill "$listener_pid" 2>/dev/null
    [ -z "$(nginx_pid)" ] || kill "$(nginx_pid)" 2>/dev/null
    sleep 0.2
    [ -z "$(nginx_pid)" ] || kill -9 "$(nginx_pid)" 2>/dev/null
    wait 2>/dev/null
    umount /run /var/lib/nginx /var/log/nginx /etc/ssl /etc/nginx 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
# The steps' sudo, for root: the command itself.
sudo() { "$@"; }
# apt is not run: nginx and openssl are this machine's already.
apt() { :; }
export -f sudo apt

# nginx as Debian's service runs it: the main configuration, sites-enabled.
nginx -g 'daemon off;' 2>"$work/nginx.start" &
for _ in $(seq 100); do [ -s /run/nginx.pid ] && break; sleep 0.05; done
[ -s /run/nginx.pid ] || { fail "nginx did not start: $(cat "$work/nginx.start")"; exit 1; }

# The listener's step, in the background, as from a terminal of its own.
cd "$work" || exit 1
PATH=$listener_dir:$PATH bash -c "$(recipe_block "$page" proxy-listener)" >listener.out 2>listener.err &
listener_pid=$!
token=""
for _ in $(seq 200); do
    token=$(sed -n 's|.*web view on http://127.0.0.1:8080/?token=\([0-9a-f]*\).*|\1|p' listener.err 2>/dev/null)
    [ -n "$token" ] && break
    sleep 0.05
done
[ -n "$token" ] || { fail "the listener printed no address with its token: $(cat listener.err)"; exit 1; }

cd "$source_dir" || exit 1
for step in proxy-certificate proxy-server-block; do
    block=$(recipe_block "$page" "$step") || { fail "no step $step"; exit 1; }
    bash -euo pipefail -c "$block" >"$work/$step.out" 2>&1 ||
        { fail "step $step ended with $?: $(cat "$work/$step.out")"; exit 1; }
done
grep -q "syntax is ok" "$work/proxy-server-block.out" || fail "nginx -t said no 'syntax is ok': $(cat "$work/proxy-server-block.out")"

# The reload has taken the new site once port 443 answers.
host=$(hostname)
https() { curl -sS --max-time 10 --resolve "$host:443:127.0.0.1" "$@"; }
for _ in $(seq 100); do https -k -o /dev/null "https://$host/" 2>/dev/null && break; sleep 0.1; done
https -o /dev/null "https://$host/" 2>"$work/untrusted.err" &&
    fail "an untrusted self-signed certificate was taken without a warning"
grep -qi "certificate" "$work/untrusted.err" || fail "the refusal was not the certificate's: $(cat "$work/untrusted.err")"
trusted=(--cacert /etc/ssl/certs/display.pem)
[ "$(https "${trusted[@]}" -o /dev/null -w '%{http_code}' "https://$host/")" = 403 ] ||
    fail "the page without its token was not refused through the proxy"
https "${trusted[@]}" -o "$work/page" -w '%{http_code}' "https://$host/?token=$token" >"$work/status"
if [ "$(cat "$work/status")" != 200 ] || ! grep -q 'id="focus"' "$work/page"; then
    fail "the page with its token did not load through the proxy (status $(cat "$work/status"))"
fi
https "${trusted[@]}" -o /dev/null -H "Referer: https://$host/?token=$token" "https://$host/app.css?token=$token" ||
    fail "the page's style did not load through the proxy"

# With the listener gone (stopped, restarting), nginx answers for it.
kill "$listener_pid" && wait "$listener_pid" 2>/dev/null
listener_pid=""
[ "$(https "${trusted[@]}" -o /dev/null -w '%{http_code}' "https://$host/?token=$token")" = 502 ] ||
    fail "the proxy did not answer 502 with the listener gone"

# What nginx has written by now, of these requests and of the reload.
sleep 0.2
grep -q '"GET /app.css ' /var/log/nginx/display.access.log ||
    fail "the access log holds no line of the requests: $(cat /var/log/nginx/display.access.log 2>&1)"
if grep -rh -- "$token" /var/log/nginx/ >"$work/leaks"; then
    fail "nginx's logs hold the token: $(cat "$work/leaks")"
fi
exit "$failures"
