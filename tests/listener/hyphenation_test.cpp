// Where a word too wide for a view is split: at the last point its
// language's hyphenation dictionary gives within the columns (Debian's
// hyphen-de and hyphen-en-us, or a dictionary of the test's own), else
// between two characters as a word with no dictionary is.
#include "display/word_parts.h"
#include "text/hyphenation.h"
#include "text/text_characters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool has_dictionary(const std::string& file)
{
    return std::ifstream(std::string(HYPHENATION_FOLDER) + "/" + file).good();
}

// Loads the dictionary of `language`; false, with the test failed, where it cannot.
bool use_language(const char* language)
{
    char reason[HYPHENATION_REASON_SIZE] = "";
    bool loaded = load_hyphenation(language, reason);
    EXPECT_TRUE(loaded) << language << ": " << reason;
    return loaded;
}

character_text shaped[2];
hyphen_points points;

// The parts a view of `columns` shows `word` in, from its texts in `form`.
std::vector<std::string> parts_of(const std::string& word, std::size_t columns, text_form form = text_form::reader)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    make_character_text(bytes, word.size(), text_form::reader, shaped[0]);
    make_character_text(bytes, word.size(), form, shaped[1]);
    find_hyphen_points(shaped[0], points);
    std::vector<std::string> parts;
    for (std::size_t first = 0; first < word.size() && parts.size() <= word.size();) {
        std::size_t end = part_end(shaped[1], first, columns, points);
        parts.push_back(word.substr(first, end - first));
        first = end;
    }
    return parts;
}

std::vector<std::string> parts_without_dictionary(const std::string& word, std::size_t columns)
{
    char reason[HYPHENATION_REASON_SIZE] = "";
    load_hyphenation("none", reason);
    return parts_of(word, columns);
}

struct split_case {
    const char* word;
    std::size_t columns;
    std::vector<std::string> parts;
};

void expect_splits(const char* language, const std::vector<split_case>& cases)
{
    for (const split_case& each : cases) {
        SCOPED_TRACE(std::string(language) + ": " + each.word + " in " + std::to_string(each.columns));
        EXPECT_EQ(parts_of(each.word, each.columns), each.parts);
    }
}

const std::string GERMAN = "Donaudampfschifffahrtsgesellschaftskapitän";

TEST(hyphenation, splits_german_at_the_dictionarys_last_point_that_fits)
{
    if (!has_dictionary("hyph_de.dic"))
        GTEST_SKIP() << "no German dictionary: Debian's hyphen-de is not installed";
    ASSERT_TRUE(use_language("de"));
    // do-nau-dampf-schiff-fahrts-ge-sell-schafts-ka-pi-tän
    expect_splits(
        "de",
        {
            {GERMAN.c_str(), 14, {"Donaudampf", "schifffahrtsge", "sellschaftska", "pitän"}},
            {GERMAN.c_str(), 20, {"Donaudampfschiff", "fahrtsgesellschafts", "kapitän"}},
            // Its ä as a with a combining diaeresis: the same places, the
            // mark kept on its letter.
            {"Geschwindigkeitsbegrenzungsa\u0308nderungen",
             14,
             {"Geschwindig", "keitsbegren", "zungsa\u0308nderun", "gen"}},
            {"Geschwindigkeitsbegrenzungsänderungen", 14, {"Geschwindig", "keitsbegren", "zungsänderun", "gen"}},
            // A sign parts two runs of letters; the comma stays on its word.
            {"Schifffahrts-Gesellschaftskapitän,", 14, {"Schifffahrts-", "Gesellschafts", "kapitän,"}},
            // No point of the dictionary: any character, as without one.
            {"Zzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 14, parts_of("Zzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 14)},
        });
    // A script the dictionary has no letters of is split as it is without one.
    const std::string hebrew = "והתחושותשלנוהיוחזקותמאודבמשךכלהזמן";
    const std::vector<std::string> with_dictionary = parts_of(hebrew, 14);
    EXPECT_EQ(with_dictionary, parts_without_dictionary(hebrew, 14));
    EXPECT_EQ(parts_without_dictionary(GERMAN, 14),
              (std::vector<std::string> {"Donaudampfschi", "fffahrtsgesell", "schaftskapitän"}))
        << "without a dictionary the parts are as wide as the view";
}

