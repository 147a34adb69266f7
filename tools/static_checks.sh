#!/usr/bin/env bash
# The static checks: clang-tidy (.clang-tidy) over the files of a build's
# compile_commands.json, clang-format (.clang-format) without changing any
# file, and cppcheck. Runs all three, and fails if any of them finds anything.
# Usage: static_checks.sh [BUILD_DIR]   (default build/dev, configured)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}

bash tools/install_missing.sh clang-tidy clang-format cppcheck

if [ ! -f "$build/compile_commands.json" ]; then
    echo "static_checks: no $build/compile_commands.json; configure first (cmake --preset dev)" >&2
    exit 2
fi

failed=()

# clang-tidy counts the warnings it found in system headers and then
# suppressed, one "N warnings generated." line a file; only its findings are
# shown.
tidy() {
    run-clang-tidy -quiet -j "$(nproc)" -p "$build" "^$PWD/(client|transfer|platform|display_listener|tests|tools|bench)/" 2>&1 |
        grep -v -E '^[0-9]+ warnings? generated\.$'
    return "${PIPESTATUS[0]}"
}

echo "== clang-tidy"
tidy || failed+=(clang-tidy)

echo "== clang-format"
find client transfer platform tests display_listener bench \( -name '*.h' -o -name '*.cpp' \) | sort |
    xargs clang-format --dry-run --Werror || failed+=(clang-format)

echo "== cppcheck"
# useStlAlgorithm: a plain loop that fills a vector reads better here than
# std::transform into a back_inserter.
cppcheck -q --error-exitcode=1 --inline-suppr --std=c++20 --language=c++ --library=googletest \
    --enable=warning,style,performance,portability --suppress=useStlAlgorithm \
    -I . -I display_listener -I tests client transfer platform tests display_listener bench || failed+=(cppcheck)

if ((${#failed[@]})); then
    echo "static checks: findings from ${failed[*]}" >&2
    exit 1
fi
echo "static checks: clean"
