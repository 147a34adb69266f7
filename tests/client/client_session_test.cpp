// The built client, end to end, against the display listener in a network of
// the test's own.
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string HOST_PROMPT = "Enter the name or IP address of the host running the display listener";
const std::string FILE_PROMPT = "Enter the name of the file to be sent to the display listener";
const std::string NOT_OPENED = "can't open the file to be read from";
const std::string NOT_RESOLVED = "Error, unable to read host name: ";
const std::string SOCKET_NOT_CREATED = "Error, allocating the socket: ";
const std::string CONNECT_FAILED = "Error, connecting to the server failed: ";
const std::string SEND_FAILED = "Error sending data to server: ";
const std::string RECEIVE_FAILED = "Error, connecting to server: ";
const std::string LISTENER_CLOSED = "End of Data return value ";

using namespace std::string_literals;

class client_session : public testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        if (!enter_private_network(reason))
            GTEST_SKIP() << reason;
    }
};

// The console of a run that connected and then sent `files` file names, each
// followed by what the transfer wrote, and ended at the next file prompt.
std::string connected_console(const std::vector<std::vector<std::string>>& files)
{
    std::vector<std::string> lines {HOST_PROMPT};
    for (const auto& reports : files) {
        lines.push_back(FILE_PROMPT);
        lines.push_back("");
        lines.insert(lines.end(), reports.begin(), reports.end());
    }
    lines.push_back(FILE_PROMPT);
    return console_lines(lines);
}

void expect_clean_exit(const session& run)
{
    EXPECT_FALSE(run.client.timed_out);
    EXPECT_EQ(run.client.signal, 0);
    EXPECT_EQ(run.client.exit_status, 0);
    EXPECT_EQ(run.client.errors, "");
}

// The lines the client wrote, without their line ends.
std::vector<std::string> console_text(const std::string& output)
{
    std::vector<std::string> lines;
    const std::string& newline = client_under_test().newline;
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = output.find(newline, start);
        if (end == std::string::npos) {
            lines.push_back(output.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(output.substr(start, end - start));
        start = end + newline.size();
    }
    return lines;
}

TEST_F(client_session, start_up_failures_are_one_report_line_and_exit_status_zero)
{
    struct row {
        const char* name;
        std::string input;
        std::string report_pattern;
    };
    const row rows[] = {
        {"unresolvable host: the resolver's code", "no-such-host.invalid\n",
         NOT_RESOLVED + "(" + client_under_test().resolver_codes + ")"},
        {"no listener on the port", "127.0.0.1\n",
         CONNECT_FAILED + std::to_string(client_under_test().refused_code)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const session run = run_session(r.input, {.options = {}, .none = true, .end_wait_ms = 0});
        expect_clean_exit(run);
        const auto lines = console_text(run.client.output);
        ASSERT_EQ(lines.size(), 2u) << run.client.output;
        EXPECT_EQ(lines[0], HOST_PROMPT);
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(r.report_pattern))) << lines[1];
    }
}

// With no descriptor left beside the standard three, socket() fails with
// EMFILE: the one start-up failure that no host name or listener brings
// about. The limit is set once the client has asked for the host, when its
// libraries are loaded, and the host line reaches it only after that.
TEST_F(client_session, a_socket_that_cannot_be_allocated_is_reported_with_its_code)
{
    if (client_under_test().launcher.size() > 1)
        GTEST_SKIP() << "the client runs through a loader (Wine) that needs descriptors of its own";
    if (run_program({"prlimit", "--version"}, "").exit_status != 0)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    // A leak checker at the client's exit needs descriptors the limit leaves it none of.
    const std::string limit_then_answer =
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\";"
        " folder=$(mktemp -d) && mkfifo \"$folder/in\" && { \"$@\" <\"$folder/in\" & client=$!; }"
        " && exec 4>\"$folder/in\" && read -r host && prlimit --pid \"$client\" --nofile=3:3"
        " && printf '%s\\n' \"$host\" >&4; exec 4>&-; rm -r \"$folder\"; wait \"$client\"";
    const session run = run_session(console_input {{{HOST_PROMPT, "127.0.0.1\n"}}},
                                    {.options = {}, .none = true, .end_wait_ms = 0}, output_target::captured,
                                    60000, {"sh", "-c", limit_then_answer, "sh"});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, console_lines({HOST_PROMPT, SOCKET_NOT_CREATED + std::to_string(EMFILE)}));
}

