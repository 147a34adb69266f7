#!/usr/bin/env bash
# Builds wordfeed and runs every test, installing what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_missing.sh cmake g++ make libgtest-dev libgmock-dev
# The Windows program: cross-compiled by the dev build, its session tests run under Wine.
bash tools/install_missing.sh g++-mingw-w64-x86-64 wine wine64

cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev
