// The reading rules shared by the console and the word reader, over real
// files so that chunk boundaries fall where they would in use.
#include "client/console_dialogue.h"
#include "platform/posix/file_calls.h"
#include "transfer/text_input.h"
#include "transfer/word_reader.h"

#include "support/process.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

// Writes `bytes` to a real file and reads words until none is found. `capacity` counts the
// terminating nul, so a piece holds at most capacity - 1 bytes. What the buffer holds is copied
// after the first read that fails, before a second read checks that the end is still reported.
reading read_all(const std::string& bytes, std::size_t capacity = 1000)
{
    const std::string path = make_file(bytes);
    text_input input;
    text_input_start(input, open_file_for_reading(path.c_str()));
    // The extra byte past `capacity` holds a '#' that the reader is never told about; if it
    // changes, the reader has written too far.
    std::vector<char> buffer(capacity + 1, '#');
    // Makes the buffer a valid empty string, so that input without words yields "" for
    // left_in_buffer rather than a run of '#'.
    buffer[0] = '\0';
    reading result;
    // The guard bounds a reader that never reports the end; the EXPECT_FALSE after the loop then
    // fails instead of the test hanging.
    for (int guard = 0; guard < 100000 && read_text_word(input, buffer.data(), capacity); ++guard) {
        EXPECT_EQ(buffer[capacity], '#') << "written past the buffer";
        result.words.emplace_back(buffer.data());
        EXPECT_LT(result.words.back().size(), capacity);
    }
    result.left_in_buffer = buffer.data();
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
    // The padded rows place bytes around offset 512, where a second full chunk starts. After 509
    // blanks, "spa" fills offsets 509 to 511 and "nning" starts the next chunk, yet one word must
    // come out. After 600 blanks, the Ctrl-Z stands at offset 601, inside the second chunk.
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
        {"nothing after the chunk that holds a Ctrl-Z is read",
         "kept\x1a" + std::string(600, ' ') + "lost",
         {"kept"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(read_all(r.bytes).words, r.words);
    }
}

TEST(text_reading, a_word_may_hold_a_nul_byte)
{
    // The s suffix keeps the length of the literal; built from a plain char pointer, the string
    // would stop at "ab".
    const std::string path = make_file("ab\0cd ef"s);
    text_input input;
    text_input_start(input, open_file_for_reading(path.c_str()));
    char buffer[16];
    ASSERT_TRUE(read_text_word(input, buffer, sizeof buffer));
    // Compares six bytes by count: "ab", the nul from the file, "cd" and the terminator. A
    // comparison as a C string would see no further than "ab".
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
    // A buffer of 1000 takes 999 bytes and a nul, so 2500 bytes come as 999, 999 and 502. The 1998
    // row ends exactly on a full piece, where no empty piece may follow.
    const row rows[] = {{999, {999}}, {1000, {999, 1}}, {2500, {999, 999, 502}}, {1998, {999, 999}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        std::string word;
        for (std::size_t i = 0; i < r.length; ++i)
            word += static_cast<char>('a' + i % 26);
        // The word after the long one shows that the reader finds its place again once the last
        // piece is out.
        const reading result = read_all(" " + word + " next", 1000);
        ASSERT_EQ(result.words.size(), r.pieces.size() + 1);
        std::string joined;
        for (std::size_t i = 0; i < r.pieces.size(); ++i) {
            EXPECT_EQ(result.words[i].size(), r.pieces[i]);
            joined += result.words[i];
        }
        // The letters cycle every 26 bytes, so a byte lost or repeated at a cut shows up here: the
        // second piece has to begin with 'l', since 999 % 26 is 11.
        EXPECT_EQ(joined, word);
        EXPECT_EQ(result.words.back(), "next");
    }
}

TEST(text_reading, finding_no_further_word_leaves_the_buffer_as_it_was)
{
    // The blanks after the last word are read through in search of another, and that search must
    // not touch the buffer.
    EXPECT_EQ(read_all("last word \n\n  ").left_in_buffer, "word");
    EXPECT_EQ(read_all("").left_in_buffer, "");
}

// Sizes asked for, not sizes returned, gathered over both halves of the chunk test. It is a global
// because the replaced call is a plain function with no argument to carry it.
std::vector<std::size_t> read_sizes;

// Notes the size and passes the call on to the real read, so the data and the end of the file stay
// genuine.
ssize_t recording_read(int handle, void* buffer, std::size_t size)
{
    read_sizes.push_back(size);
    return ::read(handle, buffer, size);
}

// Seen through the read call beneath both: a file and standard input are
// read in chunks of at most 512 bytes, however long their words and lines.
TEST(text_reading, files_and_standard_input_are_read_in_chunks_of_at_most_512_bytes)
{
    // Forty words of 100 to 1933 bytes, each followed by one blank: 40660 word bytes in a text of
    // 40700. Many are longer than a chunk and than either reader's buffer.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += std::string(static_cast<std::size_t>(100 + i * 47), static_cast<char>('a' + i % 26)) + " ";
    const std::string path = make_file(text);
    const file_calls saved = system_file_calls;
    system_file_calls.read = recording_read;

    word_reader reader;
    ASSERT_TRUE(open(reader, path.c_str()));
    std::size_t file_bytes = 0;
    while (next_word(reader))
        file_bytes += std::string(reader.word_buffer).size();
    close(reader);
    // Long words arrive in pieces, so bytes are summed rather than words counted; only the 40
    // blanks may be missing.
    EXPECT_EQ(file_bytes, text.size() - 40);
    const std::size_t file_reads = read_sizes.size();
    EXPECT_GE(file_reads, text.size() / 512);

    // read_word takes no handle and reads standard input, so the file is put on descriptor 0 and
    // this duplicate keeps the real input to be put back.
    const int saved_input = ::dup(0);
    const int file = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    ::dup2(file, 0);
    ::close(file);
    char name[260];
    std::size_t console_bytes = 0;
    while (read_word(name, sizeof name))
        console_bytes += std::string(name).size();
    ::dup2(saved_input, 0);
    ::close(saved_input);
    system_file_calls = saved;
    EXPECT_EQ(console_bytes, text.size() - 40);
    // Proves that the console half went through the recorded call as well; without it, the size
    // check below could pass on the file's reads alone.
    EXPECT_GT(read_sizes.size(), file_reads);
    for (const std::size_t size : read_sizes)
        EXPECT_LE(size, 512u);
}

} // namespace