TEST_F(client_session, end_of_input_at_the_host_prompt_makes_no_connection)
{
    for (const std::string& input : {""s, "\n \t\r\n"s,
                                     "\x1a"
                                     "127.0.0.1\n"s}) {
        const session run = run_session(input, {.options = {}, .none = false, .end_wait_ms = 300});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, console_lines({HOST_PROMPT}));
        EXPECT_EQ(run.diagnostics.find("connection closed"), std::string::npos) << run.diagnostics;
    }
}

TEST_F(client_session, console_input_is_read_a_word_at_a_time_under_the_text_rules)
{
    const std::string file = make_file("alpha beta\n");
    // 49 bytes that resolve to 127.0.0.1 (leading zeros in a dotted address
    // are allowed), and straight after them the file's name.
    const std::string host_of_49_bytes = "127.0.0." + std::string(40, '0') + "1";
    struct row {
        const char* name;
        std::string input;
    };
    const row rows[] = {
        {"one name per line", "localhost\n" + file + "\n"},
        {"both names on the host line", "localhost " + file + "\n"},
        {"leading blanks and blank lines", "\n\n \t localhost\n\n\t  \n  " + file + "  \n\n"},
        {"CR LF line ends", "localhost\r\n" + file + "\r\n"},
        {"dotted address", "127.0.0.1\n" + file + "\n"},
        {"Ctrl-Z ends the input", "localhost\n" + file + "\n\x1a" + file + "\n"},
        {"no line end at the very end", "localhost\n" + file},
        {"host name cut at 49 bytes, the rest the next answer", host_of_49_bytes + file + "\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const session run = run_session(r.input, {});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, connected_console({{}}));
        EXPECT_EQ(run.wire, "alpha\0beta\0"s);
    }
}

TEST_F(client_session, a_file_name_longer_than_its_buffer_is_cut_and_the_rest_is_the_next_name)
{
    const std::string file = make_file("tail words\n");
    const std::string input = "localhost " + std::string(259, 'x') + file + "\n";
    const session run = run_session(input, {});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{NOT_OPENED}, {}}));
    EXPECT_EQ(run.wire, "tail\0words\0"s);
}

TEST_F(client_session, a_file_that_cannot_be_opened_is_reported_and_the_next_one_is_sent)
{
    const std::string file = make_file("alpha beta\n");
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string input =
        "localhost\n" + folder + "/missing.txt\n" + folder + "/no/such/dir\n" + folder + "\n" + file + "\n";
    const session run = run_session(input, {});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{NOT_OPENED}, {NOT_OPENED}, {NOT_OPENED}, {}}));
    EXPECT_EQ(run.wire, "alpha\0beta\0"s);
}

// A name in another script than Latin, or with letters beyond ASCII, opens
// the file of that name: given in UTF-8, and by the Windows program also in
// the ANSI code page (Windows-1252 under Wine), in which names were taken
// before.
TEST_F(client_session, a_file_name_in_any_script_opens_the_file_of_that_name)
{
    const std::string german = make_file("gross\n", "Gr\u00f6\u00dfe.txt");
    const std::string japanese = make_file("nihongo\n", "\u65e5\u672c\u8a9e.txt");
    std::string input = "localhost\n" + german + "\n" + japanese + "\n";
    std::string wire = "gross\0nihongo\0"s;
    std::vector<std::vector<std::string>> files(2);
    if (client_under_test().launcher.size() > 1) {
        input += german.substr(0, german.size() - 11) + "Gr\xf6\xdf"
                                                        "e.txt\n";
        wire += "gross\0"s;
        files.emplace_back();
    }
    const session run = run_session(input, {});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console(files));
    EXPECT_EQ(run.wire, wire);
}

// tmux, with the arguments after its own: a server of the test's own.
finished_program run_tmux(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command {"tmux", "-L", "typed_names", "-f", "/dev/null"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command, "", output_target::captured, 8000);
}

