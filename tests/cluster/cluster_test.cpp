// One presentation carried by a three-node NATS cluster (Debian's
// nats-server, JetStream on): a publisher fed by wordfeed, followers with
// viewers of the web view's protocol, nodes and followers stopped on the way.
// Everything runs in a network of the test's own; what is checked is what the
// programs decided (the words' numbers, their order, the states), never how
// fast a loaded machine carried it out.
#include "support/private_network.h"
#include "support/process.h"
#include "web/viewer_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr int NODES = 3;
constexpr int FOLLOWERS = 3;
constexpr int VIEWERS_EACH = 4;
constexpr int FIRST_WEB_PORT = 8081;
constexpr char DISPLAY[] = "show";
// How long a viewer waits for its next message: through a node's failover
// and a stream made late, on a loaded machine.
constexpr std::chrono::seconds VIEWER_PATIENCE {40};
constexpr char SERVER_PROGRAM[] = "/usr/sbin/nats-server";

// Polls, for at most 60 s, until `done` holds.
template <typename condition>
bool eventually(condition done)
{
    for (int tries = 0; tries < 600; ++tries) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string node_address(int node)
{
    return "127.0.0.1" + std::to_string(node + 1);
}

int monitor_port(int node)
{
    return 8221 + node;
}

std::string cluster_urls()
{
    std::string urls;
    for (int node = 0; node < NODES; ++node)
        urls += (node > 0 ? "," : "") + "nats://"s + node_address(node) + ":4222";
    return urls;
}

// The body of GET `path` from a node's monitoring port; "" when it does not answer.
std::string monitor(int node, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(monitor_port(node)));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
                answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// The words a viewer was shown, in the order they came: each its number
// and its text. The words a viewer steps back to (while paused) are left out.
struct seen_word {
    long long number;
    std::string text;
};

std::string word_text(const std::string& json)
{
    auto unquoted = [&](const char* name) {
        std::string text = field_text(json, name);
        return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
    };
    return unquoted("before") + unquoted("focus") + unquoted("after");
}

// A page's WebSocket on one follower, read on a thread of its own until it
// has seen the word numbered `last` or nothing comes for the viewer's time
// limit, so that no viewer falls behind while the test looks at another.
struct watching_viewer {
    viewer_client client;
    std::thread reader;
    std::mutex lock;
    std::vector<seen_word> words;
    std::vector<std::string> states;
    std::atomic<bool> ended {false};

    void read_until(long long last)
    {
        for (;;) {
            std::string message = next_message(client);
            if (message.empty())
                break;
            std::lock_guard<std::mutex> held(lock);
            if (message.find("\"type\":\"state\"") != std::string::npos)
                states.push_back(message);
            if (message.find("\"type\":\"word\"") == std::string::npos || field_number(message, "back") != 0)
                continue;
            if (word_text(message).empty())
                continue; // no word on show: between clients
            words.push_back({field_number(message, "n"), word_text(message)});
            if (words.back().number >= last)
                break;
        }
        ended = true;
    }

    long long last_number()
    {
        std::lock_guard<std::mutex> held(lock);
        return words.empty() ? 0 : words.back().number;
    }

    bool saw_paused()
    {
        std::lock_guard<std::mutex> held(lock);
        return !states.empty() && field_text(states.back(), "paused") == "true";
    }
};

// "" when the viewer saw the words numbered from its first to `last`, each
// once, in order, each with its text; else what went wrong.
std::string check_words(watching_viewer& viewer, const std::vector<std::string>& file_words, long long last)
{
    std::lock_guard<std::mutex> held(viewer.lock);
    if (viewer.words.empty())
        return "no word";
    long long expected = viewer.words.front().number;
    for (const seen_word& word : viewer.words) {
        if (word.number != expected)
            return "word " + std::to_string(word.number) + " came where " + std::to_string(expected) + " was due";
        if (word.number < 1 || word.number > static_cast<long long>(file_words.size()) ||
            word.text != file_words[static_cast<std::size_t>(word.number - 1)])
            return "word " + std::to_string(word.number) + " reads '" + word.text + "'";
        ++expected;
    }
    if (expected != last + 1)
        return "the last word seen is " + std::to_string(expected - 1) + " of " + std::to_string(last);
    return "";
}

class nats_cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(SERVER_PROGRAM, X_OK) != 0)
            GTEST_SKIP() << "nats-server is not installed (Debian's package nats-server)";
        std::string reason;
        if (!enter_private_network(reason))
            GTEST_SKIP() << reason;
        folder = make_scratch_folder();
        unsetenv("DISPLAY_LISTENER_TOKEN");
        for (int node = 0; node < NODES; ++node)
            write_node_config(node);
    }

    void TearDown() override
    {
        for (const auto& viewer : viewers)
            if (viewer->reader.joinable())
                viewer->reader.join();
        if (feeding.joinable())
            feeding.join();
        for (background_program& follower : followers)
            if (follower.pid > 0)
                stop_program(follower, 0);
        if (publisher.pid > 0)
            stop_program(publisher, 0);
        for (int node = 0; node < NODES; ++node)
            stop_node(node);
    }

    void write_node_config(int node)
    {
        std::string routes;
        for (int other = 0; other < NODES; ++other)
            routes += (other > 0 ? ", " : "") + "nats://"s + node_address(other) + ":6222";
        std::ofstream config(folder + "/node" + std::to_string(node) + ".conf");
        config << "server_name: node" << node << "\n"
               << "listen: " << node_address(node) << ":4222\n"
               << "http: 127.0.0.1:" << monitor_port(node) << "\n"
               << "jetstream { store_dir: \"" << folder << "/store" << node << "\" }\n"
               << "cluster { name: wordfeed, listen: " << node_address(node) << ":6222, routes: [" << routes
               << "] }\n";
    }

    void start_node(int node)
    {
        nodes[node] = start_program({SERVER_PROGRAM, "-c", folder + "/node" + std::to_string(node) + ".conf"});
    }

    void stop_node(int node)
    {
        if (nodes[node].pid > 0)
            stop_program(nodes[node], 0);
        nodes[node] = {};
    }

    // Every node started, and JetStream's meta leader elected among them.
    void start_cluster()
    {
        for (int node = 0; node < NODES; ++node)
            start_node(node);
        ASSERT_TRUE(eventually([&] {
            for (int node = 0; node < NODES; ++node)
                if (monitor(node, "/jsz").find("\"leader\": \"node") == std::string::npos)
                    return false;
            return true;
        })) << read_whole_file(nodes[0].errors_path);
    }

    // The node whose clients include `connection` ("--publish show").
    int node_serving(const std::string& connection)
    {
        for (int node = 0; node < NODES; ++node)
            if (monitor(node, "/connz").find("display_listener " + connection) != std::string::npos)
                return node;
        return -1;
    }

    void start_publisher()
    {
        publisher = start_program(
            {listener_path(), "--publish", cluster_urls(), "--display", DISPLAY, "--wpm", "1500", "--quiet"});
    }

    void start_follower(int index)
    {
        followers[index] = start_program({listener_path(), "--follow", cluster_urls(), "--display", DISPLAY,
                                          "--web", std::to_string(FIRST_WEB_PORT + index)});
        ASSERT_TRUE(wait_for_listening_port(FIRST_WEB_PORT + index, 20000))
            << read_whole_file(followers[index].errors_path);
    }

    static std::string listener_path()
    {
        return DISPLAY_LISTENER_PROGRAM;
    }

    watching_viewer& add_viewer(int follower, long long last)
    {
        viewers.push_back(std::make_unique<watching_viewer>());
        watching_viewer& viewer = *viewers.back();
        viewer.client.time_limit = VIEWER_PATIENCE;
        EXPECT_TRUE(open_viewer(viewer.client, "127.0.0.1", "", "", 0, nullptr, FIRST_WEB_PORT + follower));
        viewer.reader = std::thread([&viewer, last] { viewer.read_until(last); });
        return viewer;
    }

    // A file of `count` words, each different, which wordfeed then sends
    // to the publisher from a thread of the test's.
    void feed_words(std::size_t count)
    {
        for (std::size_t index = 1; index <= count; ++index)
            file_words.push_back("word" + std::to_string(index));
        std::ofstream file(folder + "/words.txt");
        for (const std::string& word : file_words)
            file << word << ' ';
        file << '\n';
        file.close();
        ASSERT_TRUE(wait_for_listening_port(32767, 20000)) << read_whole_file(publisher.errors_path);
        const std::string input = "127.0.0.1\n" + folder + "/words.txt\n\n";
        feeding = std::thread([this, input] {
            fed = run_program({WORDFEED_PROGRAM}, input, output_target::captured, 180000);
            fed_done = true;
        });
    }

    std::string diagnostics()
    {
        std::string text = "publisher:\n" + read_whole_file(publisher.errors_path);
        for (const background_program& follower : followers)
            text += "follower:\n" + read_whole_file(follower.errors_path);
        return text;
    }

    void expect_every_viewer_saw_every_word()
    {
        const auto last = static_cast<long long>(file_words.size());
        for (auto& viewer : viewers) {
            EXPECT_TRUE(eventually([&] { return viewer->ended.load(); }));
            EXPECT_EQ(check_words(*viewer, file_words, last), "") << diagnostics();
        }
    }

    // The whole file reaches every viewer of every follower, in order, once
    // each; and so it does when the node the publisher is linked to is stopped
    // in the middle of the file.
    void run_the_file_through(bool stop_a_node)
    {
        start_cluster();
        start_publisher();
        for (int follower = 0; follower < FOLLOWERS; ++follower)
            start_follower(follower);
        const long long last = stop_a_node ? 300 : 120;
        for (int follower = 0; follower < FOLLOWERS; ++follower)
            for (int viewer = 0; viewer < VIEWERS_EACH; ++viewer)
                add_viewer(follower, last);
        ASSERT_TRUE(eventually([&] { return node_serving("--publish show") >= 0; })) << diagnostics();
        feed_words(static_cast<std::size_t>(last));
        if (stop_a_node) {
            ASSERT_TRUE(eventually([&] { return viewers.front()->last_number() >= 80; })) << diagnostics();
            const int serving = node_serving("--publish show");
            ASSERT_GE(serving, 0);
            stop_node(serving);
        }
        feeding.join();
        EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
        expect_every_viewer_saw_every_word();
        if (stop_a_node) {
            EXPECT_NE(read_whole_file(publisher.errors_path).find("connected to the cluster again"),
                      std::string::npos)
                << diagnostics();
        }
    }

    std::string folder;
    background_program nodes[NODES];
    background_program publisher;
    background_program followers[FOLLOWERS];
    std::vector<std::unique_ptr<watching_viewer>> viewers;
    std::vector<std::string> file_words;
    std::thread feeding;
    finished_program fed;
    std::atomic<bool> fed_done {false};
};

