# The commands of a recipe as a page of docs/ writes them: the fenced block
# right after the line `<!-- recipe: NAME -->`, so that a test runs what a
# reader follows. recipe_block PAGE NAME prints the block's lines, or fails
# with a line saying which marker is missing.
# shellcheck shell=bash
recipe_block() {
    local page=$1 name=$2
    awk -v marker="<!-- recipe: $name -->" '
        $0 == marker { armed = 1; next }
        armed && /^```/ { if (inside) exit; inside = 1; next }
        inside { print; found = 1 }
        END { exit found ? 0 : 1 }' "$page" || {
        echo "FAIL: $page holds no fenced block after <!-- recipe: $name -->" >&2
        return 1
    }
}
