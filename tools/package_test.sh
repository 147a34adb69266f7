#!/usr/bin/env bash
# Builds the Debian packages for amd64, arm64 and armhf and the Windows zip
# with `cmake --workflow --preset package`, checks each .deb as Debian checks
# its packages (lintian, hardening-check, dependencies of its architecture),
# then tries them as a user has them: the amd64 .deb installed with apt, its
# programs run from the PATH, its manual pages read and its service found
# valid and disabled, and removed again;
# the amd64 .deb in a Debian root booted under systemd, its service enabled,
# run and stopped (tools/service_test.sh);
# the arm64 and armhf programs unpacked and run under qemu; the zip unpacked
# and its wordfeed.exe run under Wine. The sessions run on loopback in a
# private network namespace.
# It installs and removes the wordfeed package, so it is no ctest case;
# tools/check.sh runs it. Usage: package_test.sh
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."
source_dir=$PWD

WINE_LOADER=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
host_prompt="Enter the name or IP address of the host running the display listener"
file_prompt="Enter the name of the file to be sent to the display listener"

# shellcheck source=tests/support/shell_checks.sh
source tests/support/shell_checks.sh

# One session on loopback: the listener records every byte it receives, the
# client is given 127.0.0.1 and the sample. The client must print its prompts
# and the listener have received each word of the sample and its NUL.
# session FOLDER LISTENER CLIENT   (commands, split at blanks)
session() {
    local folder=$1 listener=$2 client=$3
    mkdir -p "$folder"
    cp samples/sample.txt "$folder/sample.txt"
    # shellcheck disable=SC2086
    (cd "$folder" && exec timeout 120 $listener --once --quiet --record received >listener.out 2>listener.err) &
    local listener_pid=$!
    wait_for_port 2400 "$listener_pid" || fail "$listener: not listening on port 32767: $(cat "$folder/listener.err")"
    # shellcheck disable=SC2086
    (cd "$folder" && printf '127.0.0.1\nsample.txt\n' | timeout 120 $client >client.out 2>client.err) ||
        fail "$client ended with $?: $(cat "$folder/client.err")"
    wait "$listener_pid" || fail "$listener ended with $?: $(cat "$folder/listener.err")"

    printf '%s\n' "$host_prompt" "$file_prompt" "" "$file_prompt" >"$folder/expected.out"
    tr -d '\r' <"$folder/client.out" | diff -u "$folder/expected.out" - ||
        fail "$client: the console differs from the above"
    tr -s ' \t\r\n' '\n' <samples/sample.txt | sed '/^$/d' | tr '\n' '\0' >"$folder/expected.received"
    cmp -s "$folder/expected.received" "$folder/received" ||
        fail "$listener did not receive the sample's words from $client: $(tr '\0' ' ' <"$folder/received")"
}

# Minimal system images tell dpkg to leave all manual pages out.
man_pages_excluded() {
    grep -Eqs '^path-exclude[= ]*/usr/share/man/' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*
}

