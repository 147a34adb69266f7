// One reader over many files: opening, failing, and starting afresh.
#include "transfer/word_reader.h"

#include "support/process.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Collects the words left in the file. Each is copied at once because next_word reuses
// word_buffer, and the guard stops a reader that never reports the end.
std::vector<std::string> drain(word_reader& reader)
{
    std::vector<std::string> words;
    for (int guard = 0; guard < 10000 && next_word(reader); ++guard)
        words.emplace_back(reader.word_buffer);
    return words;
}

// Tells whether the path names anything at all. stat needs no read permission on the file itself,
// so an unreadable file still counts as existing.
bool exists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

TEST(word_reader, reads_one_file_after_another_and_keeps_the_last_word_through_an_empty_one)
{
    word_reader reader;
    const std::string first = make_file("alpha beta\n");
    const std::string empty = make_file("  \n");
    ASSERT_TRUE(open(reader, first.c_str()));
    EXPECT_EQ(drain(reader), (std::vector<std::string> {"alpha", "beta"}));
    // Asking again after the end must give the same answer, not start over or repeat the last
    // word.
    EXPECT_FALSE(next_word(reader));
    close(reader);
    ASSERT_TRUE(open(reader, empty.c_str()));
    EXPECT_FALSE(next_word(reader));
    // "beta" comes from the file before: neither close, open nor a search that finds no word may
    // clear the buffer.
    EXPECT_STREQ(reader.word_buffer, "beta");
    close(reader);
    ASSERT_TRUE(open(reader, first.c_str()));
    EXPECT_EQ(drain(reader), (std::vector<std::string> {"alpha", "beta"}));
    close(reader);
}

TEST(word_reader, a_name_that_cannot_be_opened_fails_creates_nothing_and_the_next_opens)
{
    const std::string good = make_file("ok\n");
    const std::string folder = good.substr(0, good.rfind('/'));
    const std::string unreadable = make_file("secret\n", "unreadable.txt");
    ::chmod(unreadable.c_str(), 0);
    // The folder is in the list because POSIX lets a directory be opened for reading, so a
    // successful open call alone does not show that a file was found.
    std::vector<std::string> bad = {folder + "/missing.txt", folder + "/missing/dir/file", folder, ""};
    if (::access(unreadable.c_str(), R_OK) != 0)
        bad.push_back(unreadable); // root reads every file, so only without root
    word_reader reader;
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(open(reader, name.c_str()));
        EXPECT_FALSE(next_word(reader));
        // The capture spans both calls, so the message must appear exactly once: open reports the
        // failure, and next_word on the unopened reader adds nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't open the file to be read from\n");
        close(reader);
        // The folder and the unreadable file were there beforehand; any other name must still be
        // absent, which it would not be if opening created files.
        EXPECT_EQ(exists(name), name == folder || name == unreadable);
        // Uses the same reader again, to show that a failed open leaves nothing behind that spoils
        // the next one.
        ASSERT_TRUE(open(reader, good.c_str()));
        EXPECT_EQ(drain(reader), (std::vector<std::string> {"ok"}));
        close(reader);
    }
}

TEST(word_reader, closing_mid_file_starts_the_next_file_afresh)
{
    const std::string file = make_file("one two three\x1a four");
    word_reader reader;
    close(reader); // a reader that is not open only clears its marks
    ASSERT_TRUE(open(reader, file.c_str()));
    ASSERT_TRUE(next_word(reader));
    // Closes with "two" and "three" still unread; the next open must begin at "one" again, not go
    // on from bytes already read in.
    close(reader);
    ASSERT_TRUE(open(reader, file.c_str()));
    EXPECT_EQ(drain(reader), (std::vector<std::string> {"one", "two", "three"}));
    close(reader);
    // The pass before this one ended at the Ctrl-Z, so this opening shows that the mark of a met
    // end does not carry over to the next file.
    ASSERT_TRUE(open(reader, file.c_str()));
    EXPECT_EQ(drain(reader), (std::vector<std::string> {"one", "two", "three"}));
    close(reader);
}

TEST(word_reader, opening_neither_truncates_nor_writes_the_file)
{
    const std::string file = make_file("keep me\n");
    word_reader reader;
    ASSERT_TRUE(open(reader, file.c_str()));
    drain(reader);
    close(reader);
    // Read back after a full pass and a close, so a change made at any of those steps would show.
    EXPECT_EQ(read_whole_file(file), "keep me\n");
}

} // namespace