TEST_F(nats_cluster, every_viewer_of_every_follower_gets_every_word_once_in_order)
{
    run_the_file_through(false);
}

TEST_F(nats_cluster, a_node_stopped_in_the_middle_of_a_file_costs_no_viewer_a_word_nor_repeats_one)
{
    run_the_file_through(true);
}

// A follower stopped and started again: its new viewers are shown the word
// on show at once, and the words after it in order.
TEST_F(nats_cluster, a_follower_started_again_shows_the_current_word_and_the_next_in_order)
{
    start_cluster();
    start_publisher();
    start_follower(0);
    start_follower(1);
    const long long last = 200;
    watching_viewer& steady = add_viewer(1, last);
    feed_words(static_cast<std::size_t>(last));
    ASSERT_TRUE(eventually([&] { return steady.last_number() >= 60; })) << diagnostics();
    stop_program(followers[0], 0);
    ASSERT_TRUE(wait_for_free_port(FIRST_WEB_PORT, 10000));
    start_follower(0);
    const long long before_join = steady.last_number();
    watching_viewer& joining = add_viewer(0, last);
    ASSERT_TRUE(eventually([&] { return joining.last_number() > 0; })) << diagnostics();
    {
        std::lock_guard<std::mutex> held(joining.lock);
        EXPECT_GE(joining.words.front().number, before_join);
    }
    feeding.join();
    expect_every_viewer_saw_every_word();
}

