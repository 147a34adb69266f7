// The listener's seam on Windows Sockets 2. Its divisions, as
// listener_platform.h lists them: start-up, addresses, sockets, the wait
// and the wake channel, threads, the terminal (no full screen here), time,
// the system, files.
//
// Standard output and standard error stay text streams, as wordfeed.exe's
// standard output is: every line the listener writes there ends in CR LF.
// The record file is binary, so that it holds the very bytes received.
// rand_s, the C runtime's door to the system's random source.
#define _CRT_RAND_S
#include "platform/listener_platform.h"

#include "report.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int LISTEN_BACKLOG = 16;
constexpr WORD SOCKETS_VERSION = MAKEWORD(2, 2);
constexpr std::size_t ERROR_TEXT_SIZE = 256;

// Winsock keeps its error apart from the C runtime's errno; the last failed
// call says which of the two last_error_text should name.
enum class error_source { sockets, runtime };
error_source last_failure_source = error_source::sockets;
int last_failure_code = 0;
char error_text[ERROR_TEXT_SIZE];

int note_socket_failure()
{
    last_failure_source = error_source::sockets;
    last_failure_code = WSAGetLastError();
    return last_failure_code;
}

void note_runtime_failure()
{
    last_failure_source = error_source::runtime;
    last_failure_code = errno;
}

struct known_error {
    int code;
    const char* text;
};

// The codes a listener meets, in the words their POSIX namesakes have.
constexpr known_error KNOWN_SOCKET_ERRORS[] = {
    {WSAEINTR, "Interrupted system call"},
    {WSAEACCES, "Permission denied"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSASYSNOTREADY, "The network subsystem is not ready"},
    {WSAVERNOTSUPPORTED, "Windows Sockets 2.2 is not supported"},
    {WSANOTINITIALISED, "Windows Sockets is not started"},
};

// The system's own text for a code outside the table, without its line end
// and full stop; empty when the system has none.
void write_system_text(int code, char* text, std::size_t size)
{
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, static_cast<DWORD>(size), nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.' ||
                          text[length - 1] == ' '))
        --length;
    text[length] = '\0';
}

const char* known_socket_error_text(int code)
{
    for (const known_error& known : KNOWN_SOCKET_ERRORS)
        if (known.code == code)
            return known.text;
    return nullptr;
}

// "TEXT (CODE)": the code is what a Windows user looks up.
const char* socket_error_text(int code)
{
    const char* text = known_socket_error_text(code);
    char system_text[ERROR_TEXT_SIZE];
    if (text == nullptr) {
        write_system_text(code, system_text, sizeof system_text);
        text = system_text[0] != '\0' ? system_text : "Windows Sockets error";
    }
    static_cast<void>(std::snprintf(error_text, sizeof error_text, "%s (%d)", text, code));
    return error_text;
}

const char* socket_failure_text()
{
    return socket_error_text(note_socket_failure());
}

// The errors after which accept works again by itself: a client that left
// before it was taken, an interruption, the network down for a while, and
// shortages of sockets or buffers, which pass once a client has gone.
bool passes_by_itself(int error)
{
    switch (error) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAEMFILE:
    case WSAENOBUFS:
        return true;
    default:
        return false;
    }
}

// A client's socket does not block: nothing a peer does can hold the
// listener in send, and a peek for early bytes returns at once.
bool stop_blocking(SOCKET socket)
{
    u_long on = 1;
    return ioctlsocket(socket, static_cast<long>(FIONBIO), &on) == 0;
}

// Set on the listening socket, so that every client's connection has them.
void set_client_buffers(SOCKET socket)
{
    int send_buffer = CLIENT_SEND_BUFFER;
    int receive_buffer = CLIENT_RECEIVE_BUFFER;
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
}

} // namespace

bool platform_start()
{
    WSADATA started {};
    int failure = WSAStartup(SOCKETS_VERSION, &started);
    if (failure != 0) {
        report("display_listener: WSAStartup: %s", socket_error_text(failure));
        return false;
    }
    _setmode(1, _O_TEXT);
    _setmode(2, _O_TEXT);
    // Descriptors 0 to 2 need no guard here: the C runtime keeps them for the
    // standard handles even when the process was given none, so the record
    // file can never take one of them, and a write there merely fails.
    return true;
}

