#!/usr/bin/env bash
# Runs a transcript of a page as written: each `$ ` line of the fenced block
# after `<!-- recipe: NAME -->` is run by bash with the build's programs on
# the PATH, in a private network namespace, and what they print together must
# be the block's other lines.
# Usage: transcript_test.sh PAGE NAME PROGRAM_DIR
set -uo pipefail
script=$(realpath "$0")
source_dir=$(dirname "$(dirname "$(dirname "$script")")")
# shellcheck source=tests/support/shell_checks.sh
source "$source_dir/tests/support/shell_checks.sh"
# shellcheck source=tests/support/recipes.sh
source "$source_dir/tests/support/recipes.sh"
run_in_private_network "$script" "$@"
page=$1 name=$2 program_dir=$(realpath "$3")

block=$(recipe_block "$page" "$name") || exit 1
expected=$(grep -v '^\$ ' <<<"$block")
shown=$(grep '^\$ ' <<<"$block" | cut -c3- | while read -r command; do
    PATH=$program_dir:$PATH timeout 20 bash -c "$command" 2>&1 </dev/null
done)
[ "$shown" = "$expected" ] || fail "$page, $name: the commands printed
$shown
and the page shows
$expected"
exit "$failures"
