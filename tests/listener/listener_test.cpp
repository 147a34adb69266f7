// Runs the built display_listener in a private network namespace and talks
// to it as a raw client, so every case sees exactly the bytes it sent. With
// WORDFEED_TEST_LISTENER=windows the listener is the Windows one, under Wine.
#include "support/eventually.h"
#include "support/listener_fixture.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <iterator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

// Longest run of a word's bytes that the tests expect on one display line. A word of 1024 bytes is
// one line with no empty line after it; byte 1025 starts a second line.
constexpr std::size_t WORD_PIECE_SIZE = 1024;
constexpr int WAIT_MS = 30000; // for what comes at once on an idle machine
// Several tests spell this byte as "\x06" in their expected answers instead of using the constant,
// so a change here has to be made there too.
constexpr char REPLY_BYTE = 0x06;
// Winsock's codes for the errors the Windows listener reports here.
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAECONNRESET = 10054;

// The tests' own reckoning of the checksum in the listener's closing line, so they compare two
// separate computations over the same bytes. It is constexpr so that the checks below run while
// compiling.
constexpr std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char byte : bytes) {
        // The cast matters for bytes from 0x80 up. Where char is signed, 0xff would widen to 64
        // one bits and flip the whole hash instead of its low eight bits, and the tests that send
        // high bytes would expect a wrong sum.
        hash ^= static_cast<unsigned char>(byte);
        // The product is meant to wrap modulo 2^64, which unsigned arithmetic guarantees. Mixing
        // the byte in before multiplying is what makes this FNV-1a; the other order is FNV-1 and
        // gives other sums.
        hash *= 0x100000001b3ull;
    }
    return hash;
}
// Known results of the algorithm, checked at compile time: a slip in the function stops the build
// instead of showing up as puzzling summary lines in many tests.
static_assert(fnv1a64("") == 0xcbf29ce484222325ull);
static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cull);
static_assert(fnv1a64("foobar") == 0x85944171f73967e8ull);

// Builds the exact line expected when a connection ends. `words` counts finished words, `bytes` is
// everything sent, NULs and an unfinished tail included: for "done\0half" that is 1 word and 9
// bytes. Pass a std::string made with the s suffix, since a plain literal turned into a
// string_view ends at its first NUL.
std::string summary_line(std::uint64_t words, std::string_view bytes)
{
    // Room for the longest line: the fixed text takes 43 characters, two 64-bit numbers up to 20
    // each, the hash 16, newline and terminator 2, which makes 101.
    char line[128];
    static_cast<void>(std::snprintf(
        line, sizeof line, "connection closed: %llu words, %zu bytes, fnv1a64 %016llx\n",
        static_cast<unsigned long long>(words), bytes.size(), static_cast<unsigned long long>(fnv1a64(bytes))));
    return line;
}

// Counts the places where `part` begins, overlapping ones too, because the search moves on by one
// character. To count NULs, pass "\0"s: without the suffix the argument becomes an empty string,
// which matches at every position and gives text.size() + 1.
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Splits at newlines and keeps empty lines, which stand for empty words on the display. Text after
// the last newline is dropped: "one\ntwo" gives only "one", so a line still being written is not
// taken for a finished one.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class display_listener : public listener_fixture {
protected:
    // Stops at the first step that fails. The client belongs to the caller, so the connection
    // outlives this call and the test decides when it ends.
    bool start_and_connect(const std::vector<std::string>& options, raw_client& client)
    {
        return start(options) && connect_to(client);
    }

    // The same, and `first` sent and answered.
    bool start_and_exchange(const std::vector<std::string>& options, raw_client& client, std::string_view first,
                            std::string& answers)
    {
        // The answers are added to what the string already holds, so a test can gather the replies
        // of several exchanges, even of several clients, and check them once at the end.
        return start_and_connect(options, client) && exchange(client, first, answers);
    }

    // Standard error without the line that announces each client, whose
    // port differs from run to run.
    std::string diagnostics_but_arrivals() const
    {
        std::string kept;
        for (const std::string& line : lines_of(diagnostics()))
            if (line.rfind("connection from 127.0.0.1:", 0) != 0)
                kept += line + "\n";
        return kept;
    }
    std::string announcements() const
    {
        std::string kept;
        for (const std::string& line : lines_of(diagnostics()))
            if (line.rfind("connection from ", 0) == 0)
                kept += line.substr(0, line.rfind(':')) + "\n";
        return kept;
    }
};

// --- framing and display ---------------------------------------------------

struct framing_case {
    const char* name;
    // Each element goes out in a send of its own, so the boundaries between elements are the cuts
    // under test.
    std::vector<std::string> writes;
    // The display lines expected without --quiet, one for each word or each piece of a long word.
    // Their number can therefore differ from the number of answers.
    std::vector<std::string> shown;
};

// The letters run through the alphabet by position, so a piece cut at the wrong place cannot look
// right. Since 1024 % 26 is 10, the second piece of a long word starts with 'k', and the third, at
// 2048, with 'u'.
std::string letters(std::size_t size)
{
    std::string text;
    for (std::size_t index = 0; index < size; ++index)
        text += static_cast<char>('a' + index % 26);
    return text;
}

std::vector<framing_case> framing_cases()
{
    // 2148 bytes, which must come out as lines of 1024, 1024 and 100 characters: two full pieces
    // and a remainder.
    const std::string long_word = letters(2 * WORD_PIECE_SIZE + 100);
    const std::string full_word = letters(WORD_PIECE_SIZE);
    // The s suffix keeps the NULs inside the literals. In "cuts inside and between words" the four
    // writes join to abc\0def\0\0g\0, so the words are "abc", "def", an empty one and "g",
    // although no write ends where a word does until the last.
    return {
        {"one word per write", {"alpha\0"s, "beta\0"s}, {"alpha", "beta"}},
        {"word split across writes", {"wo"s, "r"s, "d\0"s}, {"word"}},
        {"several words in one write", {"a\0bb\0ccc\0"s}, {"a", "bb", "ccc"}},
        {"cuts inside and between words", {"ab"s, "c\0de"s, "f\0\0g"s, "\0"s}, {"abc", "def", "", "g"}},
        {"lone NULs are empty words", {"\0\0"s}, {"", ""}},
        {"control, high bytes, space and backslash escaped",
         {"\x01\t\n\x1f \x7f\x80\xff\0"s, "a\\b~!\0"s},
         {R"(\x01\x09\x0a\x1f\x20\x7f\x80\xff)", R"(a\\b~!)"}},
        {"word longer than the buffer is shown in pieces",
         {long_word + '\0', "next\0"s},
         {long_word.substr(0, WORD_PIECE_SIZE), long_word.substr(WORD_PIECE_SIZE, WORD_PIECE_SIZE),
          long_word.substr(2 * WORD_PIECE_SIZE), "next"}},
        {"word of exactly the buffer size is one line", {full_word + '\0'}, {full_word}},
    };
}