bool parse_ipv4(const char* text, std::uint32_t& address)
{
    in_addr parsed {};
    if (inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    address = parsed.s_addr;
    return true;
}

void format_ipv4(std::uint32_t address, std::uint16_t port, char (&name)[PEER_NAME_SIZE])
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    static_cast<void>(std::snprintf(name, sizeof name, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                                    static_cast<unsigned>(port)));
}

// The addresses the machine's name resolves to, which are its own.
std::size_t list_ipv4_addresses(std::uint32_t (&addresses)[MOST_ADDRESSES])
{
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return 0;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return 0;
    std::size_t count = 0;
    for (const addrinfo* entry = found; entry != nullptr && count < MOST_ADDRESSES; entry = entry->ai_next) {
        std::uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        bool known = false;
        for (std::size_t index = 0; index < count; ++index)
            known = known || addresses[index] == address;
        if (!known && (ntohl(address) >> 24) != 127)
            addresses[count++] = address;
    }
    freeaddrinfo(found);
    return count;
}

// No SO_REUSEADDR: on Windows it would let a second listener bind the same
// port, where a listener that lingers in TIME_WAIT never stops a new bind.
socket_handle open_listening_socket(std::uint32_t address, std::uint16_t port)
{
    char shown[PEER_NAME_SIZE];
    format_ipv4(address, port, shown);
    SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listening == INVALID_SOCKET) {
        report("display_listener: socket: %s", socket_failure_text());
        return NO_SOCKET;
    }
    set_client_buffers(listening);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    if (!stop_blocking(listening) ||
        bind(listening, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        report("display_listener: bind %s: %s", shown, socket_failure_text());
        closesocket(listening);
        return NO_SOCKET;
    }
    if (listen(listening, LISTEN_BACKLOG) != 0) {
        report("display_listener: listen: %s", socket_failure_text());
        closesocket(listening);
        return NO_SOCKET;
    }
    return listening;
}

// A client's socket does not block, as the listening one it came from.
accept_result accept_client(socket_handle listening, socket_handle& client, char (&peer)[PEER_NAME_SIZE])
{
    static int last_reported = 0;
    sockaddr_in remote {};
    int size = sizeof remote;
    SOCKET accepted = accept(listening, reinterpret_cast<sockaddr*>(&remote), &size);
    if (accepted != INVALID_SOCKET && stop_blocking(accepted)) {
        BOOL on = TRUE;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        format_ipv4(remote.sin_addr.s_addr, ntohs(remote.sin_port), peer);
        client = accepted;
        last_reported = 0;
        return accept_result::accepted;
    }
    int error = note_socket_failure();
    if (accepted != INVALID_SOCKET)
        closesocket(accepted);
    if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED)
        return accept_result::none_now;
    if (!passes_by_itself(error)) {
        report("accept: %s", socket_error_text(error));
        return accept_result::failed;
    }
    if (error != last_reported)
        report("accept: %s; trying again", socket_error_text(error));
    last_reported = error;
    return accept_result::shortage;
}

long receive_now(socket_handle connection, unsigned char* buffer, std::size_t size)
{
    int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
        int received = recv(connection, reinterpret_cast<char*>(buffer), count, 0);
        if (received >= 0)
            return received;
        int error = note_socket_failure();
        if (error == WSAEWOULDBLOCK)
            return NOTHING_YET;
        if (error != WSAEINTR)
            return -1;
    }
}

// The socket does not block: select waits, then the receive takes.
long receive_waiting(socket_handle connection, unsigned char* buffer, std::size_t size)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(connection, &readable);
    timeval timeout {0, static_cast<long>(RECEIVE_WAIT_MS) * 1000};
    if (select(0, &readable, nullptr, nullptr, &timeout) == 0)
        return NOTHING_YET;
    return receive_now(connection, buffer, size);
}

long send_now(socket_handle connection, const unsigned char* bytes, std::size_t size)
{
    int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
        int sent = send(connection, reinterpret_cast<const char*>(bytes), count, 0);
        if (sent >= 0)
            return sent;
        int error = note_socket_failure();
        if (error == WSAEWOULDBLOCK)
            return 0;
        if (error != WSAEINTR)
            return -1;
    }
}

// Winsock does not tell what the peer has yet to acknowledge.
long send_whole_when_drained(socket_handle, const send_piece*, std::size_t)
{
    return 0;
}

