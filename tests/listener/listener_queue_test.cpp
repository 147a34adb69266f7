// The listener with several clients at once: the ones that come while
// another is served wait in order, a silent client yields to a waiting one,
// a client that never reads is dropped and its report says what it never
// saw, and a word costs the listener two system calls. With
// WORDFEED_TEST_LISTENER=windows the listener is the Windows one, under Wine.
#include "support/eventually.h"
#include "support/listener_fixture.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

constexpr int WAIT_MS = 30000; // for what comes at once on an idle machine
// Long enough for a silent client's two seconds, or a dropped one's backlog.
constexpr int TURN_WAIT_MS = 30000;

std::string local_port(const raw_client& client)
{
    sockaddr_in local {};
    socklen_t size = sizeof local;
    getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &size);
    return std::to_string(ntohs(local.sin_port));
}

// The peer's name as the listener reports it.
std::string peer_name(const raw_client& client)
{
    return "127.0.0.1:" + local_port(client);
}

// Waits, at most `timeout_ms`, for the listener's FIN (true), taking what
// comes before it.
bool closed_within(const raw_client& client, int timeout_ms)
{
    std::string ignored;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0)
            return false;
        ssize_t got = receive_within(client, ignored, static_cast<int>(left));
        if (got <= 0)
            return got == 0 || errno != ETIMEDOUT;
    }
}

// One piece of the words every case sends: "NAME\0".
std::string word(const std::string& name)
{
    return name + '\0';
}

// This test's threads, and the programs it starts, on the CPU the test is
// on alone while it lives, as with taskset -c N.
struct on_one_cpu {
    cpu_set_t before {};
    int cpu = sched_getcpu(); // the one the test is on: whichever it may use
    bool pinned = false;
    on_one_cpu()
    {
        cpu_set_t one_cpu;
        CPU_ZERO(&one_cpu);
        if (cpu >= 0)
            CPU_SET(static_cast<unsigned>(cpu), &one_cpu);
        pinned = cpu >= 0 && sched_getaffinity(0, sizeof before, &before) == 0 &&
                 sched_setaffinity(0, sizeof one_cpu, &one_cpu) == 0;
    }
    on_one_cpu(const on_one_cpu&) = delete;
    on_one_cpu& operator=(const on_one_cpu&) = delete;
    ~on_one_cpu()
    {
        if (pinned)
            sched_setaffinity(0, sizeof before, &before);
    }
};

class listener_queue : public listener_fixture {
protected:
    // Connects, and waits until the listener has it in its queue.
    // A loaded machine, and Wine, can take seconds to accept: the bound is generous.
    bool join_queue(raw_client& client, std::size_t place)
    {
        return connect_to(client) &&
               wait_for_diagnostics("waiting: " + peer_name(client) + ", " + std::to_string(place) + " in line\n");
    }

    // A listener started with `options`, and `served` connected to it, its
    // first word answered.
    void serve(const std::vector<std::string>& options, raw_client& served, const std::string& first,
               std::string& answers)
    {
        ASSERT_TRUE(start(options));
        ASSERT_TRUE(connect_to(served));
        ASSERT_TRUE(exchange(served, word(first), answers));
    }

    // A listener started with `options`, among them a --pace longer than
    // --yield-after: `served` sends a word the pace holds, `next` joins the
    // line meanwhile, and the answer comes.
    void hold_a_word_while_another_waits(const std::vector<std::string>& options, raw_client& served,
                                         raw_client& next, std::string& answers)
    {
        ASSERT_TRUE(start(options));
        ASSERT_TRUE(connect_to(served));
        ASSERT_TRUE(send_bytes(served, word("held")));
        ASSERT_TRUE(join_queue(next, 1));
        ASSERT_TRUE(receive_exactly(served, answers, 1));
    }

