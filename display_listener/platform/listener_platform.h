// The listener's one seam to the system. Nothing else in the listener
// knows its platform. Its divisions, in this order on each side
// (listener_platform_posix.cpp, listener_platform_windows.cpp; what both
// share in reached_addresses.cpp):
//   start-up       platform_start
//   addresses      parse_ipv4, format_ipv4, list_ipv4_addresses, addresses_reaching
//   sockets        open_listening_socket, accept_client, receive_*, send_now, ...
//   the wait       wait_for_any (called by the loop alone), the wake channel
//   threads        start_thread, join_thread, raise_descriptor_limit, usable_cpus
//   the terminal   is_terminal, terminal_size, input_hung_up, the signals noted
//   time           sleep_ms, now_ms, now_us
//   the system     random_bytes, characters_are_utf8, system_unicode_function,
//                  last_error_text
//   files          read_private_file, open_record_file, write_all, close_file
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using socket_handle = std::uintptr_t;
constexpr socket_handle NO_SOCKET = ~socket_handle {0};
#else
using socket_handle = int;
constexpr socket_handle NO_SOCKET = -1;
#endif

constexpr std::size_t PEER_NAME_SIZE = 22; // "255.255.255.255:65535" and its NUL

enum class accept_result { accepted, none_now, shortage, failed };
enum class wait_result { socket_ready, interrupted, timed_out };

constexpr std::uint64_t NO_DEADLINE = UINT64_MAX;
constexpr std::size_t MOST_WAITED = 8;
constexpr std::size_t MOST_ADDRESSES = 16;

// Starts the socket layer and makes the process safe to serve peers from:
// a broken connection raises no signal, and descriptors 0 to 2 are open.
bool platform_start();

// An IPv4 address in dotted form, in network byte order.
bool parse_ipv4(const char* text, std::uint32_t& address);
void format_ipv4(std::uint32_t address, std::uint16_t port, char (&name)[PEER_NAME_SIZE]);

// The machine's IPv4 addresses (network byte order), loopback left out;
// their count, at most MOST_ADDRESSES.
std::size_t list_ipv4_addresses(std::uint32_t (&addresses)[MOST_ADDRESSES]);

// Where a listener bound to `bound` is reached: `bound` itself or, bound
// to every address (0), each of the machine's, the loopback address where
// it has no other; their count, at least 1. (reached_addresses.cpp, both
// platforms.)
std::size_t addresses_reaching(std::uint32_t bound, std::uint32_t (&addresses)[MOST_ADDRESSES]);

// What the listener keeps in the system for each client: a client that
// sends words without reading its answers soon fills them.
constexpr int CLIENT_SEND_BUFFER = 64 * 1024;
constexpr int CLIENT_RECEIVE_BUFFER = 64 * 1024;

// Bound and listening on address:port, or NO_SOCKET with the reason reported.
// It never blocks: accept_client says when nobody is there.
socket_handle open_listening_socket(std::uint32_t address, std::uint16_t port);

// The next client into `client`, its address in `peer`, without waiting:
// none_now when nobody is there (or the one who was has gone), shortage
// when descriptors or memory ran out (reported once; try again in a
// while), failed when accepting can never work again (reported).
accept_result accept_client(socket_handle listening, socket_handle& client, char (&peer)[PEER_NAME_SIZE]);

// Returned by receive_now when nothing has arrived yet.
constexpr long NOTHING_YET = -2;

// Without waiting: bytes received (> 0), 0 when the peer has closed its
// side, NOTHING_YET, or -1 on failure.
long receive_now(socket_handle connection, unsigned char* buffer, std::size_t size);

// How long receive_waiting waits at most.
constexpr int RECEIVE_WAIT_MS = 100;

// The same, waiting up to RECEIVE_WAIT_MS for bytes in the one call where
// the system can (NOTHING_YET when none came by then, or a signal came).
long receive_waiting(socket_handle connection, unsigned char* buffer, std::size_t size);

// Without waiting: how many of `bytes` the system took (0 when it has no
// room), or -1 on failure.
long send_now(socket_handle connection, const unsigned char* bytes, std::size_t size);

// Bytes to send, among others in the same call.
struct send_piece {
    const unsigned char* bytes;
    std::size_t size;
};
constexpr std::size_t MOST_SEND_PIECES = 72;

// Without waiting, the `count` pieces (at most MOST_SEND_PIECES) in one
// call, and only where all the socket sent before has reached the peer, so
// that a few KiB are taken whole: the bytes the system took (0 where it
// was not tried or had no room), or -1 on failure. Where the system cannot
// tell, never tried.
long send_whole_when_drained(socket_handle connection, const send_piece* pieces, std::size_t count);

