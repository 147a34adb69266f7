// The web view's fan-out: opens VIEWERS WebSocket viewers of a listener's
// web view (VIEWERS on each of the web views WEB_PORT,PORT... given: a
// publisher's and its followers'), then feeds the listener on port 32767 a
// file of words itself, as wordfeed does (each word and a NUL, then the
// wait for the answer), noting when each word went out. Every viewer notes
// when each word message arrives. Prints one line of figures:
//   viewers=N refused=R dropped=D complete=C in_order=O words=W feed_ms=F
//   latency_p50_ms= latency_p99_ms= latency_max_ms= spread_p50_ms= spread_p99_ms=
//   rss_kib_before= rss_kib_after= hwm_kib_after= cpu_s= fanout_cpu_s=
//   read_p50_ms= read_p99_ms= feeder_wait_ms= feeder_wait_max_ms= last_p50_ms=
// latency: a word's arrival at a viewer (when the system took it in on the
// viewer's socket, which on loopback is as the server sent it) less the
// moment the feed sent it; spread: its arrival less its earliest arrival at
// any viewer; read: when this program read it less the moment it was sent,
// which adds the wait for this program's own event loops; feeder_wait: this
// program's time from the system's taking in an answer to its sending the
// next word, in all and the longest (a word's time counts from the answer
// before, so the listener's pace leaves a short wait out); last: the
// median over the words of a word's latency to its last viewer.
// Memory and CPU are the listener's (LISTENER_PID), from /proc: resident
// memory before the viewers and once they all have the last word, and its
// CPU time while the words were fed; fanout_cpu_s is this program's own in
// that time, to tell whether the viewers kept up. With more than one web view, a line
// follows for each (port=P, then its viewers' figures, from opened= to
// latency_max_ms=).
//
//   bench_fanout VIEWERS WEB_PORT[,PORT...] WORDS_FILE LISTENER_PID [THREADS [HANDSHAKES]]
// THREADS: event loops (4); HANDSHAKES: viewers joining at once (200).
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// The system stamps what a socket takes in on this clock.
using bench_clock = std::chrono::system_clock;

namespace {

constexpr std::uint16_t FEED_PORT = 32767;
constexpr int HANDSHAKES_IN_FLIGHT = 200; // unless given
// The viewers connect from this many loopback addresses (127.0.0.2 on), as
// a crowd of phones does from as many: the web view holds at most 32
// connections of one address until they are viewers, and turns out the
// oldest waiting past that.
constexpr std::uint32_t SOURCE_ADDRESSES = 100;
constexpr int SETTLE_MS = 500;
constexpr int LAST_WORD_WAIT_MS = 10000;
constexpr int ALL_OPEN_WAIT_MS = 120000;
constexpr std::size_t MOST_WEB_VIEWS = 16;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(bench_clock::now().time_since_epoch()).count();
}

// What every viewer writes into, one slot a word and a viewer: its arrival
// time, 0 until it arrives.
struct arrivals {
    std::size_t words = 0;
    std::vector<std::int64_t> at_ns;
    std::vector<std::int64_t> read_ns; // when this program read it
};

enum class viewer_end { open, refused, dropped };

struct viewer_record {
    std::uint64_t last_number = 0;
    std::uint64_t received = 0;
    bool out_of_order = false;
    std::atomic<viewer_end> end {viewer_end::open};
};

std::atomic<int> viewers_opened {0};
std::mutex drop_reason_guard;
std::string first_drop_reason;
std::string first_disorder; // guarded by drop_reason_guard too
std::atomic<int> viewers_settled {0};

// The number of a word message ("n"), or 0 for any other message and for
// the word all empty the listener sends between clients, which shows none
// and repeats the last word's number.
std::uint64_t word_number(std::string_view message)
{
    if (message.find("\"type\":\"word\"") == std::string_view::npos ||
        message.find(R"("before":"","focus":"","after":"")") != std::string_view::npos)
        return 0;
    const std::size_t at = message.find("\"n\":");
    if (at == std::string_view::npos)
        return 0;
    std::uint64_t number = 0;
    for (std::size_t index = at + 4; index < message.size() && message[index] >= '0' && message[index] <= '9';
         ++index)
        number = number * 10 + static_cast<std::uint64_t>(message[index] - '0');
    return number;
}

