// The listener's seam on POSIX. Its divisions, as listener_platform.h
// lists them: start-up, addresses, sockets, the wait and the wake channel,
// threads, the terminal and its signals, time, the system, files.
#include "platform/listener_platform.h"

#include "report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Connections completed but not yet taken by accept_client queue in the kernel up to about this
// many; it does not limit how many clients are served.
constexpr int LISTEN_BACKLOG = 16;

// A noted signal also writes a byte here, which the loop's wait watches: a
// signal that comes just before the wait begins still ends it at once.
int signal_pipe[2] = {-1, -1};

// A descriptor 0 to 2 left closed by whoever started us would be taken by
// the listening socket, a client or the record file, and then a report or
// a shown word would go down the connection or into the record.
bool open_missing_standard_descriptors()
{
    // open() returns the lowest free number, so going upward makes it return fd itself: with only
    // 1 closed, 0 and 2 pass the fcntl test and /dev/null lands on 1.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", O_RDWR);
        // Another number means the slot could not be filled as intended. The stray descriptor is
        // closed again, while -1 from a failed open has nothing to close.
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

// The network errors accept(2) says to treat as a try-again, and the
// shortages of descriptors or memory, which pass once a client has gone.
bool passes_by_itself(int error)
{
    switch (error) {
    // accept_client deals with EINTR and EAGAIN before it asks here; the cases that decide
    // something for it start at ECONNABORTED.
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    // Everything else, such as EBADF or EINVAL, would come back at every try, so accept_client
    // turns it into failed.
    default:
        return false;
    }
}

// Told apart from the other passing errors because the waiting connection stays queued: the
// listening socket remains readable, and an immediate retry would spin until a descriptor or
// memory is freed.
bool is_shortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Set on the listening socket, so that every client's connection has them
// from its first segment on (the window it offers depends on them).
void set_client_buffers(int fd)
{
    // Linux doubles the sizes asked for to cover its own bookkeeping. The results are not checked:
    // where a size is refused, the system's default stays and the socket still works.
    int send_buffer = CLIENT_SEND_BUFFER;
    int receive_buffer = CLIENT_RECEIVE_BUFFER;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
}

} // namespace

// Has to run before anything else opens a descriptor, or that one could already have taken a
// number from 0 to 2. Ignoring SIGPIPE makes a write to a pipe whose reader has gone return EPIPE
// instead of ending the process.
bool platform_start()
{
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    return open_missing_standard_descriptors();
}

bool parse_ipv4(const char* text, std::uint32_t& address)
{
    in_addr parsed {};
    // inet_pton returns 1 only for four complete decimal parts, so "10.1" is refused; `address` is
    // left as it was then. The parsed value is already in network byte order and must not be
    // swapped again.
    if (inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

// The address comes in network byte order but the port in host order, so callers holding a
// sockaddr_in convert the port first. The longest result is 15 characters of address, a colon, 5
// digits and the NUL: exactly PEER_NAME_SIZE, 22.
void format_ipv4(std::uint32_t address, std::uint16_t port, char (&name)[PEER_NAME_SIZE])
{
    in_addr shown {};
    shown.s_addr = address;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &shown, dotted, sizeof dotted);
    static_cast<void>(std::snprintf(name, sizeof name, "%s:%u", dotted, static_cast<unsigned>(port)));
}

std::size_t list_ipv4_addresses(std::uint32_t (&addresses)[MOST_ADDRESSES])
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return 0;
    std::size_t count = 0;
    for (const ifaddrs* entry = interfaces; entry != nullptr && count < MOST_ADDRESSES; entry = entry->ifa_next) {
        // An interface may have no address at all, and one with several appears once for each,
        // IPv6 among them.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        std::uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(address) >> 24) != 127)
            addresses[count++] = address;
    }
    freeifaddrs(interfaces);
    return count;
}

