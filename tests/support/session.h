// One run of the client against the display listener, in a private network.
#pragma once

#include "process.h"

#include <string>
#include <vector>

// What the platform of the client under test writes where the two platforms
// differ: line ends and the socket layer's error codes. Everything else the
// tests expect is the same on both.
struct client_platform {
    std::vector<std::string> launcher; // the command that starts the client
    std::string newline;
    int refused_code;           // connecting where nothing listens
    int not_found_code;         // a name found in no source of names
    std::string resolver_codes; // pattern of the codes for a name that does not resolve
    std::string reset_report;   // pattern of the line for a reset connection
};

const client_platform& client_under_test();

// The same for the listener under test: the Linux program, or the Windows
// one under Wine.
struct listener_platform {
    std::vector<std::string> launcher; // the command that starts the listener
    std::string newline;               // what ends each line it writes
    bool winsock_codes;                // its error texts end in Winsock's code
    bool reset_may_read_as_close;      // under Wine a reset may arrive as an orderly close
    // Why a case of POSIX's own (a UTF-8 locale, closed descriptors 0 to 2,
    // a FIFO) cannot be tried on this listener, or empty where it can.
    std::string posix_only;
};

const listener_platform& listener_under_test();

// The text the listener under test gives an error: the POSIX text of
// `posix_error`, and on Windows the same words with `winsock_code` after them.
std::string listener_error_text(int posix_error, int winsock_code);

// Empty once the programs under test can run in this process's network, else
// why they cannot. The first call, made in the test's private network, starts
// Wine there when a Windows program is under test.
const std::string& programs_start_failure();

// What the listener under test wrote, each of its line ends made a LF; a
// line end of another kind shows as "<bare LF>" before the LF.
std::string listener_text(const std::string& written);

// The listener's options for one session; `none` starts no listener at all.
struct listener_script {
    std::vector<std::string> options;
    bool none = false;
    int end_wait_ms = 5000; // how long the listener may take to end by itself after the client
};

struct session {
    finished_program client;
    std::string shown;       // the words the listener showed, a line each
    std::string diagnostics; // the listener's standard error
    std::string wire;        // every byte the listener received, raw
    int listener_status = -1;
};

// Runs the client with `input` against a listener following `script`, and
// gathers what both did; `wrapper`, if given, is the command that starts the
// client's own. The calling test must be in a private network.
session run_session(const console_input& input, const listener_script& script,
                    output_target output = output_target::captured, int timeout_ms = 60000,
                    const std::vector<std::string>& wrapper = {});

// The same with `input` as the whole standard input, written at once.
session run_session(const std::string& input, const listener_script& script,
                    output_target output = output_target::captured, int timeout_ms = 60000);

// The console lines as the client under test writes them.
std::string console_lines(const std::vector<std::string>& lines);

// Writes `bytes` to a new file in a scratch folder and returns its path.
std::string make_file(const std::string& bytes, const std::string& name = "words.txt");
