// Where a word too wide for a view may be hyphenated: at the points a
// hyphenation dictionary of the reader's language gives (libhyphen's
// format, as Debian's hyphen-* packages install them), loaded once at
// start. The listener cannot tell a word's language from what it is sent,
// so the reader names it (--language); without a dictionary a word has no
// points, and is split at any character.
#pragma once

#include "text/text_characters.h"

#include <cstddef>

// Where the system's dictionaries are, as hyph_LL.dic or hyph_LL_CC.dic.
constexpr char HYPHENATION_FOLDER[] = "/usr/share/hyphen";

// The most bytes of a reason load_hyphenation gives, its NUL included.
constexpr std::size_t HYPHENATION_REASON_SIZE = 256;

// The places a word may be hyphenated at: the raw position (in the word's
// bytes) of the character after each, in ascending order. Each is where a
// character of the reader form starts, and so of every form.
struct hyphen_points {
    std::size_t raw[MOST_WORD_BYTES];
    std::size_t count;
};

// Loads the dictionary of `language` for the listener's life: a code such
// as de, en-US or fr_CA (its file hyph_de.dic, hyph_en_US.dic or
// hyph_en.dic, hyph_fr_CA.dic or hyph_fr.dic in HYPHENATION_FOLDER), or a
// dictionary file's path (one holding '/'); "none" loads none. false, with
// the reason in `reason`, where there is no such dictionary or it cannot
// be read.
bool load_hyphenation(const char* language, char (&reason)[HYPHENATION_REASON_SIZE]);

void unload_hyphenation();

// The points the dictionary loaded gives for the letters of `text` (the
// reader form), and the place after each hyphen of the word's own between
// two letters; none where no dictionary is loaded. Each run of letters (an
// apostrophe among them) is hyphenated as a word of its own.
void find_hyphen_points(const character_text& text, hyphen_points& points);
