// The web view at the protocol level: small Beast clients against the real
// view, served in a network of the test's own, no browser.
#include "support/eventually.h"
#include "support/listener_fixture.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/session.h"
#include "web/viewer_client.h"

#include "views/web/web_beast.h"
#include "web/hostile_peer.h"
#include "web/presented_web_view.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int WEB_PORT = 8080;
constexpr seconds TIME_LIMIT {30}; // for one exchange, on a loaded machine
constexpr char LOOPBACK[] = "127.0.0.1";
constexpr char NETWORK_ADDRESS[] = "192.0.2.7";
constexpr char TOKEN[] = "a-test-token.0123";

// The page's own script, style and WebSocket, and the refused pages' style by its hash.
constexpr char EXPECTED_POLICY[] =
    "default-src 'none'; script-src 'self'; style-src 'self' "
    "'sha256-9xtOLOJhOTOUvs/ZHzBow1wTBfitx3jI/u84gyB24O4='; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using answer = http::response<http::string_body>;

// One request on a connection of its own, its answer whole (status 0 when
// none came).
answer fetch(const char* address, const std::string& target, http::verb method = http::verb::get,
             const std::vector<std::pair<std::string, std::string>>& headers = {}, const char* source = nullptr)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    bind_source(stream.socket(), source);
    http::request<http::string_body> request {method, target, 11};
    request.set(http::field::host, std::string(address) + ":" + std::to_string(WEB_PORT));
    for (const auto& [name, value] : headers)
        request.set(name, value);
    request.prepare_payload();
    beast::flat_buffer buffer;
    answer response;
    response.result(0);
    bool done = false;
    stream.expires_after(TIME_LIMIT);
    stream.async_connect(tcp::endpoint(asio::ip::make_address(address), WEB_PORT), [&](error_code error) {
        done = error.failed();
        if (done)
            return;
        http::async_write(stream, request, [&](error_code written, std::size_t) {
            done = written.failed();
            if (!done)
                http::async_read(stream, buffer, response, [&](error_code, std::size_t) { done = true; });
        });
    });
    run_until(io, done);
    return response;
}

// `bytes` sent on a connection of their own, one byte every `pause` where
// it is not zero, and all that comes back until the server closes it
// (`closed` set) or `limit` has passed.
std::string exchange_bytes(const std::string& bytes, bool* closed = nullptr, seconds limit = TIME_LIMIT,
                           milliseconds pause = milliseconds(0))
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    asio::steady_timer trickle(io);
    std::string received;
    bool done = false;
    char chunk[4096];
    std::size_t sent = 0;
    std::function<void()> read_more = [&] {
        stream.async_read_some(asio::buffer(chunk), [&](error_code error, std::size_t size) {
            received.append(chunk, size);
            done = error.failed();
            if (closed != nullptr)
                *closed = error == asio::error::eof || error == asio::error::connection_reset;
            if (!done)
                read_more();
            else
                trickle.cancel();
        });
    };
    std::function<void()> send_next = [&] {
        const std::size_t size = pause.count() == 0 ? bytes.size() : std::min<std::size_t>(1, bytes.size() - sent);
        // The size goes with the write: send_next has returned by the time it completes.
        asio::async_write(stream, asio::buffer(bytes.data() + sent, size),
                          [&, size](error_code error, std::size_t) {
                              sent += size;
                              if (error || sent == bytes.size())
                                  return;
                              trickle.expires_after(pause);
                              trickle.async_wait([&](error_code waited) {
                                  if (!waited)
                                      send_next();
                              });
                          });
    };
    stream.expires_after(limit);
    stream.async_connect(tcp::endpoint(asio::ip::make_address(LOOPBACK), WEB_PORT), [&](error_code error) {
        done = error.failed();
        if (done)
            return;
        send_next();
        read_more();
    });
    run_until(io, done);
    return received;
}

// presentation: the listener's own presentation and web view in the test's
// process, on a clock of the test's (presented_web_view.h); listener: the
// listener under test.
enum class web_program { none, presentation, listener };

class web_view : public listener_fixture {
protected:
    void SetUp() override
    {
        listener_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The page's words are tried in the locale the suite runs in.
        unsetenv("LC_ALL");
        unsetenv("DISPLAY_LISTENER_TOKEN");
    }

    void TearDown() override
    {
        if (started == web_program::presentation) {
            EXPECT_TRUE(close_presented_web_view()) << "the listener's loop did not come to its end";
        }
        if (started == web_program::listener) {
            stop_program(listener_, 0);
            EXPECT_TRUE(wait_for_free_port(WEB_PORT, 5000));
        }
        listener_fixture::TearDown();
    }

    // The presentation, or the listener under test (the Windows one under
    // Wine with WORDFEED_TEST_LISTENER=windows), with the web view on
    // address:WEB_PORT, `words_per_minute` words a minute.
    void start_web_view(const char* address, int words_per_minute = 300,
                        web_program which = web_program::presentation,
                        const std::vector<std::string>& more_options = {})
    {
        started = which;
        if (which == web_program::presentation) {
            std::string reason;
            ASSERT_TRUE(open_presented_web_view(address, WEB_PORT, static_cast<std::uint64_t>(words_per_minute),
                                                reason, more_options, before_presenting))
                << reason;
            return;
        }
        std::vector<std::string> command = listener_under_test().launcher;
        for (const std::string& argument : {"--web"s, std::string(address) + ":" + std::to_string(WEB_PORT),
                                            "--wpm"s, std::to_string(words_per_minute)})
            command.push_back(argument);
        command.insert(command.end(), more_options.begin(), more_options.end());
        command.insert(command.end(), extra_options.begin(), extra_options.end());
        listener_ = start_program(command);
        ASSERT_TRUE(wait_for_listening_port(WEB_PORT, 60000)) << read_whole_file(listener_.errors_path);
    }

    void start_off_loopback()
    {
        std::string reason;
        ASSERT_TRUE(add_loopback_address(NETWORK_ADDRESS, reason)) << reason;
        start_web_view(NETWORK_ADDRESS, 300, web_program::listener);
    }

    web_program started = web_program::none;
    std::vector<std::string> extra_options;
    // The presentation's: run once its view serves, before it is told anything.
    std::function<void()> before_presenting;
};

// `count` viewers more, on loopback; false, saying which, when one is not let in.
bool open_viewers(std::vector<std::unique_ptr<viewer_client>>& viewers, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index) {
        viewers.push_back(std::make_unique<viewer_client>());
        if (!open_viewer(*viewers.back(), LOOPBACK)) {
            ADD_FAILURE() << "viewer " << index << " was not let in";
            return false;
        }
    }
    return true;
}

// A client of the listener: sends `words` (each ending in its NUL) at once
// and reads an answer byte for each; false when they do not all come.
bool feed_words(const std::string& words, std::size_t count)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    std::string answers(count, '\0');
    bool done = false;
    bool answered = false;
    stream.expires_after(TIME_LIMIT);
    stream.async_connect(tcp::endpoint(asio::ip::make_address(LOOPBACK), LISTENER_PORT), [&](error_code error) {
        done = error.failed();
        if (done)
            return;
        asio::async_write(stream, asio::buffer(words), [&](error_code written, std::size_t) {
            done = written.failed();
            if (!done)
                asio::async_read(stream, asio::buffer(answers), [&](error_code read, std::size_t) {
                    answered = !read;
                    done = true;
                });
        });
    });
    run_until(io, done);
    return answered;
}

