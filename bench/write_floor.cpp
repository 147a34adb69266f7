// The fan-out's floor: what a word's broadcast costs at the least. Each
// word is framed once, as one WebSocket text message of the listener's
// form, and THREADS threads, each with a fixed share of the viewers
// (given in turn as they join), write it with one non-blocking send to
// each of theirs, nothing queued, nothing read; one whose send buffer is
// full is dropped. Fed as the
// listener is (words and a NUL on TCP port 32767, each answered after its
// showing time, the same rule), with viewers of ws://127.0.0.1:PORT/live.
//   bench_write_floor WEB_PORT THREADS WPM
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t FEED_PORT = 32767;
constexpr int SEND_BUFFER_BYTES = 16384; // as the listener's viewers have
constexpr std::size_t MOST_REQUEST_BYTES = 4096;

// The word of the moment, which every writing thread sends once.
struct broadcast_word {
    std::mutex guard;
    std::condition_variable changed;
    std::string frame;
    std::uint64_t number = 0;
};

struct writing_thread {
    std::mutex guard;
    std::vector<int> viewers;
};

int listen_on(std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 4096) != 0) {
        std::perror("bench_write_floor: listen");
        std::exit(1);
    }
    return socket;
}

// The handshake, blocking: the request read whole, the key's answer sent.
bool upgrade(int viewer)
{
    char request[MOST_REQUEST_BYTES];
    std::size_t size = 0;
    while (size < sizeof request - 1) {
        const ssize_t got = ::recv(viewer, request + size, sizeof request - 1 - size, 0);
        if (got <= 0)
            return false;
        size += static_cast<std::size_t>(got);
        if (std::string_view(request, size).find("\r\n\r\n") != std::string_view::npos)
            break;
    }
    const std::string_view text(request, size);
    constexpr std::string_view KEY = "Sec-WebSocket-Key: ";
    const std::size_t at = text.find(KEY);
    if (at == std::string_view::npos)
        return false;
    const std::size_t end = text.find("\r\n", at);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(
        accept, boost::beast::string_view(text.data() + at + KEY.size(), end - at - KEY.size()));
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               std::string(accept.data(), accept.size()) + "\r\n\r\n";
    return ::send(viewer, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
}

void admit_viewers(int web, std::vector<writing_thread>& threads)
{
    for (std::size_t next = 0;; next = (next + 1) % threads.size()) {
        const int viewer = ::accept(web, nullptr, nullptr);
        if (viewer < 0)
            continue;
        if (!upgrade(viewer)) {
            ::close(viewer);
            continue;
        }
        const int yes = 1;
        ::setsockopt(viewer, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ::setsockopt(viewer, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);
        const std::lock_guard<std::mutex> held(threads[next].guard);
        threads[next].viewers.push_back(viewer);
    }
}

void write_words(broadcast_word& word, writing_thread& share)
{
    std::uint64_t written = 0;
    for (;;) {
        std::string frame;
        {
            std::unique_lock<std::mutex> held(word.guard);
            word.changed.wait(held, [&] { return word.number != written; });
            written = word.number;
            frame = word.frame;
        }
        // A viewer whose send buffer is full is dropped, never sent part of
        // a frame.
        const std::lock_guard<std::mutex> held(share.guard);
        std::erase_if(share.viewers, [&frame](int viewer) {
            if (::send(viewer, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                static_cast<ssize_t>(frame.size()))
                return false;
            ::close(viewer);
            return true;
        });
    }
}

// The showing-time rule, in microseconds (ASCII words).
std::int64_t showing_us(std::string_view word, int wpm)
{
    std::int64_t halves = 2;
    std::string_view bare = word;
    while (!bare.empty() && std::string_view("\"')]}").find(bare.back()) != std::string_view::npos)
        bare.remove_suffix(1);
    const char last = bare.empty() ? '\0' : bare.back();
    if (last == '.' || last == '!' || last == '?')
        halves += 2;
    else if (last == ',' || last == ';' || last == ':')
        halves += 1;
    if (word.size() > 12)
        halves += 2;
    else if (word.size() > 8)
        halves += 1;
    return halves * 30000000 / wpm;
}

std::string word_frame(std::string_view word, std::uint64_t number, std::uint64_t shown, std::int64_t us, int wpm)
{
    const std::string payload =
        "{\"type\":\"word\",\"n\":" + std::to_string(number) + ",\"before\":\"\",\"focus\":\"" +
        std::string(word.substr(0, 1)) + "\",\"after\":\"" + std::string(word.substr(word.empty() ? 0 : 1)) +
        "\",\"ms\":" + std::to_string(us / 1000) + ",\"back\":0,\"rtl\":false,\"shown\":" + std::to_string(shown) +
        ",\"rate\":" + std::to_string(wpm) + ",\"running_s\":0}";
    std::string frame(1, '\x81');
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    return frame + payload;
}

// One client's words: each broadcast as it arrives, and answered once its
// time, counted from the later of its arrival and the answer before, ends.
void feed(int client, broadcast_word& word, int wpm)
{
    using clock = std::chrono::steady_clock;
    std::string pending;
    char received[4096];
    std::uint64_t shown = 0;
    clock::time_point deadline = clock::now();
    for (;;) {
        const ssize_t got = ::recv(client, received, sizeof received, 0);
        if (got <= 0)
            return;
        pending.append(received, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
            const std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            const clock::time_point arrived = clock::now();
            const std::int64_t us = showing_us(text, wpm);
            {
                const std::lock_guard<std::mutex> held(word.guard);
                word.frame = word_frame(text, word.number + 1, ++shown, us, wpm);
                ++word.number;
            }
            word.changed.notify_all();
            deadline = (arrived > deadline ? arrived : deadline) + std::chrono::microseconds(us);
            std::this_thread::sleep_until(deadline);
            const char answer = 0x06;
            if (::send(client, &answer, 1, MSG_NOSIGNAL) != 1)
                return;
        }
    }
}

// A positive number given, or `otherwise`.
long positive_or(const char* text, long otherwise)
{
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && number > 0 ? number : otherwise;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        (void)std::fprintf(stderr, "usage: bench_write_floor WEB_PORT THREADS WPM\n");
        return 2;
    }
    const auto web_port = static_cast<std::uint16_t>(positive_or(argv[1], 8080));
    const auto thread_count = static_cast<std::size_t>(positive_or(argv[2], 1));
    const auto wpm = static_cast<int>(positive_or(argv[3], 1500));
    rlimit descriptors {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    broadcast_word word;
    std::vector<writing_thread> threads(thread_count);
    for (writing_thread& share : threads)
        std::thread([&word, &share] { write_words(word, share); }).detach();
    const int web = listen_on(web_port);
    std::thread([web, &threads] { admit_viewers(web, threads); }).detach();
    const int feeding = listen_on(FEED_PORT);
    for (;;) {
        const int client = ::accept(feeding, nullptr, nullptr);
        if (client < 0)
            continue;
        feed(client, word, wpm);
        ::close(client);
    }
}