// The tmux server, the client in it and then the listener go when the test
// ends, however it ends.
struct typed_session_end {
    background_program& listener;
    explicit typed_session_end(background_program& started) : listener(started) {}
    typed_session_end(const typed_session_end&) = delete;
    typed_session_end& operator=(const typed_session_end&) = delete;
    ~typed_session_end()
    {
        run_tmux({"kill-server"});
        stop_program(listener, 5000);
    }
};

// The same names typed at a terminal, in a detached tmux session of a UTF-8
// locale: the Windows program reads its console in UTF-16, so the name
// arrives whole whatever the console's code page.
TEST_F(client_session, a_file_name_in_any_script_typed_at_a_terminal_opens_that_file)
{
    if (run_program({"tmux", "-V"}, "").exit_status != 0)
        GTEST_SKIP() << "tmux is not installed (tools/check.sh installs it)";
    ASSERT_EQ(programs_start_failure(), "");
    const std::string german = make_file("gross\n", "Gr\u00f6\u00dfe.txt");
    const std::string japanese = make_file("nihongo\n", "\u65e5\u672c\u8a9e.txt");
    const std::string folder = make_scratch_folder();
    setenv("TMUX_TMPDIR", folder.c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("TMUX");
    std::vector<std::string> listener_command = listener_under_test().launcher;
    listener_command.insert(listener_command.end(), {"--once", "--quiet", "--record", folder + "/wire"});
    background_program listener = start_program(listener_command);
    ASSERT_TRUE(wait_for_listening_port(32767, 5000));
    const typed_session_end session_end {listener};
    std::string client;
    for (const std::string& part : client_under_test().launcher)
        client += "'" + part + "' ";
    ASSERT_EQ(run_tmux({"new-session", "-d", "-s", "client", "-x", "120", "-y", "20", client + "; sleep 600"})
                  .exit_status,
              0);
    const auto screen = [] { return run_tmux({"capture-pane", "-p", "-t", "client"}).output; };
    const auto typed = [&](const std::string& text) { run_tmux({"send-keys", "-t", "client", "-l", text}); };
    EXPECT_TRUE(eventually([&] { return screen().find(HOST_PROMPT) != std::string::npos; }, LOADED_MACHINE_WAIT,
                           "the host prompt", screen));
    typed("localhost\r");
    EXPECT_TRUE(eventually([&] { return screen().find(FILE_PROMPT) != std::string::npos; }, LOADED_MACHINE_WAIT,
                           "the file prompt", screen));
    typed(german + "\r" + japanese + "\r");
    const std::string wire = "gross\0nihongo\0"s;
    EXPECT_TRUE(eventually([&] { return read_whole_file(folder + "/wire") == wire; }, LOADED_MACHINE_WAIT,
                           "both names' words on the wire",
                           [&] { return read_whole_file(folder + "/wire") + "\n" + screen(); }));
    EXPECT_EQ(screen().find(NOT_OPENED), std::string::npos) << screen();
}

TEST_F(client_session, each_word_goes_out_with_its_nul_and_waits_for_the_reply)
{
    for (const std::string& text : {"alpha beta\n"s, "alpha beta"s, "  alpha\r\n\r\nbeta\r\n"s}) {
        SCOPED_TRACE(text);
        const std::string file = make_file(text);
        const session run = run_session("localhost\n" + file + "\n", {{"--pace", "150"}});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, connected_console({{}}));
        EXPECT_EQ(run.wire, "alpha\0beta\0"s);
        EXPECT_EQ(run.shown, "alpha\nbeta\n");
        EXPECT_EQ(run.diagnostics.find("early"), std::string::npos) << run.diagnostics;
    }
}

TEST_F(client_session, a_file_without_words_sends_and_writes_nothing)
{
    const std::string empty = make_file("");
    const std::string blank = make_file(" \t\r\n\n\v\f  ");
    const std::string cut = make_file("\x1a"
                                      "hidden words\n");
    const session run = run_session("localhost\n" + empty + "\n" + blank + "\n" + cut + "\n", {});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{}, {}, {}}));
    EXPECT_EQ(run.wire, "");
}

