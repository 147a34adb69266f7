// The listener against what its surroundings may do to it: a standard output
// left non-blocking or closed by its reader, a record file that cannot be
// opened or is read slowly, too few descriptors to accept a client, and a
// character cut where a long word is cut into pieces. Each case is one a
// fault of the listener's once slipped through, or could.
#include "support/eventually.h"
#include "support/listener_fixture.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

constexpr int WAIT_MS = 30000; // for what comes at once on an idle machine
constexpr char REPLY_BYTE = 0x06;

// Reads `fd` until its writers are gone (a terminal's end says EIO), at
// most `timeout_ms` in all.
std::string read_to_the_end(int fd, int timeout_ms)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    char chunk[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        pollfd readable {fd, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
            return text + "<still open>";
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// Both ends of what the listener's standard output is: the one it writes,
// and the one the test reads.
struct output_ends {
    int listener = -1;
    int test = -1;
    ~output_ends()
    {
        for (int fd : {listener, test})
            if (fd >= 0)
                close(fd);
    }
};

void make_pipe(output_ends& ends)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    ends.test = fds[0];
    ends.listener = fds[1];
}

// A terminal in raw mode, so that what the listener writes arrives as it is.
void make_terminal(output_ends& ends)
{
    ends.test = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(ends.test, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(ends.test), 0);
    ASSERT_EQ(unlockpt(ends.test), 0);
    ends.listener = open(ptsname(ends.test), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(ends.listener, 0) << std::strerror(errno);
    termios raw {};
    ASSERT_EQ(tcgetattr(ends.listener, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(ends.listener, TCSANOW, &raw), 0);
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

class listener_faults : public listener_fixture {
protected:
    void SetUp() override
    {
        if (!listener_under_test().posix_only.empty())
            GTEST_SKIP() << "every case here is one of POSIX's own";
        listener_fixture::SetUp();
    }
};

// Sends `words`, each with its NUL, and takes every answer and the
// listener's close. Returns the answers, or what came of them.
std::string send_all_and_finish(const raw_client& client, const std::string& words, std::size_t count)
{
    std::string answers;
    if (!send_bytes(client, words))
        return "<send failed>";
    if (!receive_exactly(client, answers, count))
        return answers + "<only these answers>";
    if (!finish_and_drain(client, answers))
        return answers + "<no close>";
    return answers;
}

std::string padded_word(int number)
{
    std::string digits = std::to_string(10000 + number);
    return "w" + digits.substr(1) + "-" + std::string(90, static_cast<char>('a' + number % 26));
}

// --- standard output ---------------------------------------------------------

// A program run before on the same pipe or terminal can leave its open file
// description non-blocking. Read only 2 s late, far more than the pipe or
// terminal holds has been written by then: the listener waits for room and
// loses no word.
TEST_F(listener_faults, shows_every_word_on_a_non_blocking_standard_output_read_late)
{
    struct target {
        const char* name;
        void (*make)(output_ends&);
    };
    const target targets[] = {{"a pipe", make_pipe}, {"a terminal", make_terminal}};
    const int words = 2000;
    std::string sent;
    std::string expected;
    for (int number = 0; number < words; ++number) {
        sent += padded_word(number) + '\0';
        expected += padded_word(number) + "\n";
    }
    for (const target& output : targets) {
        SCOPED_TRACE(output.name);
        output_ends ends;
        output.make(ends);
        set_nonblocking(ends.listener);
        raw_client client;
        ASSERT_TRUE(start({"--once"}, ends.listener));
        close(ends.listener);
        ends.listener = -1;
        ASSERT_TRUE(connect_to(client));
        auto answers = std::async(std::launch::async, [&] { return send_all_and_finish(client, sent, words); });
        sleep_ms(2000);
        const std::string lines = read_to_the_end(ends.test, 4 * WAIT_MS);
        EXPECT_EQ(answers.get(), std::string(words, REPLY_BYTE));
        EXPECT_EQ(finish(), 0);
        EXPECT_TRUE(lines == expected) << lines.size() << " bytes shown of " << expected.size()
                                       << ", last 80: " << lines.substr(lines.size() > 80 ? lines.size() - 80 : 0);
        EXPECT_EQ(diagnostics().find("display:"), std::string::npos) << diagnostics();
    }
}

// As under `display_listener | head -n 1`: the reader goes after the first
// line. The listener, started with SIGPIPE's default action as a shell
// starts it, says once that words are no longer shown and answers the rest.
TEST_F(listener_faults, a_reader_that_goes_away_stops_the_words_shown_and_nothing_else)
{
    output_ends ends;
    make_pipe(ends);
    raw_client client;
    ASSERT_TRUE(start({"--once"}, ends.listener));
    close(ends.listener);
    ends.listener = -1;
    ASSERT_TRUE(connect_to(client));
    std::string answers;
    ASSERT_TRUE(exchange(client, "first\0"s, answers));
    std::string head;
    char byte = 0;
    while (head.find('\n') == std::string::npos && read(ends.test, &byte, 1) == 1)
        head += byte;
    EXPECT_EQ(head, "first\n");
    close(ends.test);
    ends.test = -1;
    EXPECT_TRUE(exchange(client, "second\0"s, answers));
    EXPECT_TRUE(exchange(client, "third\0"s, answers));
    EXPECT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(answers, "\x06\x06\x06");
    EXPECT_EQ(finish(), 0);
    const std::string failed = "display_listener: writing standard output failed: "s + std::strerror(EPIPE) +
                               "; words are no longer shown\nconnection closed: 3 words, 19 bytes,";
    EXPECT_NE(diagnostics().find(failed), std::string::npos) << diagnostics();
    EXPECT_EQ(diagnostics().find("writing standard output"), diagnostics().rfind("writing standard output"))
        << diagnostics();
}

// --- the record file -----------------------------------------------------------

// Bound to a path: a socket file, which open(2) refuses with ENXIO.
bool make_socket_file(const std::string& path, int& fd)
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST_F(listener_faults, a_record_file_that_cannot_be_opened_is_named_with_its_reason)
{
    const std::string folder = make_scratch_folder();
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    int socket_fd = -1;
    const bool socket_made = make_socket_file(folder + "/socket", socket_fd);
    if (socket_fd >= 0)
        close(socket_fd);
    ASSERT_TRUE(socket_made) << std::strerror(errno);
    struct target {
        const char* name;
        std::vector<std::string> wrapper;
        std::string path;
        std::string reason;
    };
    std::vector<target> targets = {
        {"a FIFO nothing reads", {}, fifo, "nothing reads it (a FIFO needs its reader started first)"},
        {"a socket", {}, folder + "/socket", "it is a socket, not a file"},
        {"a folder", {}, folder, std::strerror(EISDIR)},
        {"in a folder that is not there", {}, folder + "/missing/record", std::strerror(ENOENT)},
    };
    struct stat terminal {};
    if (stat("/dev/tty", &terminal) == 0)
        targets.push_back(
            {"the terminal, with none to the listener",
             {"setsid"},
             "/dev/tty",
             "it is a device with nothing behind it (as /dev/tty is without a controlling terminal)"});
    for (const target& record : targets) {
        SCOPED_TRACE(record.name);
        std::vector<std::string> command = record.wrapper;
        for (const std::string& part : listener_command({"--once", "--record", record.path}))
            command.push_back(part);
        const finished_program refused = run_program(command, "", output_target::captured, WAIT_MS);
        EXPECT_FALSE(refused.timed_out);
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.errors,
                  "display_listener: record: cannot open " + record.path + ": " + record.reason + "\n");
        EXPECT_EQ(refused.output, "");
    }
}

// A FIFO holds 64 KiB. The record's writes wait for a reader that starts
// late and reads slowly, and it gets every byte.
TEST_F(listener_faults, a_slow_fifo_reader_gets_every_byte_recorded)
{
    const std::string fifo = make_scratch_folder() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int words = 300;
    std::string sent;
    for (int number = 0; number < words; ++number)
        sent += std::string(999, static_cast<char>('a' + number % 26)) + '\0';
    raw_client client;
    const bool started = start({"--once", "--quiet", "--record", fifo}) && connect_to(client);
    auto recorded = std::async(std::launch::async, [reader] {
        sleep_ms(500);
        return read_to_the_end(reader, 4 * WAIT_MS);
    });
    const std::string answers = started ? send_all_and_finish(client, sent, words) : "<not started>";
    const int status = finish();
    const std::string received = recorded.get();
    close(reader);
    EXPECT_EQ(answers, std::string(words, REPLY_BYTE));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(received == sent) << received.size() << " bytes recorded of " << sent.size();
    EXPECT_EQ(diagnostics().find("record:"), std::string::npos) << diagnostics();
}

// --- accepting -------------------------------------------------------------------

// The CPU time process `pid` has spent, in clock ticks (its user and
// system time in /proc/PID/stat); -1 when it cannot be read.
long cpu_ticks_of(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // The fields after the name, which ends in the last ')': state is the 3rd, utime the 14th.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    long user = -1;
    long system = -1;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            user = std::stol(field);
        if (number == 15)
            system = std::stol(field);
    }
    return user < 0 || system < 0 ? -1 : user + system;
}

// With four descriptors the listening socket takes the last: accepting
// fails for want of one until the limit is raised from outside, and the
// client waiting meanwhile is served. Descriptor 3 is closed for it, as
// ctest leaves its log open there.
TEST_F(listener_faults, a_shortage_of_descriptors_is_waited_out)
{
#ifdef WORDFEED_EMULATED
    GTEST_SKIP() << "under an emulator the listener's launcher and the emulator need descriptors of their own";
#endif
    ASSERT_TRUE(start_command({"sh", "-c", "exec 3>&- && ulimit -S -n 4 && exec \"$0\" \"$@\"",
                               listener_under_test().launcher[0], "--once"}))
        << diagnostics();
    raw_client client;
    ASSERT_TRUE(connect_to(client));
    ASSERT_TRUE(send_bytes(client, "word\0"s));
    ASSERT_TRUE(wait_for_diagnostics("accept: "s + std::strerror(EMFILE) + "; trying again\n")) << diagnostics();
    // Accepting rests between tries: the listener spends next to nothing of
    // the wait, where trying again at once would spin through all of it.
    const long ticks_before = cpu_ticks_of(listener_.pid);
    ASSERT_GE(ticks_before, 0) << "no CPU time of the listener in /proc";
    sleep_ms(1000);
    const long ticks_spent = cpu_ticks_of(listener_.pid) - ticks_before;
    EXPECT_LT(ticks_spent, sysconf(_SC_CLK_TCK) / 5) << "CPU ticks spent in a second of shortage";
    EXPECT_FALSE(has_ended(listener_)) << diagnostics();
    rlimit more {};
    ASSERT_EQ(prlimit(listener_.pid, RLIMIT_NOFILE, nullptr, &more), 0) << std::strerror(errno);
    more.rlim_cur = std::min<rlim_t>(64, more.rlim_max);
    ASSERT_EQ(prlimit(listener_.pid, RLIMIT_NOFILE, &more, nullptr), 0) << std::strerror(errno);
    std::string answers;
    EXPECT_TRUE(receive_exactly(client, answers, 1));
    EXPECT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(answers, "\x06");
    EXPECT_EQ(finish(), 0);
    const std::string lines = diagnostics();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
}

// --- words in pieces -------------------------------------------------------------

// A word of more than 1,024 bytes is shown in pieces of 1,024. Where a
// character is cut between two pieces, each piece shows its own bytes of
// it escaped: none is completed from bytes beyond it, neither from the next
// piece nor from what an earlier piece left in the listener's buffer.
TEST_F(listener_faults, a_character_cut_between_two_pieces_of_a_word_is_escaped_in_both)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string first_piece = "aa\xa9" + std::string(1020, 'a') + "\xc3";
    const std::string word = first_piece + "\xa9\xc3";
    raw_client client;
    ASSERT_TRUE(start({"--once"}) && connect_to(client));
    const std::string answers = send_all_and_finish(client, word + '\0' + "\xc3\xa9\0"s, 2);
    EXPECT_EQ(answers, std::string(2, REPLY_BYTE));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(shown(), "aa\\xa9" + std::string(1020, 'a') + "\\xc3\n\\xa9\\xc3\n\xc3\xa9\n");
}

} // namespace
