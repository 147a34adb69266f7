/*
 * Runs the listener as a child process and observes it from outside. A start ends the previous
 * process, waits until the port is free, launches the command and waits until the port listens.
 * The text checks then reread the files the process writes until enough matches stand there. The
 * stored program record links these steps, so a start has to come before the waits and reads.
 */
#include "listener_fixture.h"

#include "eventually.h"
#include "private_network.h"
#include "session.h"

#include <cstdlib>

namespace {

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes one character after the start of each match, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

std::vector<std::string> listener_command(const std::vector<std::string>& options,
                                          const std::vector<std::string>& prefix)
{
    std::vector<std::string> command = prefix;
    const std::vector<std::string>& launcher = listener_under_test().launcher;
    command.insert(command.end(), launcher.begin(), launcher.end());
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

void listener_fixture::SetUp()
{
    std::string reason;
    if (!enter_private_network(reason))
        GTEST_SKIP() << reason;
    ASSERT_EQ(programs_start_failure(), "");
    use_locale("C");
}

void listener_fixture::TearDown()
{
    stop_program(listener_, 0);
    unsetenv("LC_ALL");
}

void listener_fixture::use_locale(const char* name)
{
    setenv("LC_ALL", name, 1);
}

bool listener_fixture::start(const std::vector<std::string>& options, int output)
{
    return start_command(listener_command(options), output);
}

bool listener_fixture::start_command(const std::vector<std::string>& command, int output)
{
    const int wait_ms = static_cast<int>(LOADED_MACHINE_WAIT.count());
    stop_program(listener_, 0);
    // Without this wait the old listener's socket could satisfy the listening check below before
    // the new process has bound the port.
    if (!wait_for_free_port(LISTENER_PORT, wait_ms))
        return false;
    // Only the form without a descriptor records an output_path, which is what shown() reads.
    listener_ = output < 0 ? start_program(command) : start_program(command, output);
    // A listening port alone is not enough: the process just started must also still be running.
    return wait_for_listening_port(LISTENER_PORT, wait_ms) && !has_ended(listener_);
}

int listener_fixture::finish()
{
    // A listener that ends sooner is reaped sooner; after 60 seconds stop_program begins to signal
    // it.
    return stop_program(listener_, static_cast<int>(LOADED_MACHINE_WAIT.count()));
}

std::string listener_fixture::shown() const
{
    return listener_text(read_whole_file(listener_.output_path));
}

std::string listener_fixture::diagnostics() const
{
    return listener_text(read_whole_file(listener_.errors_path));
}

testing::AssertionResult listener_fixture::wait_for_diagnostics(const std::string& part, std::size_t times) const
{
    return eventually([&] { return count_of(diagnostics(), part) >= times; }, LOADED_MACHINE_WAIT,
                      "the listener to say '" + part + "' " + std::to_string(times) + " times",
                      [&] { return diagnostics(); });
}

testing::AssertionResult listener_fixture::wait_for_shown_lines(std::size_t lines) const
{
    return eventually([&] { return count_of(shown(), "\n") >= lines; }, LOADED_MACHINE_WAIT,
                      std::to_string(lines) + " lines shown", [&] { return shown(); });
}