# The wordfeed package as installed: the programs on the PATH, their manual pages.
check_installed() {
    local program
    for program in wordfeed display_listener; do
        [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program on the PATH"
        if man_pages_excluded; then
            echo "SKIPPED: man $program: dpkg is told to leave out manual pages here (path-exclude in /etc/dpkg)"
            continue
        fi
        [ "$(man -w "$program")" = "/usr/share/man/man1/$program.1.gz" ] ||
            fail "man $program does not find /usr/share/man/man1/$program.1.gz: $(man -w "$program" 2>&1)"
        man -P cat "$program" 2>/dev/null | grep -q "^ *$program - " || fail "man $program shows no NAME line"
    done
}

# The listener's service as installed: systemd reads its unit, and it is
# disabled until its user enables it. The unit's manual page is looked up
# where dpkg installs manual pages.
check_installed_service() {
    local unit=/usr/lib/systemd/system/display_listener.service verify=(systemd-analyze verify)
    ! man_pages_excluded || verify+=(--man=no)
    "${verify[@]}" "$unit" >"$work/verify" 2>&1 || echo "(ended with $?)" >>"$work/verify"
    [ ! -s "$work/verify" ] || fail "systemd-analyze verify $unit: $(cat "$work/verify")"
    [ "$(systemctl --root=/ is-enabled display_listener.service 2>&1)" = disabled ] ||
        fail "display_listener.service is not disabled after the install: $(systemctl --root=/ is-enabled display_listener.service 2>&1)"
    if find /etc/systemd/system -name 'display_listener.service' | grep -q .; then
        fail "the install enabled display_listener.service: $(find /etc/systemd/system -name 'display_listener.service')"
    fi
}

# The Windows session under Wine, in a Wine prefix of its own that ends with
# the session; the listener is the zip's display_listener.exe where it has one.
windows_session() {
    local folder=$1 unpacked=$2 listener=$3
    mkdir -p "$folder"
    export TMPDIR=$folder
    # Its server ends with this process however the session ends.
    # shellcheck disable=SC2064 # the folder is this call's, expanded now
    trap "end_wine_server $(printf %q "$folder")" EXIT
    bash tests/cmake/prepare_wine_prefix.sh "$WINE_LOADER" "$WINESERVER" "$folder/wine-prefix" >/dev/null 2>&1 ||
        fail "no Wine prefix could be made in $folder/wine-prefix"
    export WINEPREFIX=$folder/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    session "$folder/session" "$listener" "$WINE_LOADER $unpacked/wordfeed.exe"
}

# Ends the Wine server of the prefix in FOLDER, if one runs; the prefix's
# folder may be deleted next, and its server would go on running.
end_wine_server() {
    [ -d "$1/wine-prefix" ] || return 0
    WINEPREFIX=$1/wine-prefix TMPDIR=$1 "$WINESERVER" -k 2>/dev/null || true
}

# Inside the private network namespace: loopback up, then one command.
if [ "${1:-}" = --in-private-network ]; then
    shift
    ip link set lo up
    "$@"
    exit "$failures"
fi
in_private_network() {
    unshare --net bash "$script" --in-private-network "$@"
}

bash tools/install_missing.sh cmake g++ make lintian devscripts dpkg-dev man-db unzip iproute2 systemd libicu-dev \
    g++-mingw-w64-x86-64 wine wine64 mmdebstrap curl
# systemd-nspawn for the service test, without the name service module it
# recommends (libnss-mymachines), which would stay loaded in every program
# that looks up a host, and so in the client under valgrind.
bash tools/install_missing.sh --without-recommends systemd-container
# The packages for ARM boards, and the emulators their programs run under here.
declare -A foreign=([arm64]=qemu-aarch64 [armhf]=qemu-arm)
bash tools/install_cross.sh "${!foreign[@]}"

work=$(mktemp -d)
installed=no
clean_up() {
    [ "$installed" = no ] || remove_package >/dev/null 2>&1
    end_wine_server "$work/windows"
    rm -rf "$work"
}
trap clean_up EXIT
private_network=yes
unshare --net true 2>/dev/null || private_network="no private network namespace can be made here (unshare --net failed)"

# --- build --------------------------------------------------------------------
rm -rf build/packages
start=$SECONDS
cmake --workflow --preset package >"$work/workflow.log" 2>&1 || {
    cat "$work/workflow.log"
    exit 1
}
echo "cmake --workflow --preset package: $((SECONDS - start)) s"
shopt -s nullglob
debs=(build/packages/wordfeed_*.deb)
zips=(build/packages/wordfeed-*-win64.zip)
shopt -u nullglob
if [ "${#debs[@]}" -ne $((1 + ${#foreign[@]})) ] || [ "${#zips[@]}" -ne 1 ]; then
    echo "FAIL: build/packages/ holds not one .deb for each of amd64 ${!foreign[*]} and one zip:" build/packages/*
    exit 1
fi
deb=$(echo build/packages/wordfeed_*_amd64.deb) zip=${zips[0]}
ls -l "${debs[@]}" "$zip"
# The sizes and dependencies that docs/packages.md gives must be these packages'.
bash tools/package_figures.sh build/packages || fail "docs/packages.md disagrees with the packages built"

# --- each .deb as Debian checks it --------------------------------------------
# check_deb DEB ARCHITECTURE BUILD_DIR: lintian, the files, the fields, and
# the programs unpacked into $work/deb-ARCHITECTURE as hardening-check sees them.
check_deb() {
    local deb=$1 architecture=$2 build_dir=$3 unpacked=$work/deb-$2 path
    lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v "running with root privileges" >&2) ||
        fail "$deb: lintian reports errors or warnings"

    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/deb.files"
    for path in /usr/bin/wordfeed /usr/bin/display_listener /usr/share/man/man1/wordfeed.1.gz \
        /usr/share/man/man1/display_listener.1.gz /usr/share/doc/wordfeed/copyright /usr/share/doc/wordfeed/changelog.gz \
        /usr/lib/systemd/system/display_listener.service; do
        grep -qx "$path" "$work/deb.files" || fail "$deb: $path is not in the package"
    done
    [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "$deb: the package's section is not net"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] ||
        fail "$deb: the package's architecture is $(dpkg-deb -f "$deb" Architecture), not $architecture"
    # The target's own packages, as dpkg-shlibdeps found them for its
    # architecture: not the cross compiler's libraries (libc6-arm64-cross).
    dpkg-deb -f "$deb" Depends | grep -q 'libc6 (' || fail "$deb: the package depends on no libc6: $(dpkg-deb -f "$deb" Depends)"
    # The full screen is built where the package depends on the curses library.
    dpkg-deb -f "$deb" Depends | grep -q 'libncursesw6' ||
        fail "$deb: the package depends on no libncursesw6, so its listener has no full screen: $(dpkg-deb -f "$deb" Depends)"
    if dpkg-deb -f "$deb" Depends | grep -q -- '-cross'; then
        fail "$deb: the package depends on a cross package: $(dpkg-deb -f "$deb" Depends)"
    fi

    dpkg-deb -x "$deb" "$unpacked"
    # Debian 12's build flags leave control-flow protection out, so it is not
    # asked for. No call of wordfeed gives _FORTIFY_SOURCE a size to check (recv
    # goes through the platform's table of socket calls, read gets its size from
    # the caller), so hardening-check finds no fortified call in it; that the
    # build had _FORTIFY_SOURCE is checked in its compile commands instead.
    # (For a foreign architecture, objdump cannot disassemble the programs to
    # look for stack clash protection, and says so.)
    hardening-check --nocfprotection "$unpacked/usr/bin/display_listener" 2>/dev/null || fail "$deb: hardening-check: display_listener"
    hardening-check --nocfprotection --nofortify "$unpacked/usr/bin/wordfeed" 2>/dev/null || fail "$deb: hardening-check: wordfeed"
    if grep '"command"' "$build_dir/compile_commands.json" | grep -v -- '-D_FORTIFY_SOURCE=2' | grep -q .; then
        fail "sources compiled without -D_FORTIFY_SOURCE=2 in $build_dir"
    fi
}
for architecture in "${!foreign[@]}"; do
    check_deb "$(echo build/packages/wordfeed_*_"$architecture".deb)" "$architecture" "build/package/$architecture"
done
check_deb "$deb" amd64 build/package

# --- the .deb installed, used and removed -------------------------------------
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
remove_package() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get remove --purge -y -qq wordfeed </dev/null
}
# Those of the paths on standard input that exist.
existing_paths() {
    local path
    while read -r path; do
        [ ! -e "$path" ] || echo "$path"
    done
}
if dpkg-query -W -f='${Status}' wordfeed 2>/dev/null | grep -q 'install ok installed'; then
    echo "SKIPPED: the installed package: wordfeed is installed on this machine, and this test would remove it"
else
    # What of the package's paths exists before (shared folders like /usr/bin)
    # must exist after its removal, and nothing else.
    existing_paths <"$work/deb.files" >"$work/before"
    installed=yes
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" </dev/null >"$work/apt.log" 2>&1 ||
        fail "apt-get install ./$deb: $(cat "$work/apt.log")"
    dpkg -L wordfeed | grep -vx '/\.' | sort >"$work/dpkg-L"
    if man_pages_excluded; then
        grep -v '^/usr/share/man/man1/' "$work/deb.files" | sort | diff -u - <(grep -v '^/usr/share/man/man1/' "$work/dpkg-L")
    else
        sort "$work/deb.files" | diff -u - "$work/dpkg-L"
    fi || fail "dpkg -L wordfeed differs from the package's files"
    check_installed
    check_installed_service
    if [ "$private_network" = yes ]; then
        in_private_network session "$work/installed" display_listener wordfeed || failures=$((failures + $?))
    else
        echo "SKIPPED: the session of the installed programs: $private_network"
    fi

    remove_package >"$work/apt.log" 2>&1 || fail "apt-get remove --purge wordfeed: $(cat "$work/apt.log")"
    installed=no
    ! dpkg -L wordfeed >/dev/null 2>&1 || fail "dpkg -L wordfeed still lists files after the removal"
    existing_paths <"$work/deb.files" | diff -u "$work/before" - || fail "the removal left the paths above (+) behind"
fi

# --- the service under a real systemd ----------------------------------------
# The .deb in a minimal Debian root booted under systemd-nspawn: the service
# enabled as its manual page says must run, serve its page and stop.
service_started=$SECONDS
bash tools/service_test.sh "$deb" || fail "the service under systemd: tools/service_test.sh $deb failed"
echo "the service under systemd: $((SECONDS - service_started)) s"

# --- the foreign packages' programs under qemu --------------------------------
# Unpacked, not installed: they run on the target's multiarch libraries, as
# they would on a board where apt has installed their dependencies.
for architecture in "${!foreign[@]}"; do
    emulator=${foreign[$architecture]}
    bin=$work/deb-$architecture/usr/bin
    $emulator "$bin/display_listener" --help 2>&1 | grep -q '^usage: display_listener ' ||
        fail "$architecture: display_listener --help under $emulator shows no usage: $($emulator "$bin/display_listener" --help 2>&1)"
    [ "$($emulator "$bin/wordfeed" </dev/null 2>&1)" = "$host_prompt" ] ||
        fail "$architecture: wordfeed under $emulator with no input does not just ask for the host"
    if [ "$private_network" = yes ]; then
        in_private_network session "$work/$architecture" "$emulator $bin/display_listener" "$emulator $bin/wordfeed" ||
            failures=$((failures + $?))
    else
        echo "SKIPPED: the session of the $architecture package's programs: $private_network"
    fi
done

# --- the zip unpacked, run under Wine -----------------------------------------
unzip -q "$zip" -d "$work/zip"
unpacked=$work/zip/$(basename "$zip" .zip)
for name in wordfeed.exe README.txt LICENSE.txt; do
    [ -f "$unpacked/$name" ] || fail "$name is not in $zip"
done
for text in README.txt LICENSE.txt; do
    if [ -f "$unpacked/$text" ] && grep -q $'[^\r]$\|^$' "$unpacked/$text"; then
        fail "$text has lines without CR LF"
    fi
done
if [ -f "$unpacked/display_listener.exe" ]; then
    listener="$WINE_LOADER $unpacked/display_listener.exe"
else
    echo "NOTE: $zip holds no display_listener.exe; wordfeed.exe runs against the Linux display_listener"
    listener=$source_dir/build/package/display_listener
fi
if [ "$private_network" = yes ]; then
    in_private_network windows_session "$work/windows" "$unpacked" "$listener" || failures=$((failures + $?))
else
    echo "SKIPPED: the session of the zip's wordfeed.exe under Wine: $private_network"
fi

echo "package test: $((SECONDS - start)) s in all"
if [ "$failures" -ne 0 ]; then
    echo "package test: $failures failures"
    exit 1
fi
echo "package test: $(basename -a "${debs[@]}" | tr '\n' ' ')and $(basename "$zip") pass"