    // The listener with `options` under strace -c -f, which writes its table
    // of calls to `counts` as the listener ends. LeakSanitizer cannot work
    // under ptrace, and would fail the run: it is left off for this one.
    bool start_counting_calls(const std::vector<std::string>& options, const std::string& counts)
    {
        const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
        const std::string kept = sanitizer_options != nullptr ? sanitizer_options : "";
        setenv("ASAN_OPTIONS", (kept + ":detect_leaks=0").c_str(), 1);
        const bool started = start_command(listener_command(options, {"strace", "-f", "-c", "-o", counts}));
        if (sanitizer_options != nullptr)
            setenv("ASAN_OPTIONS", kept.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        return started;
    }

    // With --yield-after 1 and nobody else in the line, the served client
    // keeps its turn past its time: not closed, answered again, no yield.
    void expect_turn_kept(const raw_client& served) const
    {
        EXPECT_FALSE(closed_within(served, 2500)) << diagnostics();
        std::string answers;
        EXPECT_TRUE(exchange(served, word("two"), answers));
        EXPECT_EQ(diagnostics().find("yielded: "), std::string::npos) << diagnostics();
    }
};

TEST_F(listener_queue, a_silent_client_keeps_the_display_while_nobody_waits_and_yields_to_one_who_does)
{
    raw_client silent;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(serve({"--yield-after", "2", "--quiet"}, silent, "one", answers));
    EXPECT_FALSE(closed_within(silent, 3000)) << "closed with nobody waiting";

    raw_client next;
    ASSERT_TRUE(join_queue(next, 1));
    ASSERT_TRUE(send_bytes(next, word("two")));
    EXPECT_TRUE(closed_within(silent, TURN_WAIT_MS));
    ASSERT_TRUE(receive_exactly(next, answers, 1));
    EXPECT_NE(diagnostics().find("connection closed: 1 words, 4 bytes, fnv1a64 "), std::string::npos);
    EXPECT_TRUE(
        wait_for_diagnostics("yielded: " + peer_name(silent) +
                             " sent nothing for 2 s while 1 waited: 1 words received, 1 shown, 1 answered\n"))
        << diagnostics();
    ASSERT_TRUE(finish_and_drain(next, answers));
    EXPECT_EQ(answers, "\x06\x06");
}

// A first client that never sends a byte yields as well, within about the
// two seconds of --yield-after of the second one's arrival.
TEST_F(listener_queue, a_client_that_sends_nothing_yields_within_its_time)
{
    ASSERT_TRUE(start({"--yield-after", "2", "--quiet"}));
    raw_client mute;
    ASSERT_TRUE(connect_to(mute));
    raw_client next;
    ASSERT_TRUE(join_queue(next, 1));
    std::string answers;
    ASSERT_TRUE(send_bytes(next, word("two")));
    const auto asked = clock_type::now();
    ASSERT_TRUE(receive_exactly(next, answers, 1));
    EXPECT_LT(clock_type::now() - asked, std::chrono::seconds(4));
    EXPECT_TRUE(closed_within(mute, WAIT_MS));
    EXPECT_TRUE(
        wait_for_diagnostics("yielded: " + peer_name(mute) +
                             " sent nothing for 2 s while 1 waited: 0 words received, 0 shown, 0 answered\n"))
        << diagnostics();
}

// While a word is held (here by --pace, longer than --yield-after) the
// client is waiting for the listener, not silent: it never yields for it.
TEST_F(listener_queue, a_held_word_never_makes_its_client_yield)
{
    raw_client served;
    raw_client next;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(hold_a_word_while_another_waits({"--yield-after", "1", "--pace", "2500", "--quiet"},
                                                            served, next, answers));
    ASSERT_TRUE(exchange(served, word("again"), answers));
    EXPECT_EQ(diagnostics().find("yielded: "), std::string::npos) << diagnostics();
    EXPECT_TRUE(closed_within(served, TURN_WAIT_MS)) << "never yielded once silent";
    EXPECT_TRUE(
        wait_for_diagnostics("yielded: " + peer_name(served) + " sent nothing for 1 s while 1 waited: 2 words"))
        << diagnostics();
}

// The same with the full screen paused, in a detached tmux session: the
// word waits for the person, not for the client. The status line says
// that another client waits.
TEST_F(listener_queue, a_paused_screen_never_makes_its_own_client_yield)
{
#ifdef WORDFEED_NO_SCREEN
    GTEST_SKIP() << "this listener is built without its full screen";
#endif
    if (!listener_under_test().posix_only.empty())
        GTEST_SKIP() << "the Windows listener has no --screen";
    if (run_program({"tmux", "-V"}, "").exit_status != 0)
        GTEST_SKIP() << "tmux is not installed (tools/check.sh installs it)";
    const std::string folder = make_scratch_folder();
    setenv("TMUX_TMPDIR", folder.c_str(), 1);
    unsetenv("TMUX");
    auto tmux = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> command {"tmux", "-L", "queue_test", "-f", "/dev/null"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_program(command, "", output_target::captured, WAIT_MS);
    };
    auto pane_shows = [&](const std::string& part) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(WAIT_MS);
        while (tmux({"capture-pane", "-p", "-t", "queue"}).output.find(part) == std::string::npos) {
            if (clock_type::now() >= deadline)
                return false;
            sleep_ms(10);
        }
        return true;
    };
    // 120 columns: room on the status line for every field, the count of
    // those waiting among them.
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "queue", "-x", "120", "-y", "24", DISPLAY_LISTENER_PATH, "--screen",
                    "--wpm", "1500", "--yield-after", "1"})
                  .exit_status,
              0);
    ASSERT_TRUE(wait_for_listening_port(LISTENER_PORT, WAIT_MS));
    raw_client served;
    ASSERT_TRUE(connect_to(served));
    std::string answers;
    ASSERT_TRUE(exchange(served, word("one"), answers));
    tmux({"send-keys", "-t", "queue", "Space"});
    ASSERT_TRUE(pane_shows("paused"));
    ASSERT_TRUE(send_bytes(served, word("two")));
    raw_client next;
    ASSERT_TRUE(connect_to(next));
    EXPECT_TRUE(pane_shows("waiting: " + peer_name(next) + ", 1 in line"))
        << tmux({"capture-pane", "-p", "-t", "queue"}).output;
    EXPECT_TRUE(pane_shows("1 waiting")) << "the status line says that a client waits:\n"
                                         << tmux({"capture-pane", "-p", "-t", "queue"}).output;
    EXPECT_FALSE(closed_within(served, 2500)) << "yielded while the screen held its word";
    tmux({"send-keys", "-t", "queue", "Space"});
    ASSERT_TRUE(receive_exactly(served, answers, 1));
    EXPECT_TRUE(closed_within(served, TURN_WAIT_MS));
    ASSERT_TRUE(exchange(next, word("three"), answers));
    tmux({"kill-server"});
    unsetenv("TMUX_TMPDIR");
}

