# The showing-time rule of man display_listener (PACING), worked out apart
# from the listener, and words to try it on; sourced by the benches that
# compare a feed's pace with it.
# shellcheck shell=bash

# Words of every kind the rule tells apart: plain, ending a clause or a
# sentence (inside quotes too), long and very long; none wider than the
# page's 14 columns, as a wider one comes in parts, each timed as a word.
make_words()
{
    # shellcheck disable=SC2054 # the commas belong to the words
    local count=$1 kinds=(word clause, ending. wonderful extraordinary '"quoted."' unbelievably. semi\;)
    for ((index = 0; index < count; ++index)); do
        printf '%s\n' "${kinds[index % ${#kinds[@]}]}"
    done
}

# The sum, in microseconds, of the showing times the man page's rule gives
# the words of standard input at `wpm` (ASCII words: a byte is a character).
rule_total_us()
{
    awk -v wpm="$1" '
        {
            word = $0; n = length(word); halves = 2
            while (word ~ /["\047)\]}]$/) word = substr(word, 1, length(word) - 1)
            if (word ~ /[.!?]$/) halves += 2
            else if (word ~ /[,;:]$/) halves += 1
            if (n > 12) halves += 2
            else if (n > 8) halves += 1
            total += int(halves * 30000000 / wpm)
        }
        END { printf "%d", total }'
}
