#!/usr/bin/env bash
# Makes the README's pictures of the web view, docs/web-view*.png (wide and
# phone-sized, running and paused), with the browser tests' own tooling:
# the release listener fed the sample by wordfeed, in a network namespace,
# photographed by headless Chromium. The test browser.screenshots makes
# the same pictures in the build, so the tooling is tried on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_missing.sh cmake g++ make libboost-dev libicu-dev chromium chromium-driver python3-selenium \
    iproute2 util-linux fonts-noto-cjk fonts-thai-tlwg fonts-noto-core
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target display_listener wordfeed >/dev/null
DISPLAY_LISTENER_PATH=$PWD/build/release/display_listener WORDFEED_PATH=$PWD/build/release/wordfeed \
    /usr/bin/python3 tests/browser/web_view_test.py screenshots docs
