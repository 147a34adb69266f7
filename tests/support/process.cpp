/*
 * Starts child programs and collects what they write and how they end. One path runs a program to
 * its end: pipes are made, the child is forked, a poll loop feeds input and drains both outputs,
 * and the child is reaped under the same deadline. The other path starts a program in the
 * background with its output in files, and leaves it to be queried and stopped later through its
 * record. Scratch folders for those files sit under one folder per test process, removed at normal
 * exit.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// The program dies with the test, should a time limit kill the test first.
[[noreturn]] void exec_command(const std::vector<std::string>& command)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pointers refer to the strings in `command`, which must stay alive until execvp has
    // copied them, and the list must end in a null pointer. If execvp fails, the child leaves with
    // 127 through _exit, which skips the exit handlers: one of them would delete the scratch
    // folder the parent still uses.
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const std::string& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    ::_exit(127);
}

// When both numbers are equal the descriptor is already in place, and closing it would lose it.
// Otherwise dup2 makes a copy that survives exec, even if the source was marked close-on-exec.
void move_descriptor(int from, int to)
{
    if (from != to) {
        ::dup2(from, to);
        ::close(from);
    }
}

// For this long the parent leaves a stalled output pipe unread, so that the child can fill it.
constexpr int STALL_MS = 500;
// The longest a piece may wait for its text to appear; the pause after the text is not counted.
constexpr int PIECE_WAIT_MS = 30000;

// A pipe of one page, the least a pipe holds, whose writing end does not
// block: a program that writes more than a page to it meets EAGAIN.
void make_stalled_output(int& reading_end, int& writing_end)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        std::abort();
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    reading_end = ends[0];
    writing_end = ends[1];
}

// Sets up descriptor 1 in the child as `output` asks.
void direct_output(output_target output, int captured_write_end)
{
    // Both kinds hand the child a pipe that the parent reads; they differ only in how that pipe
    // was made. The remaining kinds have no use for it, so it is closed and the parent sees end of
    // file on its side.
    if (output == output_target::captured || output == output_target::stalled_nonblocking_pipe) {
        move_descriptor(captured_write_end, 1);
        return;
    }
    ::close(captured_write_end);
    switch (output) {
    case output_target::captured:
    case output_target::stalled_nonblocking_pipe:
        break;
    case output_target::closed:
        ::close(1);
        break;
    // With the reading end closed before the program starts, its first write raises SIGPIPE, or
    // fails with EPIPE if it ignores the signal.
    case output_target::broken_pipe: {
        int broken[2];
        if (::pipe(broken) == 0) {
            ::close(broken[0]);
            move_descriptor(broken[1], 1);
        }
        break;
    }
    case output_target::full_device:
        move_descriptor(::open("/dev/full", O_WRONLY), 1);
        break;
    }
}

// A normal exit gives its code, 0 to 255. Death by a signal gives -1 and stores the signal number
// in `result`, so the two cannot be confused.
int decode_status(int status, finished_program& result)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return -1;
}

long ms_since(clock_type::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Writes the input's pieces in turn, each once the output shows what it
// waits for, and ends the input after the last.
struct input_feed {
    // Held by reference, so the input must outlive the feed.
    const console_input& input;
    int descriptor;
    std::size_t piece = 0;
    std::size_t fed = 0;   // bytes of the current piece written
    bool released = false; // the output the current piece waits for has been seen
    clock_type::time_point released_at {};
    std::size_t seen_up_to = 0;      // the output already matched by earlier pieces
    clock_type::time_point since {}; // when the current piece began to wait

    // True when the current piece may be written.
    bool ready(const std::string& output)
    {
        // Also true past the last piece, so that write_some gets called and can end the input.
        if (piece >= input.pieces.size() || input.pieces[piece].after.empty())
            return true;
        if (!released) {
            const std::size_t found = output.find(input.pieces[piece].after, seen_up_to);
            if (found == std::string::npos)
                return false;
            // The next search starts after this match, so each prompt releases one piece. With ">
            // " awaited twice and output "> a\n> ", the first match ends at 2 and the second is
            // found at 4.
            seen_up_to = found + input.pieces[piece].after.size();
            released = true;
            released_at = clock_type::now();
        }
        return ms_since(released_at) >= input.pieces[piece].pause_ms;
    }

    void close_input()
    {
        ::close(descriptor);
        descriptor = -1;
    }

    // Writes what it can of the current piece; ends the input after the last.
    void write_some()
    {
        // Passes over finished pieces, including those without bytes. It stops at a piece that
        // awaits output, because ready() must release that one before anything of it is written.
        while (piece < input.pieces.size() && fed == input.pieces[piece].bytes.size()) {
            ++piece;
            fed = 0;
            released = false;
            since = clock_type::now();
            if (piece < input.pieces.size() && !input.pieces[piece].after.empty())
                return;
        }
        if (piece >= input.pieces.size()) {
            close_input();
            return;
        }
        const std::string& bytes = input.pieces[piece].bytes;
        // A partial write advances `fed` and the rest follows in a later round. EINTR and EAGAIN
        // leave the position as it is; another error, such as EPIPE from a child that closed its
        // input, ends the feeding without failing the run.
        const ssize_t written = ::write(descriptor, bytes.data() + fed, bytes.size() - fed);
        if (written > 0)
            fed += static_cast<std::size_t>(written);
        else if (written < 0 && errno != EINTR && errno != EAGAIN)
            close_input();
    }
};

// Feeds the input and drains both output pipes until all are done or time is up.
void exchange_with_child(input_feed& feed, int output_fd, int errors_fd, output_target output,
                         finished_program& result, clock_type::time_point deadline)
{
    const clock_type::time_point start = clock_type::now();
    feed.since = start;
    const bool stalled = output == output_target::stalled_nonblocking_pipe;
    clock_type::time_point last_output = start;
    char chunk[4096];
    while (feed.descriptor >= 0 || output_fd >= 0 || errors_fd >= 0) {
        // Recomputed each round, so the time already spent in earlier polls counts against the one
        // deadline.
        long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        const bool reading_output = !stalled || ms_since(start) >= STALL_MS;
        const bool feeding = feed.descriptor >= 0 && feed.ready(result.output);
        if (feed.descriptor >= 0 && !feeding) {
            // Only a piece whose text has not appeared can fail here. The text is recorded, so a
            // test can tell this from the overall time limit.
            if (!feed.released && ms_since(feed.since) > PIECE_WAIT_MS) {
                result.awaited_in_vain = feed.input.pieces[feed.piece].after;
                result.timed_out = true;
                break;
            }
            // The end of a pause makes no descriptor ready, so poll must wake by itself every 10
            // ms to notice it. The stall below needs the same.
            left = std::min(left, 10L);
        }
        if (!reading_output)
            left = std::min(left, 10L);
        // Poll ignores a negative descriptor and reports no events for it, which lets finished or
        // held-back streams keep their place in the array.
        pollfd watched[3] = {{feeding ? feed.descriptor : -1, POLLOUT, 0},
                             {reading_output ? output_fd : -1, POLLIN, 0},
                             {errors_fd, POLLIN, 0}};
        if (::poll(watched, 3, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (feeding && watched[0].revents != 0)
            feed.write_some();
        int* readers[2] = {&output_fd, &errors_fd};
        std::string* sinks[2] = {&result.output, &result.errors};
        for (int i = 0; i < 2; ++i) {
            if (*readers[i] < 0 || watched[i + 1].revents == 0)
                continue;
            // Poll also wakes for a hang-up; data still in the pipe is read first, and a count of
            // 0 then marks the end.
            const ssize_t count = ::read(*readers[i], chunk, sizeof chunk);
            if (count > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(count));
                if (i == 0)
                    last_output = clock_type::now();
            } else {
                const int finished = *readers[i];
                ::close(finished);
                *readers[i] = -1;
                // Measured when the output reaches end of file, which needs every holder of the
                // writing end to have closed it, including processes the child started.
                if (i == 0)
                    result.ms_from_last_output_to_exit = ms_since(last_output);
            }
        }
    }
    // After a break some ends may still be open. Closing them gives the child end of input before
    // it is reaped.
    for (int fd : {feed.descriptor, output_fd, errors_fd})
        if (fd >= 0)
            ::close(fd);
}

// The clock is checked before the child, so a deadline already reached returns false without
// asking whether the child has ended.
bool reap_within(pid_t pid, int& status, clock_type::time_point deadline)
{
    while (clock_type::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

} // namespace

finished_program run_program(const std::vector<std::string>& command, const console_input& input,
                             output_target output, int timeout_ms)
{
    // Lets a write to a child that has gone fail with EPIPE instead of killing the test. The
    // setting stays for the whole process.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    int to_child[2];
    int from_child[2];
    int errors_from_child[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. Holding the writing end of
    // its own input, it would wait for an end of file that could not come.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(errors_from_child, O_CLOEXEC) != 0)
        std::abort();
    if (output == output_target::stalled_nonblocking_pipe)
        make_stalled_output(from_child[0], from_child[1]);
    else if (::pipe2(from_child, O_CLOEXEC) != 0)
        std::abort();
    // The flag belongs to the open pipe end, not to the descriptor number, so it still holds after
    // the child copies it to descriptor 0.
    if (input.nonblocking)
        ::fcntl(to_child[0], F_SETFL, ::fcntl(to_child[0], F_GETFL) | O_NONBLOCK);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The client must ignore SIGPIPE itself: it may not inherit the test's.
        static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
        ::dup2(to_child[0], 0);
        ::dup2(errors_from_child[1], 2);
        // The duplicate can be moved or closed freely; the original is marked close-on-exec and
        // vanishes when the program starts.
        direct_output(output, ::dup(from_child[1]));
        exec_command(command);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(errors_from_child[1]);
    finished_program result;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    input_feed feed {input, to_child[1]};
    exchange_with_child(feed, from_child[0], errors_from_child[0], output, result, deadline);
    int status = 0;
    // SIGKILL cannot be caught, so the wait without a limit returns. Such a run reports
    // exit_status -1, signal 9 and timed_out.
    if (!reap_within(pid, status, deadline)) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    result.exit_status = decode_status(status, result);
    return result;
}

finished_program run_program(const std::vector<std::string>& command, const std::string& input,
                             output_target output, int timeout_ms)
{
    // A single piece that awaits nothing is written as soon as the child's input has room.
    return run_program(command, console_input {{{"", input}}}, output, timeout_ms);
}

background_program start_program(const std::vector<std::string>& command)
{
    const std::string output_path = make_scratch_folder() + "/stdout";
    const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The child has its own copy of the descriptor after the fork, so the parent can close this
    // one at once.
    background_program program = start_program(command, output);
    ::close(output);
    program.output_path = output_path;
    return program;
}

background_program start_program(const std::vector<std::string>& command, int output)
{
    background_program program;
    // Chosen before the fork, so parent and child agree on the path.
    program.errors_path = make_scratch_folder() + "/stderr";
    program.pid = ::fork();
    if (program.pid == 0) {
        static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
        move_descriptor(::open("/dev/null", O_RDONLY), 0);
        ::dup2(output, 1);
        // Opened without close-on-exec: if the file lands on descriptor 2 itself, move_descriptor
        // makes no copy that would clear the flag.
        move_descriptor(::open(program.errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        exec_command(command);
    }
    return program;
}

int stop_program(background_program& program, int timeout_ms)
{
    if (program.pid <= 0)
        return -1;
    int status = 0;
    const auto now = clock_type::now();
    // With a timeout of 0, SIGTERM goes out at once. The program then has two seconds to finish
    // before SIGKILL.
    if (!reap_within(program.pid, status, now + std::chrono::milliseconds(timeout_ms))) {
        ::kill(program.pid, SIGTERM);
        if (!reap_within(program.pid, status, clock_type::now() + std::chrono::seconds(2))) {
            ::kill(program.pid, SIGKILL);
            ::waitpid(program.pid, &status, 0);
        }
    }
    // The process is reaped and its number may be reused, so forgetting it keeps a second call
    // from signalling a stranger.
    program.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_ended(const background_program& program)
{
    if (program.pid <= 0)
        return true;
    // WNOWAIT leaves the ended child unreaped, so stop_program can still collect its status. While
    // the child runs, waitid succeeds as well but leaves si_pid at 0, hence the comparison.
    siginfo_t state {};
    return ::waitid(P_PID, static_cast<id_t>(program.pid), &state, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           state.si_pid == program.pid;
}

std::string read_whole_file(const std::string& path)
{
    // A file that cannot be opened yields an empty string, so callers can poll a path before the
    // program has created it.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

namespace {

std::string make_folder(const std::string& pattern_start)
{
    // mkdtemp replaces the six X characters in place, so the string returned is the folder's
    // actual name.
    std::string pattern = pattern_start + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

void remove_process_scratch_folder();

// One folder per test process holds all of its scratch folders, and goes
// with the process. It is removed before the name itself is destroyed at
// exit, having been registered after it.
const std::string& process_scratch_folder()
{
    const char* base = std::getenv("TMPDIR");
    // Made on the first call only; a later change of TMPDIR has no effect.
    static const std::string folder =
        make_folder(std::string(base != nullptr ? base : "/tmp") + "/wordfeed-test-");
    static const bool removed_at_exit = std::atexit(remove_process_scratch_folder) == 0;
    (void)removed_at_exit;
    return folder;
}

void remove_process_scratch_folder()
{
    // The error code form does not throw, which matters in an exit handler, where an exception
    // would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(process_scratch_folder(), ignored);
}

} // namespace

std::string make_scratch_folder()
{
    return make_folder(process_scratch_folder() + "/");
}