TEST_F(display_listener, splits_the_stream_at_each_nul_and_answers_every_word_once)
{
    for (const framing_case& framing : framing_cases()) {
        // Only the display may differ between the two runs; answers, exit status and summary are
        // held to the same values with and without --quiet.
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(framing.name) + (quiet ? " (--quiet)" : ""));
            std::vector<std::string> args {"--once"};
            if (quiet)
                args.push_back("--quiet");
            raw_client client;
            ASSERT_TRUE(start_and_connect(args, client));
            std::string sent;
            for (const std::string& piece : framing.writes) {
                ASSERT_TRUE(send_bytes(client, piece));
                sent += piece;
                // Gives the listener time to read each piece by itself. Sent back to back, the
                // pieces could reach it in one read and the cuts would go untested, though the
                // expected result would be the same.
                sleep_ms(20);
            }
            // Answers are owed per NUL, not per display line. The long-word case sends two NULs
            // and so expects two answers, while its display has four lines.
            std::size_t words = count_of(sent, "\0"s);
            std::string answers;
            ASSERT_TRUE(receive_exactly(client, answers, words));
            // Whatever else arrives before the connection ends is added to `answers`, so an answer
            // too many breaks the comparison below just as a missing one would.
            ASSERT_TRUE(finish_and_drain(client, answers));
            EXPECT_EQ(answers, std::string(words, REPLY_BYTE));
            EXPECT_EQ(finish(), 0);
            EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.1:32767\n" + summary_line(words, sent));
            EXPECT_EQ(announcements(), "connection from 127.0.0.1\n");
            if (quiet) {
                EXPECT_EQ(shown(), "");
            } else {
                EXPECT_EQ(lines_of(shown()), framing.shown);
            }
        }
    }
}

// The Windows listener shows UTF-8 so whatever its locale.
TEST_F(display_listener, shows_utf8_as_text_in_a_utf8_locale_and_escapes_what_could_steer_the_terminal)
{
    // Has to come before the start, because a program takes its locale from the environment it is
    // started with.
    use_locale("C.UTF-8");
    raw_client client;
    ASSERT_TRUE(start_and_connect({"--once"}, client));
    // Six words, hence six answers. A \x escape swallows every hex digit after it, so the '2'
    // behind \x9b is written \x32; "\x9b2" would be read as a single number too large for a char.
    const std::string words = "Gr\u00fc\u00dfe\0\u65e5\u672c\0\x1b]0;title\x07x\0a\u202e\x62\0\xc3\0\x9b\x32J\0"s;
    ASSERT_TRUE(send_bytes(client, words));
    std::string answers;
    ASSERT_TRUE(receive_exactly(client, answers, 6));
    ASSERT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(finish(), 0);
    // Valid text stays readable, the rest turns into escapes byte by byte. U+202E is valid UTF-8
    // but reverses the direction of what follows, so its three bytes e2 80 ae are escaped. 0xc3
    // opens a two-byte character that never comes, and 0x9b alone is not UTF-8 but starts a
    // control sequence on 8-bit terminals.
    EXPECT_EQ(lines_of(shown()),
              (std::vector<std::string> {"Gr\u00fc\u00dfe", "\u65e5\u672c", R"(\x1b]0;title\x07x)",
                                         R"(a\xe2\x80\xaeb)", R"(\xc3)", R"(\x9b2J)"}));
}

// --- answers -----------------------------------------------------------------

struct reply_case {
    const char* name;
    std::vector<std::string> args;
    // The whole answer to one word, both parts together when it is split.
    std::size_t bytes_per_word;
    std::size_t first_arrival; // 0: however TCP delivers them
};

// With --split-reply each word is one more chance to see the two parts arrive apart, and one
// success in eight is enough.
constexpr const char* ANSWERED_WORDS[] = {"one", "two", "three", "four", "five", "six", "seven", "eight"};