TEST_F(web_view, the_listener_shows_a_clients_words_to_its_viewers_as_text)
{
    start_web_view(LOOPBACK, 1500, web_program::listener);
    viewer_client viewer;
    ASSERT_TRUE(open_viewer(viewer, LOOPBACK));
    // A viewer quick enough joins before the listener waits for clients,
    // and is sent the state it starts with first, again with the next word
    // where it joined while that state waited for one.
    std::string waiting = next_of_type(viewer, "state");
    for (int skipped = 0; skipped < 2 && field_text(waiting, "waiting_on") == R"("starting")"; ++skipped)
        waiting = next_of_type(viewer, "state");
    EXPECT_EQ(field_text(waiting, "peer"), R"("")") << waiting;
    EXPECT_EQ(field_text(waiting, "waiting_on"), R"("127.0.0.1:32767")") << waiting;

    // Words no wider than the page's columns, so that each comes whole.
    ASSERT_TRUE(feed_words("one\0two\0<img x>\0\"quoted\\\0"s, 4));
    std::vector<std::string> shown;
    long long last_number = 0;
    while (shown.size() < 4) {
        const std::string word = next_of_type(viewer, "word");
        ASSERT_FALSE(word.empty()) << "words shown so far: " << shown.size();
        EXPECT_GT(field_number(word, "n"), last_number);
        last_number = field_number(word, "n");
        const std::string parts =
            field_text(word, "before") + field_text(word, "focus") + field_text(word, "after");
        if (parts != R"("""""")")
            shown.push_back(parts);
    }
    // Each part a JSON string; the reader form escapes the spaces.
    const std::vector<std::string> expected_parts {R"("o""n""e")", R"("t""w""o")", R"("<i""m""g\\x20x>")",
                                                   R"("\"q""u""oted\\")"};
    EXPECT_EQ(shown, expected_parts);
}

TEST_F(web_view, every_answer_carries_the_headers_that_keep_the_page_its_own)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    struct request_case {
        const char* target;
        http::verb method;
        unsigned status;
        const char* content_type;
    };
    const request_case cases[] = {
        {"/", http::verb::get, 200, "text/html; charset=utf-8"},
        {"/app.js", http::verb::get, 200, "text/javascript; charset=utf-8"},
        {"/app.css", http::verb::get, 200, "text/css; charset=utf-8"},
        {"/index.html", http::verb::get, 404, "text/html; charset=utf-8"},
        {"/../etc/passwd", http::verb::get, 404, "text/html; charset=utf-8"},
        {"/", http::verb::post, 405, "text/html; charset=utf-8"},
        {"/live", http::verb::get, 400, "text/html; charset=utf-8"},
    };
    for (const request_case& tried : cases) {
        SCOPED_TRACE(tried.target);
        answer response = fetch(LOOPBACK, tried.target, tried.method);
        EXPECT_EQ(response.result_int(), tried.status);
        EXPECT_EQ(response[http::field::content_type], tried.content_type);
        EXPECT_EQ(response["Content-Security-Policy"], EXPECTED_POLICY);
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(response["X-Frame-Options"], "DENY");
        EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
        EXPECT_EQ(response[http::field::cache_control], "no-store");
    }
    const std::string page = fetch(LOOPBACK, "/").body();
    EXPECT_NE(page.find("src=\"app.js\""), std::string::npos) << page;
    EXPECT_EQ(page.find("//"), std::string::npos) << "the page names no resource elsewhere";

    viewer_client viewer;
    ASSERT_TRUE(open_viewer(viewer, LOOPBACK));
    EXPECT_EQ(viewer.handshake["Content-Security-Policy"], EXPECTED_POLICY);
    EXPECT_EQ(viewer.handshake["X-Content-Type-Options"], "nosniff");
    EXPECT_NE(listener_text(read_whole_file(listener_.errors_path))
                  .find("display_listener: web view on http://127.0.0.1:8080/\n"),
              std::string::npos);
}

// The next message of `viewer` that `wanted` holds for, skipping others;
// "" when none comes.
template <typename wanted_type>
std::string next_where(viewer_client& viewer, wanted_type wanted, int most_skipped = 200)
{
    for (int skipped = 0; skipped <= most_skipped; ++skipped) {
        std::string message = next_message(viewer);
        if (message.empty() || wanted(message))
            return message;
    }
    return "";
}

// The next message of `type` holding `part`; "" when none comes.
std::string next_holding(viewer_client& viewer, const std::string& type, const std::string& part)
{
    return next_where(viewer, [&](const std::string& message) {
        return field_text(message, "type") == '"' + type + '"' && message.find(part) != std::string::npos;
    });
}

TEST_F(web_view, a_viewer_who_joins_sees_the_state_and_the_word_on_show_at_once_and_the_words_before_while_paused)
{
    start_web_view(LOOPBACK, 60);
    for (const char* word : {"one", "two", "three"})
        ASSERT_TRUE(show_word_for_its_time(word));
    viewer_client first;
    ASSERT_TRUE(open_viewer(first, LOOPBACK));
    const std::string state = next_message(first);
    EXPECT_EQ(field_text(state, "type"), "\"state\"") << state;
    EXPECT_EQ(field_number(state, "shown"), 3) << state;
    const std::string word = next_message(first);
    EXPECT_EQ(field_text(word, "type"), "\"word\"") << word;
    EXPECT_EQ(field_number(word, "n"), 3) << "the word on show comes at once, not the next: " << word;
    EXPECT_EQ(field_text(word, "before") + field_text(word, "focus") + field_text(word, "after"),
              R"("t""h""ree")");

    send_message(first, "pause");
    const std::string context = next_of_type(first, "context");
    EXPECT_EQ(context, R"({"type":"context","words":["one","two","three"]})");

    viewer_client second;
    ASSERT_TRUE(open_viewer(second, LOOPBACK));
    const std::string paused_state = next_message(second);
    EXPECT_EQ(field_text(paused_state, "paused"), "true") << paused_state;
    EXPECT_EQ(field_text(next_message(second), "type"), "\"word\"");
    EXPECT_EQ(next_message(second), context);

    send_message(second, "resume");
    EXPECT_EQ(next_of_type(first, "context"), "{\"type\":\"context\",\"words\":[]}");
    EXPECT_NE(next_holding(first, "state", R"("paused":false)"), "");
}

// The client's words "w2", "w3" and on, each shown once every watcher has
// been sent the one before, on a thread of its own until the test is done
// with them: each word meets the joins under way at another of their steps.
struct words_flowing {
    viewer_client (&watchers)[2];
    std::atomic<bool> done {false};
    std::string failure; // read once the thread has ended
    std::thread thread;

    explicit words_flowing(viewer_client (&watching)[2]) : watchers(watching), thread([this] { show(); }) {}
    words_flowing(const words_flowing&) = delete;
    words_flowing& operator=(const words_flowing&) = delete;
    ~words_flowing()
    {
        stop();
    }

    void stop()
    {
        done = true;
        if (thread.joinable())
            thread.join();
    }

    void show()
    {
        constexpr long long MOST_WORDS = 100000;
        for (long long n = 2; n <= MOST_WORDS && !done; ++n) {
            if (!show_word_for_its_time("w" + std::to_string(n))) {
                failure = "word " + std::to_string(n) + " was not shown";
                return;
            }
            for (viewer_client& watcher : watchers)
                if (next_where(watcher, [n](const std::string& message) {
                        return field_text(message, "type") == "\"word\"" && field_number(message, "n") >= n;
                    }).empty()) {
                    failure = "a watcher was not sent word " + std::to_string(n);
                    return;
                }
        }
    }
};

// A viewer is told the state before any word, then the word on show and
// every word after it once. So is one whose handshake ended before the view
// was told anything (a page reconnecting as the listener starts again), and
// so are viewers joining on either web thread while the words come as fast
// as their viewers take them.
TEST_F(web_view, a_joining_viewer_is_told_the_state_first_then_every_word_once_however_its_join_meets_the_words)
{
    viewer_client early;
    before_presenting = [&] {
        ASSERT_TRUE(open_viewer(early, LOOPBACK));
        // Answered on the early viewer's thread once its handshake's end was: its welcome has run.
        EXPECT_EQ(fetch(LOOPBACK, "/").result_int(), 200u);
    };
    start_web_view(LOOPBACK, 600, web_program::presentation, {"--web-threads", "2"});
    const std::string told = next_message(early);
    EXPECT_EQ(field_text(told, "type"), "\"state\"") << "the early viewer's first message: " << told;
    ASSERT_TRUE(show_word_for_its_time("w1"));
    EXPECT_NE(next_holding(early, "word", R"("n":1,)"), "") << "the early viewer was not sent the first word";

    // The early viewer took the first thread; the watchers take the second and the first.
    viewer_client watchers[2];
    for (viewer_client& watcher : watchers)
        ASSERT_TRUE(open_viewer(watcher, LOOPBACK));
    words_flowing words(watchers);
    constexpr int JOINS = 40;
    constexpr int WORDS_FOLLOWED = 3;
    for (int join = 0; join < JOINS; ++join) {
        SCOPED_TRACE("join " + std::to_string(join));
        viewer_client joining;
        ASSERT_TRUE(open_viewer(joining, LOOPBACK));
        const std::string state = next_message(joining);
        ASSERT_EQ(field_text(state, "type"), "\"state\"") << "its first message: " << state;
        // The state was told with the word on show or with the one before it.
        long long expected = -1;
        for (int followed = 0; followed < WORDS_FOLLOWED;) {
            const std::string message = next_message(joining);
            ASSERT_NE(message, "") << "no more words";
            if (field_text(message, "type") != "\"word\"")
                continue;
            const long long n = field_number(message, "n");
            if (expected < 0)
                EXPECT_TRUE(n == field_number(state, "shown") || n == field_number(state, "shown") + 1)
                    << "the first word is not the one on show: " << message << " after " << state;
            else
                ASSERT_EQ(n, expected) << "a word missed or repeated: " << message;
            expected = n + 1;
            ++followed;
        }
    }
    words.stop();
    EXPECT_EQ(words.failure, "");
}

// A page's commands take the listener's road (web thread, command ring,
// wake, loop) to the presentation, and every viewer sees what it decided.
TEST_F(web_view, a_pages_commands_steer_the_presentation_every_viewer_sees)
{
    start_web_view(LOOPBACK, 300);
    for (const char* word : {"w1", "w2", "w3"})
        ASSERT_TRUE(show_word_for_its_time(word));
    viewer_client steering;
    viewer_client watching;
    ASSERT_TRUE(open_viewer(steering, LOOPBACK));
    ASSERT_TRUE(open_viewer(watching, LOOPBACK));
    struct command_case {
        const char* command;
        const char* type; // of the message it brings
        const char* part; // of that message
    };
    // A word of two letters at 300 words a minute is shown 200 ms, its
    // focus its first letter.
    const command_case cases[] = {
        {"pause", "context", R"(["w1","w2","w3"])"},
        {"back", "word",
         R"("n":2,"before":"","focus":"w","after":"2","ms":200,"back":1,"rtl":false,"oldest":false)"},
        {"back", "word",
         R"("n":1,"before":"","focus":"w","after":"1","ms":200,"back":2,"rtl":false,"oldest":true)"},
        {"back", nullptr, nullptr}, // at the oldest: taken for nothing, as the step forward shows
        {"forward", "word", R"("n":2,"before":"","focus":"w","after":"2","ms":200,"back":1,)"},
        {"resume", "word", R"("n":3,"before":"","focus":"w","after":"3","ms":200,"back":0,)"},
        {"faster", "state", R"("wpm":320,)"},
        {"faster", "state", R"("wpm":340,)"},
        {"slower", "state", R"("wpm":320,)"},
        {"toggle", "state", R"("paused":true,)"},
        {"toggle", "state", R"("paused":false,)"},
    };
    for (const command_case& tried : cases) {
        SCOPED_TRACE(tried.command);
        send_message(steering, tried.command);
        if (tried.type == nullptr)
            continue;
        for (viewer_client* viewer : {&steering, &watching})
            EXPECT_NE(next_holding(*viewer, tried.type, tried.part), "") << tried.type << " " << tried.part;
    }
}

TEST_F(web_view, off_loopback_the_page_and_the_websocket_need_the_token)
{
    setenv("DISPLAY_LISTENER_TOKEN", TOKEN, 1);
    start_off_loopback();
    const std::string token = TOKEN;
    struct token_case {
        std::string target;
        unsigned status;
    };
    const token_case cases[] = {
        {"/", 403},
        {"/?token=", 403},
        {"/?token=wrong", 403},
        {"/?token=" + token + "x", 403},
        {"/?token=" + token.substr(1), 403},
        {"/?tokens=" + token, 403},
        {"/app.js", 403},
        {"/missing", 403},
        {"/?token=" + token, 200},
        {"/?x=1&token=" + token, 200},
        {"/app.js?token=" + token, 200},
        {"/app.css?token=" + token, 200},
    };
    for (const token_case& tried : cases) {
        const answer response = fetch(NETWORK_ADDRESS, tried.target);
        EXPECT_EQ(response.result_int(), tried.status) << tried.target;
        if (tried.status == 403) {
            EXPECT_NE(response.body().find("needs its token"), std::string::npos) << response.body();
            const std::string given = tried.target.substr(tried.target.find('=') + 1);
            EXPECT_TRUE(given.size() < 4 || response.body().find(given) == std::string::npos)
                << "the token given is repeated";
        }
    }
    const std::string page = fetch(NETWORK_ADDRESS, "/?token=" + token).body();
    EXPECT_NE(page.find("src=\"app.js?token=" + token + "\""), std::string::npos) << page;

    viewer_client refused;
    EXPECT_FALSE(open_viewer(refused, NETWORK_ADDRESS, "?token=wrong"));
    EXPECT_EQ(refused.handshake.result_int(), 403u);
    viewer_client admitted;
    ASSERT_TRUE(open_viewer(admitted, NETWORK_ADDRESS, "?token=" + token));
    EXPECT_EQ(field_text(next_message(admitted), "type"), "\"state\"");
    EXPECT_NE(listener_text(read_whole_file(listener_.errors_path))
                  .find("display_listener: web view on http://192.0.2.7:8080/?token=" + token + "\n"),
              std::string::npos)
        << read_whole_file(listener_.errors_path);
}

TEST_F(web_view, without_a_token_given_a_random_one_is_made_and_printed)
{
    start_off_loopback();
    // The address is printed once the view serves, so it may follow the port by a little.
    const std::regex printed("http://192\\.0\\.2\\.7:8080/\\?token=([0-9a-f]{32})\n");
    std::smatch found;
    std::string errors;
    ASSERT_TRUE(eventually(
        [&] {
            errors = listener_text(read_whole_file(listener_.errors_path));
            return std::regex_search(errors, found, printed);
        },
        LOADED_MACHINE_WAIT, "the address with its token", [&] { return errors; }));
    EXPECT_EQ(fetch(NETWORK_ADDRESS, "/?token=" + found[1].str()).result_int(), 200u);
    EXPECT_EQ(fetch(NETWORK_ADDRESS, "/").result_int(), 403u);
}

// A token fixed in a file survives a restart, is needed on loopback too,
// comes before the environment's, and is printed only where it is needed.
TEST_F(web_view, a_token_file_fixes_the_token_and_one_others_may_read_is_refused)
{
    const std::string path = make_scratch_folder() + "/token";
    std::ofstream(path) << "from-the-file.1\n";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    setenv("DISPLAY_LISTENER_TOKEN", TOKEN, 1);
    extra_options = {"--token-file", path};
    start_web_view(LOOPBACK, 300, web_program::listener);
    EXPECT_EQ(fetch(LOOPBACK, "/").result_int(), 403u);
    EXPECT_EQ(fetch(LOOPBACK, std::string("/?token=") + TOKEN).result_int(), 403u);
    EXPECT_EQ(fetch(LOOPBACK, "/?token=from-the-file.1").result_int(), 200u);
    EXPECT_TRUE(eventually(
        [&] {
            return listener_text(read_whole_file(listener_.errors_path))
                       .find("web view on http://127.0.0.1:8080/?token=from-the-file.1\n") != std::string::npos;
        },
        LOADED_MACHINE_WAIT, "the loopback line with the token in force",
        [&] { return read_whole_file(listener_.errors_path); }));

    if (!listener_under_test().posix_only.empty())
        GTEST_SKIP() << "the Windows program does not look at the file's access list";
    for (const mode_t mode : {0640U, 0604U, 0620U, 0602U}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        std::vector<std::string> command = listener_under_test().launcher;
        command.insert(command.end(), {"--web", "127.0.0.1:8081", "--token-file", path});
        const finished_program refused = run_program(command, "", output_target::captured, 20000);
        EXPECT_EQ(refused.exit_status, 2) << std::oct << mode;
        EXPECT_NE(refused.errors.find("may be read or written by others than its owner"), std::string::npos)
            << refused.errors;
        EXPECT_EQ(refused.errors.find("from-the-file"), std::string::npos) << "the token is never printed";
    }
}

// On loopback, with no token, a request must name this machine as its Host
// (the page's own, and its WebSocket's), and a WebSocket must come from the
// page's own Origin or from none, as a program's (the Host rows send none);
// anything else is answered 403.
TEST_F(web_view, on_loopback_a_request_must_name_this_machine_as_its_host_and_a_websocket_come_from_its_origin)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    struct admission_case {
        const char* header;
        const char* value;
        bool admitted;
    };
    const admission_case cases[] = {
        {"Host", "127.0.0.1:8080", true},
        {"Host", "localhost:8080", true},
        {"Host", "LocalHost", true},
        {"Host", "127.1.2.3:8080", true},
        {"Host", "[::1]:8080", true},
        {"Host", "evil.example:8080", false},
        {"Host", "127.0.0.1.evil.example", false},
        {"Host", "192.0.2.7:8080", false},
        {"Host", "localhost.evil.example:8080", false},
        {"Origin", "http://127.0.0.1:8080", true},
        {"Origin", "https://127.0.0.1:8080", true},
        {"Origin", "http://evil.example", false},
        {"Origin", "http://127.0.0.1:8081", false},
        {"Origin", "http://127.0.0.1", false},
        {"Origin", "http://127.0.0.1:8080.evil.example", false},
        {"Origin", "null", false},
        {"Origin", "file://", false},
    };
    for (const admission_case& tried : cases) {
        SCOPED_TRACE(std::string(tried.header) + ": " + tried.value);
        const std::vector<std::pair<std::string, std::string>> handshake {
            {"Upgrade", "websocket"},
            {"Connection", "Upgrade"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {tried.header, tried.value}};
        EXPECT_EQ(fetch(LOOPBACK, "/live", http::verb::get, handshake).result_int(), tried.admitted ? 101u : 403u);
        if (std::string_view(tried.header) == "Host") {
            EXPECT_EQ(fetch(LOOPBACK, "/", http::verb::get, {{"Host", tried.value}}).result_int(),
                      tried.admitted ? 200u : 403u);
        }
    }
}

// A token given in the environment is needed on loopback too, as behind a
// proxy on this machine; the Host then no longer matters.
TEST_F(web_view, on_loopback_a_token_given_is_needed_whatever_the_host)
{
    setenv("DISPLAY_LISTENER_TOKEN", TOKEN, 1);
    start_web_view(LOOPBACK, 300, web_program::listener);
    const std::string token = TOKEN;
    EXPECT_EQ(fetch(LOOPBACK, "/").result_int(), 403u);
    EXPECT_EQ(fetch(LOOPBACK, "/?token=wrong").result_int(), 403u);
    EXPECT_EQ(fetch(LOOPBACK, "/?token=" + token).result_int(), 200u);
    EXPECT_EQ(fetch(LOOPBACK, "/?token=" + token, http::verb::get, {{"Host", "display.example"}}).result_int(),
              200u);
    viewer_client refused;
    EXPECT_FALSE(open_viewer(refused, LOOPBACK, ""));
    viewer_client admitted;
    EXPECT_TRUE(open_viewer(admitted, LOOPBACK, "?token=" + token));
    // Judged on its line alone: the headers never end, and the answer comes
    // all the same (a request timed out is not answered), the connection closed.
    bool closed = false;
    const std::string answered = exchange_bytes("GET /?token=wrong HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", &closed);
    EXPECT_EQ(answered.substr(0, 12), "HTTP/1.1 403") << answered;
    EXPECT_TRUE(closed);
}

TEST_F(web_view, an_oversize_request_or_message_is_refused_and_the_others_served)
{
    start_web_view(LOOPBACK);
    EXPECT_EQ(fetch(LOOPBACK, "/", http::verb::get, {{"X-Padding", std::string(9000, 'a')}}).result_int(), 431u);
    EXPECT_EQ(fetch(LOOPBACK, "/" + std::string(9000, 'a')).result_int(), 431u);
    EXPECT_EQ(exchange_bytes("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789").substr(0, 12),
              "HTTP/1.1 413");
    EXPECT_EQ(exchange_bytes(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)).substr(0, 12),
              "HTTP/1.1 400")
        << "a TLS hello is a bad request";
    EXPECT_EQ(fetch(LOOPBACK, "/").result_int(), 200u);

    viewer_client oversize;
    viewer_client other;
    ASSERT_TRUE(open_viewer(oversize, LOOPBACK));
    ASSERT_TRUE(open_viewer(other, LOOPBACK));
    send_message(oversize, std::string(64, 'x'));
    send_message(oversize, std::string(65, 'x'));
    for (int read = 0; read < 100 && oversize.open; ++read)
        next_message(oversize);
    EXPECT_FALSE(oversize.open) << "a message over 64 bytes closes its viewer";

    // The other viewer is served still, and its command is the first to
    // change anything: nothing unknown reached the presentation as one.
    send_message(other, "faster");
    const std::string changed = next_where(other, [](const std::string& message) {
        return field_text(message, "type") == "\"state\"" &&
               (field_number(message, "wpm") != 300 || field_text(message, "paused") != "false");
    });
    EXPECT_NE(changed.find(R"("wpm":320,)"), std::string::npos) << changed;
    EXPECT_EQ(field_text(changed, "paused"), "false") << changed;
}

// A page's message may come in frames: it is taken once whole, also one
// that fills the listener's room for a message before its last frame
// comes, with nothing in it.
TEST_F(web_view, a_pages_message_in_frames_is_taken_once_whole)
{
    start_web_view(LOOPBACK);
    viewer_client steering;
    ASSERT_TRUE(open_viewer(steering, LOOPBACK));
    std::vector<std::string> longest(64, "x");
    longest.emplace_back();
    send_in_parts(steering, longest);
    send_in_parts(steering, {"fa", "st", "er"});
    const std::string changed = next_where(steering, [](const std::string& message) {
        return field_text(message, "type") == "\"state\"" && field_number(message, "wpm") != 300;
    });
    EXPECT_NE(changed.find(R"("wpm":320,)"), std::string::npos) << changed;
    EXPECT_TRUE(steering.open);
}

// Words of 900 bytes, so that a stalled viewer's buffers fill in a few
// dozen; each one character wide (a letter and its combining marks), so
// that it comes whole, not in the parts of a word wider than the page,
// and is shown one interval.
std::string long_word(long long number)
{
    std::string word(1, static_cast<char>('a' + number % 26));
    while (word.size() < 900)
        word += "\u0301";
    return word;
}

TEST_F(web_view, a_viewer_that_never_reads_is_dropped_while_another_keeps_the_pace)
{
    constexpr int WORDS_PER_MINUTE = 1500;
    start_web_view(LOOPBACK, WORDS_PER_MINUTE);

    viewer_client reader;
    ASSERT_TRUE(open_viewer(reader, LOOPBACK));
    viewer_client stalled;
    ASSERT_TRUE(open_viewer(stalled, LOOPBACK, "", "", 4096));

    // The pace is the one each word is sent with, as the presentation decided it.
    constexpr long long SHOWING_MS = 60000 / WORDS_PER_MINUTE;
    long long words_shown = 0;
    long long last_number = 0;
    long long most_viewers = 0;
    bool gap = false;
    bool dropped = false;
    std::string off_pace;
    // Each word once the reader has the one before, read as fast as they
    // come: the stalled viewer is dropped after 2 s of the machine's own
    // time, however many words that takes.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < LOADED_MACHINE_WAIT && !(dropped && words_shown > 100)) {
        ASSERT_TRUE(show_word_for_its_time(long_word(++words_shown))) << "the listener's thread was held";
        while (last_number < words_shown) {
            const std::string message = next_message(reader);
            ASSERT_FALSE(message.empty()) << "the reader is served all along";
            if (field_text(message, "type") == "\"word\"") {
                const long long number = field_number(message, "n");
                gap = gap || number != last_number + 1;
                last_number = number;
                if (field_number(message, "ms") != SHOWING_MS && off_pace.empty())
                    off_pace = message.substr(0, 200);
            } else if (field_text(message, "type") == "\"state\"") {
                const long long viewers = field_number(message, "viewers");
                most_viewers = std::max(most_viewers, viewers);
                dropped = dropped || (most_viewers == 2 && viewers == 1);
            }
        }
    }
    EXPECT_TRUE(dropped) << "the stalled viewer is still counted, of " << most_viewers;
    EXPECT_GT(words_shown, 100) << "the reader was not served all along";
    EXPECT_FALSE(gap) << "the reader missed a word";
    EXPECT_EQ(off_pace, "") << "a word not sent with " << SHOWING_MS << " ms";
}

// Viewers spread over several threads as they join: each is sent every word
// in order, one message a word carrying its count, no state between words.
TEST_F(web_view, viewers_on_several_threads_each_get_every_word_in_order_one_message_a_word)
{
    start_web_view(LOOPBACK, 1500, web_program::listener, {"--web-threads", "4"});
    EXPECT_NE(read_whole_file(listener_.errors_path).find("viewers on 4 threads"), std::string::npos)
        << read_whole_file(listener_.errors_path);
    constexpr std::size_t VIEWERS = 12;
    constexpr std::size_t WORDS = 40;
    std::vector<std::unique_ptr<viewer_client>> viewers;
    ASSERT_TRUE(open_viewers(viewers, VIEWERS));
    // Each has joined once the state counts them all.
    for (auto& viewer : viewers) {
        bool all_counted = false;
        for (int read = 0; read < 200 && !all_counted; ++read) {
            const std::string message = next_message(*viewer);
            ASSERT_FALSE(message.empty());
            all_counted = field_number(message, "viewers") == static_cast<long long>(VIEWERS);
        }
        ASSERT_TRUE(all_counted);
    }
    std::string words;
    for (std::size_t index = 1; index <= WORDS; ++index)
        words += "w" + std::to_string(index) + '\0';
    ASSERT_TRUE(feed_words(words, WORDS));
    for (std::size_t index = 0; index < VIEWERS; ++index) {
        SCOPED_TRACE("viewer " + std::to_string(index));
        std::vector<std::string> shown;
        long long first_number = 0;
        int states_between_words = 0;
        while (shown.size() < WORDS) {
            const std::string message = next_message(*viewers[index]);
            ASSERT_FALSE(message.empty()) << "words so far: " << shown.size();
            if (field_text(message, "type") == R"("state")") {
                states_between_words += shown.empty() ? 0 : 1;
                continue;
            }
            if (field_text(message, "type") != R"("word")")
                continue;
            const std::string word =
                field_text(message, "before") + field_text(message, "focus") + field_text(message, "after");
            if (word == R"("""""")")
                continue;
            if (shown.empty())
                first_number = field_number(message, "n");
            EXPECT_EQ(field_number(message, "n"), first_number + static_cast<long long>(shown.size()));
            EXPECT_EQ(field_number(message, "shown"), static_cast<long long>(shown.size() + 1)) << message;
            shown.push_back(word);
        }
        for (std::size_t word = 0; word < WORDS; ++word) {
            const std::string expected = "w" + std::to_string(word + 1);
            std::string joined = shown[word];
            joined.erase(std::remove(joined.begin(), joined.end(), '"'), joined.end());
            EXPECT_EQ(joined, expected);
        }
        EXPECT_EQ(states_between_words, 0) << "the counts ride in the words' messages";
    }
}

// A client's coming is a state that waits for the client's first word and
// goes out with it: every viewer is told who is there by then, on each of
// the threads, whichever way the word went to it.
TEST_F(web_view, each_viewer_is_told_of_the_client_no_later_than_its_first_word)
{
    start_web_view(LOOPBACK, 1500, web_program::listener, {"--web-threads", "2"});
    constexpr std::size_t VIEWERS = 6;
    std::vector<std::unique_ptr<viewer_client>> viewers;
    ASSERT_TRUE(open_viewers(viewers, VIEWERS));
    for (const auto& viewer : viewers)
        ASSERT_NE(next_holding(*viewer, "state", "\"viewers\":6"), "");
    ASSERT_TRUE(feed_words("one\0two\0three\0"s, 3));
    for (std::size_t index = 0; index < VIEWERS; ++index) {
        SCOPED_TRACE("viewer " + std::to_string(index));
        bool told = false;
        std::string message = next_message(*viewers[index]);
        for (int read = 0; read < 50 && !message.empty() && field_text(message, "type") != R"("word")"; ++read) {
            told = told || message.find(R"("peer":"127.0.0.1:)") != std::string::npos;
            message = next_message(*viewers[index]);
        }
        ASSERT_EQ(field_text(message, "type"), R"("word")") << message;
        EXPECT_TRUE(told) << "the first word came before the state naming the client: " << message;
    }
}

// --web-viewers holds across the threads: one past it is answered 503, and
// one who leaves makes room.
TEST_F(web_view, the_viewer_limit_holds)
{
    constexpr std::size_t MOST_VIEWERS = 24;
    start_web_view(LOOPBACK, 60, web_program::listener,
                   {"--web-threads", "3", "--web-viewers", std::to_string(MOST_VIEWERS)});
    EXPECT_NE(read_whole_file(listener_.errors_path).find("up to 24 viewers on 3 threads (--web-viewers)"),
              std::string::npos)
        << read_whole_file(listener_.errors_path);
    std::vector<std::unique_ptr<viewer_client>> viewers;
    ASSERT_TRUE(open_viewers(viewers, MOST_VIEWERS));
    for (int attempt = 0; attempt < 3; ++attempt) {
        viewer_client one_too_many;
        EXPECT_FALSE(open_viewer(one_too_many, LOOPBACK));
        EXPECT_EQ(one_too_many.handshake.result_int(), 503u);
        EXPECT_NE(one_too_many.handshake.body().find("The display is full"), std::string::npos)
            << one_too_many.handshake.body();
    }
    EXPECT_EQ(fetch(LOOPBACK, "/").result_int(), 200u) << "the page is served still";

    beast::get_lowest_layer(viewers.front()->socket).close();
    EXPECT_TRUE(eventually(
        [&] {
            viewer_client next;
            return open_viewer(next, LOOPBACK);
        },
        LOADED_MACHINE_WAIT, "a viewer who left to make room"));
}

// By default the limit is what the descriptors leave room for, and says so.
TEST_F(web_view, by_default_the_viewers_are_what_the_descriptor_limit_leaves_room_for)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    const std::string errors = read_whole_file(listener_.errors_path);
    const std::regex said(R"(up to (\d+) viewers on (\d+) threads \((\d+) descriptors at most, (\d+) kept)");
    std::smatch found;
    if (listener_under_test().winsock_codes) {
        EXPECT_NE(errors.find("no descriptor limit"), std::string::npos) << errors;
        return;
    }
    ASSERT_TRUE(std::regex_search(errors, found, said)) << errors;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(std::stoull(found[3].str()), limit.rlim_max) << "the soft limit is raised to the hard one";
    EXPECT_EQ(std::stoull(found[1].str()) + std::stoull(found[4].str()), limit.rlim_max);
}

TEST_F(web_view, requests_the_rfcs_say_to_refuse_are_answered_400_and_the_head_limit_is_exact)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const std::string upgrade = "GET /live HTTP/1.1\r\n" + host +
                                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // A head of `size` bytes, its request line, headers and blank line together.
    const auto head_of = [&](std::size_t size) {
        const std::string start = "GET / HTTP/1.1\r\n" + host + "X-Padding: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    struct strict_case {
        const char* what;
        std::string bytes;
        const char* status;
    };
    const strict_case cases[] = {
        {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", "400"},
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
        {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "200"},
        {"an unknown transfer coding", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n", "400"},
        {"a coding before chunked",
         "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "400"},
        {"chunked, no body", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "200"},
        {"two Origins", upgrade + key + "Origin: http://127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
         "400"},
        {"a key of 15 bytes", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n\r\n", "400"},
        {"a key of 17 bytes", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQAA\r\n\r\n", "400"},
        {"a key not base64", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n\r\n", "400"},
        {"a key with bits past its 16 bytes", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n\r\n",
         "400"},
        {"two keys", upgrade + key + key + "\r\n", "400"},
        {"no key", upgrade + "\r\n", "400"},
        {"a head of 8 KiB", head_of(8192), "200"},
        {"a head a byte over 8 KiB", head_of(8193), "431"},
    };
    for (const strict_case& tried : cases) {
        const std::string answered = exchange_bytes(tried.bytes);
        EXPECT_EQ(answered.substr(0, 12), std::string("HTTP/1.1 ") + tried.status) << tried.what;
    }
}

TEST_F(web_view, a_viewers_close_code_that_may_not_be_sent_is_answered_with_1002)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    struct close_case {
        std::uint16_t sent;
        std::uint16_t answered;
    };
    const close_case cases[] = {{5000, 1002}, {65535, 1002}, {1005, 1002}, {1006, 1002}, {1015, 1002},
                                {999, 1002},  {1000, 1000},  {1001, 1001}, {3000, 3000}, {4999, 4999}};
    for (const close_case& tried : cases) {
        viewer_client client;
        ASSERT_TRUE(open_viewer(client, LOOPBACK));
        bool done = false;
        client.socket.async_close(websocket::close_reason(tried.sent), [&](error_code) { done = true; });
        run_until(client.io, done);
        EXPECT_EQ(client.socket.reason().code, tried.answered) << "sent " << tried.sent;
    }
}

TEST_F(web_view, a_request_never_finished_is_closed_at_its_time_limit_unanswered)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    struct unfinished_case {
        const char* what;
        std::string bytes;
        milliseconds pause;
    };
    // Past the 5 s limit, however the bytes come: the limit is the request's, not each read's.
    const unfinished_case cases[] = {
        {"nothing sent", "", milliseconds(0)},
        {"half a request line", "GET /app.c", milliseconds(0)},
        {"a line, no blank line", "GET /app.css HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", milliseconds(0)},
        {"a byte each 250 ms", "GET /app.css HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Slow: " + std::string(200, 'a'),
         milliseconds(250)},
    };
    for (const unfinished_case& tried : cases) {
        bool closed = false;
        const std::string answered = exchange_bytes(tried.bytes, &closed, seconds(30), tried.pause);
        EXPECT_TRUE(closed) << tried.what << ": still open after 30 s";
        EXPECT_EQ(answered, "") << tried.what;
    }
}

// A viewer that stops reading is sent, once it reads again, the messages in
// the order they were made: its queue caught up (words left out) or the
// viewer dropped, never a message put in the place of one still waiting.
TEST_F(web_view, a_stalled_viewer_reads_its_messages_in_order_once_it_reads_again)
{
    start_web_view(LOOPBACK, 1500);
    viewer_client reader;
    ASSERT_TRUE(open_viewer(reader, LOOPBACK));
    viewer_client stalled;
    ASSERT_TRUE(open_viewer(stalled, LOOPBACK, "", "", 4096));

    // Past the socket buffers (some 45 words of 900 bytes) and the 32 queued.
    constexpr long long WORDS_WHILE_STALLED = 120;
    for (long long number = 1; number <= WORDS_WHILE_STALLED; ++number) {
        ASSERT_TRUE(show_word_for_its_time(long_word(number))) << "the listener's thread was held";
        ASSERT_EQ(field_number(next_of_type(reader, "word"), "n"), number) << "the reader is served all along";
    }

    long long previous = 0;
    bool left_out = false;
    bool caught_up = false;
    for (int read = 0; read < 2000 && stalled.open && !caught_up; ++read) {
        const std::string message = next_message(stalled);
        if (message.empty())
            break;
        const std::string type = field_text(message, "type");
        ASSERT_TRUE(type == "\"word\"" || type == "\"state\"") << message.substr(0, 80);
        if (type != "\"word\"")
            continue;
        const long long number = field_number(message, "n");
        ASSERT_GT(number, previous) << "a word out of its order";
        left_out = left_out || (previous != 0 && number > previous + 1);
        previous = number;
        caught_up = number >= WORDS_WHILE_STALLED;
    }
    EXPECT_TRUE(left_out || !stalled.open) << "the queue's bound was never reached: no word left out, not dropped";
    EXPECT_TRUE(caught_up || !stalled.open) << "neither caught up nor dropped, at word " << previous;
}

// What a viewer that stalled read once it read again, up to word `last`.
struct stall_reading {
    bool closed = false;   // dropped before word `last` came (else it is late)
    bool left_out = false; // words never sent to it: its queue was caught up
    long long last_seen = 0;
    // A state and, after it, a word past the one shown with it: a catch-up
    // that left out the word on show.
    std::string word_on_show_missed;
};

// A catch-up sends the latest state, then the word on show (the one after
// the words that state counts), then the words that follow.
stall_reading read_after_stall(viewer_client& viewer, long long last)
{
    stall_reading read;
    long long counted_by_state = -1; // the words shown by the state just read
    while (read.last_seen < last) {
        const std::string message = next_message(viewer);
        if (message.empty()) {
            read.closed = !viewer.open;
            break;
        }
        const std::string type = field_text(message, "type");
        if (type == "\"state\"") {
            counted_by_state = field_number(message, "shown");
            continue;
        }
        if (type != "\"word\"")
            continue;
        const long long number = field_number(message, "n");
        if (counted_by_state >= 0 && number > counted_by_state + 1 && read.word_on_show_missed.empty())
            read.word_on_show_missed = "a state of " + std::to_string(counted_by_state) +
                                       " words shown, then word " + std::to_string(number);
        counted_by_state = -1;
        read.left_out = read.left_out || (read.last_seen != 0 && number > read.last_seen + 1);
        read.last_seen = number;
    }
    return read;
}

// A queue that fills is caught up, and only a viewer whose write has not
// completed for 2 s (of the machine's clock: the web threads keep the
// listener's own time) is dropped. Two viewers stall through a burst of
// words much shorter than that: one then reads again and is caught up, with
// the word on show; the other stays stalled, as the first does again, and
// both are dropped once words have gone on for 2 s more.
TEST_F(web_view, a_viewer_stalled_a_moment_is_caught_up_with_the_word_on_show_and_one_stalled_2_s_is_dropped)
{
    // Past the socket buffers (some 25 words of 900 bytes) and 32 queued, twice over.
    constexpr long long WORDS_WHILE_STALLED = 150;
    // A burst this short leaves the 2 s far off, on a loaded machine too.
    constexpr milliseconds SHORT_BURST {1200};
    start_web_view(LOOPBACK, 1500);
    viewer_client reader;
    ASSERT_TRUE(open_viewer(reader, LOOPBACK));
    std::unique_ptr<viewer_client> stalled;
    std::unique_ptr<viewer_client> stays_stalled;
    auto burst_began = std::chrono::steady_clock::now();
    milliseconds burst_took {0};
    long long last_word = 0;
    // The reader and the two stalled viewers.
    constexpr long long joined = 3;
    // A burst slowed past its bound by the machine is tried again with new
    // viewers; those of the attempt before leave as they are replaced.
    for (int attempt = 0; attempt < 3 && (attempt == 0 || burst_took > SHORT_BURST); ++attempt) {
        stalled = std::make_unique<viewer_client>();
        stays_stalled = std::make_unique<viewer_client>();
        ASSERT_TRUE(open_viewer(*stalled, LOOPBACK, "", "", 4096));
        ASSERT_TRUE(open_viewer(*stays_stalled, LOOPBACK, "", "", 4096));
        ASSERT_NE(next_holding(reader, "state", "\"viewers\":" + std::to_string(joined)), "");
        burst_began = std::chrono::steady_clock::now();
        for (long long word = 1; word <= WORDS_WHILE_STALLED; ++word) {
            ASSERT_TRUE(show_word_for_its_time(long_word(++last_word))) << "the listener's thread was held";
            ASSERT_EQ(field_number(next_of_type(reader, "word"), "n"), last_word)
                << "the reader is served all along";
        }
        burst_took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - burst_began);
    }
    if (burst_took > SHORT_BURST)
        GTEST_SKIP() << "skipped: no burst of " << WORDS_WHILE_STALLED << " words within " << SHORT_BURST.count()
                     << " ms on this machine, the last took " << burst_took.count() << " ms";

    const stall_reading caught_up = read_after_stall(*stalled, last_word);
    EXPECT_FALSE(caught_up.closed) << "dropped, or silent " << VIEWER_TIME_LIMIT.count() << " s, after a stall of "
                                   << burst_took.count() << " ms, at word " << caught_up.last_seen << " of "
                                   << last_word;
    EXPECT_EQ(caught_up.last_seen, last_word) << "the word on show never came";
    EXPECT_TRUE(caught_up.left_out) << "the queue's bound was never reached: no word left out";
    EXPECT_EQ(caught_up.word_on_show_missed, "") << "caught up without the word on show";

    // Words go on, each once the reader has the one before, until the
    // stalled viewers are dropped: 2 s after their writes last completed.
    long long viewers = joined;
    const auto flood_began = std::chrono::steady_clock::now();
    while (viewers > 1 && std::chrono::steady_clock::now() - flood_began < LOADED_MACHINE_WAIT) {
        ASSERT_TRUE(show_word_for_its_time(long_word(++last_word))) << "the listener's thread was held";
        for (std::string message; field_number(message, "n") != last_word;) {
            message = next_message(reader);
            ASSERT_FALSE(message.empty()) << "the reader is served all along";
            if (field_text(message, "type") == "\"state\"")
                viewers = field_number(message, "viewers");
        }
    }
    EXPECT_EQ(viewers, 1) << "stalled viewers still counted";
    EXPECT_TRUE(read_after_stall(*stays_stalled, last_word).closed) << "still served";
}

// The sockets each event loop (epoll instance) of process `pid` watches,
// as /proc says of its descriptors: the web threads' loops, one a thread.
std::vector<std::vector<int>> sockets_watched_by_each_event_loop(pid_t pid)
{
    const std::string process = "/proc/" + std::to_string(pid);
    std::vector<std::vector<int>> loops;
    for (const auto& entry : std::filesystem::directory_iterator(process + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
        std::vector<int> watched;
        for (std::string field; info >> field;) {
            int descriptor = -1;
            if (field == "tfd:" && info >> descriptor)
                watched.push_back(descriptor);
        }
        loops.push_back(watched);
    }
    return loops;
}

// The descriptors of process `pid` that are its ends of connections to `port`.
std::vector<int> connections_on_port(pid_t pid, int port)
{
    const std::string process = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    std::ifstream table(process + "/net/tcp");
    std::string line;
    std::getline(table, line);
    char local_port[8];
    static_cast<void>(std::snprintf(local_port, sizeof local_port, ":%04X", static_cast<unsigned>(port)));
    while (std::getline(table, line)) {
        // Its fields: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode.
        std::istringstream row(line);
        std::string fields[10];
        for (std::string& field : fields)
            row >> field;
        if (fields[1].ends_with(local_port) && fields[3] == "01")
            inodes.push_back("socket:[" + fields[9] + "]");
    }
    std::vector<int> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator(process + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (std::find(inodes.begin(), inodes.end(), target) != inodes.end())
            descriptors.push_back(std::stoi(entry.path().filename().string()));
    }
    return descriptors;
}

// What each web thread's event loop watches of the viewers, as the viewers
// counted: "2 2 2 2".
std::string viewers_of_each_thread(pid_t pid)
{
    const std::vector<int> viewers = connections_on_port(pid, WEB_PORT);
    std::string shares;
    for (const std::vector<int>& watched : sockets_watched_by_each_event_loop(pid)) {
        const auto share = std::count_if(watched.begin(), watched.end(), [&](int descriptor) {
            return std::find(viewers.begin(), viewers.end(), descriptor) != viewers.end();
        });
        shares += (shares.empty() ? "" : " ") + std::to_string(share);
    }
    return shares;
}

// Each viewer goes to the next web thread in turn, its socket watched by
// that thread's event loop alone: eight viewers on four threads are two a
// thread, the first thread's (which admits them all) no more than the others'.
TEST_F(web_view, the_viewers_are_spread_over_the_web_threads_in_turn)
{
#ifdef WORDFEED_EMULATED
    GTEST_SKIP() << "skipped: the web threads' event loops are the emulator's, not the program's, in /proc";
#endif
    if (listener_under_test().winsock_codes)
        GTEST_SKIP() << "skipped: the Windows program's event loops are Wine's, not seen in /proc";
    start_web_view(LOOPBACK, 1500, web_program::listener, {"--web-threads", "4"});
    constexpr std::size_t VIEWERS = 8;
    std::vector<std::unique_ptr<viewer_client>> viewers;
    ASSERT_TRUE(open_viewers(viewers, VIEWERS));
    ASSERT_NE(next_holding(*viewers.back(), "state", "\"viewers\":8"), "");
    EXPECT_TRUE(eventually([&] { return viewers_of_each_thread(listener_.pid) == "2 2 2 2"; }, LOADED_MACHINE_WAIT,
                           "two viewers on each of the four threads",
                           [&] { return "viewers of each thread: " + viewers_of_each_thread(listener_.pid); }));
}

// How a viewer's try went: in, or where it failed.
enum class viewer_try { in, no_page, page_late, no_websocket, websocket_late };

// Connects as a viewer with the token would: the page, then its WebSocket
// and its first message, each within `limit`.
viewer_try try_viewer(const char* address, const char* source, const std::string& query, milliseconds limit)
{
    const auto started = std::chrono::steady_clock::now();
    if (fetch(address, "/" + query, http::verb::get, {}, source).result_int() != 200u)
        return viewer_try::no_page;
    const auto page_came = std::chrono::steady_clock::now();
    viewer_client viewer;
    const bool admitted = open_viewer(viewer, address, query, "", 0, source) && !next_message(viewer).empty();
    const auto now = std::chrono::steady_clock::now();
    if (!admitted)
        return viewer_try::no_websocket;
    if (page_came - started > limit)
        return viewer_try::page_late;
    return now - page_came > limit ? viewer_try::websocket_late : viewer_try::in;
}

// 2 s for each of the page and its WebSocket; the Windows program under
// Wine on a loaded machine goes at Wine's pace, and is given 10 s.
milliseconds viewer_time_limit()
{
    return listener_under_test().winsock_codes ? milliseconds(10000) : milliseconds(2000);
}

struct admission_case {
    const char* address;
    const char* viewer_source; // nullptr: the system's choice
    std::vector<std::string> hostile_sources;
    bool hostile_asks;
};

// A hostile peer holding every place (256 connections, opened again as
// each is closed) keeps no viewer with the token out: the goal is 49 of 50.
void expect_viewers_get_in(const admission_case& tried, const std::string& query)
{
    hostile_peer hostile;
    start_hostile_peer(hostile, {.address = tried.address,
                                 .port = WEB_PORT,
                                 .sources = tried.hostile_sources,
                                 .connections = 256,
                                 .manner = tried.hostile_asks ? hostile_manner::asking : hostile_manner::silent});
    // Every place held, and taken again as it is given up.
    EXPECT_TRUE(eventually([&] { return hostile.opened > 4L * 256; }, LOADED_MACHINE_WAIT,
                           "the hostile peer holding every place",
                           [&] { return std::to_string(hostile.opened) + " opened"; }));
    constexpr int TRIES = 50;
    int tries[5] = {};
    for (int attempt = 0; attempt < TRIES; ++attempt)
        ++tries[static_cast<int>(try_viewer(tried.address, tried.viewer_source, query, viewer_time_limit()))];
    const int admitted = tries[static_cast<int>(viewer_try::in)];
    const long opened = hostile.opened;
    stop_hostile_peer(hostile);
    testing::Test::RecordProperty("viewers_admitted", admitted);
    std::printf("%s: %d of %d viewers got in (no page %d, page late %d, no WebSocket %d, WebSocket late %d); the "
                "hostile peer opened %ld connections\n",
                tried.address, admitted, TRIES, tries[1], tries[2], tries[3], tries[4], opened);
    EXPECT_GE(admitted, 49) << "of " << TRIES;
}

TEST_F(web_view, on_loopback_a_hostile_peer_asking_on_kept_alive_connections_keeps_no_viewer_out)
{
    start_web_view(LOOPBACK, 300, web_program::listener);
    expect_viewers_get_in({LOOPBACK, nullptr, {}, true}, "");
}

TEST_F(web_view, off_loopback_a_hostile_peer_without_the_token_keeps_no_viewer_out)
{
    std::string reason;
    const std::vector<std::string> hostile_sources {"10.77.0.10", "10.77.0.11", "10.77.0.12", "10.77.0.13",
                                                    "10.77.0.14", "10.77.0.15", "10.77.0.16", "10.77.0.17"};
    std::vector<std::string> addresses {"10.77.0.1", "10.77.0.2"};
    addresses.insert(addresses.end(), hostile_sources.begin(), hostile_sources.end());
    if (!add_network_interface(addresses, reason))
        GTEST_SKIP() << reason;
    setenv("DISPLAY_LISTENER_TOKEN", TOKEN, 1);
    start_web_view("10.77.0.1", 300, web_program::listener);
    // Eight hostile addresses of 32 connections each: every place in all.
    expect_viewers_get_in({"10.77.0.1", "10.77.0.2", hostile_sources, false}, std::string("?token=") + TOKEN);
    // And one peer alone, from the viewer's own address.
    expect_viewers_get_in({"10.77.0.1", "10.77.0.2", {"10.77.0.2"}, false}, std::string("?token=") + TOKEN);
}

} // namespace

// A client that sends its words one at a time, each after the answer to the
// one before, sees them shown two and three at a time: every word once, in
// order, the last alone; each group sent with its words' times, and the
// answer of its last word only once that time has passed.
TEST_F(web_view, words_sent_one_at_a_time_are_shown_together_and_the_last_answered_after_their_time)
{
    start_web_view(LOOPBACK, 600, web_program::listener, {"--words", "2"});
    viewer_client viewer;
    ASSERT_TRUE(open_viewer(viewer, LOOPBACK));
    // The web view opens before the port the words come to.
    ASSERT_TRUE(wait_for_listening_port(LISTENER_PORT, 60000));
    const std::vector<std::string> words {"w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    struct grouping {
        const char* command;
        std::size_t at_a_time;
        std::vector<std::string> groups;
    };
    const grouping groupings[] = {
        {nullptr, 2, {R"("""w""1 w2")", R"("""w""3 w4")", R"("""w""5 w6")", R"("""w""7")"}},
        {"words3", 3, {R"("w1 ""w""2 w3")", R"("w4 ""w""5 w6")", R"("""w""7")"}},
    };
    using clock_type = std::chrono::steady_clock;
    for (const grouping& each : groupings) {
        SCOPED_TRACE(each.at_a_time);
        if (each.command != nullptr) {
            send_message(viewer, each.command);
            ASSERT_NE(next_holding(viewer, "state", R"("words":3,)"), "");
        }
        std::vector<clock_type::time_point> answered;
        {
            raw_client client;
            ASSERT_TRUE(connect_to(client));
            std::string answers;
            for (const std::string& word : words) {
                ASSERT_TRUE(exchange(client, word + '\0', answers)) << word;
                answered.push_back(clock_type::now());
            }
        }
        std::vector<std::string> shown;
        std::vector<long long> showing_ms;
        while (shown.size() < each.groups.size()) {
            const std::string word = next_of_type(viewer, "word");
            ASSERT_FALSE(word.empty()) << "groups shown so far: " << shown.size();
            const std::string parts =
                field_text(word, "before") + field_text(word, "focus") + field_text(word, "after");
            if (parts == R"("""""")" || field_number(word, "back") != 0)
                continue;
            shown.push_back(parts);
            showing_ms.push_back(field_number(word, "ms"));
        }
        EXPECT_EQ(shown, each.groups);
        for (std::size_t group = 0; group < each.groups.size(); ++group) {
            const std::size_t first = group * each.at_a_time;
            const std::size_t last = std::min(first + each.at_a_time, words.size()) - 1;
            EXPECT_EQ(showing_ms[group], 100 * static_cast<long long>(last - first + 1)) << "100 ms a word";
            if (last == words.size() - 1)
                break; // the last word alone is answered at once: its client might send more
            const auto since = group == 0 ? answered[first] : answered[first - 1];
            const auto held =
                std::chrono::duration_cast<std::chrono::milliseconds>(answered[last] - since).count();
            EXPECT_GE(held, showing_ms[group] * 8 / 10) << "the answer of " << words[last] << " came too soon";
        }
    }
}
