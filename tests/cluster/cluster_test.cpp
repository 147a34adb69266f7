// One presentation carried by a three-node NATS cluster (Debian's
// nats-server, JetStream on): a publisher fed by wordfeed, followers with
// viewers of the web view's protocol, nodes and followers stopped on the way.
// Everything runs in a network of the test's own; what is checked is what the
// programs decided (the words' numbers, their order, the states), never how
// fast a loaded machine carried it out.
#include "cluster/cluster_viewers.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/process.h"
#include "web/viewer_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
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
constexpr int PUBLISHER_WEB_PORT = 8090;
constexpr char DISPLAY[] = "show";
// How long a viewer waits for its next message: through a node's failover
// and a stream made late, on a loaded machine.
constexpr std::chrono::seconds VIEWER_PATIENCE {40};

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
    return monitoring_page(monitor_port(node), path);
}

class nats_cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string reason = enter_cluster_room(folder); !reason.empty())
            GTEST_SKIP() << reason;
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
        nodes[node] =
            start_program({NATS_SERVER_PROGRAM, "-c", folder + "/node" + std::to_string(node) + ".conf"});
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
        ASSERT_TRUE(eventually(
            [&] {
                for (int node = 0; node < NODES; ++node)
                    if (monitor(node, "/jsz").find("\"leader\": \"node") == std::string::npos)
                        return false;
                return true;
            },
            LOADED_MACHINE_WAIT, "JetStream's leader on every node",
            [&] { return read_whole_file(nodes[0].errors_path); }));
    }

    // The node whose clients include `connection` ("--publish show").
    int node_serving(const std::string& connection)
    {
        for (int node = 0; node < NODES; ++node)
            if (monitor(node, "/connz").find("display_listener " + connection) != std::string::npos)
                return node;
        return -1;
    }

    // With a web view of its own, the publisher shows a word too long for
    // the display in parts, and publishes each.
    void start_publisher(bool with_web_view = false)
    {
        std::vector<std::string> command {listener_path(), "--publish", cluster_urls(), "--display",
                                          DISPLAY,         "--wpm",     "1500",         "--quiet"};
        if (with_web_view)
            command.insert(command.end(), {"--web", std::to_string(PUBLISHER_WEB_PORT)});
        publisher = start_program(command);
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

    // A file of `count` words, each different (every `long_every`th one in
    // parts), which wordfeed then sends to the publisher from a thread of
    // the test's.
    void feed_words(std::size_t count, std::size_t long_every = 0)
    {
        file_words = write_word_file(folder + "/words.txt", count, long_every);
        ASSERT_TRUE(wait_for_listening_port(32767, 20000)) << read_whole_file(publisher.errors_path);
        const std::string input = "127.0.0.1\n" + folder + "/words.txt\n\n";
        feeding = std::thread([this, input] {
            fed = run_program({WORDFEED_PROGRAM}, input, output_target::captured, 180000);
            fed_done = true;
        });
    }

    // Until the program has reported `text` `times` times or more.
    testing::AssertionResult says(const background_program& program, const std::string& text, int times)
    {
        auto count = [&] {
            const std::string errors = read_whole_file(program.errors_path);
            int found = 0;
            for (std::size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1))
                ++found;
            return found;
        };
        return eventually([&] { return count() >= times; }, LOADED_MACHINE_WAIT,
                          "'" + text + "' " + std::to_string(times) + " times", [&] { return diagnostics(); });
    }

    // The lines saying `text`, and those they count as left out.
    static int said_with_left_out(const background_program& program, const std::string& text)
    {
        const std::string errors = read_whole_file(program.errors_path);
        int count = 0;
        for (std::size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) {
            const std::size_t line_end = errors.find('\n', at);
            const std::size_t left_out = errors.find(" more like it left out)", at);
            const std::size_t number = errors.rfind('(', left_out);
            count += 1;
            if (left_out < line_end && number != std::string::npos && number > at)
                count += std::stoi(errors.substr(number + 1));
        }
        return count;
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
            EXPECT_TRUE(eventually([&] { return viewer->ended.load(); }, LOADED_MACHINE_WAIT,
                                   "the viewer's last word", [&] { return diagnostics(); }));
            EXPECT_EQ(check_words(*viewer, file_words, last), "") << diagnostics();
        }
    }

    // The whole file reaches every viewer of every follower, in order, once
    // each, a word too long for the publisher's web view in all its parts;
    // and so it does when the node the publisher is linked to is stopped in
    // the middle of the file.
    void run_the_file_through(bool stop_a_node)
    {
        start_cluster();
        start_publisher(!stop_a_node);
        for (int follower = 0; follower < FOLLOWERS; ++follower)
            start_follower(follower);
        const long long last = stop_a_node ? 300 : 120;
        for (int follower = 0; follower < FOLLOWERS; ++follower)
            for (int viewer = 0; viewer < VIEWERS_EACH; ++viewer)
                add_viewer(follower, last);
        ASSERT_TRUE(eventually([&] { return node_serving("--publish show") >= 0; }, LOADED_MACHINE_WAIT,
                               "the publisher on a node", [&] { return diagnostics(); }));
        feed_words(static_cast<std::size_t>(last), stop_a_node ? 0 : 10);
        if (stop_a_node) {
            ASSERT_TRUE(eventually([&] { return viewers.front()->last_number() >= 80; }, LOADED_MACHINE_WAIT,
                                   "word 80", [&] { return diagnostics(); }));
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
    ASSERT_TRUE(eventually([&] { return steady.last_number() >= 60; }, LOADED_MACHINE_WAIT, "word 60",
                           [&] { return diagnostics(); }));
    stop_program(followers[0], 0);
    // What the other follower has shown is in the stream before the follower
    // starts again; what it shows later may be a word ahead of this one.
    const long long before_join = steady.last_number();
    ASSERT_TRUE(wait_for_free_port(FIRST_WEB_PORT, 10000));
    start_follower(0);
    watching_viewer& joining = add_viewer(0, last);
    ASSERT_TRUE(eventually([&] { return joining.last_number() > 0; }, LOADED_MACHINE_WAIT,
                           "a word for the viewer who joined", [&] { return diagnostics(); }));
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
    ASSERT_TRUE(eventually([&] { return viewers.front()->last_number() >= 30; }, LOADED_MACHINE_WAIT, "word 30",
                           [&] { return diagnostics(); }));
    send_message(steering, "pause");
    for (auto& viewer : viewers)
        EXPECT_TRUE(eventually([&] { return viewer->saw_paused(); }, LOADED_MACHINE_WAIT, "paused",
                               [&] { return diagnostics(); }));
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
    EXPECT_TRUE(says(followers[0], "no presentation DISPLAY_show yet", 1));
    for (int node = 0; node < NODES; ++node)
        stop_node(node);
    start_publisher();
    EXPECT_TRUE(says(publisher, "no server of the cluster reached yet", 1));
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

// A publisher that answers no more (held, its subscription still on its
// server): the requests of a follower's page are each given up and said so,
// and none holds the follower, whose viewers go on when the publisher does.
// Held one after another, the requests alone would hold the follower for
// 2 s each, past any wait of the test's.
TEST_F(nats_cluster, steering_a_publisher_that_does_not_answer_never_holds_the_follower)
{
    start_cluster();
    start_publisher();
    start_follower(0);
    const long long last = 80;
    watching_viewer& viewer = add_viewer(0, last);
    feed_words(static_cast<std::size_t>(last));
    ASSERT_TRUE(eventually([&] { return viewer.last_number() >= 10; }, LOADED_MACHINE_WAIT, "word 10",
                           [&] { return diagnostics(); }));
    ASSERT_EQ(kill(publisher.pid, SIGSTOP), 0);
    // Pages that steer and read nothing, each opened when it steers: one
    // that had not read the whole file would be dropped as a stalled viewer.
    viewer_client steering;
    ASSERT_TRUE(open_viewer(steering, "127.0.0.1", "", "", 0, nullptr, FIRST_WEB_PORT));
    constexpr int REQUESTS = 40; // each "faster", which 1500 words a minute (the most) leaves as it is
    for (int request = 0; request < REQUESTS; ++request)
        send_message(steering, "faster");
    // Said a line a second at most, the next line counting those left out:
    // one more, sent once the first are given up, brings their count.
    const char given_up[] = "a page asked to faster: no publisher answered within";
    EXPECT_TRUE(says(followers[0], given_up, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    send_message(steering, "faster");
    const testing::AssertionResult all_given_up =
        eventually([&] { return said_with_left_out(followers[0], given_up) == REQUESTS + 1; }, LOADED_MACHINE_WAIT,
                   std::to_string(REQUESTS + 1) + " given up", [&] { return diagnostics(); });
    ASSERT_EQ(kill(publisher.pid, SIGCONT), 0);
    EXPECT_TRUE(all_given_up);
    feeding.join();
    EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
    expect_every_viewer_saw_every_word();
    stop_program(publisher, 0);
    viewer_client steering_later;
    ASSERT_TRUE(open_viewer(steering_later, "127.0.0.1", "", "", 0, nullptr, FIRST_WEB_PORT));
    send_message(steering_later, "pause");
    EXPECT_TRUE(says(followers[0], "a page asked to pause: no publisher answered: none takes requests", 1));
}

} // namespace