TEST_F(display_listener, answers_each_word_with_the_configured_reply)
{
    // A split answer of 5 bytes comes as 3 and then 2. Without --reply-bytes the split adds a
    // second byte to the usual one, so 2 bytes in all with 1 first. In the default case the first
    // arrival is already the whole answer.
    const reply_case cases[] = {
        {"default", {}, 1, 1},
        {"--reply-bytes 5", {"--reply-bytes", "5"}, 5, 0},
        {"--reply-bytes 65536", {"--reply-bytes", "65536"}, 65536, 0},
        {"--split-reply sends a second 1-byte answer", {"--split-reply"}, 2, 1},
        {"--split-reply --reply-bytes 5", {"--split-reply", "--reply-bytes", "5"}, 5, 3},
    };
    for (const reply_case& reply : cases) {
        SCOPED_TRACE(reply.name);
        std::vector<std::string> args {"--once", "--quiet"};
        args.insert(args.end(), reply.args.begin(), reply.args.end());
        raw_client client;
        ASSERT_TRUE(start_and_connect(args, client));
        // A reader held up past the gap between the two parts (a loaded
        // machine, an emulator) gets both in one receive; the split must
        // show at least once, and never as other sizes.
        std::string answers;
        std::size_t splits_seen = 0;
        for (const char* word : ANSWERED_WORDS) {
            // The next word goes out only when the last answer is complete, so a receive cannot
            // mix the end of one answer with the start of another.
            ASSERT_TRUE(send_bytes(client, word + "\0"s));
            std::string first;
            if (reply.first_arrival != 0) {
                ASSERT_GT(receive_within(client, first, WAIT_MS), 0);
                EXPECT_TRUE(first.size() == reply.first_arrival || first.size() == reply.bytes_per_word)
                    << "word " << word << ": " << first.size() << " bytes first";
                if (first.size() == reply.first_arrival)
                    ++splits_seen;
            }
            // Fetches what is still owed: with 3 of 5 bytes in hand that is 2, with a whole answer
            // 0. Where no first arrival was taken, `first` is empty and this reads the full
            // answer.
            ASSERT_TRUE(receive_exactly(client, first, reply.bytes_per_word - first.size()));
            answers += first;
        }
        if (reply.first_arrival != 0) {
            EXPECT_GT(splits_seen, 0u) << "every answer came whole";
        }
        ASSERT_TRUE(finish_and_drain(client, answers));
        EXPECT_EQ(answers, std::string(std::size(ANSWERED_WORDS) * reply.bytes_per_word, REPLY_BYTE));
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(display_listener, close_after_ends_cleanly_and_still_shows_later_words)
{
    raw_client client;
    std::string answers;
    ASSERT_TRUE(start_and_exchange({"--once", "--close-after", "2"}, client, "w1\0"s, answers));
    ASSERT_TRUE(exchange(client, "w2\0"s, answers));
    // A result of 0 is an orderly end of the stream after the second answer. A reset or a wait
    // that runs out would give -1, and errno then tells which.
    EXPECT_EQ(receive_within(client, answers, WAIT_MS), 0) << std::strerror(errno);
    EXPECT_EQ(answers, "\x06\x06");

    // Leaves time for a premature "connection closed" to appear; checked at once, its absence
    // would prove little.
    sleep_ms(100);
    EXPECT_EQ(count_of(diagnostics_but_arrivals(), "connection closed"), 0u)
        << "the listener must wait for the client to close";
    // Only the listener's sending direction has ended, so the client can still send. This word
    // must be shown and counted but gets no answer, which the empty `after` below confirms.
    ASSERT_TRUE(send_bytes(client, "w3\0"s));
    ASSERT_TRUE(wait_for_shown_lines(3));
    EXPECT_EQ(lines_of(shown()), (std::vector<std::string> {"w1", "w2", "w3"}));

    std::string after;
    EXPECT_TRUE(finish_and_drain(client, after)) << std::strerror(errno);
    EXPECT_EQ(after, "");
    EXPECT_EQ(finish(), 0);
    // Three words in the summary against two answers: the count is of words received, not of words
    // answered.
    EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.1:32767\n" + summary_line(3, "w1\0w2\0w3\0"s));
}

TEST_F(display_listener, reset_after_resets_instead_of_answering_the_next_word)
{
    raw_client client;
    std::string answers;
    ASSERT_TRUE(start_and_exchange({"--once", "--reset-after", "1"}, client, "w1\0"s, answers));
    ASSERT_TRUE(send_bytes(client, "w2\0"s));
    // Cleared so that an ECONNRESET left by an earlier call cannot pass for the one expected here.
    errno = 0;
    EXPECT_EQ(receive_within(client, answers, WAIT_MS), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    EXPECT_EQ(answers, "\x06");
    EXPECT_EQ(finish(), 0);
    // The word that triggers the reset is still shown and counted. The exact diagnostics below
    // also hold that a reset the listener makes itself is not reported as a connection error, and
    // the exit status stays 0.
    EXPECT_EQ(lines_of(shown()), (std::vector<std::string> {"w1", "w2"}));
    EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.1:32767\n" + summary_line(2, "w1\0w2\0"s));
}

// --- pacing --------------------------------------------------------------------

struct pace_case {
    const char* name;
    const char* pace_option;
    std::string first;         // sent at once
    std::string before_reply;  // sent while the listener still paces word 1
    std::string after_replies; // sent once every word so far is answered
    // Whether the listener must report bytes that came before the reply to word 1. An unfinished
    // word counts as well: a lone "t" is enough.
    bool early;
};

TEST_F(display_listener, pacing_holds_the_answer_and_reports_clients_that_do_not_wait)
{
    const pace_case cases[] = {
        {"client waits for every answer", "--pace", "one\0"s, "", "two\0"s, false},
        {"two words in one write", "--pace", "one\0two\0"s, "", "last\0"s, true},
        {"second word sent before the answer", "--pace", "one\0"s, "two\0"s, "last\0"s, true},
        {"start of the next word before the answer", "--pace", "one\0"s, "t"s, "wo\0"s, true},
        {"--delay is the same option", "--delay", "one\0two\0"s, "", "last\0"s, true},
    };
    for (const pace_case& pace : cases) {
        SCOPED_TRACE(pace.name);
        raw_client client;
        ASSERT_TRUE(start_and_connect({"--once", pace.pace_option, "250"}, client));
        std::string answers;
        ASSERT_TRUE(send_bytes(client, pace.first));
        // -1 here means that nothing came within 50 ms. It also leaves about 200 ms of the 250 ms
        // pace, so that `before_reply` arrives while the first word is still held.
        EXPECT_EQ(receive_within(client, answers, 50), -1) << "answered before the pace ran out";
        if (!pace.before_reply.empty()) {
            ASSERT_TRUE(send_bytes(client, pace.before_reply));
        }
        std::string so_far = pace.first + pace.before_reply;
        // Waits only for the answers already owed. For "one\0" followed by "t" that is one; the
        // "t" gets its answer when "wo\0" completes the word in the next exchange.
        ASSERT_TRUE(receive_exactly(client, answers, count_of(so_far, "\0"s)));
        ASSERT_TRUE(exchange(client, pace.after_replies, answers));
        ASSERT_TRUE(finish_and_drain(client, answers));
        EXPECT_EQ(finish(), 0);
        std::string sent = so_far + pace.after_replies;
        EXPECT_EQ(answers, std::string(count_of(sent, "\0"s), REPLY_BYTE));
        // One report for the connection, not one for each early word or byte. `after_replies` is
        // sent when nothing is outstanding and so must not add another.
        EXPECT_EQ(count_of(diagnostics_but_arrivals(), "early: "), pace.early ? 1u : 0u)
            << diagnostics_but_arrivals();
        if (pace.early) {
            EXPECT_EQ(count_of(diagnostics_but_arrivals(), "early: bytes arrived before the reply to word 1\n"),
                      1u);
        }
        // Looks for the summary alone, because the early cases have a further line in the
        // diagnostics. For "one\0t" and "wo\0" it reads 2 words and 8 bytes.
        EXPECT_EQ(count_of(diagnostics_but_arrivals(), summary_line(count_of(sent, "\0"s), sent)), 1u)
            << diagnostics_but_arrivals();
    }
}

// Lines may gather for a moment to go out together, but a word is on the
// display while the next one is held back, and while the client is idle.
TEST_F(display_listener, shows_a_word_while_the_next_is_held_back)
{
    raw_client client;
    std::string answers;
    ASSERT_TRUE(start_and_exchange({"--once", "--pace", "1500"}, client, "one\0"s, answers));
    ASSERT_TRUE(send_bytes(client, "two\0"s));
    // A third of the way into the 1500 ms for which "two" is held: the first word must be on the
    // display by now and the second must not be.
    sleep_ms(500);
    EXPECT_EQ(shown(), "one\n");
    ASSERT_TRUE(receive_exactly(client, answers, 1));
    // The answer may overtake the display line, since lines can be gathered before they are
    // written, so the test waits for the line before comparing.
    ASSERT_TRUE(wait_for_shown_lines(2));
    EXPECT_EQ(shown(), "one\ntwo\n");
    ASSERT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(finish(), 0);
}

// --- connections that end badly ----------------------------------------------------

TEST_F(display_listener, reports_bad_disconnects_and_goes_on_accepting)
{
    // Without --once, so the same listener process has to get through all three clients.
    ASSERT_TRUE(start({}));
    std::string answers;
    {
        raw_client mid_word;
        ASSERT_TRUE(connect_to(mid_word));
        ASSERT_TRUE(exchange(mid_word, "done\0"s, answers));
        // No NUL follows, so these 4 bytes are an unfinished word when the client goes out of
        // scope. They get no answer but do count in the summary's bytes.
        ASSERT_TRUE(send_bytes(mid_word, "half"));
    }
    // Each client waits for the report on the one before it. This keeps the diagnostics in a fixed
    // order, which the exact comparison at the end relies on.
    ASSERT_TRUE(wait_for_diagnostics("connection closed:"));
    {
        raw_client resetting;
        ASSERT_TRUE(connect_to(resetting));
        ASSERT_TRUE(exchange(resetting, "abc\0"s, answers));
        // Lingering switched on with a time of zero makes the close send a reset instead of the
        // normal end of stream.
        linger abort_at_once {1, 0};
        setsockopt(resetting.fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    }
    ASSERT_TRUE(wait_for_diagnostics("connection closed:", 2));
    {
        raw_client polite;
        ASSERT_TRUE(connect_to(polite));
        ASSERT_TRUE(exchange(polite, "next\0"s, answers));
        ASSERT_TRUE(finish_and_drain(polite, answers));
    }
    ASSERT_TRUE(wait_for_diagnostics("connection closed:", 3));
    EXPECT_EQ(answers, "\x06\x06\x06");
    EXPECT_FALSE(has_ended(listener_));
    EXPECT_EQ(lines_of(shown()), (std::vector<std::string> {"done", "abc", "next"}));
    const std::string reset_line = "connection error: " + listener_error_text(ECONNRESET, WSAECONNRESET) + "\n";
    // Where a reset may look like a normal close, the error line is expected only if it is there.
    // For other listeners this is true without looking, so a missing line fails the comparison
    // below.
    const bool reset_seen = !listener_under_test().reset_may_read_as_close ||
                            diagnostics_but_arrivals().find(reset_line) != std::string::npos;
    EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.1:32767\n"
                                          "client disconnected mid-word (4 bytes without NUL)\n" +
                                              summary_line(1, "done\0half"s) + (reset_seen ? reset_line : "") +
                                              summary_line(1, "abc\0"s) + summary_line(1, "next\0"s));
}

TEST_F(display_listener, record_appends_every_received_byte_of_every_connection)
{
    // The file starts with "old" so that a listener that truncates it instead of appending is
    // caught.
    const std::string path = make_file("old", "record");

    // Starts at 1 because a NUL would end the word; the NUL is added once at the end. `first` is
    // then 255 + 1 + 3 = 259 bytes in two words, with control bytes and a backslash that the
    // display would escape but the record must keep raw.
    std::string every_byte;
    for (int byte = 1; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    const std::string first = every_byte + '\0' + "\\x\0"s;
    const std::string second = "z\0tail"s;

    bool started = start({"--quiet", "--record", path});
    if (started) {
        std::string answers;
        raw_client one;
        ASSERT_TRUE(connect_to(one));
        ASSERT_TRUE(send_bytes(one, first));
        ASSERT_TRUE(receive_exactly(one, answers, 2));
        ASSERT_TRUE(finish_and_drain(one, answers));
        ASSERT_TRUE(wait_for_diagnostics("connection closed:"));
        raw_client two;
        ASSERT_TRUE(connect_to(two));
        ASSERT_TRUE(exchange(two, second, answers));
        ASSERT_TRUE(finish_and_drain(two, answers));
        ASSERT_TRUE(wait_for_diagnostics("connection closed:", 2));
    }
    ASSERT_TRUE(started);
    // Read while the listener is still running, so the bytes must have reached the file by the
    // time the summary appears, not just at exit. "tail" has no NUL and is recorded all the same.
    EXPECT_EQ(read_whole_file(path), "old" + first + second);
    EXPECT_EQ(count_of(diagnostics_but_arrivals(), summary_line(2, first)), 1u) << diagnostics_but_arrivals();
}

TEST_F(display_listener, bind_listens_on_the_given_address_only)
{
    ASSERT_TRUE(start({"--once", "--bind", "127.0.0.2"}));
    ASSERT_TRUE(wait_for_diagnostics("\n"));
    EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.2:32767\n");
    {
        raw_client elsewhere;
        // The system refuses this attempt because nothing listens on that address. The listener
        // does not see it, so the one connection that --once allows is still free for the client
        // below.
        EXPECT_FALSE(connect_to(elsewhere, "127.0.0.1"));
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    raw_client client;
    ASSERT_TRUE(connect_to(client, "127.0.0.2"));
    std::string answers;
    ASSERT_TRUE(exchange(client, "hi\0"s, answers));
    ASSERT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(finish(), 0);
}

// --- peers and starters that would break it ----------------------------------------

// However it was started, a report never goes down a connection and a shown
// word never into the record file: each run closes some of descriptors 0 to
// 2 before the listener starts, so that sockets and the record would take
// their numbers if the listener did not fill them first.
TEST_F(display_listener, started_with_standard_descriptors_closed_keeps_reports_and_words_where_they_belong)
{
    // The field holds the reason for skipping and is empty where the test applies.
    if (!listener_under_test().posix_only.empty())
        GTEST_SKIP() << listener_under_test().posix_only;
    struct closed_case {
        const char* closing; // redirections of the shell that starts it
        // Whether standard output stays open in this run; if it does not, there is no display to
        // compare.
        bool output_open;
    };
    const closed_case cases[] = {{"<&- >&- 2>&-", false}, {">&-", false}, {"2>&-", true}, {"<&-", true}};
    const std::string sent = "one\0two\0three\0"s;
    for (const closed_case& closed : cases) {
        SCOPED_TRACE(closed.closing);
        const std::string record = make_file("", "record");
        // The shell takes the listener's path as $0 and the remaining arguments as "$@", applies
        // the redirections and then replaces itself through exec. The process started here is thus
        // the listener itself, and its exit status is not passed on by a shell.
        std::vector<std::string> command {"sh",
                                          "-c",
                                          "exec \"$0\" \"$@\" "s + closed.closing,
                                          listener_under_test().launcher[0],
                                          "--once",
                                          "--record",
                                          record};
        // The fixture's start() is bypassed because the command is a special one, so the listener
        // of the round before has to be stopped by hand before its handle is overwritten.
        stop_program(listener_, 0);
        listener_ = start_program(command);
        // Watches the port itself, since the "listening on" line cannot be waited for in the runs
        // that close standard error.
        ASSERT_TRUE(wait_for_listening_port(LISTENER_PORT, WAIT_MS));
        raw_client client;
        ASSERT_TRUE(connect_to(client));
        std::string answers;
        ASSERT_TRUE(send_bytes(client, sent));
        ASSERT_TRUE(receive_exactly(client, answers, 3));
        ASSERT_TRUE(finish_and_drain(client, answers));
        EXPECT_EQ(finish(), 0);
        // Both comparisons are exact: a report written to the socket would lengthen the answers,
        // and a shown word or a report written to the record's descriptor would lengthen the file.
        EXPECT_EQ(answers, "\x06\x06\x06");
        EXPECT_EQ(read_whole_file(record), sent);
        if (closed.output_open) {
            EXPECT_EQ(lines_of(shown()), (std::vector<std::string> {"one", "two", "three"}));
        }
    }
}

// Sends words of two bytes as fast as the connection takes them, never
// reading an answer, until the listener drops the connection or the bounds
// (64 MiB, WAIT_MS without progress) run out. Returns the bytes sent.
std::size_t send_without_reading(const raw_client& client)
{
    // 32768 words of two bytes make a burst of 64 KiB, so each send offers plenty without building
    // the whole 64 MiB.
    std::string burst;
    for (int word = 0; word < 32768; ++word)
        burst += "w\0"s;
    std::size_t total = 0;
    while (total < std::size_t {64} << 20) {
        pollfd writable {client.fd, POLLOUT, 0};
        // Zero means that the socket took nothing for the whole wait, and a negative result is an
        // error; both end the loop.
        if (poll(&writable, 1, WAIT_MS) <= 0)
            break;
        // poll promises some room, not room for the whole burst, so a blocking send could hang
        // here; MSG_DONTWAIT takes what fits. MSG_NOSIGNAL turns a write to a dropped connection
        // into an error instead of a SIGPIPE that would end the test program.
        ssize_t sent = send(client.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (sent > 0)
            total += static_cast<std::size_t>(sent);
    }
    return total;
}

// Answers of 1000 bytes fill the listener's side in thousands of words where
// 1-byte ones take millions; the path to the drop is the same.
TEST_F(display_listener, drops_a_client_that_never_reads_its_answers_and_serves_the_next)
{
    const std::size_t reply_size = 1000;
    ASSERT_TRUE(start({"--quiet", "--reply-bytes", std::to_string(reply_size)}));
    {
        raw_client greedy;
        ASSERT_TRUE(connect_with_little_room(greedy));
        send_without_reading(greedy);
        // Checked while the client is still connected, so the report cannot be a result of the
        // client going away.
        ASSERT_TRUE(wait_for_diagnostics(" does not read its answers: ")) << diagnostics_but_arrivals();
    }
    ASSERT_TRUE(wait_for_diagnostics("connection closed:"));
    raw_client polite;
    ASSERT_TRUE(connect_to(polite));
    std::string answers;
    std::string sent;
    for (int word = 0; word < 100; ++word) {
        std::string bytes = "word" + std::to_string(word) + '\0';
        ASSERT_TRUE(send_bytes(polite, bytes) && receive_exactly(polite, answers, reply_size));
        sent += bytes;
    }
    ASSERT_TRUE(finish_and_drain(polite, answers));
    ASSERT_TRUE(wait_for_diagnostics("connection closed:", 2));
    EXPECT_EQ(answers, std::string(100 * reply_size, REPLY_BYTE));
    EXPECT_EQ(count_of(diagnostics_but_arrivals(), summary_line(100, sent)), 1u) << diagnostics_but_arrivals();
    EXPECT_FALSE(has_ended(listener_));
}

// Megabytes of answers back up in the listener, but the client starts to
// read them well within the second an answer may wait: it is served whole.
TEST_F(display_listener, serves_a_client_that_reads_its_answers_late)
{
    // 128 answers of 65536 bytes are 8 MiB, asked for with only 256 bytes of words.
    const std::size_t reply_size = 65536;
    const std::size_t words = 128;
    raw_client late;
    ASSERT_TRUE(start({"--once", "--quiet", "--reply-bytes", std::to_string(reply_size)}));
    ASSERT_TRUE(connect_to(late));
    std::string sent;
    for (std::size_t word = 0; word < words; ++word)
        sent += "w\0"s;
    ASSERT_TRUE(send_bytes(late, sent));
    sleep_ms(300);
    std::string answers;
    ASSERT_TRUE(receive_exactly(late, answers, words * reply_size));
    ASSERT_TRUE(finish_and_drain(late, answers));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(answers.size(), words * reply_size);
    // The exact match also rules out a report that the client does not read its answers.
    EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.1:32767\n" + summary_line(words, sent));
}

TEST_F(display_listener, record_fifo_without_a_reader_is_refused_at_once_and_one_with_a_reader_records)
{
    if (!listener_under_test().posix_only.empty())
        GTEST_SKIP() << listener_under_test().posix_only;
    const std::string fifo = make_scratch_folder() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Opening a FIFO for writing normally blocks until someone reads it. The time limit turns such
    // a hang into a failed check on timed_out instead of a stuck test.
    const finished_program refused =
        run_program(listener_command({"--record", fifo}), "", output_target::captured, WAIT_MS);
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.errors, "display_listener: record: cannot open " + fifo +
                                  ": nothing reads it (a FIFO needs its reader started first)\n");

    // O_NONBLOCK lets the reading end open at once although nothing writes yet. Without it this
    // call would wait for the listener, which is started only afterwards.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    raw_client client;
    std::string answers;
    bool exchanged = start_and_exchange({"--once", "--quiet", "--record", fifo}, client, "abc\0"s, answers) &&
                     finish_and_drain(client, answers);
    // The bytes wait in the FIFO while the reader is open. The buffer is larger than the four
    // bytes expected, so surplus ones would show in the comparison.
    char recorded[16] {};
    ssize_t got = read(reader, recorded, sizeof recorded);
    close(reader);
    // Asserted only after the descriptor is closed, because a failed ASSERT leaves the test at
    // once.
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(std::string(recorded, got > 0 ? static_cast<std::size_t>(got) : 0), "abc\0"s);
}

TEST_F(display_listener, a_port_already_taken_is_reported_and_ends_the_listener_with_status_one)
{
    ASSERT_TRUE(start({}));
    const finished_program second =
        run_program(listener_command({"--once"}), "", output_target::captured, WAIT_MS);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(listener_text(second.errors),
              "display_listener: bind 127.0.0.1:32767: " + listener_error_text(EADDRINUSE, WSAEADDRINUSE) + "\n");
    EXPECT_EQ(second.output, "");
    EXPECT_FALSE(has_ended(listener_));
}

// --- the command line --------------------------------------------------------------

struct bad_command {
    std::vector<std::string> options;
    std::string reason; // the line before the usage
};

// Runs the listener with the command's options, which it must refuse:
// status 2, and "display_listener: REASON" then where the usage is on
// standard error, nothing on standard output. The reason stays in sight on
// a terminal of 24 rows: no more than three lines.
void expect_refused(const bad_command& command)
{
    const finished_program run =
        run_program(listener_command(command.options), "", output_target::captured, WAIT_MS);
    EXPECT_EQ(run.exit_status, 2);
    const std::vector<std::string> lines = lines_of(listener_text(run.errors));
    // Guards the two index accesses below. A failed ASSERT returns from this helper only, so the
    // callers' loops go on to their next command.
    ASSERT_GE(lines.size(), 2u) << run.errors;
    EXPECT_LE(lines.size(), 3u) << run.errors;
    EXPECT_EQ(lines[0], "display_listener: " + command.reason);
    EXPECT_EQ(lines[1], "Try 'display_listener --help' for the options.") << run.errors;
    EXPECT_EQ(run.output, "");
}

// Only the Windows listener answers with Winsock's codes.
bool listener_is_windows()
{
    return listener_under_test().winsock_codes;
}

// The views that pace the words: the Windows program has no full-screen one.
std::string paced_views()
{
    return listener_is_windows() ? "--web" : "--screen or --web";
}

TEST_F(display_listener, rejects_invalid_options_with_their_reason_and_status_two)
{
#ifdef WORDFEED_NO_SCREEN
    GTEST_SKIP() << "this listener is built without its full screen, so its usage and messages offer none";
#endif
    // The values sit just outside the limits, such as 4294967296 for a limit of 2^32 - 1, plus one
    // too long for 64 bits. A value is judged before its option's place is: "--wpm 59" alone gets
    // the range message, while "--wpm 400" alone is told which views use it.
    const bad_command cases[] = {
        {{"--bogus"}, "--bogus: no such option"},
        {{"--fullscreen"}, "--fullscreen: no such option"},
        {{"--terminal-bidi"}, "--terminal-bidi: only --screen writes to the terminal"},
        {{"--terminal-bidi=1", "--screen"}, "--terminal-bidi: takes no value"},
        {{"stray"}, "stray: no such option"},
        {{"--pace"}, "--pace: needs a value"},
        {{"--pace", "abc"}, "--pace: 'abc' is not a number of milliseconds from 0 to 3600000"},
        {{"--pace", "-1"}, "--pace: '-1' is not a number of milliseconds from 0 to 3600000"},
        {{"--pace", ""}, "--pace: '' is not a number of milliseconds from 0 to 3600000"},
        {{"--delay", "3600001"}, "--delay: '3600001' is not a number of milliseconds from 0 to 3600000"},
        {{"--reply-bytes", "0"}, "--reply-bytes: '0' is not a number of bytes from 1 to 65536"},
        {{"--reply-bytes", "65537"}, "--reply-bytes: '65537' is not a number of bytes from 1 to 65536"},
        {{"--reply-bytes", "99999999999999999999999"},
         "--reply-bytes: '99999999999999999999999' is not a number of bytes from 1 to 65536"},
        {{"--close-after", "1x"}, "--close-after: '1x' is not a number of words from 0 to 4294967295"},
        {{"--reset-after", "4294967296"},
         "--reset-after: '4294967296' is not a number of words from 0 to 4294967295"},
        {{"--wpm", "59"}, "--wpm: '59' is not a number of words a minute from 60 to 1500"},
        {{"--wpm", "1501"}, "--wpm: '1501' is not a number of words a minute from 60 to 1500"},
        {{"--wpm", "2000"}, "--wpm: '2000' is not a number of words a minute from 60 to 1500"},
        {{"--words", "0"}, "--words: '0' is not a number of words from 1 to 3"},
        {{"--words=4", "--web", "8080"}, "--words: '4' is not a number of words from 1 to 3"},
        {{"--words", "2"}, "--words: only "s + paced_views() + " shows words at a pace"},
        {{"--bind", "300.1.1.1"}, "--bind: '300.1.1.1' is not a dotted IPv4 address"},
        {{"--bind", "localhost"}, "--bind: 'localhost' is not a dotted IPv4 address"},
        {{"--bind", "::1"}, "--bind: '::1' is not a dotted IPv4 address"},
        {{"--record", ""}, "--record: the file name is empty"},
        {{"--once", "--reply-bytes"}, "--reply-bytes: needs a value"},
        {{"--pace="}, "--pace: '' is not a number of milliseconds from 0 to 3600000"},
        {{"--pace=abc"}, "--pace: 'abc' is not a number of milliseconds from 0 to 3600000"},
        {{"--bind=localhost"}, "--bind: 'localhost' is not a dotted IPv4 address"},
        {{"--bogus=1"}, "--bogus: no such option"},
        {{"--once=yes"}, "--once: takes no value"},
        {{"--help=1"}, "--help: takes no value"},
        {{"--version=1"}, "--version: takes no value"},
        {{"--yield-after", "0"}, "--yield-after: '0' is not a number of seconds from 1 to 86400"},
        {{"--yield-after=86401"}, "--yield-after: '86401' is not a number of seconds from 1 to 86400"},
        {{"--web"}, "--web: needs a value"},
        {{"--web", "0"}, "--web: '0' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)"},
        {{"--web=65536"}, "--web: '65536' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)"},
        {{"--web", ":8327"}, "--web: ':8327' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)"},
        {{"--web", "127.0.0.1:"},
         "--web: '127.0.0.1:' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)"},
        {{"--web", "localhost:8327"},
         "--web: 'localhost:8327' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)"},
        {{"--web", "1111.2222.3333.4444:80"},
         "--web: '1111.2222.3333.4444:80' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)"},
        {{"--wpm", "400"}, "--wpm: only "s + paced_views() + " shows words at a pace"},
        {{"--wpm=400", "--quiet"}, "--wpm: only "s + paced_views() + " shows words at a pace"},
        {{"--web", "8080", "--web-threads", "0"}, "--web-threads: '0' is not a number of threads from 1 to 64"},
        {{"--web", "8080", "--web-threads=65"}, "--web-threads: '65' is not a number of threads from 1 to 64"},
        {{"--web", "8080", "--web-viewers", "0"},
         "--web-viewers: '0' is not a number of viewers from 1 to 1000000"},
        {{"--web-threads", "4"}, "--web-threads: only --web serves browsers"},
        {{"--web-viewers=10", "--quiet"}, "--web-viewers: only --web serves browsers"},
    };
    for (const bad_command& command : cases) {
        // The brackets make empty values visible in a failure: "--pace" with an empty value is
        // traced as "[--pace] []".
        std::string trace;
        for (const std::string& option : command.options)
            trace += "[" + option + "] ";
        SCOPED_TRACE(trace);
        expect_refused(command);
    }
}

// The options of the NATS link ask things of one another; a build without
// the client library (Windows, or none found) refuses them, and says so in
// its usage.
TEST_F(display_listener, the_cluster_options_are_refused_with_the_reason_where_they_cannot_work)
{
    const std::string urls = "nats://127.0.0.1:4222";
    // Stays empty where the listener has no NATS client library, either by the build macro or
    // because it is the Windows one. That emptiness picks the other set of cases further down.
    std::vector<bad_command> cases;
#ifndef WORDFEED_NO_CLUSTER
    // Sign-in files good in themselves, read before the options are weighed together.
    const std::string folder = make_scratch_folder();
    const std::string user = folder + "/user";
    const std::string credentials = folder + "/creds";
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before a listener reads them. The chmod calls then limit them to their owner,
    // whatever the umask gave.
    std::ofstream(user) << "viewer:secret\n";
    std::ofstream(credentials) << "-----BEGIN NATS USER JWT-----\nx\n-----BEGIN USER NKEY SEED-----\ny\n";
    chmod(user.c_str(), 0600);
    chmod(credentials.c_str(), 0600);
    if (!listener_is_windows())
        cases = {
            {{"--publish", urls}, "--display: --publish and --follow need the presentation's name"},
            {{"--publish", urls, "--follow", urls, "--display", "a"},
             "--publish, --follow: a listener publishes or follows, not both"},
            {{"--follow", urls, "--display", "a"}, "--follow: a follower serves its viewers on --web [ADDR:]PORT"},
            {{"--publish", urls, "--display", "a", "--no-steer"},
             "--no-steer: only a follower (--follow) has pages that may not steer"},
            {{"--display", "a"}, "--display, --nats-*: mean nothing without --publish or --follow"},
            {{"--nats-creds", credentials}, "--display, --nats-*: mean nothing without --publish or --follow"},
            {{"--nats-ca", "/x"}, "--display, --nats-*: mean nothing without --publish or --follow"},
            {{"--publish", urls, "--display", "a.b"},
             "--display: 'a.b' is not a name of letters, digits, '-' and '_' (at most 64)"},
            {{"--publish", urls, "--display", std::string(65, 'a')},
             "--display: '" + std::string(65, 'a') +
                 "' is not a name of letters, digits, '-' and '_' (at most 64)"},
            {{"--publish", urls, "--display", "a", "--nats-creds", credentials, "--nats-user", user},
             "--nats-creds, --nats-user: one way to sign in, not both"},
            {{"--publish", ""}, "--publish: the value is empty"},
        };
#endif
    if (cases.empty())
        cases = {{{"--publish", urls, "--display", "a"}, "--publish: this build has no NATS client library"},
                 {{"--follow", urls}, "--follow: this build has no NATS client library"}};
    for (const bad_command& command : cases) {
        SCOPED_TRACE(command.reason);
        expect_refused(command);
    }
    const finished_program help = run_program(listener_command({"--help"}), "", output_target::captured, WAIT_MS);
    // Derived from the set of cases that was used, so the usage is held to the same answer as the
    // refusals: the "not in this build" note must be absent with the library and present without
    // it.
    const bool linked = cases.front().reason.find("no NATS") == std::string::npos;
    EXPECT_EQ(help.output.find("--publish and --follow (a NATS cluster) are not in this build") ==
                  std::string::npos,
              linked)
        << help.output;
}

TEST_F(display_listener, help_prints_usage_and_exits_zero)
{
#ifdef WORDFEED_NO_SCREEN
    GTEST_SKIP() << "this listener is built without its full screen, so its usage and messages offer none";
#endif
    const finished_program run = run_program(listener_command({"--help"}), "", output_target::captured, WAIT_MS);
    EXPECT_EQ(run.exit_status, 0);
    const std::string output = listener_text(run.output);
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(output.rfind("usage: display_listener", 0), 0u) << output;
    EXPECT_EQ(output.find("<bare LF>"), std::string::npos) << output;
    EXPECT_EQ(run.errors, "");
    for (const char* option :
         {"--bind ADDR", "--once", "--quiet", "--web [ADDR:]PORT", "--token-file FILE", "--wpm N",
          "--web-threads N", "--web-viewers N", "--yield-after S", "--pace MS", "--delay MS", "--reply-bytes R",
          "--split-reply", "--close-after N", "--reset-after N", "--record FILE", "--version", "--help, -h"})
        EXPECT_NE(output.find("\n  "s + option), std::string::npos) << option << " is not explained";
    // The Windows program has no full-screen display, so its usage offers none.
    EXPECT_EQ(output.find("--screen") != std::string::npos, !listener_is_windows()) << output;
}

// A listener without the full screen says, when asked for it, what its
// build lacks and what shows the words instead.
TEST_F(display_listener, a_build_without_the_full_screen_says_what_it_lacks)
{
#ifdef WORDFEED_NO_SCREEN
    constexpr bool built_with_screen = false;
#else
    constexpr bool built_with_screen = true;
#endif
    // The test is for listeners that lack the screen, by their build or because they are the
    // Windows program; the others have nothing to refuse.
    if (built_with_screen && !listener_is_windows())
        GTEST_SKIP() << "this listener has its full screen";
    const finished_program run =
        run_program(listener_command({"--once", "--screen"}), "", output_target::captured, WAIT_MS);
    EXPECT_EQ(run.exit_status, 1);
    // Ends at the opening bracket, because the reason inside it is not compared; only the text
    // before it and the advice after it are.
    const std::string lacks = listener_is_windows()
                                  ? "display_listener: --screen: the Windows program has no full-screen display ("
                                  : "display_listener: --screen: this build has no full-screen display (";
    const std::string errors = listener_text(run.errors);
    EXPECT_EQ(errors.rfind(lacks, 0), 0u) << errors;
    EXPECT_NE(errors.find("; --web [ADDR:]PORT shows the words in a browser\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("was found"), std::string::npos) << errors;
}

TEST_F(display_listener, version_prints_the_program_and_its_version_and_exits_zero)
{
    const finished_program run =
        run_program(listener_command({"--once", "--version"}), "", output_target::captured, WAIT_MS);
    EXPECT_EQ(run.exit_status, 0);
    const std::string output = listener_text(run.output);
    const std::string start = "display_listener " WORDFEED_VERSION " (text rules: ";
    EXPECT_EQ(output.substr(0, start.size()), start) << output;
    // substr throws when its position lies beyond the end. The min keeps it in range, so output
    // that is too short fails the checks below instead of ending the test with an exception.
    const std::string rules = output.substr(std::min(start.size(), output.size()));
    EXPECT_TRUE(rules.starts_with("ICU ") || rules == "built-in tables)\n") << output;
    EXPECT_TRUE(rules.ends_with(")\n")) << output;
    EXPECT_EQ(run.errors, "");
}

// Accepted values at the ends of their ranges, and the '=' forms; the
// listener starts and listens with each.
TEST_F(display_listener, accepts_each_option_with_its_value_next_or_after_an_equals_sign)
{
    // Mostly the outermost accepted values, such as 1 and 86400 seconds or 60 and 1500 words a
    // minute. The refused 86401, 59 and 1501 lie one step further, so the two tests together pin
    // the limits.
    const std::vector<std::vector<std::string>> commands = {
        {"--yield-after", "1"},
        {"--yield-after=86400", "--pace=0", "--delay=3600000", "--close-after=4294967295"},
        {"--web", "1", "--wpm", "60"},
        {"--web=0.0.0.0:65535", "--wpm=1500"},
        {"--web", "127.0.0.1:8327", "--record=" + make_scratch_folder() + "/record"},
    };
    for (const std::vector<std::string>& options : commands) {
        SCOPED_TRACE(options.front() + " " + options.back());
        const bool started = start(options);
        // A failed start is let through only for the commands that begin with --web, and these
        // must then give the right reason below. For the rest it is a plain failure.
        if (started || options.front().rfind("--web", 0) != 0) {
            EXPECT_TRUE(started);
            continue;
        }
        // A build without the web view refuses --web, and says why.
        stop_program(listener_, 0);
        const finished_program refused =
            run_program(listener_command(options), "", output_target::captured, WAIT_MS);
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_NE(refused.errors.find("--web: this build has no web view"), std::string::npos) << refused.errors;
    }
}

TEST_F(display_listener, the_equals_form_sets_the_same_as_the_next_argument)
{
    raw_client client;
    ASSERT_TRUE(start({"--once", "--bind=127.0.0.2", "--reply-bytes=3", "--close-after=1"}));
    ASSERT_TRUE(connect_to(client, "127.0.0.2"));
    std::string answers;
    ASSERT_TRUE(send_bytes(client, "hi\0"s));
    // No separate receive is needed: the three bytes are collected while draining, and an answer
    // of any other length would fail the comparison.
    ASSERT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(answers, std::string(3, REPLY_BYTE));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(diagnostics_but_arrivals(), "listening on 127.0.0.2:32767\n" + summary_line(1, "hi\0"s));
}

} // namespace
