/*
 * Isolates the calling process from the machine's network and name lookup, and equips the isolated
 * network. Entering the network namespace comes first, since the interface and address functions
 * act on whatever namespace the process is in. The waits for a port poll the kernel's TCP table
 * instead of connecting, so a listener sees no stray connection. Functions that take a reason fill
 * it in when a step fails and report false.
 */
#include "private_network.h"

#include "eventually.h"
#include "process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

bool write_text(const char* path, const std::string& text)
{
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    // A short write counts as failure. The kernel takes an id map in a single write, so the rest
    // could not be sent in a second one.
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written;
}

// Without root, a user namespace of our own grants the right to make a
// network namespace.
bool enter_user_and_network_namespace()
{
    // Both ids are read before unshare: inside the new user namespace they show as the overflow
    // ids until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // Without privileges, the kernel refuses a gid_map until setgroups is denied, so this must
    // come before the maps. Each map has one entry: user 1000 gives "0 1000 1", making that user
    // root inside.
    write_text("/proc/self/setgroups", "deny");
    return write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A socket to ask the kernel about this network's interfaces, or -1 with
// `reason` set.
int open_interface_control(std::string& reason)
{
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        reason = std::string("socket: ") + std::strerror(errno);
    return control;
}

bool bring_loopback_up(std::string& reason)
{
    const int control = open_interface_control(reason);
    if (control < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are fetched first so that setting IFF_UP keeps the others as they are.
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    // The message is built before the close, which could overwrite errno.
    if (!up)
        reason = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(control);
    return up;
}

// Lays a file of `text` over `target`, for this mount namespace only.
bool cover_file(const std::string& target, const std::string& text, std::string& reason)
{
    // Each cover gets a scratch folder of its own, so covering a second target does not overwrite
    // the file already mounted over the first.
    const std::string path = make_scratch_folder() + "/cover";
    std::ofstream(path, std::ios::binary) << text;
    if (::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0)
        return true;
    reason = "bind-mounting over " + target + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool enter_private_network(std::string& reason)
{
    // The plain unshare succeeds with sufficient privileges and leaves the user ids alone; only
    // when it fails is a user namespace added.
    if (::unshare(CLONE_NEWNET) != 0 && !enter_user_and_network_namespace()) {
        reason = std::string("no network namespace can be made here: ") + std::strerror(errno);
        return false;
    }
    return bring_loopback_up(reason);
}

namespace {

bool something_listens_on(int port)
{
    char wanted[16];
    // The table gives ports as four upper-case hexadecimal digits, so 32767 is sought as ":7FFF".
    static_cast<void>(std::snprintf(wanted, sizeof wanted, ":%04X", port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket; established or closing connections on the same port do
        // not count. A local field such as "0100007F:7FFF" is compared by its last five
        // characters, and the size check keeps the starting position from wrapping below zero.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return true;
    }
    return false;
}

bool wait_for_port_state(int port, bool listening, int timeout_ms)
{
    return static_cast<bool>(
        eventually([&] { return something_listens_on(port) == listening; }, std::chrono::milliseconds(timeout_ms),
                   "port " + std::to_string(port) + (listening ? " to listen" : " to be free")));
}

} // namespace

bool wait_for_listening_port(int port, int timeout_ms)
{
    return wait_for_port_state(port, true, timeout_ms);
}

bool wait_for_free_port(int port, int timeout_ms)
{
    return wait_for_port_state(port, false, timeout_ms);
}

bool use_own_hosts_file(const std::string& hosts, std::string& reason)
{
    // Making all mounts private first keeps the bind mounts below from propagating back to the
    // namespace the process came from, where they would cover the machine's real files.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("no mount namespace can be made here: ") + std::strerror(errno);
        return false;
    }
    return cover_file("/etc/hosts", hosts, reason) && cover_file("/etc/nsswitch.conf", "hosts: files\n", reason) &&
           cover_file("/etc/host.conf", "multi on\n", reason);
}

bool add_loopback_address(const char* dotted, std::string& reason)
{
    const int control = open_interface_control(reason);
    if (control < 0)
        return false;
    ifreq request {};
    // The alias label adds a second address; setting it on plain "lo" would replace 127.0.0.1.
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, dotted, &address.sin_addr);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    bool added = ::ioctl(control, SIOCSIFADDR, &request) == 0;
    if (!added)
        reason = std::string("adding ") + dotted + " to lo: " + std::strerror(errno);
    ::close(control);
    return added;
}

bool add_network_interface(const std::vector<std::string>& dotted, std::string& reason)
{
    // A veth end has a carrier only while its peer is up too, so both are raised although only
    // wordfeed0 gets addresses.
    std::vector<std::vector<std::string>> commands {
        {"ip", "link", "add", "wordfeed0", "type", "veth", "peer", "name", "wordfeed1"},
        {"ip", "link", "set", "wordfeed0", "up"},
        {"ip", "link", "set", "wordfeed1", "up"},
    };
    for (const std::string& address : dotted)
        commands.push_back({"ip", "address", "add", address + "/24", "dev", "wordfeed0"});
    for (const std::vector<std::string>& command : commands) {
        // The commands build on one another, so the first failure ends the sequence; each may take
        // 10 seconds.
        const finished_program done = run_program(command, "", output_target::captured, 10000);
        if (done.exit_status != 0) {
            reason = "ip " + command[1] + " " + command[2] + " (iproute2): " + done.errors;
            return false;
        }
    }
    return true;
}