// One frame of the server's from `bytes`: its opcode, FIN and payload, and
// how many bytes it took; `length` 0 while the frame is not all there. A
// server's frames are not masked; one that is is unmasked in place.
struct frame {
    unsigned opcode = 0;
    bool last = false;
    std::string_view payload;
    std::size_t length = 0;
};

frame next_frame(char* bytes, std::size_t size)
{
    frame found;
    if (size < 2)
        return found;
    const auto byte = [bytes](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    std::size_t header = 2;
    std::uint64_t payload = byte(1) & 0x7FU;
    const std::size_t extended = payload == 126 ? 2 : payload == 127 ? 8 : 0;
    if (size < header + extended)
        return found;
    if (extended != 0) {
        payload = 0;
        for (std::size_t index = 0; index < extended; ++index)
            payload = payload << 8U | byte(header + index);
        header += extended;
    }
    const bool masked = (byte(1) & 0x80U) != 0;
    const std::size_t key_at = header;
    header += masked ? 4 : 0;
    if (size < header || size - header < payload)
        return found;
    for (std::size_t index = 0; masked && index < payload; ++index)
        bytes[header + index] = static_cast<char>(byte(header + index) ^ byte(key_at + index % 4));
    found.opcode = byte(0) & 0x0FU;
    found.last = (byte(0) & 0x80U) != 0;
    found.payload = std::string_view(bytes + header, static_cast<std::size_t>(payload));
    found.length = header + static_cast<std::size_t>(payload);
    return found;
}

// Reads as recv does, and sets `arrived` to the moment the system took in
// the last of the bytes read (SO_TIMESTAMPNS on the socket), or leaves it
// where the system sent no such moment.
ssize_t read_stamped(int socket, std::span<char> room, int flags, std::int64_t& arrived)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec into {room.data(), room.size()};
    msghdr header {};
    header.msg_iov = &into;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &header, flags);
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); got > 0 && part != nullptr; part = CMSG_NXTHDR(&header, part))
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp {};
            std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
            arrived = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    return got;
}

bool stamp_arrivals(int socket)
{
    const int stamped = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &stamped, sizeof stamped) == 0;
}

// One viewer: connect, upgrade, then read every message until the end. A
// word arrives when the system took in its last byte, so that the figure is
// the listener's and not how soon this program got round to reading it;
// when this program read it is kept beside, to tell the two apart.
struct viewer_session : std::enable_shared_from_this<viewer_session> {
    tcp::socket socket;
    std::string bytes;   // read and not yet a whole frame
    std::string message; // a message's frames so far
    std::string request;
    tcp::endpoint listener;
    viewer_record& record;
    arrivals& table;
    std::size_t slot;

    viewer_session(net::io_context& context, const tcp::endpoint& where, viewer_record& noted, arrivals& into,
                   std::size_t index)
        : socket(context), listener(where), record(noted), table(into), slot(index)
    {
    }

    void start()
    {
        error_code failed;
        socket.open(tcp::v4(), failed);
        if (!failed && !stamp_arrivals(socket.native_handle()))
            failed.assign(errno, boost::system::system_category());
        const net::ip::address_v4 source((127U << 24) | (2 + static_cast<std::uint32_t>(slot) % SOURCE_ADDRESSES));
        if (!failed)
            socket.bind(tcp::endpoint(source, 0), failed);
        if (failed)
            return refuse("open", failed);
        socket.async_connect(listener, [self = shared_from_this()](error_code error) { self->on_connect(error); });
    }

