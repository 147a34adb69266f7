#include "wine_server.h"

#include "process.h"

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int WINE_START_MS = 150000; // wineboot, on a loaded machine
constexpr int WINE_STOP_MS = 10000;
// Keeps the server, and with it the services, between one client and the
// next, where it would otherwise stop after each; still bounded, should the
// process end without stopping it.
const char* const SERVER_PERSISTENCE = "-p10";

std::string private_prefix;
std::string server_program;

bool run_to_end(const std::vector<std::string>& command, std::string& reason)
{
    background_program program = start_program(command);
    const int status = stop_program(program, WINE_START_MS);
    if (status == 0)
        return true;
    reason = command[0] + " " + command[1] + " ended with " + std::to_string(status) + ": " +
             read_whole_file(program.errors_path);
    return false;
}

// Everything but drive_c is small and may be written by the server, so it is
// copied; drive_c is only read, and shared. Debian's pointer to the server's
// socket folder belongs to the prepared prefix alone.
bool copy_prefix(const fs::path& from, const fs::path& to, std::string& reason)
{
    if (!fs::exists(from / "system.reg")) {
        reason = "no prepared Wine prefix at " + from.string();
        return false;
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
        const fs::path name = entry.path().filename();
        if (name == "drive_c")
            fs::create_directory_symlink(entry.path(), to / name, error);
        else if (name != "wineserver")
            fs::copy(entry.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                     error);
        if (error)
            break;
    }
    if (error)
        reason = "copying the Wine prefix " + from.string() + ": " + error.message();
    return !error;
}

// Every socket call of a Wine program is a round trip to its server. Between
// cores of a virtual machine each hop costs several times what it costs on
// one, so the test, its listener, the client and the server share the core
// the test runs on.
void keep_to_one_core()
{
    const int core = ::sched_getcpu();
    if (core < 0)
        return;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(static_cast<unsigned>(core), &cores);
    ::sched_setaffinity(0, sizeof cores, &cores);
}

// Debian's Wine keeps the server's socket in a folder of the temporary
// folder, named in the prefix's wineserver file, and leaves it behind.
void remove_server_folder()
{
    const std::string name = read_whole_file(private_prefix + "/wineserver");
    if (name.rfind("wine-", 0) != 0 || name.find('/') != std::string::npos)
        return;
    const char* base = std::getenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(fs::path(base != nullptr ? base : "/tmp") / name, ignored);
}

// Runs before the process's scratch folders, the private prefix among them,
// are removed: the server writes its registry back as it ends.
void stop_wine_server()
{
    background_program stop = start_program({server_program, "-k"});
    stop_program(stop, WINE_STOP_MS);
    remove_server_folder();
}

} // namespace

// The services are started by wineboot, whose streams they inherit. Started
// by the first client instead, they would hold the test's output pipes open
// until they end, seconds after the client.
bool start_wine_server(const std::string& prepared_prefix, const std::string& loader, const std::string& server,
                       std::string& reason)
{
    private_prefix = make_scratch_folder();
    server_program = server;
    if (!copy_prefix(prepared_prefix, private_prefix, reason))
        return false;
    ::setenv("WINEPREFIX", private_prefix.c_str(), 1);
    // The mark by which windows.end_wine_leftovers finds this build's Wine
    // processes, should the test be killed before it stops them.
    ::setenv("WINE_PREFIX_TEMPLATE", prepared_prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    static_cast<void>(std::atexit(stop_wine_server));
    keep_to_one_core();
    return run_to_end({server, SERVER_PERSISTENCE}, reason) && run_to_end({loader, "wineboot"}, reason);
}
