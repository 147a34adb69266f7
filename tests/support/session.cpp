#include "session.h"

#include "private_network.h"
#include "wine_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

constexpr int LISTENER_PORT = 32767;
constexpr int LISTENER_START_MS = 5000;

// The session tests run the Linux program, or, with WORDFEED_TEST_CLIENT set
// to windows, the Windows program under Wine.
bool windows_client_chosen()
{
    const char* chosen = std::getenv("WORDFEED_TEST_CLIENT");
    return chosen != nullptr && std::string_view(chosen) == "windows";
}

// Empty once the client under test can run in this process's network, else
// why it cannot.
const std::string& client_start_failure()
{
    static const std::string failure = [] {
        std::string reason;
        if (windows_client_chosen() &&
            !start_wine_server(WINE_PREFIX_TEMPLATE, WINE_LOADER_PATH, WINESERVER_PATH, reason))
            return reason;
        return std::string();
    }();
    return failure;
}

} // namespace

// Windows writes CR LF for each newline on standard output, a text stream,
// and Winsock has codes of its own. Under Wine a reset may reach the program
// as an orderly close, and end the file as the listener's closing does.
const client_platform& client_under_test()
{
    static const client_platform native {
        {WORDFEED_PATH}, "\n", 111, 1, "[1-4]", "Error, connecting to server: 104"};
    static const client_platform windows {{WINE_LOADER_PATH, WINDOWS_CLIENT_PATH},
                                          "\r\n",
                                          10061,
                                          11001,
                                          "1100[1-4]",
                                          "Error, connecting to server: 10054|End of Data return value 0"};
    return windows_client_chosen() ? windows : native;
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
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

session run_session(const console_input& input, const listener_script& script, output_target output,
                    int timeout_ms, const std::vector<std::string>& wrapper)
{
    session result;
    if (!client_start_failure().empty()) {
        ADD_FAILURE() << client_start_failure();
        return result;
    }
    background_program listener;
    const std::string wire_path = make_scratch_folder() + "/wire";
    if (!script.none) {
        std::vector<std::string> command {DISPLAY_LISTENER_PATH, "--once", "--record", wire_path};
        command.insert(command.end(), script.options.begin(), script.options.end());
        listener = start_program(command);
        if (!wait_for_listening_port(LISTENER_PORT, LISTENER_START_MS))
            result.diagnostics = "the listener did not start\n";
    }
    std::vector<std::string> command = wrapper;
    command.insert(command.end(), client_under_test().launcher.begin(), client_under_test().launcher.end());
    result.client = run_program(command, input, output, timeout_ms);
    if (!script.none) {
        result.listener_status = stop_program(listener, script.end_wait_ms);
        result.shown = read_whole_file(listener.output_path);
        result.diagnostics += read_whole_file(listener.errors_path);
        result.wire = read_whole_file(wire_path);
    }
    return result;
}

session run_session(const std::string& input, const listener_script& script, output_target output, int timeout_ms)
{
    return run_session(console_input {{{"", input}}}, script, output, timeout_ms);
}
