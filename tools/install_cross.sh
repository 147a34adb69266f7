#!/usr/bin/env bash
# Installs what the cross builds of wordfeed need for each named Debian
# architecture: the cross compiler, qemu's user-mode emulators, and for arm64
# and armhf the target's own libraries and headers from Debian's multiarch
# packages (the architecture is added to dpkg first). The s390x build, a
# check of byte order only, takes none: Debian's security archive carries no
# s390x C library to match the build machine's, so its multiarch packages
# cannot be installed beside arm64's. It builds the test framework from the
# sources of libgtest-dev, and the listener without its full screen and with
# its built-in text rules in place of ICU.
# Usage: install_cross.sh ARCH...
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [s390x]=s390x-linux-gnu)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(qemu-user dpkg-dev locales libgtest-dev libgmock-dev libboost-dev)
added=no
for architecture in "$@"; do
    [ -n "${triplet[$architecture]:-}" ] || {
        echo "install_cross.sh: no cross build for architecture $architecture" >&2
        exit 2
    }
    if [ "$architecture" != s390x ] && ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
        $sudo dpkg --add-architecture "$architecture"
        added=yes
    fi
    packages+=("g++-${triplet[$architecture]}")
    [ "$architecture" != s390x ] || continue
    for library in libstdc++6 libncurses-dev libgtest-dev libgmock-dev libboost-dev libqrencode-dev libicu-dev; do
        packages+=("$library:$architecture")
    done
done
# A newly added architecture has no package lists yet, so install_missing.sh
# must update them even where it finds only few packages missing.
if [ "$added" = yes ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
bash tools/install_missing.sh "${packages[@]}"