TEST(hyphenation, an_ascii_views_parts_end_where_the_readers_do)
{
    if (!has_dictionary("hyph_de.dic"))
        GTEST_SKIP() << "no German dictionary: Debian's hyphen-de is not installed";
    ASSERT_TRUE(use_language("de"));
    // The escapes of the bytes form take four columns a byte, and its parts
    // still end at the dictionary's points: ge-sell-schafts-ka-pi-täns-müt-ze.
    EXPECT_EQ(parts_of("Gesellschaftskapitänsmütze", 14, text_form::bytes),
              (std::vector<std::string> {"Gesellschafts", "kapi", "täns", "müt", "ze"}));
}

TEST(hyphenation, splits_english_at_the_dictionarys_points)
{
    if (!has_dictionary("hyph_en_US.dic"))
        GTEST_SKIP() << "no English dictionary: Debian's hyphen-en-us is not installed";
    ASSERT_TRUE(use_language("en-US"));
    // in-ter-na-tion-al-i-sa-tion, un-char-ac-ter-is-ti-cally; capitals as their small letters.
    expect_splits("en-US", {
                               {"internationalisation", 14, {"internationali", "sation"}},
                               {"incomprehensibilities", 14, {"incomprehensi", "bilities"}},
                               {"uncharacteristically", 14, {"uncharacteris", "tically"}},
                               {"UNCHARACTERISTICALLY", 14, {"UNCHARACTERIS", "TICALLY"}},
                           });
}

// A dictionary of the test's own, named by its path: a point after every
// q, and none elsewhere.
TEST(hyphenation, keeps_a_part_at_least_half_the_view_where_the_point_is_early)
{
    const std::string path = testing::TempDir() + "/hyph_test.dic";
    std::ofstream(path) << "UTF-8\nLEFTHYPHENMIN 1\nRIGHTHYPHENMIN 1\nq1\n";
    ASSERT_TRUE(use_language(path.c_str()));
    expect_splits("q",
                  {
                      {"abcdefghijklqrstuvwxyz", 14, {"abcdefghijklq", "rstuvwxyz"}},
                      {"abcdefqhijklmnopqrstuvwxyz", 14, {"abcdefq", "hijklmnopq", "rstuvwxyz"}},
                      // The points two and three letters in: parts as wide as the view instead.
                      {"aqcdefghijklmnopqrstuvwxyzabcdefgh", 14, {"aqcdefghijklmn", "opqrstuvwxyzab", "cdefgh"}},
                  });
    static_cast<void>(std::remove(path.c_str()));
}

TEST(hyphenation, a_language_without_a_dictionary_is_refused_with_its_reason)
{
    struct refusal {
        const char* language;
        const char* reason;
    };
    const refusal refusals[] = {
        {"xq", "no hyphenation dictionary for 'xq' in /usr/share/hyphen (hyph_xq.dic"},
        {"xq-Latn-ZZ", "no hyphenation dictionary for 'xq-Latn-ZZ' in /usr/share/hyphen (hyph_xq_Latn_ZZ.dic"},
        {"d", "'d' is not a language code (de, en-US) or a dictionary's path"},
        {"de;rm", "'de;rm' is not a language code"},
        {"/no/such.dic", "cannot read /no/such.dic: No such file or directory"},
        {"/", "/ is no hyphenation dictionary in UTF-8 or ISO8859-1"},
    };
    for (const refusal& each : refusals) {
        char reason[HYPHENATION_REASON_SIZE] = "";
        EXPECT_FALSE(load_hyphenation(each.language, reason)) << each.language;
        EXPECT_EQ(std::string(reason).rfind(each.reason, 0), 0u) << each.language << ": " << reason;
    }
}

} // namespace
