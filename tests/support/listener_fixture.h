// The fixture of every test that starts the display listener under test (the
// Linux program, or the Windows one under Wine with
// WORDFEED_TEST_LISTENER=windows) in a private network and talks to it. The
// listener is ended when the case ends, however it ends.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

constexpr int LISTENER_PORT = 32767;

// The command that starts the listener under test with `options`, after
// `prefix` (a wrapper such as taskset or strace), if any.
std::vector<std::string> listener_command(const std::vector<std::string>& options,
                                          const std::vector<std::string>& prefix = {});

class listener_fixture : public testing::Test {
protected:
    // Skips the case where no private network can be made.
    void SetUp() override;
    void TearDown() override;

    // The locale of the listeners started from now on; "C" unless a case says.
    static void use_locale(const char* name);

    // The listener with `options`, its standard output on `output` (a
    // descriptor of the test's), or on a file for -1; true once it listens.
    // A listener still running from before is ended first.
    bool start(const std::vector<std::string>& options, int output = -1);
    bool start_command(const std::vector<std::string>& command, int output = -1);

    // The exit status once the listener has ended by itself, or -1.
    int finish();

    // What it wrote, each line end made a LF (see listener_text).
    std::string shown() const;
    std::string diagnostics() const;

    // Until `part` stands `times` times in standard error, written with the
    // listener's own line ends.
    testing::AssertionResult wait_for_diagnostics(const std::string& part, std::size_t times = 1) const;
    testing::AssertionResult wait_for_shown_lines(std::size_t lines) const;

    background_program listener_;
};
