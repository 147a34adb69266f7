// Who gets into the web view when others want its places too: which
// connection gives up its place when they run out, the limits on a
// request's head and line ends, and who is kept alive. Against the real
// listener with its token, on loopback addresses of a network of the
// test's own (127.0.0.x, each a peer of its own); plain sockets, so that
// the test says exactly when each byte goes.
#include "support/eventually.h"
#include "support/listener_fixture.h"
#include "support/private_network.h"
#include "web/hostile_peer.h"
#include "web/viewer_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

constexpr int WEB_PORT = 8080;
constexpr char TOKEN[] = "a-test-token.0123";
constexpr char HOST_LINE[] = "Host: 127.0.0.1:8080\r\n";
constexpr milliseconds EXCHANGE_LIMIT {30000}; // one exchange on a loaded machine
constexpr std::size_t PLACES = 256;
constexpr std::size_t PLACES_A_PEER = 32;

std::string page_request()
{
    return "GET /?token="s + TOKEN + " HTTP/1.1\r\n" + HOST_LINE + "\r\n";
}

std::string upgrade_request()
{
    return "GET /live?token="s + TOKEN + " HTTP/1.1\r\n" + HOST_LINE +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A connection of the test's, closed as it goes.
struct connection {
    int fd = -1;

    connection() = default;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    connection(connection&& other) noexcept : fd(other.fd)
    {
        other.fd = -1;
    }
    ~connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int milliseconds_until(clock_type::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Connected from `source` to the web view at `to`, by `deadline`; fd -1 when not.
connection connect_from(const std::string& source, clock_type::time_point deadline,
                        const std::string& to = "127.0.0.1")
{
    connection made;
    made.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in from = address_of(source, 0);
    const sockaddr_in listener = address_of(to, WEB_PORT);
    if (made.fd < 0 || ::bind(made.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(made.fd, reinterpret_cast<const sockaddr*>(&listener), sizeof listener) != 0 &&
         errno != EINPROGRESS))
        return {};
    pollfd polled {made.fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&polled, 1, milliseconds_until(deadline)) != 1 ||
        ::getsockopt(made.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return {};
    return made;
}

bool send_bytes(const connection& to, const std::string& bytes)
{
    return ::send(to.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What comes until `enough` says so, the listener closes, or `deadline`.
std::string receive_until(const connection& from, const std::function<bool(const std::string&)>& enough,
                          clock_type::time_point deadline, bool* closed = nullptr)
{
    std::string received;
    char chunk[4096];
    while (!enough(received)) {
        pollfd polled {from.fd, POLLIN, 0};
        if (::poll(&polled, 1, milliseconds_until(deadline)) != 1)
            break;
        const ssize_t size = ::recv(from.fd, chunk, sizeof chunk, 0);
        if (size <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        received.append(chunk, static_cast<std::size_t>(size));
    }
    return received;
}

bool never(const std::string&)
{
    return false;
}

bool has_head(const std::string& received)
{
    return received.find("\r\n\r\n") != std::string::npos;
}

// Whether the listener has closed the connection, by what is there now.
bool is_closed(const connection& checked)
{
    char byte = 0;
    const ssize_t size = ::recv(checked.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string peer(int last_byte)
{
    return "127.0.0." + std::to_string(last_byte);
}

class web_admission : public listener_fixture {
protected:
    void SetUp() override
    {
        listener_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("DISPLAY_LISTENER_TOKEN", TOKEN, 1);
    }

    void TearDown() override
    {
        unsetenv("DISPLAY_LISTENER_TOKEN");
        listener_fixture::TearDown();
    }

    void start_web_view(const std::vector<std::string>& more = {}, const std::string& bound = "127.0.0.1")
    {
        std::vector<std::string> options {"--web", bound + ":" + std::to_string(WEB_PORT), "--wpm", "1500"};
        options.insert(options.end(), more.begin(), more.end());
        ASSERT_TRUE(start(options)) << diagnostics();
        ASSERT_TRUE(wait_for_listening_port(WEB_PORT, static_cast<int>(LOADED_MACHINE_WAIT.count())));
    }
};

// ---- Who gives up a place when they run out

// Connections opened one after another, each from its peer, each sending
// its bytes (none: silent), held open.
struct holder {
    int peer;
    std::string sends;
};

struct turn_out_case {
    const char* what;
    std::vector<holder> holders; // in the order they connect
    int newcomer_peer;           // its whole request comes, and is answered
    std::vector<std::size_t> turned_out;
};

std::vector<holder> holders_of(int from_peer, std::size_t count, const std::string& sends = "")
{
    return std::vector<holder>(count, holder {from_peer, sends});
}

std::vector<holder> operator+(std::vector<holder> first, const std::vector<holder>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Every holder's place is taken before the newcomer's, as the listener
// accepts in order; by the time the newcomer is answered, the one whose
// place it took has been closed.
std::vector<std::size_t> turned_out_by_newcomer(const turn_out_case& tried)
{
    const auto deadline = clock_type::now() + EXCHANGE_LIMIT;
    std::vector<connection> held;
    for (const holder& holding : tried.holders) {
        held.push_back(connect_from(peer(holding.peer), deadline));
        if (held.back().fd < 0 || (!holding.sends.empty() && !send_bytes(held.back(), holding.sends)))
            return {held.size() + 1000}; // not even connected: no such holder
    }
    const connection newcomer = connect_from(peer(tried.newcomer_peer), deadline);
    bool closed = false;
    const std::string answer = newcomer.fd < 0 || !send_bytes(newcomer, page_request())
                                   ? ""
                                   : receive_until(newcomer, never, deadline, &closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << tried.what << ": the newcomer is answered";
    std::vector<std::size_t> turned_out;
    for (std::size_t index = 0; index < held.size(); ++index) {
        if (is_closed(held[index]))
            turned_out.push_back(index);
    }
    return turned_out;
}

// A place a peer holds is taken first by its own newcomer, once it has 32,
// then by anyone's where all 256 are held: the oldest of the peer holding
// the most, silent before one that has sent part of its request, so that a
// peer holding few keeps them.
TEST_F(web_admission, a_newcomer_takes_the_oldest_silent_place_of_the_peer_holding_the_most)
{
    const std::string part = "GET /app.css?tok";
    // Peers 7 to 14, 32 places each, less `short_of` for the last.
    const auto eight_peers = [&part](std::size_t short_of) {
        std::vector<holder> all;
        for (int from = 7; from < 15; ++from)
            all = all + holders_of(from, from == 14 ? PLACES_A_PEER - short_of : PLACES_A_PEER);
        all[0].sends = part; // the oldest has sent part of its request
        return all;
    };
    const auto seven_peers = [] {
        std::vector<holder> all;
        for (int from = 7; from < 14; ++from)
            all = all + holders_of(from, PLACES_A_PEER);
        return all;
    };
    const std::size_t per_peer = PLACES_A_PEER;
    const turn_out_case cases[] = {
        // Its own peer's limit: below, at and above it.
        {"a peer's 31st", holders_of(2, per_peer - 2), 2, {}},
        {"a peer's 32nd", holders_of(2, per_peer - 1), 2, {}},
        {"a peer's 33rd", holders_of(2, per_peer), 2, {0}},
        {"a peer's 34th", holders_of(2, per_peer + 1), 2, {0, 1}},
        {"a peer's 33rd, its oldest having spoken", holders_of(2, 1, part) + holders_of(2, per_peer - 1), 2, {1}},
        {"a peer's 33rd, all having spoken", holders_of(2, per_peer, part), 2, {0}},
        {"a peer's 33rd, one of another peer older", holders_of(3, 1) + holders_of(2, per_peer), 2, {1}},
        {"a peer's 33rd, another peer of 32 older",
         holders_of(3, per_peer) + holders_of(2, per_peer),
         2,
         {per_peer}},
        // Every place: below, at and above the limit.
        {"the 255th place", holders_of(20, PLACES - 2 - 7 * per_peer) + seven_peers(), 21, {}},
        {"the 256th place", holders_of(20, PLACES - 1 - 7 * per_peer) + seven_peers(), 21, {}},
        {"the 257th place", eight_peers(0), 20, {1}},
        {"the 257th, the oldest silent", holders_of(14, 1) + eight_peers(1), 20, {0}},
        {"the 257th, a peer of one place the oldest", holders_of(20, 1) + eight_peers(1), 21, {2}},
        {"the 257th, a peer of 20 places the oldest",
         holders_of(21, 20) + seven_peers() + holders_of(14, 12),
         22,
         {20}},
    };
    for (const turn_out_case& tried : cases) {
        // Each on a listener of its own, every place free.
        start_web_view({"--web-threads", "1"});
        EXPECT_EQ(turned_out_by_newcomer(tried), tried.turned_out) << tried.what;
    }
}

// ---- A viewer a round trip away, against hostile peers

// How a viewer's try went: in, or where it failed.
enum class viewer_try { in, no_page, no_websocket, late };

constexpr milliseconds VIEWER_LIMIT {2000};

// One request as a browser `delay` away sends it: connected, and the request
// `delay` later; true when `answered` says the answer is right, within 2 s
// of the connect.
bool ask_after(const std::string& source, milliseconds delay, const std::string& request,
               const std::function<bool(const std::string&)>& answered, bool& late)
{
    const auto started = clock_type::now();
    const auto deadline = started + EXCHANGE_LIMIT;
    const connection asking = connect_from(source, deadline);
    if (asking.fd < 0)
        return false;
    std::this_thread::sleep_for(delay);
    if (!send_bytes(asking, request))
        return false;
    const bool right = answered(receive_until(asking, answered, deadline));
    late = late || clock_type::now() - started > VIEWER_LIMIT;
    return right;
}

bool is_page(const std::string& received)
{
    return received.starts_with("HTTP/1.1 200") && received.find("</html>") != std::string::npos;
}

// The upgrade answered, and the first message (a state) after it.
bool is_first_message(const std::string& received)
{
    const std::size_t head_end = received.find("\r\n\r\n");
    return received.starts_with("HTTP/1.1 101") && head_end != std::string::npos &&
           received.size() > head_end + 4 + 2;
}

viewer_try try_viewer(const std::string& source, milliseconds delay)
{
    bool late = false;
    if (!ask_after(source, delay, page_request(), is_page, late))
        return viewer_try::no_page;
    if (!ask_after(source, delay, upgrade_request(), is_first_message, late))
        return viewer_try::no_websocket;
    return late ? viewer_try::late : viewer_try::in;
}

// Feeds short words one at a time, each sent once the one before is
// answered, until `stopping`; `sent` the count of words sent, each to be
// shown, before the feed ends.
void feed_until(const std::atomic<bool>& stopping, std::atomic<long>& sent_in_all)
{
    const auto deadline = clock_type::now() + LOADED_MACHINE_WAIT;
    connection feed;
    feed.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in listener = address_of("127.0.0.1", LISTENER_PORT);
    long sent = 0;
    const bool connected = ::connect(feed.fd, reinterpret_cast<const sockaddr*>(&listener), sizeof listener) == 0;
    while (connected && !stopping && clock_type::now() < deadline) {
        const std::string word = "w" + std::to_string(sent + 1);
        char answer = 0;
        if (!send_bytes(feed, word + '\0'))
            break;
        ++sent;
        if (::recv(feed.fd, &answer, 1, 0) != 1)
            break;
    }
    sent_in_all = sent;
}

// A viewer watching all along: the numbers of the words it was sent (not
// the blank that ends each feed), until it has `last` of them (set once the
// feed ends) or nothing more comes.
void watch(viewer_client& watching, const std::atomic<long>& last, std::vector<long long>& numbers)
{
    for (;;) {
        const std::string message = next_message(watching);
        if (message.empty())
            return;
        if (field_text(message, "type") == "\"word\"" && field_text(message, "focus") != "\"\"")
            numbers.push_back(field_number(message, "n"));
        if (last >= 0 && static_cast<long>(numbers.size()) >= last)
            return;
    }
}

// "" where `numbers` are `count` words in order, one after another, else
// what is wrong.
std::string words_missed(const std::vector<long long>& numbers, long count)
{
    for (std::size_t index = 1; index < numbers.size(); ++index) {
        if (numbers[index] != numbers[index - 1] + 1)
            return "word " + std::to_string(numbers[index]) + " after " + std::to_string(numbers[index - 1]);
    }
    if (static_cast<long>(numbers.size()) != count)
        return std::to_string(numbers.size()) + " words of " + std::to_string(count);
    return "";
}

// From 16 peers, 32 connections each (512 for the 256 places), opened again
// as soon as the listener closes one, each silent, sending part of a
// request, or flooding requests without the token: a viewer with it gets
// the page and its WebSocket within 2 s in 49 tries of 50 or more, whether
// its request comes at once or 5, 20 or 50 ms after its connect; and a
// viewer watching all along is sent every word.
void expect_viewers_get_in_against_hostile_peers(const char* threads)
{
    std::vector<std::string> hostile_sources;
    for (int from = 10; from < 26; ++from)
        hostile_sources.push_back(peer(from));
    const milliseconds delays[] = {milliseconds(0), milliseconds(5), milliseconds(20), milliseconds(50)};
    const hostile_manner manners[] = {hostile_manner::silent, hostile_manner::partial, hostile_manner::flooding};
    const char* const manner_names[] = {"silent", "asking", "partial", "flooding"};
    constexpr int TRIES = 50;
    for (const hostile_manner manner : manners) {
        const char* manner_name = manner_names[static_cast<int>(manner)];
        viewer_client watching;
        ASSERT_TRUE(open_viewer(watching, "127.0.0.1", "?token="s + TOKEN, "", 0, "127.0.0.6"));
        std::atomic<long> last {-1};
        std::vector<long long> numbers;
        std::thread watcher([&] { watch(watching, last, numbers); });
        std::atomic<bool> feed_stopping {false};
        std::thread feeder([&] { feed_until(feed_stopping, last); });

        hostile_peer hostile;
        start_hostile_peer(hostile, {.address = "127.0.0.1",
                                     .port = WEB_PORT,
                                     .sources = hostile_sources,
                                     .connections = static_cast<int>(hostile_sources.size() * PLACES_A_PEER),
                                     .manner = manner});
        EXPECT_TRUE(eventually([&] { return hostile.opened > 4L * static_cast<long>(PLACES); },
                               LOADED_MACHINE_WAIT, "the hostile peers holding every place",
                               [&] { return std::to_string(hostile.opened) + " opened"; }));
        // Each delay from a viewer address of its own, at the same time.
        int tries[std::size(delays)][4] = {};
        std::vector<std::thread> viewers;
        for (std::size_t series = 0; series < std::size(delays); ++series)
            viewers.emplace_back([&, series] {
                for (int attempt = 0; attempt < TRIES; ++attempt)
                    ++tries[series]
                           [static_cast<int>(try_viewer(peer(2 + static_cast<int>(series)), delays[series]))];
            });
        for (std::thread& viewer : viewers)
            viewer.join();
        const long opened = hostile.opened;
        stop_hostile_peer(hostile);
        feed_stopping = true;
        feeder.join();
        watcher.join();
        const long fed = last;

        for (std::size_t series = 0; series < std::size(delays); ++series) {
            const int* counted = tries[series];
            std::printf(
                "%s web threads, hostile peers %s (%ld connections), request %lld ms after the connect: %d "
                "of %d in (no page %d, no WebSocket %d, late %d)\n",
                threads, manner_name, opened, static_cast<long long>(delays[series].count()), counted[0], TRIES,
                counted[1], counted[2], counted[3]);
            EXPECT_GE(counted[0], 49) << manner_name << ", " << delays[series].count() << " ms";
        }
        ASSERT_GT(fed, 0) << manner_name << ": the feed ran";
        EXPECT_EQ(words_missed(numbers, fed), "") << manner_name << ": the watching viewer is sent every word";
    }
}

// Of the lines the listener wrote, those a peer caused: at most one a
// kind a second, the count of those left out in the next.
void expect_peers_lines_limited(const std::string& written, clock_type::duration lasted)
{
    std::size_t lines = 0;
    std::size_t counted = 0;
    for (std::size_t at = written.find("connection from "); at != std::string::npos;
         at = written.find("connection from ", at + 1)) {
        ++lines;
        const std::size_t line_end = written.find('\n', at);
        counted += written.substr(at, line_end - at).find("more like it left out") != std::string::npos ? 1U : 0U;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lasted).count();
    EXPECT_LE(lines, 2 * (static_cast<std::size_t>(seconds) + 1)) << written.substr(0, 2000);
    EXPECT_GT(counted, 0U) << "the connections turned out are counted: " << written.substr(0, 2000);
}

TEST_F(web_admission, a_viewer_a_round_trip_away_gets_in_against_hostile_peers_on_one_web_thread)
{
    start_web_view({"--web-threads", "1"});
    const auto started = clock_type::now();
    expect_viewers_get_in_against_hostile_peers("1");
    expect_peers_lines_limited(diagnostics(), clock_type::now() - started);
}

TEST_F(web_admission, a_viewer_a_round_trip_away_gets_in_against_hostile_peers_on_three_web_threads)
{
    start_web_view({"--web-threads", "3"});
    const auto started = clock_type::now();
    expect_viewers_get_in_against_hostile_peers("3");
    expect_peers_lines_limited(diagnostics(), clock_type::now() - started);
}

// Viewers past --web-viewers are answered 503, each refusal counted in the
// log and said at most once a second.
TEST_F(web_admission, a_viewer_past_the_limit_is_answered_503_and_counted_in_the_log)
{
    start_web_view({"--web-viewers", "2"});
    const auto started = clock_type::now();
    std::vector<connection> viewers;
    const auto upgrade = [&viewers](const std::string& from) {
        const auto deadline = clock_type::now() + EXCHANGE_LIMIT;
        viewers.push_back(connect_from(from, deadline));
        const bool sent = viewers.back().fd >= 0 && send_bytes(viewers.back(), upgrade_request());
        return sent ? receive_until(viewers.back(), has_head, deadline).substr(0, 12) : "";
    };
    EXPECT_EQ(upgrade("127.0.0.2"), "HTTP/1.1 101");
    EXPECT_EQ(upgrade("127.0.0.3"), "HTTP/1.1 101");
    constexpr int REFUSED = 20;
    for (int attempt = 0; attempt < REFUSED; ++attempt)
        EXPECT_EQ(upgrade(peer(4 + attempt)), "HTTP/1.1 503") << "past the limit, try " << attempt;
    const std::string line = "a viewer refused (503)";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the next second's line counts the rest
    EXPECT_EQ(upgrade("127.0.0.30"), "HTTP/1.1 503");
    ASSERT_TRUE(wait_for_diagnostics(line, 2));
    const std::string written = diagnostics();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - started).count();
    std::size_t lines = 0;
    for (std::size_t at = written.find(line); at != std::string::npos; at = written.find(line, at + 1))
        ++lines;
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 1) << written;
    EXPECT_NE(written.find("more like it left out"), std::string::npos) << written;
}

// ---- The limits of a request, and who is kept alive

struct exchange_case {
    const char* what;
    std::vector<std::string> pieces; // sent 50 ms apart
    const char* status;              // of the first answer, "" for none
    bool kept_alive;                 // a second request is answered on it
};

// The answer's status line, and whether the same connection answers again.
void expect_exchange(const exchange_case& tried, const std::string& to = "127.0.0.1",
                     const std::string& from = "127.0.0.2")
{
    const auto deadline = clock_type::now() + EXCHANGE_LIMIT;
    const connection asking = connect_from(from, deadline, to);
    ASSERT_GE(asking.fd, 0) << tried.what;
    for (const std::string& piece : tried.pieces) {
        ASSERT_TRUE(send_bytes(asking, piece)) << tried.what;
        std::this_thread::sleep_for(milliseconds(50));
    }
    bool closed = false;
    const std::string answer = receive_until(asking, has_head, deadline, &closed);
    EXPECT_EQ(answer.substr(0, 12), tried.status) << tried.what << ": " << answer.substr(0, 40);
    if (!has_head(answer))
        return;
    EXPECT_EQ(answer.find("Connection: close\r\n") == std::string::npos, tried.kept_alive) << tried.what;
    closed = false;
    const bool asked_again = send_bytes(asking, page_request());
    const std::string both = answer + receive_until(
                                          asking,
                                          [&answer](const std::string& came) {
                                              return (answer + came).find("HTTP/1.1 ", 1) != std::string::npos;
                                          },
                                          deadline, &closed);
    EXPECT_EQ(asked_again && both.find("HTTP/1.1 200", 1) != std::string::npos, tried.kept_alive)
        << tried.what << ": " << (closed ? "closed" : "open");
}

// A head of `size` bytes, its request line, headers and blank line together.
std::string head_of(std::size_t size)
{
    const std::string start = "GET /?token="s + TOKEN + " HTTP/1.1\r\n" + HOST_LINE + "X-Padding: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// The head's bytes, all but the last `held_back` at first and those after.
std::vector<std::string> in_two(const std::string& head, std::size_t held_back)
{
    return {head.substr(0, head.size() - held_back), head.substr(head.size() - held_back)};
}

// 8 KiB of request line and headers, their blank line included, however
// they come; a byte more is refused. A line must end in CR LF and none be
// folded onto the one before: each answered 400 at once, never waited on.
TEST_F(web_admission, the_head_limit_is_exact_and_a_head_breaking_the_line_rules_is_answered_400)
{
    start_web_view();
    const std::string close = "Connection: close\r\n";
    const std::string request_line = "GET /?token="s + TOKEN + " HTTP/1.1";
    const exchange_case cases[] = {
        {"a head of 8191 bytes", {head_of(8191)}, "HTTP/1.1 200", false},
        {"a head of 8192 bytes", {head_of(8192)}, "HTTP/1.1 200", false},
        {"a head of 8192 bytes, its last byte later", in_two(head_of(8192), 1), "HTTP/1.1 200", false},
        {"a head of 8192 bytes, its blank line later", in_two(head_of(8192), 2), "HTTP/1.1 200", false},
        {"a head of 8192 bytes, its last line later", in_two(head_of(8192), 300), "HTTP/1.1 200", false},
        {"a head of 8193 bytes", {head_of(8193)}, "HTTP/1.1 431", false},
        {"a head of 8193 bytes, its last byte later", in_two(head_of(8193), 1), "HTTP/1.1 431", false},
        {"a head of 8193 bytes, its blank line later", in_two(head_of(8193), 2), "HTTP/1.1 431", false},
        {"CR LF throughout", {request_line + "\r\n" + HOST_LINE + "\r\n"}, "HTTP/1.1 200", false},
        {"a bare LF after the request line", {request_line + "\n" + HOST_LINE + "\r\n"}, "HTTP/1.1 400", false},
        {"bare LFs throughout", {request_line + "\nHost: 127.0.0.1:8080\n\n"}, "HTTP/1.1 400", false},
        {"a bare LF, the rest to come", {request_line + "\n"}, "HTTP/1.1 400", false},
        {"a bare LF ending the head", {request_line + "\r\n" + HOST_LINE + "\n"}, "HTTP/1.1 400", false},
        {"a Host folded over two lines",
         {request_line + "\r\nHost:\r\n 127.0.0.1:8080\r\n\r\n"},
         "HTTP/1.1 400",
         false},
        {"a header folded by a tab",
         {request_line + "\r\n" + HOST_LINE + "X-A: b\r\n\tc\r\n\r\n"},
         "HTTP/1.1 400",
         false},
        {"a fold coming later",
         {request_line + "\r\n" + HOST_LINE + "X-A: b\r\n", " c\r\n\r\n"},
         "HTTP/1.1 400",
         false},
        {"a space inside a header's value",
         {request_line + "\r\n" + HOST_LINE + "X-A: b c\r\n\r\n"},
         "HTTP/1.1 200",
         false},
        {"asked to close", {request_line + "\r\n" + HOST_LINE + close + "\r\n"}, "HTTP/1.1 200", false},
    };
    for (const exchange_case& tried : cases)
        expect_exchange(tried);
}

// A peer on this machine is closed after each answer, whatever it asks,
// so that it never holds a place between requests; one from another
// address is kept alive as it asks.
TEST_F(web_admission, only_a_peer_off_this_machine_is_kept_alive)
{
    std::string reason;
    ASSERT_TRUE(add_loopback_address("192.0.2.7", reason)) << reason;
    start_web_view({}, "0.0.0.0");
    const std::string target = "GET /?token="s + TOKEN;
    struct alive_case {
        const char* what;
        std::string request;
        bool kept_off_loopback;
    };
    const alive_case cases[] = {
        {"HTTP/1.1", target + " HTTP/1.1\r\n" + HOST_LINE + "\r\n", true},
        {"HTTP/1.1, keep-alive", target + " HTTP/1.1\r\n" + HOST_LINE + "Connection: keep-alive\r\n\r\n", true},
        {"HTTP/1.1, close", target + " HTTP/1.1\r\n" + HOST_LINE + "Connection: close\r\n\r\n", false},
        {"HTTP/1.0", target + " HTTP/1.0\r\n" + HOST_LINE + "\r\n", false},
        {"HTTP/1.0, keep-alive", target + " HTTP/1.0\r\n" + HOST_LINE + "Connection: keep-alive\r\n\r\n", true},
        {"a file not found", "GET /nothing?token="s + TOKEN + " HTTP/1.1\r\n" + HOST_LINE + "\r\n", false},
    };
    for (const alive_case& tried : cases) {
        const std::string status = tried.what == "a file not found"s ? "HTTP/1.1 404" : "HTTP/1.1 200";
        expect_exchange({tried.what, {tried.request}, status.c_str(), false}, "127.0.0.1", "127.0.0.2");
        expect_exchange({tried.what, {tried.request}, status.c_str(), tried.kept_off_loopback}, "192.0.2.7",
                        "192.0.2.7");
    }
}

} // namespace
