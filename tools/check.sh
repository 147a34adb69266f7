#!/usr/bin/env bash
# Builds wordfeed and runs every test, installing what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_missing.sh cmake g++ make libgtest-dev libgmock-dev
# The listener's full screen (wide-character curses), and tmux, in which its tests drive it.
bash tools/install_missing.sh libncurses-dev tmux
# The listener's web view (Boost.Beast, header-only) and its QR code of the URL.
bash tools/install_missing.sh libboost-dev libqrencode-dev
# The Windows program: cross-compiled by the dev build, its session tests run under Wine.
bash tools/install_missing.sh g++-mingw-w64-x86-64 wine wine64
# The end-to-end sessions once more with the client under valgrind's memcheck.
bash tools/install_missing.sh valgrind strace
# The web view in a real browser (headless Chromium through Selenium, on the
# system's python3), and behind nginx with a self-signed certificate.
bash tools/install_missing.sh python3 chromium chromium-driver python3-selenium nginx-light openssl iproute2

cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --workflow --preset asan

# 30 s of each fuzz target from its corpus, where clang's libFuzzer is at hand.
bash tools/fuzz.sh 30

# clang-tidy, clang-format and cppcheck over the whole tree.
bash tools/static_checks.sh build/dev

# The Debian package and the Windows zip: built, checked with lintian and
# hardening-check, the .deb installed, run and removed, the zip run under Wine.
bash tools/package_test.sh