// How a client in the line leaves before its turn.
struct leaving {
    const char* name;
    bool sends_a_word;
    bool resets;           // SO_LINGER 0: a reset, not a FIN
    bool behind_its_bytes; // the end comes behind bytes not read yet, which Windows (Wine) does not tell
};

void leave(raw_client& client, bool resets)
{
    if (resets) {
        linger at_once {1, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
    close(client.fd);
    client.fd = -1;
}

// A client that has left the line is dropped from it, with a report line,
// and so never ends the turn of the one served (--yield-after 1 would end
// it a second after its last answer).
TEST_F(listener_queue, a_client_that_left_the_line_never_ends_anothers_turn)
{
    const leaving cases[] = {
        {"closed before a word", false, false, false},
        {"closed after a word", true, false, true},
        {"reset after a word", true, true, true},
    };
    for (const leaving& way : cases) {
        SCOPED_TRACE(way.name);
        if (way.behind_its_bytes && !listener_under_test().posix_only.empty())
            continue;
        raw_client served;
        std::string answers;
        ASSERT_NO_FATAL_FAILURE(serve({"--yield-after", "1", "--quiet"}, served, "one", answers));
        raw_client gone;
        ASSERT_TRUE(join_queue(gone, 1));
        const std::string gone_name = peer_name(gone);
        if (way.sends_a_word) {
            ASSERT_TRUE(send_bytes(gone, word("left")));
        }
        leave(gone, way.resets);
        EXPECT_TRUE(wait_for_diagnostics("left the line: " + gone_name + ", gone before its turn\n"))
            << diagnostics();
        expect_turn_kept(served);
        stop_program(listener_, 0);
    }
}

// The line is looked over for those who left once a second, from a second
// after the turn began. One who leaves after that look and before the
// yield is found gone at the yield itself: with a word held 800 ms
// (--pace), the looks come 0.2 s, 1.2 s and 2.2 s after the answer, and
// the yield 2 s after it; the client leaves at 1.6 s.
TEST_F(listener_queue, a_client_that_leaves_the_line_just_before_the_yield_never_ends_the_turn)
{
    raw_client served;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(serve({"--yield-after", "2", "--pace", "800", "--quiet"}, served, "one", answers));
    const auto answered = clock_type::now();
    raw_client gone;
    ASSERT_TRUE(join_queue(gone, 1));
    const std::string gone_name = peer_name(gone);
    std::this_thread::sleep_until(answered + std::chrono::milliseconds(1600));
    leave(gone, false);
    EXPECT_TRUE(wait_for_diagnostics("left the line: " + gone_name + ", gone before its turn\n")) << diagnostics();
    expect_turn_kept(served);
}

// The same with a real wordfeed, at its file prompt in the line, ended by
// Ctrl+C (SIGINT): the first user keeps the display.
TEST_F(listener_queue, a_wordfeed_ended_by_ctrl_c_in_the_line_never_ends_anothers_turn)
{
    raw_client served;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(serve({"--yield-after", "1", "--quiet"}, served, "one", answers));
    // wordfeed reads the host from a FIFO kept open, so that it then waits
    // at its file prompt; exec makes the shell's process wordfeed's.
    const std::string fifo = make_scratch_folder() + "/console";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    background_program second = start_program({"bash", "-c", "exec " WORDFEED_PATH " <" + fifo});
    const int console = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(console, 0);
    ASSERT_EQ(write(console, "127.0.0.1\n", 10), 10);
    const std::regex in_line("waiting: (127\\.0\\.0\\.1:[0-9]+), 1 in line\n");
    std::smatch waiting;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(TURN_WAIT_MS);
    std::string text;
    while (!std::regex_search(text = diagnostics(), waiting, in_line) && clock_type::now() < deadline)
        sleep_ms(5);
    ASSERT_FALSE(waiting.empty()) << text;
    const std::string second_name = waiting[1];
    ASSERT_EQ(kill(second.pid, SIGINT), 0);
    EXPECT_TRUE(wait_for_diagnostics("left the line: " + second_name + ", gone before its turn\n"))
        << diagnostics();
    expect_turn_kept(served);
    close(console);
    stop_program(second, WAIT_MS);
}

TEST_F(listener_queue, clients_that_wait_are_served_in_the_order_they_came)
{
    raw_client first;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(serve({}, first, "a", answers));
    raw_client waiting[3];
    const char* names[3] = {"b", "c", "d"};
    for (std::size_t index = 0; index < 3; ++index) {
        ASSERT_TRUE(join_queue(waiting[index], index + 1));
        ASSERT_TRUE(send_bytes(waiting[index], word(names[index])));
    }
    std::string early;
    EXPECT_EQ(receive_within(waiting[1], early, 200), -1) << "answered before its turn";
    ASSERT_TRUE(finish_and_drain(first, answers));
    for (const raw_client& client : waiting) {
        ASSERT_TRUE(receive_exactly(client, answers, 1));
        ASSERT_TRUE(finish_and_drain(client, answers));
    }
    EXPECT_EQ(shown(), "a\nb\nc\nd\n");
    std::string order;
    for (const std::string& peer :
         {peer_name(first), peer_name(waiting[0]), peer_name(waiting[1]), peer_name(waiting[2])})
        order += "connection from " + peer + "\n";
    std::string connections;
    const std::string text = diagnostics();
    std::regex announced("connection from [0-9.:]+\n");
    for (auto match = std::sregex_iterator(text.begin(), text.end(), announced); match != std::sregex_iterator();
         ++match)
        connections += match->str();
    EXPECT_EQ(connections, order);
}

// The line holds MOST_QUEUED clients (feed/feed.h); those who come
// beyond wait in the listening socket's backlog and join as places free.
// Each is served, in the order it came, none taking another's place.
TEST_F(listener_queue, a_full_line_serves_everyone_in_order_and_the_backlog_after_it)
{
    constexpr std::size_t LINE_PLACES = 8;
    constexpr std::size_t BEYOND = 3;
    raw_client served;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(serve({}, served, "first", answers));
    raw_client waiting[LINE_PLACES + BEYOND];
    for (std::size_t index = 0; index < std::size(waiting); ++index) {
        if (index < LINE_PLACES)
            ASSERT_TRUE(join_queue(waiting[index], index + 1));
        else
            ASSERT_TRUE(connect_to(waiting[index]));
        ASSERT_TRUE(send_bytes(waiting[index], word("w" + std::to_string(index))));
    }
    ASSERT_TRUE(finish_and_drain(served, answers));
    for (std::size_t index = 0; index < std::size(waiting); ++index) {
        SCOPED_TRACE("client " + std::to_string(index) + " in the order they came");
        std::string answer;
        ASSERT_TRUE(receive_exactly(waiting[index], answer, 1)) << diagnostics();
        ASSERT_TRUE(finish_and_drain(waiting[index], answer));
    }
    std::string expected = "first\n";
    for (std::size_t index = 0; index < std::size(waiting); ++index)
        expected += "w" + std::to_string(index) + "\n";
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(diagnostics().find(", " + std::to_string(LINE_PLACES + 1) + " in line"), std::string::npos)
        << diagnostics();
}

// The silence before a yield counts from the answer: a word held longer than
// --yield-after (here by --pace) leaves its client the whole time to send the
// next, with another waiting.
TEST_F(listener_queue, a_word_held_past_the_yield_time_leaves_its_client_its_turn_after_the_answer)
{
    raw_client served;
    raw_client next;
    std::string answers;
    ASSERT_NO_FATAL_FAILURE(hold_a_word_while_another_waits({"--yield-after", "2", "--pace", "3000", "--quiet"},
                                                            served, next, answers));
    sleep_ms(300);
    ASSERT_TRUE(send_bytes(served, word("after")));
    std::string answer;
    EXPECT_EQ(receive_within(served, answer, TURN_WAIT_MS), 1) << "yielded at the answer:\n" << diagnostics();
    EXPECT_EQ(diagnostics().find("yielded: "), std::string::npos) << diagnostics();
}

// Sends words as fast as the connection takes them, never reading, for at
// most `seconds`, or a word every `every_ms`; stops once the listener has
// closed or reset the connection. Returns the words that went out.
std::size_t send_never_reading(const raw_client& client, int seconds, int every_ms, const std::atomic<bool>& stop)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    std::size_t words = 0;
    while (!stop && clock_type::now() < deadline) {
        pollfd writable {client.fd, POLLOUT, 0};
        if (poll(&writable, 1, 100) < 0)
            break;
        if ((writable.revents & (POLLERR | POLLHUP)) != 0)
            break;
        if ((writable.revents & POLLOUT) == 0)
            continue;
        ssize_t sent = send(client.fd, "w\0", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            break;
        words += sent == 2 ? 1 : 0;
        if (every_ms > 0)
            sleep_ms(every_ms);
    }
    return words;
}

// The listener and this test share one CPU, as with taskset -c N: a client
// with a 4 KiB receive buffer that never reads stalls its own sends, and
// still must not keep the next client out.
TEST_F(listener_queue, a_stalled_client_on_the_listeners_cpu_does_not_keep_the_next_out)
{
    if (!listener_under_test().posix_only.empty())
        GTEST_SKIP() << "under Wine on a loaded machine the Windows listener sharing a CPU with this test's "
                        "sender now and then keeps the stalled client past 30 s; the native listener is tested "
                        "here, the Windows one's drop of a client that never reads by the test before";
    raw_client stalled;
    raw_client next;
    bool started = false;
    bool queued = false;
    bool served = false;
    {
        on_one_cpu pinned;
        ASSERT_TRUE(pinned.pinned);
        started = start_command(
            listener_command({"--yield-after", "2", "--quiet"}, {"taskset", "-c", std::to_string(pinned.cpu)}));
        std::atomic<bool> stop {false};
        std::thread sender;
        if (started && connect_with_little_room(stalled))
            sender = std::thread([&] { send_never_reading(stalled, 60, 0, stop); });
        sleep_ms(500);
        queued = started && join_queue(next, 1);
        std::string first;
        served = queued && send_bytes(next, word("next")) && receive_within(next, first, TURN_WAIT_MS) == 1;
        stop = true;
        if (sender.joinable())
            sender.join();
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(queued) << diagnostics();
    EXPECT_TRUE(served) << diagnostics();
    EXPECT_TRUE(wait_for_diagnostics("connection closed: "));
    EXPECT_TRUE(wait_for_diagnostics(": " + peer_name(stalled) + " ")) << diagnostics();
}

// A word every 2 ms, never reading: the answers fill the client's receive
// buffer, then the listener's send buffer, then a second passes without
// room. With answers of 1024 bytes that takes a few hundred words.
TEST_F(listener_queue, a_slow_client_that_never_reads_is_dropped_and_its_report_counts_the_unshown_words)
{
    ASSERT_TRUE(start({"--reply-bytes", "1024", "--quiet"}));
    raw_client slow;
    ASSERT_TRUE(connect_to(slow));
    std::atomic<bool> stop {false};
    std::size_t sent = send_never_reading(slow, 60, 2, stop);
    ASSERT_TRUE(wait_for_diagnostics("dropped: " + peer_name(slow) + " does not read its answers: "))
        << diagnostics();
    std::smatch counts;
    const std::string text = diagnostics();
    ASSERT_TRUE(
        std::regex_search(text, counts,
                          std::regex("connection closed: ([0-9]+) words.*\ndropped: [0-9.:]+ does not read its "
                                     "answers: ([0-9]+) words received, ([0-9]+) shown, ([0-9]+) answered")))
        << text;
    const unsigned long received = std::stoul(counts[1]);
    const unsigned long shown_words = std::stoul(counts[3]);
    EXPECT_EQ(std::stoul(counts[2]), received);
    EXPECT_LE(received, sent);
    EXPECT_LT(shown_words, received) << "the words after the last answer are never shown";
    EXPECT_NE(text.find(", " + std::to_string(received - shown_words) + " never shown\n"), std::string::npos)
        << text;
    raw_client next;
    ASSERT_TRUE(connect_to(next));
    std::string answers;
    ASSERT_TRUE(exchange(next, word("next"), answers));
}

// Every word a client sends at once reaches the listener before it is
// dropped: received is exactly what was sent, and the report says how many
// of them were never shown.
TEST_F(listener_queue, a_dropped_clients_report_gives_the_words_it_never_saw)
{
    ASSERT_TRUE(start({"--reply-bytes", "65536", "--quiet"}));
    raw_client greedy;
    ASSERT_TRUE(connect_with_little_room(greedy));
    std::string words;
    for (int index = 0; index < 2000; ++index)
        words += "w\0"s;
    ASSERT_TRUE(send_bytes(greedy, words));
    ASSERT_TRUE(wait_for_diagnostics(" does not read its answers: ")) << diagnostics();
    std::smatch counts;
    const std::string text = diagnostics();
    ASSERT_TRUE(std::regex_search(text, counts,
                                  std::regex("answers: 2000 words received, ([0-9]+) shown, ([0-9]+) answered, "
                                             "([0-9]+) never shown\n")))
        << text;
    EXPECT_EQ(std::stoul(counts[1]) + std::stoul(counts[3]), 2000u) << text;
    EXPECT_EQ(std::stoul(counts[2]) + 1, std::stoul(counts[1])) << "the word whose answer found no room is shown";
    EXPECT_NE(text.find("connection closed: 2000 words, 4000 bytes"), std::string::npos) << text;
}

#ifndef WORDFEED_EMULATED
bool found_on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        end = end == std::string::npos ? folders.size() : end;
        if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}
#endif

// Why strace cannot count the listener's own calls here, or empty where it
// can; `on_windows` says what the Windows listener does instead.
std::string why_calls_are_not_counted(const char* on_windows)
{
    if (!listener_under_test().posix_only.empty())
        return "strace counts Linux's calls; the Windows listener "s + on_windows;
#ifdef WORDFEED_EMULATED
    return "under an emulator strace counts the emulator's calls, not the listener's";
#else
    return found_on_path("strace") ? "" : "strace is not installed (tools/install_missing.sh installs it)";
#endif
}

// One row of a table of strace -c: the calls, and those that failed.
struct call_count {
    long calls = 0;
    long errors = 0;
};

call_count calls_in(const std::string& table, const char* name)
{
    std::smatch row;
    std::regex pattern("\\n\\s*[0-9.]+\\s+[0-9.]+\\s+[0-9]+\\s+([0-9]+)\\s+([0-9]+\\s+)?"s + name + "\\n");
    if (!std::regex_search(table, row, pattern))
        return {};
    return {std::stol(row[1]), row[2].matched ? std::stol(row[2]) : 0};
}

// The strace of the listener counts its calls, the client and the listener
// on one CPU: one recv, which is the wait, and one send a word.
TEST_F(listener_queue, a_word_costs_the_listener_two_system_calls)
{
    if (const std::string why_not = why_calls_are_not_counted("makes three a word (select, recv, send)");
        !why_not.empty())
        GTEST_SKIP() << why_not;
    const std::string counts = make_scratch_folder() + "/calls";
    const int words = 2000;
    bool exchanged = false;
    {
        on_one_cpu pinned;
        ASSERT_TRUE(pinned.pinned);
        exchanged = start_counting_calls({"--once", "--quiet"}, counts);
        raw_client client;
        std::string answers;
        exchanged = exchanged && connect_to(client);
        for (int index = 0; exchanged && index < words; ++index)
            exchanged = exchange(client, word("w" + std::to_string(index)), answers);
        exchanged = exchanged && finish_and_drain(client, answers);
    }
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(stop_program(listener_, WAIT_MS), 0);
    const std::string table = read_whole_file(counts);
    auto calls_of = [&](const char* name) { return calls_in(table, name).calls; };
    const long network_calls = calls_of("recvfrom") + calls_of("sendto") + calls_of("poll") + calls_of("ppoll");
    EXPECT_GE(calls_of("sendto"), words);
    EXPECT_LE(network_calls, 2 * words + words / 50) << table;
}

// With the line display, which has nothing to watch and no time of its own,
// a word that comes a moment after the answer is met by the one receive
// that waits: no receive that finds nothing, no poll.
TEST_F(listener_queue, a_word_that_comes_a_moment_after_the_answer_costs_one_waiting_receive)
{
    if (const std::string why_not = why_calls_are_not_counted("waits in select"); !why_not.empty())
        GTEST_SKIP() << why_not;
    const std::string counts = make_scratch_folder() + "/calls";
    const int words = 40;
    bool exchanged = start_counting_calls({"--once"}, counts);
    raw_client client;
    std::string answers;
    exchanged = exchanged && connect_to(client);
    for (int index = 0; exchanged && index < words; ++index) {
        // Well inside the receive's own wait of 100 ms.
        sleep_ms(20);
        exchanged = exchange(client, word("w" + std::to_string(index)), answers);
    }
    exchanged = exchanged && finish_and_drain(client, answers);
    ASSERT_TRUE(exchanged);
    ASSERT_EQ(stop_program(listener_, WAIT_MS), 0);
    const std::string table = read_whole_file(counts);
    // Every 100 ms the listener looks around for newcomers, a poll that does
    // not wait (here about one a fifth word); a word delayed past the
    // receive's wait on a loaded machine costs one more.
    const long polls = calls_in(table, "poll").calls + calls_in(table, "ppoll").calls;
    EXPECT_LE(polls, words / 2) << table;
    EXPECT_LE(calls_in(table, "recvfrom").errors, words / 10) << "receives that found nothing:\n" << table;
    EXPECT_GE(calls_in(table, "recvfrom").calls, words) << table;
}

} // namespace
