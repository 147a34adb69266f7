#!/usr/bin/env bash
# Builds wordfeed and runs every test, installing what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_missing.sh cmake g++ make libgtest-dev libgmock-dev

cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
ctest --preset dev
