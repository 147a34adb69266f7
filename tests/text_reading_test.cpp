// The reading rules shared by the console and the word reader, over real
// files so that chunk boundaries fall where they would in use.
#include "transfer/text_input.h"

#include "support/process.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Every word read from `bytes` with a buffer of `capacity`, and what the
// buffer held after the read that found no word.
struct reading {
    std::vector<std::string> words;
    std::string left_in_buffer;
};

// Reads until no word is found, checking the buffer's bounds after each one. Words are copied as C
// strings, so one holding a NUL byte would be cut there; the test of NUL bytes calls the reader
// itself instead.
reading read_all(const std::string& bytes, std::size_t capacity = 1000)
{
    const std::string path = make_file(bytes);
    text_input input;
    text_input_start(input, open_file_for_reading(path.c_str()));
    // One byte more than the reader is told of, holding a mark that a write just past the capacity
    // would change.
    std::vector<char> buffer(capacity + 1, '#');
    // When the input has no word at all, this empty string is what left_in_buffer should show.
    buffer[0] = '\0';
    reading result;
    // The guard ends the loop even if the reader keeps finding words.
    for (int guard = 0; guard < 100000 && read_text_word(input, buffer.data(), capacity); ++guard) {
        EXPECT_EQ(buffer[capacity], '#') << "written past the buffer";
        result.words.emplace_back(buffer.data());
        EXPECT_LT(result.words.back().size(), capacity);
    }
    result.left_in_buffer = buffer.data();
    // Asking again after the end must fail too; left_in_buffer is taken before this second call.
    EXPECT_FALSE(read_text_word(input, buffer.data(), capacity)) << "the end did not stay met";
    close_file(input.source);
    return result;
}

TEST(text_reading, splits_at_the_six_whitespace_bytes_only)
{
    struct row {
        const char* name;
        std::string bytes;
        std::vector<std::string> words;
    };
    const std::string chunk_edge(511, ' ');
    // Bytes 0x85 and 0xA0 count as spaces in some single-byte locales, and 0xFF in a signed char
    // equals the usual EOF, so the row of high bytes requires that none of them ends a word.
    const row rows[] = {
        {"final line feed", "alpha beta\n", {"alpha", "beta"}},
        {"no final line feed", "alpha beta", {"alpha", "beta"}},
        {"empty", "", {}},
        {"whitespace only", " \t\n\v\f\r \r\n", {}},
        {"every whitespace byte separates", "a b\tc\nd\ve\ff\rg", {"a", "b", "c", "d", "e", "f", "g"}},
        {"CR LF like LF", "one\r\ntwo\r\n\r\nthree\r", {"one", "two", "three"}},
        {"lone CR separates", "one\rtwo", {"one", "two"}},
        {"Ctrl-Z ends the data",
         "kept\x1a"
         "lost words\n",
         {"kept"}},
        {"Ctrl-Z inside a word", "ke\x1apt", {"ke"}},
        {"high bytes and 0xFF are word bytes",
         "\xff\x80\xa0 caf\xc3\xa9 \x85\xa0",
         {"\xff\x80\xa0", "caf\xc3\xa9", "\x85\xa0"}},
        {"other controls are word bytes", "\x01\x7f\x1b[2J", {"\x01\x7f\x1b[2J"}},
        {"CR LF split across chunks", chunk_edge + "a\r\nb", {"a", "b"}},
        {"word across the chunk boundary", std::string(509, ' ') + "spanning words", {"spanning", "words"}},
        {"Ctrl-Z in the second chunk", std::string(600, ' ') + "x\x1ay z", {"x"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(read_all(r.bytes).words, r.words);
    }
}

TEST(text_reading, a_word_may_hold_a_nul_byte)
{
    const std::string path = make_file("ab\0cd ef"s);
    text_input input;
    text_input_start(input, open_file_for_reading(path.c_str()));
    char buffer[16];
    ASSERT_TRUE(read_text_word(input, buffer, sizeof buffer));
    // Six bytes: the five of the word, its own NUL among them, and the terminating NUL. A C string
    // comparison would stop after "ab".
    EXPECT_EQ(std::string(buffer, 6), "ab\0cd\0"s);
    ASSERT_TRUE(read_text_word(input, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "ef");
    close_file(input.source);
}

TEST(text_reading, a_long_word_comes_in_pieces_that_fill_the_buffer)
{
    struct row {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    // A buffer of 1000 holds 999 bytes and the terminating NUL, so 2500 splits as 999 + 999 + 502.
    // A length of 1998 fills two pieces exactly and must not add an empty third.
    const row rows[] = {{999, {999}}, {1000, {999, 1}}, {2500, {999, 999, 502}}, {1998, {999, 999}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        std::string word;
        // The running alphabet makes a byte lost or repeated where two pieces meet show in the
        // joined text.
        for (std::size_t i = 0; i < r.length; ++i)
            word += static_cast<char>('a' + i % 26);
        const reading result = read_all(" " + word + " next", 1000);
        // One more for "next". Asserted, because the indexing below relies on this count.
        ASSERT_EQ(result.words.size(), r.pieces.size() + 1);
        std::string joined;
        for (std::size_t i = 0; i < r.pieces.size(); ++i) {
            EXPECT_EQ(result.words[i].size(), r.pieces[i]);
            joined += result.words[i];
        }
        EXPECT_EQ(joined, word);
        EXPECT_EQ(result.words.back(), "next");
    }
}

TEST(text_reading, finding_no_further_word_leaves_the_buffer_as_it_was)
{
    EXPECT_EQ(read_all("last word \n\n  ").left_in_buffer, "word");
    EXPECT_EQ(read_all("").left_in_buffer, "");
}

} // namespace
