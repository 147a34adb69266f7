// Runs a command with its standard input read from a file and writes, to a
// report file, "ELAPSED_NS MAX_RSS_KIB EXIT_STATUS": the wall time from just
// before the start to the end, and the command's own peak resident memory.
// Standard output and error are the caller's.
//
//   bench_timed_run INPUT REPORT COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

[[noreturn]] void run_command(const char* input, char** command)
{
    const int file = open(input, O_RDONLY | O_CLOEXEC);
    if (file < 0 || dup2(file, STDIN_FILENO) < 0) {
        std::perror(input);
        _exit(127);
    }
    execvp(command[0], command);
    std::perror(command[0]);
    _exit(127);
}

int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        (void)std::fputs("usage: bench_timed_run INPUT REPORT COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0)
        run_command(argv[1], argv + 3);
    int status = 0;
    rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 1;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start);
    std::FILE* report = std::fopen(argv[2], "w");
    if (report == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const int written = std::fprintf(report, "%lld %ld %d\n", static_cast<long long>(elapsed.count()),
                                     usage.ru_maxrss, exit_status(status));
    return std::fclose(report) == 0 && written > 0 ? 0 : 1;
}
