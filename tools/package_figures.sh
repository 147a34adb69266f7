#!/usr/bin/env bash
# The figures of the built packages in docs/packages.md, between its marker
# lines: each archive's size, each .deb's Installed-Size and Depends, and
# the size of each program in each package, read from the packages that
# `cmake --workflow --preset package` left in build/packages/.
# By default checks that docs/packages.md says what the packages show:
# exactly, but for the archives' sizes, which differ by a few bytes from one
# build to the next (time stamps) and are to agree within 1 %. --write puts
# the figures in the file instead.
# Usage: package_figures.sh [--write] [PACKAGE_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."

DOC=docs/packages.md
BEGIN_MARK="<!-- package figures: made by tools/package_figures.sh -->"
END_MARK="<!-- end of package figures -->"
ARCHIVE_TOLERANCE_PERCENT=1

write=no
if [ "${1:-}" = --write ]; then
    write=yes
    shift
fi
folder=${1:-build/packages}

shopt -s nullglob
debs=("$folder"/wordfeed_*.deb)
zips=("$folder"/wordfeed-*-win64.zip)
shopt -u nullglob
if ((${#debs[@]} == 0 || ${#zips[@]} != 1)); then
    echo "package figures: $folder holds no .deb or not one zip; run cmake --workflow --preset package first" >&2
    exit 1
fi
zip=${zips[0]}

# 1234567 as 1,234,567.
grouped() { sed -E ':a; s/([0-9])([0-9]{3})($|[^0-9])/\1,\2\3/; ta' <<<"$1"; }
# The size in bytes of PROGRAM in the .deb DEB. deb_program_size DEB PROGRAM
deb_program_size() { dpkg-deb -c "$1" | awk -v path="./usr/bin/$2" '$6 == path { print $3 }'; }
# The size in bytes of PROGRAM in the zip ZIP. zip_program_size ZIP PROGRAM
zip_program_size() { unzip -l "$1" | awk -v name="/$2" 'substr($4, length($4) - length(name) + 1) == name { print $1 }'; }

# The figures, as the lines that stand between the markers.
figures() {
    local deb architectures=()
    echo
    echo "| Package | Size | Installed | Depends |"
    echo "|---|---|---|---|"
    for deb in "${debs[@]}"; do
        architectures+=("$(dpkg-deb -f "$deb" Architecture)")
        echo "| \`$(basename "$deb")\` | $(grouped "$(stat -c %s "$deb")") bytes" \
            "| $(grouped "$(dpkg-deb -f "$deb" Installed-Size)") KiB | $(dpkg-deb -f "$deb" Depends) |"
    done
    echo "| \`$(basename "$zip")\` | $(grouped "$(stat -c %s "$zip")") bytes | (unpacked, nothing installed) | nothing |"
    echo
    local header="| Program (bytes) |" rule="|---|" architecture program row
    for architecture in "${architectures[@]}"; do
        header+=" $architecture |"
        rule+="---:|"
    done
    echo "$header Windows |"
    echo "$rule---:|"
    for program in wordfeed display_listener; do
        row="| \`$program\` |"
        for deb in "${debs[@]}"; do
            row+=" $(grouped "$(deb_program_size "$deb" "$program")") |"
        done
        echo "$row $(grouped "$(zip_program_size "$zip" "$program.exe")") |"
    done
    echo
}

# The lines between the markers of the file FILE.
between_marks() { awk -v begin="$BEGIN_MARK" -v end="$END_MARK" '$0 == end { inside = 0 } inside; $0 == begin { inside = 1 }' "$1"; }

if [ "$write" = yes ]; then
    if ! grep -qxF "$BEGIN_MARK" "$DOC" || ! grep -qxF "$END_MARK" "$DOC"; then
        echo "package figures: $DOC has not the marker lines $BEGIN_MARK and $END_MARK" >&2
        exit 1
    fi
    made=$(mktemp)
    trap 'rm -f "$made"' EXIT
    figures >"$made"
    awk -v begin="$BEGIN_MARK" -v end="$END_MARK" -v made="$made" '
        $0 == end { inside = 0 }
        !inside { print }
        $0 == begin { inside = 1; while ((getline line < made) > 0) print line }' "$DOC" >"$DOC.new"
    mv "$DOC.new" "$DOC"
    echo "package figures: written to $DOC"
    exit 0
fi

# Line by line; in a package's row the size (the second column) within the
# tolerance, the rest exactly.
if ! awk -v tolerance="$ARCHIVE_TOLERANCE_PERCENT" '
    function number(text) { gsub(/[^0-9]/, "", text); return text + 0 }
    function fields(line, cells) { return split(line, cells, "|") }
    NR == FNR { documented[FNR] = $0; count = FNR; next }
    {
        made_count = FNR
        if ($0 == documented[FNR]) next
        fields($0, made); fields(documented[FNR], said)
        if (made[2] ~ /\.(deb|zip)`/ && made[2] == said[2]) {
            size = number(made[3]); written = number(said[3])
            rest_made = $0; rest_said = documented[FNR]
            sub(/\|[^|]*\|[^|]*\|/, "", rest_made); sub(/\|[^|]*\|[^|]*\|/, "", rest_said)
            if (rest_made == rest_said && written > 0 && (size > written ? size - written : written - size) * 100 <= tolerance * written)
                next
        }
        printf "docs/packages.md says:   %s\nthe built packages show: %s\n", documented[FNR], $0
        wrong = 1
    }
    END { if (made_count != count) { print "docs/packages.md has " count " lines of figures, the packages make " made_count; wrong = 1 }
          exit wrong }' <(between_marks "$DOC") <(figures); then
    echo "package figures: $DOC disagrees with the packages in $folder; bash tools/package_figures.sh --write updates it"
    exit 1
fi
echo "package figures: $DOC agrees with the packages in $folder"
