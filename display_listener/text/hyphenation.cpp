#include "text/hyphenation.h"

#include <hyphen.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if WORDFEED_ICU_LINKED
#include <unicode/uchar.h>
#endif

namespace {

// A language code as the files name it: "de", "en_US", "sr_Latn_RS".
constexpr std::size_t MOST_CODE_CHARACTERS = 35;
constexpr std::size_t MOST_SUBTAG_CHARACTERS = 8;
constexpr std::size_t PATH_SIZE = sizeof HYPHENATION_FOLDER + MOST_CODE_CHARACTERS + 16;
constexpr std::size_t MOST_UTF8_BYTES = 4;

HyphenDict* dictionary = nullptr;
bool latin1 = false; // the dictionary's patterns are in ISO8859-1, not UTF-8

// One run of letters as the dictionary reads it, and its hyphens.
char run_bytes[MOST_WORD_BYTES * MOST_UTF8_BYTES + 1];
char run_hyphens[MOST_WORD_BYTES * MOST_UTF8_BYTES + 5];

// --- the dictionary's file -----------------------------------------------------

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A subtag of `length` characters written as the files write it: the
// language lower case, a script's first letter upper case, a region upper.
void write_subtag(const char* subtag, std::size_t length, bool first, char* out)
{
    for (std::size_t index = 0; index < length; ++index) {
        bool upper = !first && (length != 4 || index == 0);
        out[index] = upper ? ascii_upper(subtag[index]) : ascii_lower(subtag[index]);
    }
}

// `language` (de, en-US, fr_CA) as the files name it; false where it is
// not a language code: subtags of letters and digits parted by '-' or '_',
// the first of 2 or 3 letters.
bool file_code(const char* language, char (&code)[MOST_CODE_CHARACTERS + 1])
{
    std::size_t written = 0;
    const char* subtag = language;
    while (true) {
        std::size_t length = 0;
        while (is_ascii_letter(subtag[length]) || is_ascii_digit(subtag[length]))
            ++length;
        bool first = subtag == language;
        bool letters_only = true;
        for (std::size_t index = 0; index < length; ++index)
            letters_only = letters_only && is_ascii_letter(subtag[index]);
        if (length == 0 || length > MOST_SUBTAG_CHARACTERS ||
            (first && (length > 3 || length < 2 || !letters_only)))
            return false;
        if (written + (first ? 0 : 1) + length > MOST_CODE_CHARACTERS)
            return false;
        if (!first)
            code[written++] = '_';
        write_subtag(subtag, length, first, code + written);
        written += length;
        char after = subtag[length];
        if (after == '\0')
            break;
        if (after != '-' && after != '_')
            return false;
        subtag += length + 1;
    }
    code[written] = '\0';
    return true;
}

// The dictionary of the file at `path`, with its encoding checked; false,
// with the reason, where it cannot be read or is none this reads.
bool load_file(const char* path, char (&reason)[HYPHENATION_REASON_SIZE])
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        static_cast<void>(std::snprintf(reason, sizeof reason, "cannot read %s: %s", path, std::strerror(errno)));
        return false;
    }
    HyphenDict* loaded = hnj_hyphen_load_file(file);
    static_cast<void>(std::fclose(file));
    if (loaded == nullptr) {
        static_cast<void>(std::snprintf(reason, sizeof reason, "cannot read the hyphenation dictionary %s", path));
        return false;
    }
    bool is_latin1 = std::strcmp(loaded->cset, "ISO8859-1") == 0;
    if (loaded->utf8 == 0 && !is_latin1) {
        static_cast<void>(
            std::snprintf(reason, sizeof reason,
                          "%s is no hyphenation dictionary in UTF-8 or ISO8859-1 (its first line says '%.32s')",
                          path, loaded->cset));
        hnj_hyphen_free(loaded);
        return false;
    }
    dictionary = loaded;
    latin1 = is_latin1;
    return true;
}

// The file of the code's dictionary in HYPHENATION_FOLDER: the whole code's,
// else the code's with its last subtags left off (en_US, then en); false
// where there is none.
bool find_file(char (&code)[MOST_CODE_CHARACTERS + 1], char (&path)[PATH_SIZE])
{
    while (true) {
        static_cast<void>(std::snprintf(path, sizeof path, "%s/hyph_%s.dic", HYPHENATION_FOLDER, code));
        std::FILE* file = std::fopen(path, "r");
        if (file != nullptr) {
            static_cast<void>(std::fclose(file));
            return true;
        }
        char* last = std::strrchr(code, '_');
        if (last == nullptr)
            return false;
        *last = '\0';
    }
}

// --- a word's letters ------------------------------------------------------------

bool is_apostrophe(char32_t code_point)
{
    return code_point == U'\'' || code_point == U'\u2019';
}

// The letter as the dictionary's patterns write it, lower case; 0 for a
// character that parts two runs of letters (a digit, a sign, an escape).
char32_t pattern_letter(char32_t code_point)
{
    if (is_apostrophe(code_point))
        return code_point;
#if WORDFEED_ICU_LINKED
    return u_isUAlphabetic(static_cast<UChar32>(code_point)) != 0
               ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(code_point)))
               : 0;
#else
    // Without ICU, the letters of ASCII and Latin-1 are known.
    if (code_point < 0x80)
        return is_ascii_letter(static_cast<char>(code_point))
                   ? static_cast<char32_t>(ascii_lower(static_cast<char>(code_point)))
                   : 0;
    if (code_point < 0xC0 || code_point == 0xD7 || code_point == 0xF7)
        return 0;
    return code_point <= 0xDE ? code_point + 0x20 : code_point;