    void on_connect(error_code error)
    {
        if (error)
            return refuse("connect", error);
        request = "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        net::async_write(socket, net::buffer(request),
                         [self = shared_from_this()](error_code failed, std::size_t) {
                             if (failed)
                                 return self->refuse("write", failed);
                             net::async_read_until(self->socket, net::dynamic_buffer(self->bytes), "\r\n\r\n",
                                                   [self](error_code unread, std::size_t header) {
                                                       self->on_response(unread, header);
                                                   });
                         });
    }

    void on_response(error_code error, std::size_t header)
    {
        if (error || bytes.rfind("HTTP/1.1 101 ", 0) != 0)
            return refuse(bytes.rfind("HTTP/1.1 ", 0) == 0 ? bytes.substr(0, 12).c_str() : "the answer", error);
        bytes.erase(0, header);
        std::string().swap(request);
        viewers_opened.fetch_add(1);
        viewers_settled.fetch_add(1);
        const std::int64_t now = now_ns();
        if (take_frames(now, now))
            wait_readable();
    }

    void wait_readable()
    {
        socket.async_wait(tcp::socket::wait_read,
                          [self = shared_from_this()](error_code error) { self->on_readable(error); });
    }

    void on_readable(error_code error)
    {
        if (error)
            return drop(error.message());
        char data[16384];
        for (;;) {
            std::int64_t arrived = 0;
            const ssize_t got = read_stamped(socket.native_handle(), data, MSG_DONTWAIT, arrived);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return wait_readable();
            if (got <= 0)
                return drop(got == 0 ? "end of stream" : std::strerror(errno));
            const std::int64_t read = now_ns();
            bytes.append(data, static_cast<std::size_t>(got));
            if (!take_frames(arrived != 0 ? arrived : read, read))
                return;
        }
    }

    // Every whole frame read; false once the viewer has ended.
    bool take_frames(std::int64_t arrived, std::int64_t read)
    {
        std::size_t taken = 0;
        for (frame next = next_frame(bytes.data(), bytes.size()); next.length != 0;
             next = next_frame(bytes.data() + taken, bytes.size() - taken)) {
            taken += next.length;
            if (next.opcode == 0x8) {
                drop("closed by the server");
                return false;
            }
            if (next.opcode == 0x9)
                answer_ping(next.payload);
            if (next.opcode > 0x2)
                continue;
            message.append(next.payload);
            if (next.last) {
                take_message(arrived, read);
                message.clear();
            }
        }
        bytes.erase(0, taken);
        return true;
    }

    // A pong with the ping's payload, masked as a client's frames are (with
    // a key of zeros, which leaves it as it is).
    void answer_ping(std::string_view payload)
    {
        char pong[2 + 4 + 125] = {static_cast<char>(0x8A), static_cast<char>(0x80 | payload.size())};
        std::memcpy(pong + 6, payload.data(), std::min<std::size_t>(payload.size(), 125));
        static_cast<void>(::send(socket.native_handle(), pong, 6 + std::min<std::size_t>(payload.size(), 125),
                                 MSG_NOSIGNAL | MSG_DONTWAIT));
    }

    // Messages that waited come together, one line each.
    void take_message(std::int64_t arrived, std::int64_t read)
    {
        std::string_view lines(message);
        while (!lines.empty()) {
            const std::size_t end = std::min(lines.find('\n'), lines.size());
            const std::uint64_t number = word_number(lines.substr(0, end));
            if (number != 0)
                note_word(number, arrived, read);
            lines.remove_prefix(std::min(end + 1, lines.size()));
        }
    }

    void note_word(std::uint64_t number, std::int64_t arrived, std::int64_t read)
    {
        // A word too wide for the page comes in parts, each with the word's
        // number: its latency is its first part's.
        if (number == record.last_number)
            return;
        if (record.last_number != 0 && number != record.last_number + 1 && !record.out_of_order) {
            record.out_of_order = true;
            const std::lock_guard<std::mutex> held(drop_reason_guard);
            if (first_disorder.empty())
                first_disorder = "word " + std::to_string(number) + " after " +
                                 std::to_string(record.last_number) + " at a viewer of port " +
                                 std::to_string(listener.port());
        }
        record.last_number = number;
        ++record.received;
        if (number >= 1 && number <= table.words) {
            table.at_ns[slot * table.words + (number - 1)] = arrived;
            table.read_ns[slot * table.words + (number - 1)] = read;
        }
    }

    void drop(const std::string& reason)
    {
        record.end = viewer_end::dropped;
        const std::lock_guard<std::mutex> held(drop_reason_guard);
        if (first_drop_reason.empty())
            first_drop_reason = reason + " after " + std::to_string(record.received) + " words";
    }

    // Why, on standard error, for the first few refused.
    void refuse(const char* where, error_code error)
    {
        static std::atomic<int> said {0};
        if (said.fetch_add(1) < 20)
            static_cast<void>(std::fprintf(stderr, "fanout: viewer %zu refused at %s: %s\n", slot, where,
                                           error.message().c_str()));
        finish(viewer_end::refused);
    }

    void finish(viewer_end how)
    {
        record.end = how;
        viewers_settled.fetch_add(1);
    }
};

