#include "session.h"

#include "private_network.h"

#include <fstream>

namespace {

constexpr int LISTENER_PORT = 32767;
constexpr int LISTENER_START_MS = 5000;

} // namespace

const client_platform& client_under_test()
{
    static const client_platform native {{WORDFEED_PATH}, "\n", 111, "Error, connecting to server: 104"};
    return native;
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
    const std::string path = make_scratch_folder() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

session run_session(const std::string& input, const listener_script& script, output_target output,
                    int timeout_ms)
{
    session result;
    background_program listener;
    const std::string wire_path = make_scratch_folder() + "/wire";
    if (!script.none) {
        std::vector<std::string> command {DISPLAY_LISTENER_PATH, "--once", "--record", wire_path};
        command.insert(command.end(), script.options.begin(), script.options.end());
        listener = start_program(command);
        if (!wait_for_listening_port(LISTENER_PORT, LISTENER_START_MS))
            result.diagnostics = "the listener did not start\n";
    }
    result.client = run_program(client_under_test().launcher, input, output, timeout_ms);
    if (!script.none) {
        result.listener_status = stop_program(listener, script.end_wait_ms);
        result.shown = read_whole_file(listener.output_path);
        result.diagnostics += read_whole_file(listener.errors_path);
        result.wire = read_whole_file(wire_path);
    }
    return result;
}