bool bytes_waiting(socket_handle connection)
{
    char byte;
    return recv(connection, &byte, 1, MSG_PEEK) > 0;
}

bool peer_has_left(socket_handle connection)
{
    char byte;
    int peeked = recv(connection, &byte, 1, MSG_PEEK);
    return peeked == 0 || (peeked == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void stop_sending(socket_handle connection)
{
    shutdown(connection, SD_SEND);
}

// Linger with a zero timeout makes closesocket send a reset instead of a FIN.
void reset_connection(socket_handle connection)
{
    linger abort_at_once {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_at_once),
               sizeof abort_at_once);
    closesocket(connection);
}

void close_socket(socket_handle connection)
{
    closesocket(connection);
}

// Only sockets can be waited on here; with none, the wait is a sleep. A
// wait that fails reports every socket ready: the call that follows meets
// the socket's error and reports it.
wait_result wait_for_any(const socket_handle* handles, bool* ready, std::size_t count, int timeout_ms,
                         const bool* for_room)
{
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    for (std::size_t index = 0; index < count; ++index) {
        ready[index] = false;
        if (handles[index] != NO_SOCKET)
            FD_SET(handles[index], for_room != nullptr && for_room[index] ? &writable : &readable);
    }
    if (readable.fd_count == 0 && writable.fd_count == 0) {
        sleep_ms(timeout_ms < 0 ? 0 : static_cast<std::uint64_t>(timeout_ms));
        return wait_result::timed_out;
    }
    timeval timeout {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int woken = select(0, &readable, &writable, nullptr, timeout_ms < 0 ? nullptr : &timeout);
    if (woken == 0)
        return wait_result::timed_out;
    if (woken == SOCKET_ERROR && WSAGetLastError() == WSAEINTR)
        return wait_result::interrupted;
    for (std::size_t index = 0; index < count; ++index)
        ready[index] =
            handles[index] != NO_SOCKET &&
            (woken == SOCKET_ERROR || FD_ISSET(handles[index], &readable) || FD_ISSET(handles[index], &writable));
    return wait_result::socket_ready;
}

// A datagram socket on loopback that sends to itself: select can wait on
// it beside the network, which it cannot on a pipe.
bool open_wake_channel(wake_channel& channel)
{
    SOCKET own = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (own == INVALID_SOCKET)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    bool ready = bind(own, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                 getsockname(own, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                 connect(own, reinterpret_cast<sockaddr*>(&address), size) == 0 && stop_blocking(own);
    if (!ready) {
        closesocket(own);
        return false;
    }
    channel = {own, own};
    return true;
}

void wake_up(const wake_channel& channel)
{
    const char byte = 1;
    send(channel.woken, &byte, 1, 0);
}

void drain_wake(const wake_channel& channel)
{
    char bytes[64];
    while (recv(channel.waited, bytes, sizeof bytes, 0) > 0) {
    }
}

void close_wake_channel(wake_channel& channel)
{
    closesocket(channel.waited);
    channel = {NO_SOCKET, NO_SOCKET};
}

namespace {

DWORD WINAPI run_thread(LPVOID handle)
{
    auto* thread = static_cast<thread_handle*>(handle);
    thread->run(thread->argument);
    return 0;
}

} // namespace

bool start_thread(void (*run)(void* argument), void* argument, thread_handle& thread)
{
    thread.run = run;
    thread.argument = argument;
    HANDLE started = CreateThread(nullptr, 0, run_thread, &thread, 0, nullptr);
    if (started == nullptr)
        return false;
    thread.native = reinterpret_cast<std::uintptr_t>(started);
    return true;
}

void join_thread(thread_handle& thread)
{
    auto* native = reinterpret_cast<HANDLE>(thread.native);
    WaitForSingleObject(native, INFINITE);
    CloseHandle(native);
}

// Windows has no such limit on sockets.
void yield_to_listener_thread()
{
    static_cast<void>(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
}

// Windows sets no limit of sockets a process may hold, only of memory.
std::uint64_t raise_descriptor_limit()
{
    return 0;
}

std::size_t usable_cpus()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::size_t count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
        for (; process != 0; process &= process - 1)
            ++count;
    return count > 0 ? count : 1;
}

bool is_terminal(int fd)
{
    return _isatty(fd) != 0;
}

// No full-screen view is built for Windows: it has no terminal to size,
// and no signals to note.
bool terminal_size(int, int&, int&)
{
    return false;
}

bool input_hung_up(int)
{
    return false;
}

void watch_signals(bool) {}

bool signal_came(noted_signal)
{
    return false;
}

void sleep_ms(std::uint64_t milliseconds)
{
    while (milliseconds > 0) {
        DWORD step = milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
        Sleep(step);
        milliseconds -= step;
    }
}

std::uint64_t now_ms()
{
    return GetTickCount64();
}

std::uint64_t now_us()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    return ticks / per_second * 1000000 + ticks % per_second * 1000000 / per_second;
}

bool random_bytes(unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            return false;
        for (int index = 0; index < 4 && size > 0; ++index, --size) {
            *bytes++ = static_cast<unsigned char>(value);
            value >>= 8;
        }
    }
    return true;
}

// The listener's text is UTF-8 on Windows too: a console is written wide
// characters (write_all), a redirected stream gets the UTF-8 bytes.
bool characters_are_utf8()
{
    return true;
}

// Looked for in the system's own folder only, never beside the program.
library_function system_unicode_function(const char* name)
{
    static HMODULE const library = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<library_function>(GetProcAddress(library, name));
}

const char* last_error_text()
{
    if (last_failure_source == error_source::sockets)
        return socket_error_text(last_failure_code);
    return std::strerror(last_failure_code);
}

private_file read_private_file(const char* path, char* text, std::size_t size)
{
    const int file = _open(path, _O_RDONLY | _O_BINARY);
    if (file < 0)
        return private_file::unreadable;
    struct _stat64 status {};
    private_file result = private_file::read;
    if (_fstat64(file, &status) != 0)
        result = private_file::unreadable;
    else if ((status.st_mode & _S_IFMT) != _S_IFREG)
        result = private_file::not_a_file;
    std::size_t length = 0;
    while (result == private_file::read) {
        const int got = _read(file, text + length, static_cast<unsigned int>(size - length));
        if (got < 0)
            result = private_file::unreadable;
        else if (got == 0)
            break;
        else if ((length += static_cast<std::size_t>(got)) == size)
            result = private_file::too_large;
    }
    const int saved = errno;
    _close(file);
    errno = saved;
    text[result == private_file::read ? length : 0] = '\0';
    return result;
}

int open_record_file(const char* path)
{
    int fd = _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        report("display_listener: record: cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    return fd;
}

namespace {

constexpr std::size_t CONSOLE_PIECE = 1024;

HANDLE console_of(int fd)
{
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// A console shows UTF-8 as characters whatever its code page only when it
// is given them as UTF-16: piece by piece, each cut before a character's
// first byte, so that none is split.
bool write_to_console(HANDLE console, const char* text, std::size_t size)
{
    wchar_t wide[CONSOLE_PIECE];
    while (size > 0) {
        std::size_t piece = size < CONSOLE_PIECE ? size : CONSOLE_PIECE;
        while (piece < size && piece > 1 && (static_cast<unsigned char>(text[piece]) & 0xC0u) == 0x80u)
            --piece;
        int count = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(piece), wide, CONSOLE_PIECE);
        DWORD written = 0;
        if (count <= 0 || !WriteConsoleW(console, wide, static_cast<DWORD>(count), &written, nullptr)) {
            // The system's codes and Winsock's are one set, named alike.
            last_failure_source = error_source::sockets;
            last_failure_code = static_cast<int>(GetLastError());
            return false;
        }
        text += piece;
        size -= piece;
    }
    return true;
}

} // namespace

// In text mode _write counts the bytes taken from `data`, not the CRs it
// adds, and never more than it was given.
bool write_all(int fd, const void* data, std::size_t size)
{
    if (HANDLE console = fd <= 2 ? console_of(fd) : nullptr)
        return write_to_console(console, static_cast<const char*>(data), size);
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
        int done = _write(fd, next, count);
        if (done <= 0) {
            note_runtime_failure();
            return false;
        }
        std::size_t taken = static_cast<std::size_t>(done) < size ? static_cast<std::size_t>(done) : size;
        next += taken;
        size -= taken;
    }
    return true;
}

void close_file(int fd)
{
    _close(fd);
}