std::vector<std::string> read_words(const char* path)
{
    std::vector<std::string> words;
    std::ifstream file(path);
    std::string word;
    while (file >> word)
        words.push_back(word);
    return words;
}

// When each word went out, and when the system took in its answer: the
// time from one to the other is the listener's, and from the answer to the
// next word this program's.
struct feed_times {
    std::vector<std::int64_t> sent_ns;
    std::vector<std::int64_t> answered_ns;
};

// Feeds the words as wordfeed does, one in flight; fills `times`. Returns
// false once the failure has been written to standard error.
bool feed_words(const std::vector<std::string>& words, feed_times& times)
{
    const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(FEED_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection < 0 || !stamp_arrivals(connection) ||
        ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("fanout: connecting the feed");
        return false;
    }
    char reply[1024];
    for (std::size_t index = 0; index < words.size(); ++index) {
        times.sent_ns[index] = now_ns();
        const std::string& word = words[index];
        if (::send(connection, word.c_str(), word.size() + 1, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(word.size() + 1) ||
            read_stamped(connection, reply, 0, times.answered_ns[index]) <= 0) {
            std::perror("fanout: feeding a word");
            ::close(connection);
            return false;
        }
    }
    ::shutdown(connection, SHUT_WR);
    while (::recv(connection, reply, sizeof reply, 0) > 0) {
    }
    ::close(connection);
    return true;
}

// A field of /proc/PID/status in KiB ("VmRSS:"), 0 where it cannot be read.
long status_kib(int pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// The process's user and system CPU time, in seconds, from /proc/PID/stat.
double cpu_seconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    std::size_t at = name_end + 2;
    unsigned long long ticks = 0;
    for (int field = 3; field <= 15 && at < text.size(); ++field) {
        const std::size_t end = text.find(' ', at);
        if (field == 14 || field == 15)
            ticks += std::strtoull(text.c_str() + at, nullptr, 10);
        at = end + 1;
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void raise_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
    }
}

bool wait_for(const std::atomic<int>& counter, int wanted, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (counter.load() >= wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return counter.load() >= wanted;
}

double percentile_ms(std::vector<std::int64_t>& values, double fraction)
{
    if (values.empty())
        return 0;
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return static_cast<double>(values[index]) / 1e6;
}

bool has_every_word(const arrivals& table, std::size_t slot)
{
    for (std::size_t word = 0; word < table.words; ++word)
        if (table.at_ns[slot * table.words + word] == 0)
            return false;
    return true;
}

// A whole number from an argument; false where it is none or out of range.
bool read_number(const char* text, long lowest, long highest, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= lowest && value <= highest;
}

struct fanout_settings {
    std::size_t viewers = 0; // on every web view
    std::vector<unsigned short> web_ports;
    std::vector<std::string> words;
    int listener_pid = 0;
    std::size_t threads = 4;
    long handshakes_in_flight = HANDSHAKES_IN_FLIGHT;
};

// The ports of "PORT,PORT,...", at most MOST_WEB_VIEWS; false for none or a bad one.
bool read_ports(const char* text, std::vector<unsigned short>& ports)
{
    std::string list(text);
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        long port = 0;
        if (!read_number(list.substr(start, comma - start).c_str(), 1, 65535, port) ||
            ports.size() == MOST_WEB_VIEWS)
            return false;
        ports.push_back(static_cast<unsigned short>(port));
        start = comma + 1;
    }
    return !ports.empty();
}

// Fills `settings` from the command line; false once the usage is written.
bool read_settings(int argc, char** argv, fanout_settings& settings)
{
    long viewers = 0;
    long pid = 0;
    long threads = 4;
    long handshakes = HANDSHAKES_IN_FLIGHT;
    const bool read = argc >= 5 && read_number(argv[1], 0, 1000000, viewers) &&
                      read_ports(argv[2], settings.web_ports) && read_number(argv[4], 1, 1L << 30, pid) &&
                      (argc < 6 || read_number(argv[5], 1, 64, threads)) &&
                      (argc < 7 || read_number(argv[6], 1, 100000, handshakes));
    if (read)
        settings.words = read_words(argv[3]);
    if (!read || settings.words.empty()) {
        (void)std::fputs(
            "usage: bench_fanout VIEWERS WEB_PORT[,PORT...] WORDS_FILE LISTENER_PID [THREADS [HANDSHAKES]]\n"
            "(WORDS_FILE holding at least one word)\n",
            stderr);
        return false;
    }
    settings.viewers = static_cast<std::size_t>(viewers);
    settings.listener_pid = static_cast<int>(pid);
    settings.threads = static_cast<std::size_t>(threads);
    settings.handshakes_in_flight = handshakes;
    return true;
}

// The event loops, each on a thread of its own, kept running until stopped.
struct event_loops {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;

    explicit event_loops(std::size_t count)
    {
        contexts.reserve(count);
        guards.reserve(count);
        threads.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            contexts.push_back(std::make_unique<net::io_context>(1));
            guards.push_back(net::make_work_guard(*contexts.back()));
        }
        for (auto& context : contexts)
            threads.emplace_back([&context] { context->run(); });
    }

    void stop()
    {
        for (auto& context : contexts)
            context->stop();
        for (auto& thread : threads)
            thread.join();
    }
};

