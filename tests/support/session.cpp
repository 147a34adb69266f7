/*
 * Plays one client run against a listener and gathers both sides' results in a session. The
 * environment picks each program's platform record, which gives the command to start it and the
 * line end it writes. A run first makes sure the programs can start, then waits for the port,
 * starts the listener, runs the client to its end, stops the listener and only then reads its
 * files. The text helpers let one expectation serve both platforms.
 */
#include "session.h"

#include "private_network.h"
#include "wine_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

constexpr int LISTENER_PORT = 32767;
constexpr int LISTENER_START_MS = 60000;

// The tests run this build's programs, or, with WORDFEED_TEST_CLIENT or
// WORDFEED_TEST_LISTENER set to windows, that Windows program under Wine;
// set to native, in a cross build, that program built for this machine.
bool chosen(const char* variable, std::string_view platform)
{
    const char* choice = std::getenv(variable);
    // Unset or set to another word, the variable chooses nothing here, and the callers fall back
    // to this build's program.
    return choice != nullptr && std::string_view(choice) == platform;
}

bool windows_client_chosen()
{
    return chosen("WORDFEED_TEST_CLIENT", "windows");
}

bool windows_listener_chosen()
{
    return chosen("WORDFEED_TEST_LISTENER", "windows");
}

} // namespace

// Windows writes CR LF for each newline on standard output, a text stream,
// and Winsock has codes of its own. Under Wine a reset may reach the program
// as an orderly close, and end the file as the listener's closing does.
const client_platform& client_under_test()
{
    static const client_platform built {
        {WORDFEED_PATH}, "\n", 111, 1, "[1-4]", "Error, connecting to server: 104"};
    static const client_platform native {
        {NATIVE_WORDFEED_PATH}, "\n", 111, 1, "[1-4]", "Error, connecting to server: 104"};
    static const client_platform windows {{WINE_LOADER_PATH, WINDOWS_CLIENT_PATH},
                                          "\r\n",
                                          10061,
                                          11001,
                                          "1100[1-4]",
                                          "Error, connecting to server: 10054|End of Data return value 0"};
    if (windows_client_chosen())
        return windows;
    return chosen("WORDFEED_TEST_CLIENT", "native") ? native : built;
}

// The Windows listener's standard streams are text streams too, and its
// error texts carry Winsock's codes.
const listener_platform& listener_under_test()
{
    static const listener_platform built {{DISPLAY_LISTENER_PATH}, "\n", false, false, ""};
    static const listener_platform native {{NATIVE_DISPLAY_LISTENER_PATH}, "\n", false, false, ""};
    static const listener_platform windows {
        {WINE_LOADER_PATH, WINDOWS_LISTENER_PATH},
        "\r\n",
        true,
        true,
        "Windows has neither FIFOs nor descriptors 0 to 2 that can be left closed (under Wine its"
        " server takes one)"};
    if (windows_listener_chosen())
        return windows;
    return chosen("WORDFEED_TEST_LISTENER", "native") ? native : built;
}

std::string listener_error_text(int posix_error, int winsock_code)
{
    std::string text = std::strerror(posix_error);
    if (listener_under_test().winsock_codes)
        text += " (" + std::to_string(winsock_code) + ")";
    return text;
}

// Worked out once, by the static's initialiser: later calls return the same text, so Wine is
// started at most once and a failure is seen by each session that follows.
const std::string& programs_start_failure()
{
    static const std::string failure = [] {
        std::string reason;
        if ((windows_client_chosen() || windows_listener_chosen()) &&
            !start_wine_server(WINE_PREFIX_TEMPLATE, WINE_LOADER_PATH, WINESERVER_PATH, reason))
            return reason;
        return std::string();
    }();
    return failure;
}

// Each LF is checked against the platform's newline. With CR LF, "a\r\nb\n" becomes "a\nb<bare
// LF>\n": the first LF has its CR before it, the second has b. Where the newline is a plain LF,
// each one is proper and the text comes back unchanged.
std::string listener_text(const std::string& written)
{
    const std::string& newline = listener_under_test().newline;
    const std::size_t before_lf = newline.size() - 1; // the CR of a CR LF
    std::string text;
    std::size_t start = 0;
    for (std::size_t end = written.find('\n'); end != std::string::npos; end = written.find('\n', start)) {
        // The first test keeps the comparison within the current line, and from starting before
        // the text when a LF comes first.
        const bool proper =
            end >= start + before_lf && written.compare(end - before_lf, newline.size(), newline) == 0;
        text.append(written, start, end - (proper ? before_lf : 0) - start);
        text += proper ? "\n" : "<bare LF>\n";
        start = end + 1;
    }
    // Text after the last LF is kept as it is, so an unfinished line still shows.
    return text + written.substr(start);
}

std::string console_lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + client_under_test().newline;
    return text;
}

std::string make_file(const std::string& bytes, const std::string& name)
{
    std::string path = make_scratch_folder() + "/" + name;
    // Binary mode keeps LF from being translated. The temporary stream is closed at the end of
    // this statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

session run_session(const console_input& input, const listener_script& script, output_target output,
                    int timeout_ms, const std::vector<std::string>& wrapper)
{
    session result;
    if (!programs_start_failure().empty()) {
        // Marks the test as failed without leaving it, so the caller goes on with an empty session
        // whose statuses are -1.
        ADD_FAILURE() << programs_start_failure();
        return result;
    }
    background_program listener;
    const std::string wire_path = make_scratch_folder() + "/wire";
    if (!wait_for_free_port(LISTENER_PORT, LISTENER_START_MS))
        result.diagnostics = "an earlier listener still holds the port\n";
    if (!script.none) {
        std::vector<std::string> command = listener_under_test().launcher;
        command.insert(command.end(), {"--once", "--record", wire_path});
        command.insert(command.end(), script.options.begin(), script.options.end());
        listener = start_program(command);
        // The client must not start before the port listens, or its connection would be refused. A
        // timeout is only noted in the diagnostics, and the run goes on.
        if (!wait_for_listening_port(LISTENER_PORT, LISTENER_START_MS))
            result.diagnostics += "the listener did not start\n";
    }
    std::vector<std::string> command = wrapper;
    command.insert(command.end(), client_under_test().launcher.begin(), client_under_test().launcher.end());
    result.client = run_program(command, input, output, timeout_ms);
    if (!script.none) {
        // Comes before the files are read, so that they also hold what the listener writes as it
        // ends.
        result.listener_status = stop_program(listener, script.end_wait_ms);
        result.shown = listener_text(read_whole_file(listener.output_path));
        result.diagnostics += listener_text(read_whole_file(listener.errors_path));
        result.wire = read_whole_file(wire_path);
    }
    return result;
}

session run_session(const std::string& input, const listener_script& script, output_target output, int timeout_ms)
{
    return run_session(console_input {{{"", input}}}, script, output, timeout_ms);
}