// Pause from one follower's page: the publisher holds its client, every
// follower's viewers are shown paused, and no word comes until resume.
TEST_F(nats_cluster, pause_from_a_followers_page_holds_the_client_and_every_follower_shows_paused)
{
    start_cluster();
    start_publisher();
    for (int follower = 0; follower < FOLLOWERS; ++follower)
        start_follower(follower);
    const long long last = 150;
    for (int follower = 0; follower < FOLLOWERS; ++follower)
        add_viewer(follower, last);
    viewer_client steering;
    ASSERT_TRUE(open_viewer(steering, "127.0.0.1", "", "", 0, nullptr, FIRST_WEB_PORT + 1));
    feed_words(static_cast<std::size_t>(last));
    ASSERT_TRUE(eventually([&] { return viewers.front()->last_number() >= 30; })) << diagnostics();
    send_message(steering, "pause");
    for (auto& viewer : viewers)
        EXPECT_TRUE(eventually([&] { return viewer->saw_paused(); })) << diagnostics();
    const long long held_at = viewers.front()->last_number();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& viewer : viewers)
        EXPECT_EQ(viewer->last_number(), held_at) << "a word came while paused";
    EXPECT_FALSE(fed_done.load()) << "the client was not held";
    send_message(steering, "resume");
    feeding.join();
    EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
    expect_every_viewer_saw_every_word();
}

// A follower started before any publisher, and a publisher started with no
// node up: each says so, and both recover when the other comes.
TEST_F(nats_cluster, a_follower_before_its_publisher_and_a_publisher_before_the_cluster_say_so_and_recover)
{
    start_cluster();
    start_follower(0);
    EXPECT_TRUE(eventually([&] {
        return read_whole_file(followers[0].errors_path).find("no presentation DISPLAY_show yet") !=
               std::string::npos;
    })) << diagnostics();
    for (int node = 0; node < NODES; ++node)
        stop_node(node);
    start_publisher();
    EXPECT_TRUE(eventually([&] {
        return read_whole_file(publisher.errors_path).find("no server of the cluster reached yet") !=
               std::string::npos;
    })) << diagnostics();
    start_cluster();
    const long long last = 60;
    add_viewer(0, last);
    feed_words(static_cast<std::size_t>(last));
    feeding.join();
    EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
    expect_every_viewer_saw_every_word();
    EXPECT_NE(read_whole_file(publisher.errors_path).find("connected to the cluster"), std::string::npos);
    EXPECT_NE(read_whole_file(followers[0].errors_path).find("following DISPLAY_show"), std::string::npos);
}

} // namespace