socket_handle open_listening_socket(std::uint32_t address, std::uint16_t port)
{
    char shown[PEER_NAME_SIZE];
    format_ipv4(address, port, shown);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        report("display_listener: socket: %s", std::strerror(errno));
        return NO_SOCKET;
    }
    int on = 1;
    // Lets a restarted listener bind its port again while connections of the previous run are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Must come before listen(): accepted sockets inherit these sizes, and the window scale is
    // settled during the handshake, before accept_client ever sees the connection.
    set_client_buffers(fd);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Reported before close(), which may overwrite errno.
        report("display_listener: bind %s: %s", shown, std::strerror(errno));
        close(fd);
        return NO_SOCKET;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        report("display_listener: listen: %s", std::strerror(errno));
        close(fd);
        return NO_SOCKET;
    }
    return fd;
}

// A shortage can last: it is reported once, not at every try.
accept_result accept_client(socket_handle listening, socket_handle& client, char (&peer)[PEER_NAME_SIZE])
{
    // The error last reported, kept between calls: three EMFILE in a row give one line. An
    // accepted client sets it back to 0, so the next shortage is reported afresh. It is plain
    // shared state, so accepting belongs to one thread at a time.
    static int last_reported = 0;
    sockaddr_in remote {};
    socklen_t size = sizeof remote;
    int fd;
    do {
        // On Linux the new socket does not inherit O_NONBLOCK from the listening one. It blocks,
        // which receive_waiting relies on; the calls that must not wait pass MSG_DONTWAIT instead.
        fd = accept4(listening, reinterpret_cast<sockaddr*>(&remote), &size, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        int on = 1;
        // Without this, Nagle's algorithm could hold back a small answer until the peer has
        // acknowledged the one before.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // 100 ms become 100000 microseconds. The whole wait goes into the microseconds field,
        // which must stay below 1000000, so RECEIVE_WAIT_MS has to stay under 1000.
        timeval receive_wait {0, static_cast<suseconds_t>(RECEIVE_WAIT_MS) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_wait, sizeof receive_wait);
        format_ipv4(remote.sin_addr.s_addr, ntohs(remote.sin_port), peer);
        client = fd;
        last_reported = 0;
        return accept_result::accepted;
    }
    // Copied at once, because report() may change errno before the later tests read it.
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return accept_result::none_now;
    if (!passes_by_itself(error)) {
        report("accept: %s", std::strerror(error));
        return accept_result::failed;
    }
    if (error != last_reported)
        report("accept: %s; trying again", std::strerror(error));
    last_reported = error;
    // none_now sends the caller back to its ordinary wait; shortage tells it to pause first.
    return is_shortage(error) ? accept_result::shortage : accept_result::none_now;
}

long receive_now(socket_handle connection, unsigned char* buffer, std::size_t size)
{
    ssize_t received;
    do {
        received = recv(connection, buffer, size, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return NOTHING_YET;
    // 0 (the peer's end) and -1 (a failure, with errno still set) pass through unchanged.
    // NOTHING_YET is -2 so that it cannot be mistaken for either.
    return static_cast<long>(received);
}

// The client's socket blocks, with SO_RCVTIMEO set when it was accepted:
// this receive is the wait.
long receive_waiting(socket_handle connection, unsigned char* buffer, std::size_t size)
{
    // Not repeated on EINTR, unlike receive_now: a repeat would start the full wait again and keep
    // the caller from looking at the signal that came.
    ssize_t received = recv(connection, buffer, size, 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return NOTHING_YET;
    return static_cast<long>(received);
}

long send_now(socket_handle connection, const unsigned char* bytes, std::size_t size)
{
    ssize_t sent;
    do {
        // May take fewer bytes than offered, so the caller keeps the rest and offers it again.
        // MSG_NOSIGNAL turns a broken connection into an error return for this call, whatever
        // SIGPIPE is set to.
        sent = send(connection, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return static_cast<long>(sent);
}

long send_whole_when_drained(socket_handle connection, const send_piece* pieces, std::size_t count)
{
#ifdef SIOCOUTQ
    int unacknowledged = 0;
    if (count > MOST_SEND_PIECES || ioctl(connection, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
        return 0;
    iovec vectors[MOST_SEND_PIECES];
    for (std::size_t index = 0; index < count; ++index)
        vectors[index] = {const_cast<unsigned char*>(pieces[index].bytes), pieces[index].size};
    msghdr message {};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return static_cast<long>(sent);
#else
    static_cast<void>(connection);
    static_cast<void>(pieces);
    static_cast<void>(count);
    return 0;
#endif
}

bool bytes_waiting(socket_handle connection)
{
    unsigned char byte;
    ssize_t peeked;
    do {
        // MSG_PEEK leaves the byte in place for the next receive. The end of the stream and an
        // error both count as no bytes waiting; peer_has_left tells those.
        peeked = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    return peeked > 0;
}

bool peer_has_left(socket_handle connection)
{
#ifdef POLLRDHUP
    // The peek below sees only the front of the queue, so unread bytes would hide an end that
    // follows them; POLLRDHUP shows it at once. A peer that has merely shut down its sending side
    // counts as gone too.
    pollfd watched {connection, POLLRDHUP, 0};
    if (poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return true;
#endif
    unsigned char byte;
    ssize_t peeked;
    do {
        peeked = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    // 0 is the peer's end. Of the errors, only "nothing there yet" means that it is still
    // connected.
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void stop_sending(socket_handle connection)
{
    // Ends only the sending direction: what was already handed over still goes out, then the FIN.
    // Receiving goes on, and the descriptor still has to be closed.
    shutdown(connection, SHUT_WR);
}

// Linger with a zero timeout makes close() send a reset instead of a FIN.
void reset_connection(socket_handle connection)
{
    // Switched on, with zero seconds: bytes not yet sent are dropped. The close is part of this
    // method, so close_socket must not follow; the number may already belong to another
    // connection.
    linger abort_at_once {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    close(connection);
}

void close_socket(socket_handle connection)
{
    close(connection);
}

// Only the handles there are go to poll(2): it refuses more entries than
// the process may hold descriptors, even unused ones.
namespace {

// True when a noted signal woke the wait; the pipe is emptied.
bool signal_woke(const pollfd& watched)
{
    if (watched.revents == 0)
        return false;
    char bytes[64];
    while (read(watched.fd, bytes, sizeof bytes) > 0) {
    }
    return true;
}

} // namespace

wait_result wait_for_any(const socket_handle* handles, bool* ready, std::size_t count, int timeout_ms,
                         const bool* for_room)
{
    pollfd watched[MOST_WAITED + 1];
    std::size_t watched_index[MOST_WAITED];
    nfds_t watched_count = 0;
    for (std::size_t index = 0; index < count; ++index) {
        ready[index] = false;
        if (handles[index] == NO_SOCKET)
            continue;
        short events = for_room != nullptr && for_room[index] ? POLLOUT : POLLIN;
        watched[watched_count] = {handles[index], events, 0};
        watched_index[watched_count++] = index;
    }
    const nfds_t handle_count = watched_count;
    if (signal_pipe[0] >= 0)
        watched[watched_count++] = {signal_pipe[0], POLLIN, 0};
    int woken = poll(watched, watched_count, timeout_ms);
    if (woken < 0)
        return wait_result::interrupted;
    if (woken == 0)
        return wait_result::timed_out;
    for (nfds_t at = 0; at < handle_count; ++at)
        ready[watched_index[at]] = watched[at].revents != 0;
    if (watched_count > handle_count && signal_woke(watched[handle_count]))
        return wait_result::interrupted;
    return wait_result::socket_ready;
}

bool open_wake_channel(wake_channel& channel)
{
    int ends[2];
    // Both ends are non-blocking: the writing end so that wake_up never waits, the reading end so
    // that drain_wake stops when the pipe is empty.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    channel = {ends[0], ends[1]};
    return true;
}

// A full pipe is already readable: the byte that did not fit is not missed.
void wake_up(const wake_channel& channel)
{
    const unsigned char byte = 1;
    ssize_t written;
    do {
        written = write(channel.woken, &byte, 1);
    } while (written < 0 && errno == EINTR);
}

void drain_wake(const wake_channel& channel)
{
    unsigned char bytes[64];
    // Many wake-ups merge into one: after 100 of them this reads 64 bytes, then 36, then fails
    // with EAGAIN. The bytes carry no meaning, so the woken thread must look itself at what has
    // changed.
    while (read(channel.waited, bytes, sizeof bytes) > 0) {
    }
}

void close_wake_channel(wake_channel& channel)
{
    close(channel.waited);
    close(channel.woken);
    // wait_for_any leaves NO_SOCKET entries out, so a closed channel may stay in its list. Threads
    // that call wake_up must have finished before this.
    channel = {NO_SOCKET, NO_SOCKET};
}

namespace {

// Gives pthread_create the signature it needs. It reads the caller's thread_handle from the new
// thread, which is why that handle may not move or go before join_thread returns.
void* run_thread(void* handle)
{
    auto* thread = static_cast<thread_handle*>(handle);
    thread->run(thread->argument);
    return nullptr;
}

} // namespace

bool start_thread(void (*run)(void* argument), void* argument, thread_handle& thread)
{
    // Filled in before pthread_create, since the new thread may read them at once. `native` is
    // written only afterwards, so the running function must not count on it.
    thread.run = run;
    thread.argument = argument;
    pthread_t started;
    int error = pthread_create(&started, nullptr, run_thread, &thread);
    if (error != 0) {
        // pthread_create returns its error and does not promise to set errno; copying it there
        // lets last_error_text name the cause.
        errno = error;
        return false;
    }
    thread.native = static_cast<std::uintptr_t>(started);
    return true;
}

void join_thread(thread_handle& thread)
{
    pthread_join(static_cast<pthread_t>(thread.native), nullptr);
}

// On Linux a thread has a niceness of its own, set through its id. One
// step behind is enough for the listener's thread to come first; five
// left the web threads a third of the CPU time of any other program's
// beside them, and on a busy machine a word reached its last viewers late.
void yield_to_listener_thread()
{
#ifdef __linux__
    constexpr int BEHIND = 1;
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int niceness = getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        static_cast<void>(setpriority(PRIO_PROCESS, thread, niceness + BEHIND));
#endif
}

std::uint64_t raise_descriptor_limit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // A process may raise its soft limit up to the hard one without privileges. With 1024 soft and
    // 4096 hard the result is 4096, or 1024 if the system refuses.
    if (limit.rlim_cur < limit.rlim_max) {
        rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = soft;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t usable_cpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The affinity mask comes first: a process confined to 2 of 8 CPUs gets 2, where the count of
    // online CPUs would say 8. That count is only the fallback.
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&cpus));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool is_terminal(int fd)
{
    return isatty(fd) == 1;
}

bool terminal_size(int fd, int& rows, int& columns)
{
    winsize size {};
    // A pseudo-terminal whose size was never set reports 0 by 0. That is treated as no answer, so
    // on success both values are at least 1.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
}

bool input_hung_up(int fd)
{
    pollfd input {fd, POLLIN, 0};
    // The timeout of 0 makes this a look, not a wait. POLLNVAL covers a descriptor that is not
    // open.
    return poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// volatile sig_atomic_t is a type that a signal handler may write. Several signals between two
// calls of signal_came count as one.
volatile std::sig_atomic_t quit_signalled = 0;
volatile std::sig_atomic_t resize_signalled = 0;

constexpr int QUIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void set_signal(int number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART spares ordinary reads and writes an EINTR. poll is never restarted on Linux, so
    // wait_for_any still returns at once when a noted signal comes.
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    sigaction(number, &action, nullptr);
}

} // namespace

extern "C" {

static void wake_the_wait()
{
    int saved = errno;
    const char byte = 1;
    if (signal_pipe[1] >= 0)
        static_cast<void>(write(signal_pipe[1], &byte, 1));
    errno = saved;
}

static void note_quit(int)
{
    quit_signalled = 1;
    wake_the_wait();
}

static void note_resize(int)
{
    resize_signalled = 1;
    wake_the_wait();
}
}

void watch_signals(bool watching)
{
    if (watching && signal_pipe[0] < 0 && pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        signal_pipe[0] = signal_pipe[1] =
            -1; // the flags alone, as before: a signal still ends a wait it interrupts
    for (int number : QUIT_SIGNALS)
        set_signal(number, watching ? note_quit : SIG_DFL);
    set_signal(SIGWINCH, watching ? note_resize : SIG_DFL);
}

bool signal_came(noted_signal which)
{
    volatile std::sig_atomic_t& flag = which == noted_signal::quit ? quit_signalled : resize_signalled;
    bool came = flag != 0;
    flag = 0;
    return came;
}

void sleep_ms(std::uint64_t milliseconds)
{
    timespec left {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still to go back into `left`, so a signal does not lengthen the
    // sleep. 1500 ms start as 1 s and 500000000 ns.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint64_t now_ms()
{
    timespec now {};
    // The monotonic clock does not jump when the date is set. Its zero point is arbitrary, so only
    // differences between readings mean something; now_us reads the same clock.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::uint64_t now_us()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

bool random_bytes(unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        // May deliver fewer bytes than asked, so the loop goes on for the rest. After a failure
        // the buffer may be partly filled and must not be used.
        ssize_t got = getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool characters_are_utf8()
{
    // Reflects the locale set by setlocale; before that call the program is in the "C" locale,
    // whatever the environment says. Systems spell the name with or without the hyphen.
    const char* codeset = nl_langinfo(CODESET);
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

library_function system_unicode_function(const char*)
{
    // No lookup takes place on this platform, so callers must be ready for nullptr with every
    // name.
    return nullptr;
}

const char* last_error_text()
{
    // Call it right after the failure, before another call changes errno, and use the text before
    // the next strerror, which may reuse its buffer.
    return std::strerror(errno);
}

private_file read_private_file(const char* path, char* text, std::size_t size)
{
    // Without O_NONBLOCK a FIFO's open waits for a writer; a regular file
    // reads the same with it.
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0)
        return private_file::unreadable;
    struct stat status {};
    private_file result = private_file::read;
    if (fstat(file, &status) != 0)
        result = private_file::unreadable;
    else if (!S_ISREG(status.st_mode))
        result = private_file::not_a_file;
    else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        result = private_file::open_to_others;
    std::size_t length = 0;
    while (result == private_file::read) {
        const ssize_t got = read(file, text + length, size - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = private_file::unreadable;
        else if (got == 0)
            break;
        else if ((length += static_cast<std::size_t>(got)) == size)
            result = private_file::too_large;
    }
    const int saved = errno;
    close(file);
    errno = saved;
    text[result == private_file::read ? length : 0] = '\0';
    return result;
}

namespace {

// ENXIO names no cause of its own: it is said by what the path is, where
// that is one of the kinds that give it.
const char* no_device_reason(const char* path)
{
    struct stat status {};
    // nullptr here and at the end means no better explanation: open_record_file then falls back on
    // the system's own text.
    if (stat(path, &status) != 0)
        return nullptr;
    if (S_ISFIFO(status.st_mode))
        return "nothing reads it (a FIFO needs its reader started first)";
    if (S_ISSOCK(status.st_mode))
        return "it is a socket, not a file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "it is a device with nothing behind it (as /dev/tty is without a controlling terminal)";
    return nullptr;
}

} // namespace

// O_NONBLOCK only for the open: a FIFO without a reader then fails at once
// (ENXIO) instead of waiting for one; the writes that follow block as usual.
int open_record_file(const char* path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        // Saved first, because the stat() in no_device_reason may replace it.
        int error = errno;
        const char* reason = error == ENXIO ? no_device_reason(path) : nullptr;
        report("display_listener: record: cannot open %s: %s", path,
               reason != nullptr ? reason : std::strerror(error));
        return -1;
    }
    // Only O_NONBLOCK is taken away; writing back the flags read keeps O_APPEND. Should this fail,
    // the file is still usable, since write_all waits out a full output.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// Whoever started the listener may have left its standard output or error
// non-blocking: O_NONBLOCK belongs to the open file description, which the
// programs on one terminal or pipe share. No room yet is then no failure.
// False only when the wait itself fails.
bool wait_until_writable(int fd)
{
    pollfd watched {fd, POLLOUT, 0};
    // An error or hang-up also ends the wait with true: the next write in write_all then returns
    // the real cause.
    while (poll(&watched, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

bool write_all(int fd, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = write(fd, next, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable(fd))
            continue;
        // A write that takes nothing counts as a failure, or the loop might never end. Part of the
        // data may be out by then.
        if (done <= 0)
            return false;
        // Of 10 bytes with 4 taken, the next turn offers the remaining 6 from where the first
        // stopped.
        next += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

void close_file(int fd)
{
    close(fd);
}