#endif
}

// Writes the letter in the dictionary's encoding at `out`; its bytes, 0
// where that encoding has no such letter.
std::size_t encode_letter(char32_t letter, char* out)
{
    if (latin1) {
        if (letter > 0xFF)
            return 0;
        out[0] = static_cast<char>(letter);
        return 1;
    }
    if (letter < 0x80) {
        out[0] = static_cast<char>(letter);
        return 1;
    }
    if (letter < 0x800) {
        out[0] = static_cast<char>(0xC0 | (letter >> 6));
        out[1] = static_cast<char>(0x80 | (letter & 0x3F));
        return 2;
    }
    if (letter < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (letter >> 12));
        out[1] = static_cast<char>(0x80 | ((letter >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (letter & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (letter >> 18));
    out[1] = static_cast<char>(0x80 | ((letter >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((letter >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (letter & 0x3F));
    return 4;
}

// The end of the run of letters from character `first` on, its letters in
// run_bytes (`size` bytes); one character a letter, however many marks sit
// on it, so that the dictionary's character positions are the text's.
std::size_t letters_from(const character_text& text, std::size_t first, std::size_t& size)
{
    size = 0;
    std::size_t end = first;
    while (end < text.count) {
        char32_t letter = pattern_letter(text.characters[end].base);
        std::size_t bytes = letter != 0 ? encode_letter(letter, run_bytes + size) : 0;
        if (bytes == 0)
            break;
        size += bytes;
        ++end;
    }
    return end;
}

// Frees what libhyphen gave for the points whose hyphenation changes the
// letters around them (Schiffahrt, Schiff-fahrt in the old spelling).
void free_changed_spellings(char** changed, int* positions, int* cuts, std::size_t count)
{
    if (changed != nullptr)
        for (std::size_t index = 0; index < count; ++index)
            std::free(changed[index]);
    std::free(changed);
    std::free(positions);
    std::free(cuts);
}

// The points within the run of characters [first, end), whose letters are
// in run_bytes; a point that changes the spelling is left out, and so are
// those nearer than two letters to the run's ends.
void hyphenate_run(const character_text& text, std::size_t first, std::size_t end, std::size_t size,
                   hyphen_points& points)
{
    constexpr int NEAREST_TO_END = 2;
    char** changed = nullptr;
    int* positions = nullptr;
    int* cuts = nullptr;
    int failed =
        hnj_hyphen_hyphenate3(dictionary, run_bytes, static_cast<int>(size), run_hyphens, nullptr, &changed,
                              &positions, &cuts, NEAREST_TO_END, NEAREST_TO_END, NEAREST_TO_END, NEAREST_TO_END);
    for (std::size_t index = first; failed == 0 && index + 1 < end; ++index) {
        std::size_t at = index - first;
        bool changes = changed != nullptr && changed[at] != nullptr;
        if ((run_hyphens[at] & 1) != 0 && !changes && points.count < MOST_WORD_BYTES)
            points.raw[points.count++] = text.characters[index + 1].raw;
    }
    free_changed_spellings(changed, positions, cuts, end - first);
}

bool is_hyphen(char32_t code_point)
{
    return code_point == U'-' || code_point == U'\u2010';
}

// After a word's own hyphen between two letters, as in Schifffahrts-Gesellschaft.
void add_hyphen_point(const character_text& text, std::size_t hyphen, hyphen_points& points)
{
    bool between_letters = hyphen > 0 && hyphen + 1 < text.count &&
                           pattern_letter(text.characters[hyphen - 1].base) != 0 &&
                           pattern_letter(text.characters[hyphen + 1].base) != 0;
    if (is_hyphen(text.characters[hyphen].base) && between_letters && points.count < MOST_WORD_BYTES)
        points.raw[points.count++] = text.characters[hyphen + 1].raw;
}

} // namespace

bool load_hyphenation(const char* language, char (&reason)[HYPHENATION_REASON_SIZE])
{
    unload_hyphenation();
    if (std::strcmp(language, "none") == 0)
        return true;
    if (std::strchr(language, '/') != nullptr)
        return load_file(language, reason);
    char code[MOST_CODE_CHARACTERS + 1];
    if (!file_code(language, code)) {
        static_cast<void>(std::snprintf(
            reason, sizeof reason, "'%.64s' is not a language code (de, en-US) or a dictionary's path", language));
        return false;
    }
    char path[PATH_SIZE];
    if (!find_file(code, path)) {
        file_code(language, code);
        static_cast<void>(std::snprintf(
            reason, sizeof reason,
            "no hyphenation dictionary for '%.64s' in %s (hyph_%s.dic; Debian's hyphen-* packages hold them)",
            language, HYPHENATION_FOLDER, code));
        return false;
    }
    return load_file(path, reason);
}

void unload_hyphenation()
{
    if (dictionary != nullptr)
        hnj_hyphen_free(dictionary);
    dictionary = nullptr;
}

void find_hyphen_points(const character_text& text, hyphen_points& points)
{
    points.count = 0;
    if (dictionary == nullptr)
        return;
    std::size_t first = 0;
    while (first < text.count) {
        std::size_t size = 0;
        std::size_t end = letters_from(text, first, size);
        if (end - first > 1)
            hyphenate_run(text, first, end, size, points);
        if (end < text.count)
            add_hyphen_point(text, end, points);
        first = end > first ? end : first + 1;
    }
}