TEST_F(client_session, successive_files_follow_one_another_on_one_connection)
{
    const std::string first = make_file("one two\n");
    const std::string second = make_file("three\n");
    const session run = run_session("localhost\n" + first + "\n" + second + "\n" + first + "\n", {});
    expect_clean_exit(run);
    EXPECT_EQ(run.wire, "one\0two\0three\0one\0two\0"s);
    EXPECT_NE(run.diagnostics.find("connection closed: 5 words"), std::string::npos) << run.diagnostics;
    EXPECT_EQ(run.diagnostics.find("connection error"), std::string::npos) << run.diagnostics;
}

TEST_F(client_session, replies_of_any_size_and_number_each_release_the_next_word)
{
    const std::string file = make_file("a bb ccc dddd eeeee\n");
    const std::vector<std::vector<std::string>> scripts = {
        {"--reply-bytes", "3000"},
        {"--split-reply"},
        {"--split-reply", "--reply-bytes", "1500"},
    };
    for (const auto& options : scripts) {
        SCOPED_TRACE(options[0]);
        const session run = run_session("localhost\n" + file + "\n" + file + "\n", {options});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, connected_console({{}, {}}));
        EXPECT_EQ(run.wire, "a\0bb\0ccc\0dddd\0eeeee\0a\0bb\0ccc\0dddd\0eeeee\0"s);
    }
}

TEST_F(client_session, the_listener_closing_ends_the_file_and_the_prompt_comes_back)
{
    const std::string file = make_file("first second third\n");
    const session run = run_session("localhost\n" + file + "\n", {{"--close-after", "2"}});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{LISTENER_CLOSED + "0"}}));
    EXPECT_EQ(run.wire, "first\0second\0third\0"s);
}

TEST_F(client_session, files_after_the_listener_closed_still_run_and_report_the_socket_layer)
{
    const std::string file = make_file("first second third\n");
    const std::string next = make_file("fourth fifth\n");
    const std::string code = "-?[0-9]+";
    const std::regex allowed("(" + LISTENER_CLOSED + code + ")|(" + RECEIVE_FAILED + code + ")|(" + SEND_FAILED +
                             code + "\n(" + RECEIVE_FAILED + "|" + LISTENER_CLOSED + ")" + code + ")");
    for (const char* mode : {"--close-after", "--reset-after"}) {
        SCOPED_TRACE(mode);
        const session run = run_session("localhost\n" + file + "\n" + next + "\n" + next + "\n", {{mode, "2"}});
        expect_clean_exit(run);
        const auto lines = console_text(run.client.output);
        std::vector<std::string> reports;
        std::string pass;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i] == FILE_PROMPT) {
                if (i > 1)
                    reports.push_back(pass);
                pass.clear();
            } else if (!lines[i].empty()) {
                pass += (pass.empty() ? "" : "\n") + lines[i];
            }
        }
        ASSERT_EQ(reports.size(), 3u) << run.client.output;
        for (const std::string& report : reports)
            EXPECT_TRUE(std::regex_match(report, allowed)) << report;
        EXPECT_EQ(lines.back(), FILE_PROMPT);
        // A closure is no failure of any call, and the calls before it
        // succeeded or failed alike on both systems: the code is 0.
        for (const std::string& line : lines) {
            if (line.rfind(LISTENER_CLOSED, 0) == 0) {
                EXPECT_EQ(line, LISTENER_CLOSED + "0");
            }
        }
    }
}

TEST_F(client_session, a_reset_connection_is_a_receive_failure_with_its_code)
{
    const std::string file = make_file("first second third\n");
    const session run = run_session("localhost\n" + file + "\n", {{"--reset-after", "1"}});
    expect_clean_exit(run);
    const auto lines = console_text(run.client.output);
    ASSERT_EQ(lines.size(), 5u) << run.client.output;
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(client_under_test().reset_report))) << lines[3];
    EXPECT_EQ(run.wire, "first\0second\0"s);
}