// Opens every viewer, a few hundred handshakes at a time as a room fills,
// and waits until each is in or refused; returns how many are in. Viewer
// `index` watches the web view index % the number of web views.
int open_viewers(const fanout_settings& settings, event_loops& loops, std::vector<viewer_record>& records,
                 arrivals& table)
{
    for (std::size_t index = 0; index < records.size(); ++index) {
        const tcp::endpoint listener(net::ip::address_v4::loopback(),
                                     settings.web_ports[index % settings.web_ports.size()]);
        while (static_cast<long>(index) - viewers_settled.load() >= settings.handshakes_in_flight)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        net::io_context& context = *loops.contexts[index % loops.contexts.size()];
        net::post(context, [&context, listener, &records, &table, index] {
            std::make_shared<viewer_session>(context, listener, records[index], table, index)->start();
        });
    }
    wait_for(viewers_settled, static_cast<int>(records.size()), ALL_OPEN_WAIT_MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    return viewers_opened.load();
}

// Until every viewer still open has the last word, or the wait is over.
void wait_for_last_word(const std::vector<viewer_record>& records, const arrivals& table)
{
    for (int waited = 0; waited < LAST_WORD_WAIT_MS; waited += 10) {
        bool all = true;
        for (std::size_t index = 0; index < records.size() && all; ++index)
            all =
                records[index].end != viewer_end::open || table.at_ns[index * table.words + table.words - 1] != 0;
        if (all)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The viewers of one web view (index % every == first), or of all (every 1).
struct viewer_group {
    std::size_t every = 1;
    std::size_t first = 0;

    bool holds(std::size_t index) const
    {
        return index % every == first;
    }
};

struct delivery {
    int opened = 0;
    int refused = 0;
    int dropped = 0;
    int complete = 0;
    int in_order = 0;
};

delivery count_delivery(const std::vector<viewer_record>& records, const arrivals& table, viewer_group group)
{
    delivery counted;
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (!group.holds(index))
            continue;
        const viewer_record& record = records[index];
        counted.opened += record.end != viewer_end::refused ? 1 : 0;
        counted.refused += record.end == viewer_end::refused ? 1 : 0;
        counted.dropped += record.end == viewer_end::dropped ? 1 : 0;
        const bool whole = record.end != viewer_end::refused && has_every_word(table, index);
        counted.complete += whole ? 1 : 0;
        counted.in_order += whole && !record.out_of_order && record.received == table.words ? 1 : 0;
    }
    return counted;
}

// Every arrival's latency (less the word's sending) and spread (less the
// word's earliest arrival at any viewer of the group), in nanoseconds.
void measure_arrivals(const arrivals& table, std::size_t viewers, viewer_group group,
                      const std::vector<std::int64_t>& sent_ns, std::vector<std::int64_t>& latencies,
                      std::vector<std::int64_t>& spreads, std::vector<std::int64_t>& reads)
{
    latencies.reserve(viewers * table.words);
    spreads.reserve(viewers * table.words);
    reads.reserve(viewers * table.words);
    for (std::size_t word = 0; word < table.words; ++word) {
        std::int64_t earliest = 0;
        for (std::size_t index = group.first; index < viewers; index += group.every) {
            const std::int64_t at = table.at_ns[index * table.words + word];
            if (at != 0 && (earliest == 0 || at < earliest))
                earliest = at;
        }
        for (std::size_t index = group.first; index < viewers; index += group.every) {
            const std::int64_t at = table.at_ns[index * table.words + word];
            if (at == 0)
                continue;
            latencies.push_back(at - sent_ns[word]);
            spreads.push_back(at - earliest);
            reads.push_back(table.read_ns[index * table.words + word] - sent_ns[word]);
        }
    }
}

// Where the tail comes from: the words whose last arrival came latest
// after their sending, each with that latency and its viewer, worst first.
// Returns the median over the words of that latency, in milliseconds: the
// time a word takes to reach its last viewer.
double print_slowest_words(const arrivals& table, std::size_t viewers, const std::vector<std::int64_t>& sent_ns)
{
    constexpr std::size_t SHOWN = 5;
    struct slowest {
        std::int64_t latency_ns;
        std::size_t word;
        std::size_t viewer;
    };
    std::vector<slowest> words;
    for (std::size_t word = 0; word < table.words; ++word) {
        slowest last {0, word, 0};
        for (std::size_t index = 0; index < viewers; ++index) {
            const std::int64_t at = table.at_ns[index * table.words + word];
            if (at != 0 && at - sent_ns[word] > last.latency_ns)
                last = {at - sent_ns[word], word, index};
        }
        words.push_back(last);
    }
    std::vector<std::int64_t> last_ns;
    last_ns.reserve(words.size());
    for (const slowest& each : words)
        last_ns.push_back(each.latency_ns);
    const double last_p50_ms = percentile_ms(last_ns, 0.50);
    const std::size_t shown = std::min(SHOWN, words.size());
    std::partial_sort(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(shown), words.end(),
                      [](const slowest& a, const slowest& b) { return a.latency_ns > b.latency_ns; });
    std::string line = "fanout: the latest last arrivals:";
    for (std::size_t index = 0; index < shown; ++index)
        line += " word " + std::to_string(words[index].word + 1) + " at viewer " +
                std::to_string(words[index].viewer) + " " +
                std::to_string(static_cast<double>(words[index].latency_ns) / 1e6).substr(0, 5) + " ms;";
    (void)std::fprintf(stderr, "%s\n", line.c_str());
    return last_p50_ms;
}

// A line for each web view of several: its viewers' delivery and latency.
void print_each_web_view(const fanout_settings& settings, const std::vector<viewer_record>& records,
                         const arrivals& table, const std::vector<std::int64_t>& sent_ns)
{
    const std::size_t views = settings.web_ports.size();
    for (std::size_t view = 0; views > 1 && view < views; ++view) {
        const viewer_group group {views, view};
        const delivery counted = count_delivery(records, table, group);
        std::vector<std::int64_t> latencies;
        std::vector<std::int64_t> spreads;
        std::vector<std::int64_t> reads;
        measure_arrivals(table, records.size(), group, sent_ns, latencies, spreads, reads);
        std::printf("port=%u opened=%d refused=%d dropped=%d complete=%d in_order=%d latency_p50_ms=%.3f "
                    "latency_p99_ms=%.3f latency_max_ms=%.3f\n",
                    settings.web_ports[view], counted.opened, counted.refused, counted.dropped, counted.complete,
                    counted.in_order, percentile_ms(latencies, 0.50), percentile_ms(latencies, 0.99),
                    percentile_ms(latencies, 1.0));
    }
}

// This program's own share of the feed: from the system's taking in each
// answer to the next word's going out, in all and the longest.
struct feeder_waits {
    std::int64_t total_ns = 0;
    std::int64_t longest_ns = 0;
};

feeder_waits feeder_share(const feed_times& times)
{
    feeder_waits waits;
    for (std::size_t index = 1; index < times.sent_ns.size(); ++index) {
        const std::int64_t answered = times.answered_ns[index - 1];
        const std::int64_t wait = answered != 0 ? times.sent_ns[index] - answered : 0;
        waits.total_ns += wait;
        waits.longest_ns = std::max(waits.longest_ns, wait);
    }
    return waits;
}

int run_fanout(const fanout_settings& settings)
{
    raise_descriptor_limit();
    const std::size_t viewers = settings.viewers * settings.web_ports.size();
    arrivals table;
    table.words = settings.words.size();
    table.at_ns.assign(viewers * table.words, 0);
    table.read_ns.assign(viewers * table.words, 0);
    std::vector<viewer_record> records(viewers);
    const long rss_before = status_kib(settings.listener_pid, "VmRSS:");
    event_loops loops(settings.threads);
    const std::int64_t joining_start = now_ns();
    const int opened = open_viewers(settings, loops, records, table);
    (void)std::fprintf(stderr, "fanout: %d of %zu viewers in after %.1f s\n", opened, viewers,
                       static_cast<double>(now_ns() - joining_start) / 1e9);

    feed_times times {std::vector<std::int64_t>(table.words, 0), std::vector<std::int64_t>(table.words, 0)};
    const double cpu_before = cpu_seconds(settings.listener_pid);
    const double own_cpu_before = own_cpu_seconds();
    const std::int64_t feed_start = now_ns();
    const bool fed = feed_words(settings.words, times);
    const std::int64_t feed_end = now_ns();
    const double cpu_after = cpu_seconds(settings.listener_pid);
    const double own_cpu_after = own_cpu_seconds();
    wait_for_last_word(records, table);
    const long rss_after = status_kib(settings.listener_pid, "VmRSS:");
    const long hwm_after = status_kib(settings.listener_pid, "VmHWM:");
    loops.stop();

    const delivery counted = count_delivery(records, table, viewer_group {});
    std::vector<std::int64_t> latencies;
    std::vector<std::int64_t> spreads;
    std::vector<std::int64_t> reads;
    measure_arrivals(table, viewers, viewer_group {}, times.sent_ns, latencies, spreads, reads);
    const feeder_waits waits = feeder_share(times);
    const double last_p50_ms = print_slowest_words(table, viewers, times.sent_ns);
    std::printf(
        "viewers=%zu opened=%d refused=%d dropped=%d complete=%d in_order=%d words=%zu fed=%d feed_ms=%.3f "
        "latency_p50_ms=%.3f latency_p99_ms=%.3f latency_max_ms=%.3f spread_p50_ms=%.3f spread_p99_ms=%.3f "
        "rss_kib_before=%ld rss_kib_after=%ld hwm_kib_after=%ld cpu_s=%.3f fanout_cpu_s=%.3f read_p50_ms=%.3f "
        "read_p99_ms=%.3f feeder_wait_ms=%.3f feeder_wait_max_ms=%.3f last_p50_ms=%.3f\n",
        viewers, opened, counted.refused, counted.dropped, counted.complete, counted.in_order, table.words,
        fed ? 1 : 0, static_cast<double>(feed_end - feed_start) / 1e6, percentile_ms(latencies, 0.50),
        percentile_ms(latencies, 0.99), percentile_ms(latencies, 1.0), percentile_ms(spreads, 0.50),
        percentile_ms(spreads, 0.99), rss_before, rss_after, hwm_after, cpu_after - cpu_before,
        own_cpu_after - own_cpu_before, percentile_ms(reads, 0.50), percentile_ms(reads, 0.99),
        static_cast<double>(waits.total_ns) / 1e6, static_cast<double>(waits.longest_ns) / 1e6, last_p50_ms);
    print_each_web_view(settings, records, table, times.sent_ns);
    if (!first_drop_reason.empty())
        (void)std::fprintf(stderr, "fanout: the first viewer dropped: %s\n", first_drop_reason.c_str());
    if (!first_disorder.empty())
        (void)std::fprintf(stderr, "fanout: the first word out of order: %s\n", first_disorder.c_str());
    return fed ? 0 : 1;
}

} // namespace

// The standard library's containers and threads report a shortage of
// memory or threads by throwing; the bench ends then, with what it was.
int main(int argc, char** argv)
{
    try {
        fanout_settings settings;
        if (!read_settings(argc, argv, settings))
            return 2;
        return run_fanout(settings);
    } catch (const std::exception& error) {
        (void)std::fprintf(stderr, "fanout: %s\n", error.what());
        return 1;
    }
}