bool bytes_waiting(socket_handle connection);

// True once the peer has gone: a receive that peeks, without waiting, finds
// its end or an error (a reset), or where the system tells, its sending
// side has ended though bytes it sent are still unread (Linux). A peer that
// sent nothing yet, or whose bytes wait, is still there.
bool peer_has_left(socket_handle connection);
void stop_sending(socket_handle connection);
void reset_connection(socket_handle connection);
void close_socket(socket_handle connection);

// Waits until one of the `count` handles (sockets, or on POSIX any
// descriptor; NO_SOCKET entries are left out) is readable, or has room to
// send where `for_room[i]` asks for that, a noted signal arrives (or came
// since the last wait: interrupted) or `timeout_ms` passes (-1: no limit).
// `ready[i]` tells which were.
wait_result wait_for_any(const socket_handle* handles, bool* ready, std::size_t count, int timeout_ms,
                         const bool* for_room = nullptr);

// Wakes a wait of the listener's thread from another thread: `waited` is
// watched by that wait, wake_up() makes it readable and never blocks, and
// drain_wake() empties it again.
struct wake_channel {
    socket_handle waited;
    socket_handle woken;
};
bool open_wake_channel(wake_channel& channel);
void wake_up(const wake_channel& channel);
void drain_wake(const wake_channel& channel);
void close_wake_channel(wake_channel& channel);

// A thread of the listener's own, running run(argument). The handle stays
// in place until join_thread has returned.
struct thread_handle {
    std::uintptr_t native;
    void (*run)(void* argument);
    void* argument;
};
bool start_thread(void (*run)(void* argument), void* argument, thread_handle& thread);
void join_thread(thread_handle& thread);

// Puts the calling thread behind the listener's own when the CPUs are
// short: the words' pace goes before the viewers. Nothing where it cannot.
void yield_to_listener_thread();

// Raises the limit of descriptors open at once to the most the system
// allows this process, for the web view's viewers, and returns it; 0 where
// the system sets no such limit.
std::uint64_t raise_descriptor_limit();

// The CPUs this process may run on (at least 1).
std::size_t usable_cpus();

// The descriptor of standard error, on both platforms.
constexpr int STANDARD_ERROR = 2;

bool is_terminal(int fd);

// --- the terminal of a full-screen view (the curses screen; POSIX only: on
// Windows there is none, and these say so) ---

// The rows and columns of the terminal on `fd`; false where they cannot be had.
bool terminal_size(int fd, int& rows, int& columns);
// True when `fd` has hung up: nothing can ever be read from it again.
bool input_hung_up(int fd);

enum class noted_signal { quit, resize };
// From watch_signals(true) until watch_signals(false), SIGINT, SIGTERM and
// SIGHUP are noted as quit and SIGWINCH as resize instead of acting; the
// handlers only set a flag, which signal_came reads and clears. A signal
// also ends the loop's wait, even one that came just before the wait began,
// so that its inputs are taken at once.
void watch_signals(bool watching);
bool signal_came(noted_signal which);

void sleep_ms(std::uint64_t milliseconds);
std::uint64_t now_ms();
std::uint64_t now_us();

// `size` bytes from the system's random source; false when it fails.
bool random_bytes(unsigned char* bytes, std::size_t size);

// Whether the characters of the locale the program has set are UTF-8.
bool characters_are_utf8();

// A function of the system's own ICU library by its C name, or nullptr where
// the system has none (Windows before 10 1903) or the function is missing.
// Where ICU is built into the listener, the build links it instead.
using library_function = void (*)();
library_function system_unicode_function(const char* name);

// The text of the last failed call, for a report line.
const char* last_error_text();

enum class private_file { read, unreadable, not_a_file, open_to_others, too_large };

// The file at `path`, whole, NUL-terminated in `text` of `size` bytes:
// not_a_file where it is a folder, a FIFO, a device (never waited on for
// a writer); open_to_others where its group or others may read or write
// it (POSIX; on Windows its access list is the owner's to keep and is not
// looked at); unreadable with errno set.
private_file read_private_file(const char* path, char* text, std::size_t size);

// The record file, opened for appending without blocking on a FIFO that
// has no reader; -1 with the reason reported.
int open_record_file(const char* path);
// All of `data`, a full output waited for even where it was left
// non-blocking; false only on a real failure, its text in last_error_text.
bool write_all(int fd, const void* data, std::size_t size);
void close_file(int fd);
