// Programs under test, started with the test's own standard streams.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Where a program's standard output goes.
enum class output_target {
    captured,    // a pipe the test reads to the end
    closed,      // descriptor 1 not open at all
    broken_pipe, // a pipe whose reading end is already closed
    full_device, // /dev/full: every write fails with ENOSPC
};

struct finished_program {
    std::string output;     // standard output, when captured
    std::string errors;     // standard error
    int exit_status = -1;   // the exit code, or -1 when it did not exit
    int signal = 0;         // the signal that ended it, if any
    bool timed_out = false; // killed after the time limit
};

// Runs `command` to its end with `input` as its whole standard input, then
// end of input. Killed after `timeout_ms`.
finished_program run_program(const std::vector<std::string>& command, const std::string& input,
                             output_target output = output_target::captured, int timeout_ms = 20000);

// A program left running in the background, its output kept in files.
struct background_program {
    pid_t pid = -1;
    std::string output_path;
    std::string errors_path;
};

background_program start_program(const std::vector<std::string>& command);

// Waits at most `timeout_ms` for the program to end by itself, then ends it
// with SIGTERM (and SIGKILL if it must). Returns its exit status, or -1.
int stop_program(background_program& program, int timeout_ms);

// True once the program is not running: it has ended (left for stop_program
// to collect, so its status is kept) or it never started.
bool has_ended(const background_program& program);

std::string read_whole_file(const std::string& path);

// A fresh empty folder for one test's files.
std::string make_scratch_folder();
