#!/usr/bin/env bash
# The package's systemd unit, packaging/display_listener.service, as systemd
# reads it (`systemd-analyze verify`, with its program the build's own), and
# sandboxed as far as `systemd-analyze security` measures: no more exposed
# than MOST_EXPOSURE of 10, so that a sandboxing option dropped is seen.
# Usage: service_unit_test.sh SOURCE_DIR DISPLAY_LISTENER
set -uo pipefail
source_dir=$(realpath "$1") listener=$(realpath "$2")
# shellcheck source=tests/support/shell_checks.sh
source "$source_dir/tests/support/shell_checks.sh"
MOST_EXPOSURE=2.0
command -v systemd-analyze >/dev/null ||
    { echo "skipped: systemd-analyze (package systemd) is needed to check the unit"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The unit's own name, its program the built one; its manual page is not
# installed here, so verify does not look it up.
unit=$work/display_listener.service
sed "s|^ExecStart=/usr/bin/display_listener |ExecStart=$listener |" "$source_dir/packaging/display_listener.service" >"$unit"
grep -q "^ExecStart=$listener " "$unit" || fail "the unit's ExecStart does not run /usr/bin/display_listener"
systemd-analyze verify --man=no "$unit" >"$work/verify" 2>&1 || fail "systemd-analyze verify ended with $?"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify says: $(cat "$work/verify")"

systemd-analyze security --offline=yes --no-pager "$unit" >"$work/security" 2>&1
exposure=$(sed -n 's/.*Overall exposure level for display_listener.service: \([0-9.]*\).*/\1/p' "$work/security")
if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no exposure level: $(tail -5 "$work/security")"
elif awk -v measured="$exposure" -v most="$MOST_EXPOSURE" 'BEGIN { exit !(measured > most) }'; then
    fail "the unit's exposure is $exposure, more than $MOST_EXPOSURE: $(grep '✗' "$work/security")"
else
    echo "exposure level $exposure"
fi
exit "$failures"