// How many words pass is the benchmark's matter; this is whether they come
// whole and in order over many round trips and 512-byte reads.
TEST_F(client_session, ten_thousand_words_arrive_whole_and_in_order)
{
    std::string text;
    std::string wire;
    for (int i = 0; i < 10000; ++i) {
        const std::string word = "w" + std::to_string(i * 7919 % 1000003);
        text += word + (i % 13 == 0 ? "\r\n" : " ");
        wire += word + '\0';
    }
    const std::string file = make_file(text);
    const session run = run_session("localhost\n" + file + "\n", {{"--quiet"}}, output_target::captured, 150000);
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{}}));
    EXPECT_TRUE(run.wire == wire) << "the received stream differs, " << run.wire.size() << " bytes of "
                                  << wire.size();
}

TEST_F(client_session, words_are_delivered_whatever_becomes_of_standard_output)
{
    const std::string file = make_file("alpha beta\n");
    for (const output_target target :
         {output_target::closed, output_target::broken_pipe, output_target::full_device}) {
        SCOPED_TRACE(static_cast<int>(target));
        const session run = run_session("localhost\n" + file + "\n" + file + "\n", {}, target);
        EXPECT_EQ(run.client.signal, 0);
        EXPECT_EQ(run.client.exit_status, 0);
        EXPECT_EQ(run.client.errors, "");
        EXPECT_EQ(run.wire, "alpha\0beta\0alpha\0beta\0"s);
    }
}

// What the listener receives for a file of `text` (no Ctrl-Z in it): each
// word, in pieces of at most 999 bytes, and a NUL after each piece.
std::string wire_of(const std::string& text)
{
    const char* const whitespace = " \t\n\v\f\r";
    std::string wire;
    for (std::size_t start = text.find_first_not_of(whitespace); start != std::string::npos;) {
        const std::size_t end = std::min(text.find_first_of(whitespace, start), text.size());
        for (std::size_t piece = start; piece < end; piece += 999)
            wire += text.substr(piece, std::min<std::size_t>(999, end - piece)) + '\0';
        start = text.find_first_not_of(whitespace, end);
    }
    return wire;
}

// `count` words of ten bytes each, a blank after every one.
std::string numbered_words(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string number = std::to_string(100000000 + i);
        text += "w" + number.substr(1) + " ";
    }
    return text;
}

TEST_F(client_session, the_listener_closing_between_two_files_ends_the_second_at_its_first_word)
{
    const std::string first = make_file("one two three\n");
    const std::string second = make_file("four five\n");
    const session run = run_session("localhost\n" + first + "\n" + second + "\n", {{"--close-after", "3"}});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{}, {LISTENER_CLOSED + "0"}}));
    EXPECT_EQ(run.wire, "one\0two\0three\0four\0"s);
}

TEST_F(client_session, a_slow_listener_and_one_that_answers_in_one_byte_pieces_get_every_word_in_turn)
{
    const std::string text = "late words\r\nstill arrive\n";
    const std::string file = make_file(text);
    struct row {
        const char* name;
        std::vector<std::string> options;
        bool whole_replies; // else a second piece already answers the next word
    };
    const row rows[] = {
        {"each reply 300 ms late", {"--pace", "300"}, true},
        {"each reply 300 ms late, in two 1-byte pieces", {"--pace", "300", "--split-reply"}, false},
        {"replies of 2 bytes, in 1-byte pieces", {"--split-reply", "--reply-bytes", "2"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const session run = run_session("localhost\n" + file + "\n", {r.options});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, connected_console({{}}));
        EXPECT_EQ(run.wire, wire_of(text));
        if (r.whole_replies) {
            EXPECT_EQ(run.diagnostics.find("early"), std::string::npos) << run.diagnostics;
        }
    }
}

TEST_F(client_session, end_of_input_at_a_file_prompt_ends_the_run_and_closes_the_connection_in_order)
{
    const std::string file = make_file("alpha beta\n");
    const std::string missing = file.substr(0, file.rfind('/')) + "/missing.txt";
    struct row {
        const char* name;
        std::string input;
        std::vector<std::vector<std::string>> files;
        std::string wire;
    };
    const row rows[] = {
        {"right after connecting", "localhost\n", {}, ""},
        {"right after connecting, at a Ctrl-Z", "localhost\n\x1a" + file + "\n", {}, ""},
        {"after a file that cannot be opened", "localhost\n" + missing + "\n", {{NOT_OPENED}}, ""},
        {"after a transfer", "localhost\n" + file + "\n\n  \t", {{}}, "alpha\0beta\0"s},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const session run = run_session(r.input, {});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, connected_console(r.files));
        EXPECT_EQ(run.wire, r.wire);
        EXPECT_EQ(run.listener_status, 0) << "the listener did not end by itself";
        // The sending side is shut down first, so a listener that closes at
        // the end of the stream ends the run well inside the 2 s wait.
        EXPECT_LT(run.client.ms_from_last_output_to_exit, 1500);
        const std::string words = std::to_string(std::count(r.wire.begin(), r.wire.end(), '\0'));
        EXPECT_NE(run.diagnostics.find("connection closed: " + words + " words"), std::string::npos)
            << run.diagnostics;
        EXPECT_EQ(run.diagnostics.find("connection error"), std::string::npos) << run.diagnostics;
    }
}

