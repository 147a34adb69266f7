#!/usr/bin/env bash
# The cross builds for arm64, armhf and s390x (big-endian), each with its
# whole ctest run under qemu: the unit tests, and the sessions in a private
# network with the target's programs against each other and against this
# machine's. This machine's programs come from build/dev where tools/check.sh
# has built it, else each cross build makes its own. Usage: cross_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

architectures=(arm64 armhf s390x)
bash tools/install_cross.sh "${architectures[@]}"

native=()
if [ -x build/dev/wordfeed ] && [ -x build/dev/display_listener ]; then
    native=(-DWORDFEED_NATIVE_BUILD_DIR="$PWD/build/dev")
fi
for architecture in "${architectures[@]}"; do
    start=$SECONDS
    log=build/cross-$architecture.log
    mkdir -p build
    { cmake --preset "$architecture" "${native[@]}" && cmake --build --preset "$architecture"; } >"$log" 2>&1 || {
        cat "$log"
        exit 1
    }
    ctest --preset "$architecture"
    echo "cross check $architecture: $((SECONDS - start)) s"
done
