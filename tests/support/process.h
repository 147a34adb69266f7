// Programs under test, started with the test's own standard streams.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Where a program's standard output goes.
enum class output_target {
    captured,                 // a pipe the test reads to the end
    closed,                   // descriptor 1 not open at all
    broken_pipe,              // a pipe whose reading end is already closed
    full_device,              // /dev/full: every write fails with ENOSPC
    stalled_nonblocking_pipe, // a one-page pipe, non-blocking on the program's side, read only after a pause
};

// One piece of a program's standard input: written `pause_ms` after its
// output holds `after` (past what the pieces before waited for), at once if
// `after` is empty.
struct input_piece {
    std::string after;
    std::string bytes;
    int pause_ms = 0;
};

// A program's standard input: the pieces in turn, then the end of input.
struct console_input {
    std::vector<input_piece> pieces;
    bool nonblocking = false; // the program's end of the pipe set O_NONBLOCK
};

struct finished_program {
    std::string output;                    // standard output, when captured
    std::string errors;                    // standard error
    int exit_status = -1;                  // the exit code, or -1 when it did not exit
    int signal = 0;                        // the signal that ended it, if any
    bool timed_out = false;                // killed after the time limit
    std::string awaited_in_vain;           // the output an input piece waited for, never shown
    long ms_from_last_output_to_exit = -1; // while its output was captured
};

// Runs `command` to its end with `input` as its standard input. Killed after
// `timeout_ms`. The program starts with the default action for SIGPIPE,
// whatever the test's own is.
finished_program run_program(const std::vector<std::string>& command, const console_input& input,
                             output_target output = output_target::captured, int timeout_ms = 60000);

// The same with `input` as the whole standard input, written at once.
finished_program run_program(const std::vector<std::string>& command, const std::string& input,
                             output_target output = output_target::captured, int timeout_ms = 60000);

// A program left running in the background, its output kept in files.
struct background_program {
    pid_t pid = -1;
    std::string output_path;
    std::string errors_path;
};

// Started as a shell starts it: with the default action for SIGPIPE,
// whatever the test's own is.
background_program start_program(const std::vector<std::string>& command);

// The same with standard output on `output`, a descriptor of the test's (a
// pipe or a terminal), of which the program gets a copy; output_path is empty.
background_program start_program(const std::vector<std::string>& command, int output);

// Waits at most `timeout_ms` for the program to end by itself, then ends it
// with SIGTERM (and SIGKILL if it must). Returns its exit status, or -1.
int stop_program(background_program& program, int timeout_ms);

// True once the program is not running: it has ended (left for stop_program
// to collect, so its status is kept) or it never started.
bool has_ended(const background_program& program);

std::string read_whole_file(const std::string& path);

// A fresh empty folder for one test's files.
std::string make_scratch_folder();
