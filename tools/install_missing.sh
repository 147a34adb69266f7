#!/usr/bin/env bash
# Installs, from Debian's packages, those of the named packages that are
# missing; --list FILE names those of a list (one a line, # starts a comment).
# --without-recommends leaves out the packages they recommend.
# Usage: install_missing.sh [--without-recommends] [--list FILE]... [PACKAGE]...
set -euo pipefail
wanted=()
recommends=()
while (($#)); do
    if [ "$1" = --without-recommends ]; then
        recommends=(--no-install-recommends)
        shift
    elif [ "$1" = --list ]; then
        mapfile -t -O "${#wanted[@]}" wanted < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$2")
        shift 2
    else
        wanted+=("$1")
        shift
    fi
done
missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
((${#missing[@]})) || exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Another apt (an unattended upgrade, a CI run) may hold the lock for a while.
lock_wait=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock_wait[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock_wait[@]}" install -y -qq "${recommends[@]}" "${missing[@]}" >/dev/null
