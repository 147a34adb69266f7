#!/usr/bin/env bash
# The benchmark: installs what it needs, builds the release preset (the bench's
# own programs with it), then measures inside a network namespace of its own
# and prints the figures and PASS or MISS per target. A copy of the output
# goes to build/release/bench-results.txt. Takes about ten minutes: seven
# for the client's figures, then bench/listener.sh for the listener's, and
# then bench/fanout.sh for the web view's fan-out (some fifteen more),
# bench/text_rules.sh for what ICU costs the listener, and last
# bench/emulated.sh for the arm64 client under qemu (a release build of
# it in build/bench-arm64).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_missing.sh cmake g++ make valgrind strace iproute2 util-linux bsdutils
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

# Without root, a user namespace of our own grants the network namespace.
if unshare -n true 2>/dev/null; then
    private_network=(unshare -n)
elif unshare -r -n true 2>/dev/null; then
    private_network=(unshare -r -n)
else
    echo "bench: no network namespace can be made here, so nothing is measured" >&2
    exit 1
fi
"${private_network[@]}" bash bench/measure.sh build/release | tee build/release/bench-results.txt
bash tools/install_missing.sh tmux && "${private_network[@]}" bash bench/screen_pacing.sh build/release | tee -a build/release/bench-results.txt
"${private_network[@]}" bash bench/listener.sh build/release | tee -a build/release/bench-results.txt
# The fan-out's yardstick, a broadcast server on ws, from the npm registry
# (the namespace that follows has no network).
bash tools/install_missing.sh nodejs npm && npm install --prefix bench/node_broadcast --no-audit --no-fund --silent
# The other, a broadcast server on Go's gorilla/websocket, built by the
# fan-out from Debian's packages alone; and gnuplot, which draws its picture.
bash tools/install_missing.sh golang-go golang-github-gorilla-websocket-dev gnuplot-nox
bash tools/install_missing.sh libboost-dev && cmake --build --preset release -j "$(nproc)" --target bench_fanout bench_write_floor >/dev/null &&
    "${private_network[@]}" bash bench/fanout.sh build/release | tee -a build/release/bench-results.txt
# The same release build without ICU, for what ICU costs (bench/text_rules.sh).
cmake --preset release -B build/bench-no-icu -DWORDFEED_ICU=OFF >/dev/null
cmake --build build/bench-no-icu -j "$(nproc)" --target display_listener bench_presentation_work >/dev/null
"${private_network[@]}" bash bench/text_rules.sh build/release build/bench-no-icu | tee -a build/release/bench-results.txt
# wordfeed built for arm64, under qemu-aarch64 (bench/emulated.sh).
bash tools/install_cross.sh arm64
cmake --preset arm64 -B build/bench-arm64 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench-arm64 -j 6 --target wordfeed >/dev/null
"${private_network[@]}" bash bench/emulated.sh build/release build/bench-arm64 | tee -a build/release/bench-results.txt