// Another program cuts the file short or writes more to it while the client
// is sending it, slowed by the listener so that the change falls mid-file.
// The client has by then read the file up to a multiple of 512 bytes; what
// follows it reads as the file is now. So the words sent are those of the
// file's first L bytes, L being the size the file ends up with or the point
// the client had read to.
TEST_F(client_session, a_file_cut_short_or_grown_while_it_is_sent_gives_its_words_up_to_the_change)
{
    const std::string original = numbered_words(150);
    const std::string appended = "appended words\r\nat the end\n";
    struct row {
        const char* name;
        std::size_t cut_to; // 0: grown instead
    };
    for (const row& r : {row {"cut short", 700}, row {"grown", 0}}) {
        SCOPED_TRACE(r.name);
        const std::string path = make_file(original);
        const std::string final_text = r.cut_to != 0 ? original.substr(0, r.cut_to) : original + appended;
        std::thread other_program([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (r.cut_to != 0)
                EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(r.cut_to)), 0);
            else
                std::ofstream(path, std::ios::binary | std::ios::app) << appended;
        });
        const session run = run_session("localhost\n" + path + "\n", {{"--pace", "10", "--quiet"}});
        other_program.join();
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, connected_console({{}}));
        std::set<std::string> allowed {wire_of(final_text), wire_of(original)};
        for (std::size_t read_to = 512; read_to < original.size(); read_to += 512)
            if (read_to > final_text.size())
                allowed.insert(wire_of(original.substr(0, read_to)));
        EXPECT_EQ(allowed.count(run.wire), 1u) << run.wire.size() << " bytes received";
    }
}

// A few MiB in words of 1000 to 2997 bytes: every word goes in pieces of 999
// bytes, across many 512-byte reads, and the stream comes whole.
TEST_F(client_session, megabytes_of_long_words_arrive_whole_in_pieces_of_999_bytes)
{
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i)
        text += std::string(1000 + static_cast<std::size_t>(i * 7919 % 1998), static_cast<char>('a' + i % 26)) +
                (i % 5 == 0 ? "\r\n" : " ");
    const std::string file = make_file(text);
    const session run = run_session("localhost\n" + file + "\n", {{"--quiet"}}, output_target::captured, 100000);
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console({{}}));
    const std::string wire = wire_of(text);
    EXPECT_TRUE(run.wire == wire) << "the received stream differs, " << run.wire.size() << " bytes of "
                                  << wire.size();
}

// Input given piece by piece, each only once the prompt before it is on
// standard output and a moment has passed: a prompt held back until after
// the read would leave both sides waiting. A pipe left non-blocking by some
// earlier program has no data at each read; that is no end of input.
TEST_F(client_session, each_prompt_is_shown_before_the_input_is_awaited_even_on_a_non_blocking_pipe)
{
    const std::string first = make_file("alpha beta\n");
    const std::string second = make_file("gamma\n");
    for (const bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking standard input" : "blocking standard input");
        const console_input input {{{HOST_PROMPT, "localhost\n", 200},
                                    {FILE_PROMPT, first + "\n", 200},
                                    {FILE_PROMPT, second + "\n", 500},
                                    {FILE_PROMPT, "", 200}},
                                   nonblocking};
        const session run = run_session(input, {});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.awaited_in_vain, "");
        EXPECT_EQ(run.client.output, connected_console({{}, {}}));
        EXPECT_EQ(run.wire, "alpha\0beta\0gamma\0"s);
    }
}

