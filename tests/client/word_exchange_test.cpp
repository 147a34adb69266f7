// Stop and wait over a scripted socket layer: the calls beneath the Windows
// Sockets names are replaced, so every answer of the peer can be chosen.
#include "transfer/word_exchange.h"

#include "support/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// What the fake socket layer answers to each call, in order; a negative
// value fails the call with that errno.
struct script {
    std::deque<long> send_answers; // 0 = accept the whole message
    // Bytes received by each call. Here 0 means the peer has closed, unlike in send_answers, and a
    // call past the end of the list receives one byte.
    std::deque<long> recv_answers;
    std::vector<std::string> sent;  // one entry per send call
    std::vector<std::string> calls; // "send" / "recv", in order
    std::size_t recv_length = 0;
};

// The script that the fakes answer from, since plain functions cannot reach the fixture. It does
// not own the script, and is set only between SetUp and TearDown.
script* active = nullptr;

// Takes the next scripted answer, or `otherwise` once they run out, so a case lists answers only
// as far as the last one that matters.
long next_answer(std::deque<long>& answers, long otherwise)
{
    if (answers.empty())
        return otherwise;
    const long answer = answers.front();
    answers.pop_front();
    return answer;
}

// Enters each attempt in `calls`, but in `sent` only the bytes accepted, so a failed attempt
// leaves no entry there. A positive answer caps what is taken, which is how a short send is
// played.
ssize_t fake_send(int, const void* data, std::size_t length, int)
{
    active->calls.emplace_back("send");
    const long answer = next_answer(active->send_answers, 0);
    if (answer < 0) {
        errno = static_cast<int>(-answer);
        return -1;
    }
    const std::size_t taken = answer == 0 ? length : std::min(length, static_cast<std::size_t>(answer));
    active->sent.emplace_back(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
}

// Notes the buffer size offered, then fills as many bytes as the answer says. A scripted answer
// must therefore not exceed that size, 1024 in these transfers.
ssize_t fake_recv(int, void* buffer, std::size_t length, int)
{
    active->calls.emplace_back("recv");
    active->recv_length = length;
    const long answer = next_answer(active->recv_answers, 1);
    if (answer < 0) {
        errno = static_cast<int>(-answer);
        return -1;
    }
    std::memset(buffer, 'r', static_cast<std::size_t>(answer));
    return answer;
}

class word_exchange : public testing::Test {
protected:
    void SetUp() override
    {
        // The real calls are saved before any is replaced, because TearDown puts the whole table
        // back from this copy.
        saved = system_socket_calls;
        system_socket_calls.send = fake_send;
        system_socket_calls.recv = fake_recv;
        active = &peer;
    }
    void TearDown() override
    {
        system_socket_calls = saved;
        active = nullptr;
        // transfer leaves the reader open, so it is closed here; a case that transfers more than
        // once has to close it between files itself.
        close(reader);
    }

    // Transfers a file of `bytes` and returns what the console showed.
    std::string transfer(const std::string& bytes)
    {
        const std::string path = make_file(bytes);
        EXPECT_TRUE(open(reader, path.c_str()));
        testing::internal::CaptureStdout();
        // The fakes ignore their descriptor argument, so no socket needs to stand behind the 3.
        transfer_file(reader, 3);
        return testing::internal::GetCapturedStdout();
    }

    socket_calls saved {};
    script peer;
    word_reader reader;
};

TEST_F(word_exchange, each_word_is_one_send_of_its_bytes_and_a_nul_then_one_receive)
{
    EXPECT_EQ(transfer("alpha beta\n"), "");
    EXPECT_EQ(peer.sent, (std::vector<std::string> {"alpha\0"s, "beta\0"s}));
    // The strict alternation is the point: no word may go out before the reply to the one before
    // it has been received.
    EXPECT_EQ(peer.calls, (std::vector<std::string> {"send", "recv", "send", "recv"}));
    EXPECT_EQ(peer.recv_length, 1024u);
}

TEST_F(word_exchange, a_word_is_sent_up_to_its_first_nul)
{
    struct row {
        const char* name;
        std::string file;
        std::vector<std::string> sent;
    };
    // The cut is made per piece of up to 999 bytes, not per word. With 1001 x's before the nul,
    // the first piece goes out whole and the second, "xx", nul, "yz", is sent as "xx" and a nul.
    // With 998, the nul is the 999th byte, so "yz" becomes a piece of its own and is sent.
    const row rows[] = {
        {"inside", "ab\0cd\0e ef"s, {"ab\0"s, "ef\0"s}},
        {"first", "\0lead x"s, {"\0"s, "x\0"s}},
        {"in a later piece", std::string(1001, 'x') + "\0yz"s, {std::string(999, 'x') + "\0"s, "xx\0"s}},
        {"last byte of a piece", std::string(998, 'x') + "\0yz"s, {std::string(998, 'x') + "\0"s, "yz\0"s}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears answers and records between rows. The assignment keeps the object in place, so
        // `active` still points at it.
        peer = {};
        transfer(r.file);
        close(reader);
        EXPECT_EQ(peer.sent, r.sent);
    }
}

TEST_F(word_exchange, a_short_or_interrupted_send_is_carried_on_to_the_last_byte)
{
    // The message is "alpha" and a nul, six bytes. Two are taken, the interrupted call takes none,
    // one more is taken, and the final 0 accepts the remaining "ha" and nul. The receive comes
    // only after that.
    peer.send_answers = {2, -EINTR, 1, 0};
    EXPECT_EQ(transfer("alpha\n"), "");
    EXPECT_EQ(peer.sent, (std::vector<std::string> {"al", "p", "ha\0"s}));
    EXPECT_EQ(peer.calls, (std::vector<std::string> {"send", "send", "send", "send", "recv"}));
}

TEST_F(word_exchange, a_failed_send_is_reported_and_the_reply_still_awaited)
{
    // The first word is accepted and the second fails with EPIPE, 32 on Linux. A receive still
    // follows the failure, and the third word is then sent as usual.
    peer.send_answers = {0, -EPIPE};
    EXPECT_EQ(transfer("one two three\n"), "Error sending data to server: 32\n");
    EXPECT_EQ(peer.calls, (std::vector<std::string> {"send", "recv", "send", "recv", "send", "recv"}));
}

TEST_F(word_exchange, a_closed_connection_or_a_failed_receive_ends_the_file)
{
    // A closure is no failure of any call, and the receive that meets it
    // succeeds: as in Windows Sockets, that leaves the code at 0.
    struct row {
        const char* name;
        std::deque<long> send_answers;
        std::deque<long> recv_answers;
        std::string console;
        std::size_t sends;
    };
    // The number of sends shows where the file was given up: a reply of 1 and then 0 stops it
    // after two words of four. An interrupted receive is repeated without sending again, so that
    // row still makes four sends. When a send fails and the receive does too, both reports appear,
    // the send's first.
    const row rows[] = {
        {"closure after the second word", {}, {1, 0}, "End of Data return value 0\n", 2},
        {"reset", {}, {1, 1, -ECONNRESET}, "Error, connecting to server: 104\n", 3},
        {"interrupted receive is retried", {}, {-EINTR, 1, 1, 1}, "", 4},
        {"send fails, then closure",
         {-EPIPE},
         {0},
         "Error sending data to server: 32\nEnd of Data return value 0\n",
         1},
        {"send fails, then reset",
         {-ECONNRESET},
         {-ECONNRESET},
         "Error sending data to server: 104\nError, connecting to server: 104\n",
         1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        peer = {};
        peer.send_answers = r.send_answers;
        peer.recv_answers = r.recv_answers;
        EXPECT_EQ(transfer("w1 w2 w3 w4\n"), r.console);
        close(reader);
        EXPECT_EQ(std::count(peer.calls.begin(), peer.calls.end(), "send"), static_cast<long>(r.sends));
    }
}

TEST_F(word_exchange, a_file_without_words_sends_nothing)
{
    EXPECT_EQ(transfer(" \r\n\t"), "");
    // Neither call is made: with no word sent, there is no reply to wait for.
    EXPECT_TRUE(peer.calls.empty());
}

} // namespace