// Standard output left non-blocking and full: every line still arrives
// whole once the reader catches up, and nothing is silenced. Standard input
// stays open until the last prompt, as a person's would: a wait for room
// that watched it instead would never end.
TEST_F(client_session, a_full_non_blocking_standard_output_is_waited_for_and_loses_no_line)
{
    const std::string file = make_file("alpha\n");
    const std::string missing = file.substr(0, file.rfind('/')) + "/missing.txt\n";
    std::string input = "localhost\n";
    std::vector<std::vector<std::string>> files;
    for (int i = 0; i < 150; ++i) { // some 15 KB of console, more than the pipe's page
        input += missing;
        files.push_back({NOT_OPENED});
    }
    input += file + "\n";
    files.emplace_back();
    // The one pass that reports nothing, and so the end.
    const std::string after_the_file = console_lines({FILE_PROMPT, ""}) + FILE_PROMPT;
    const session run = run_session(console_input {{{"", input}, {after_the_file, ""}}}, {},
                                    output_target::stalled_nonblocking_pipe);
    EXPECT_EQ(run.client.awaited_in_vain, "");
    expect_clean_exit(run);
    EXPECT_TRUE(run.client.output == connected_console(files))
        << run.client.output.size() << " bytes of " << connected_console(files).size();
    EXPECT_EQ(run.wire, "alpha\0"s);
}

// With 16 descriptors, three of them the standard streams and one the
// socket, a file left open on each pass would run out long before the last.
TEST_F(client_session, every_file_opened_is_closed_again)
{
    if (client_under_test().launcher.size() > 1)
        GTEST_SKIP() << "Wine itself needs more than 16 descriptors";
    const std::string file = make_file("alpha beta\n");
    std::string input = "localhost\n";
    std::string wire;
    for (int i = 0; i < 40; ++i) {
        input += file + "\n";
        wire += "alpha\0beta\0"s;
    }
    const session run = run_session(console_input {{{"", input}}}, {}, output_target::captured, 20000,
                                    {"sh", "-c", "ulimit -n 16 && exec \"$0\" \"$@\""});
    expect_clean_exit(run);
    EXPECT_EQ(run.client.output, connected_console(std::vector<std::vector<std::string>>(40)));
    EXPECT_EQ(run.wire, wire);
}

// Names from a hosts file of the test's own: the listener on 127.0.0.2, and
// hosts whose first address is that one or another where nothing listens.
TEST_F(client_session, only_the_first_address_of_a_host_is_connected_to)
{
    std::string reason;
    if (!use_own_hosts_file("127.0.0.1 localhost\n"
                            "127.0.0.2 listener-first.test\n"
                            "127.0.0.3 listener-first.test\n"
                            "127.0.0.3 listener-second.test\n"
                            "127.0.0.2 listener-second.test\n",
                            reason))
        GTEST_SKIP() << reason;
    const std::string file = make_file("alpha beta\n");
    const std::string refused = CONNECT_FAILED + std::to_string(client_under_test().refused_code);
    const std::string not_found = NOT_RESOLVED + std::to_string(client_under_test().not_found_code);
    struct row {
        const char* host;
        std::string console;
        std::string wire;
    };
    const row rows[] = {
        {"listener-first.test", connected_console({{}}), "alpha\0beta\0"s},
        {"listener-second.test", console_lines({HOST_PROMPT, refused}), ""},
        {"in-no-source.test", console_lines({HOST_PROMPT, not_found}), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        const bool connects = !r.wire.empty();
        const session run =
            run_session(std::string(r.host) + "\n" + file + "\n",
                        {.options = {"--bind", "127.0.0.2"}, .none = false, .end_wait_ms = connects ? 5000 : 300});
        expect_clean_exit(run);
        EXPECT_EQ(run.client.output, r.console);
        EXPECT_EQ(run.wire, r.wire);
    }
}

} // namespace
