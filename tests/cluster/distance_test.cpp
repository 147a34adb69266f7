// A publisher a site away from its cluster: its links to the three nodes go
// through proxies of the test's own that add 30 ms each way, while the
// follower sits at the cluster. What is measured is what the viewers see:
// every word of the publisher's own viewer reaches the follower's, in
// order, each once, and soon after (the follower's viewer against the
// publisher's, both read by the test as they come), through a node's loss,
// answers lost after the stream stored their messages, and a stream that
// refuses every message for a while. The stream itself is read at the end:
// each word is stored once, in order.
#include "cluster/cluster_viewers.h"
#include "cluster/delay_proxy.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/process.h"
#include "web/viewer_client.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using test_clock = std::chrono::steady_clock;

constexpr int NODES = 3;
constexpr int FOLLOWER_WEB_PORT = 8081;
constexpr int PUBLISHER_WEB_PORT = 8090;
constexpr char DISPLAY[] = "show";
constexpr char STREAM[] = "DISPLAY_show";
constexpr char WORD_SUBJECT[] = "display.show.events.word";
constexpr std::chrono::milliseconds ONE_WAY {30};
// What the follower's viewer may lag behind the publisher's at p99: the
// round trip to the cluster and 150 ms.
constexpr std::chrono::milliseconds MOST_LAG = 2 * ONE_WAY + std::chrono::milliseconds(150);
constexpr std::chrono::seconds VIEWER_PATIENCE {40};

std::string node_address(int node)
{
    return "127.0.0.1" + std::to_string(node + 1);
}

std::string proxy_address(int node)
{
    return "127.0.0.2" + std::to_string(node + 1);
}

std::string urls_of(std::string (*address)(int))
{
    std::string urls;
    for (int node = 0; node < NODES; ++node)
        urls += (node > 0 ? "," : "") + "nats://"s + address(node) + ":4222";
    return urls;
}

long long milliseconds(test_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The node of the server named `name` ("node1"); -1 for none.
int node_named(const std::string& name)
{
    for (int node = 0; node < NODES; ++node)
        if (name == "node" + std::to_string(node))
            return node;
    return -1;
}

// The test's own client of the cluster, which reads the stream and changes
// its limits as an operator would.
struct stream_client {
    natsConnection* connection = nullptr;
    jsCtx* jetstream = nullptr;

    ~stream_client()
    {
        jsCtx_Destroy(jetstream);
        natsConnection_Destroy(connection);
    }

    bool open()
    {
        std::string each[NODES];
        const char* servers[NODES];
        for (int node = 0; node < NODES; ++node) {
            each[node] = "nats://" + node_address(node) + ":4222";
            servers[node] = each[node].c_str();
        }
        natsOptions* settings = nullptr;
        natsStatus status = natsOptions_Create(&settings);
        if (status == NATS_OK)
            status = natsOptions_SetServers(settings, servers, NODES);
        if (status == NATS_OK)
            status = natsConnection_Connect(&connection, settings);
        natsOptions_Destroy(settings);
        return status == NATS_OK && natsConnection_JetStream(&jetstream, connection, nullptr) == NATS_OK;
    }

    // The stream's configuration changed by `change`; false where the
    // cluster refused it.
    template <typename change_type>
    bool update(change_type change)
    {
        jsStreamInfo* info = nullptr;
        jsErrCode code {};
        if (js_GetStreamInfo(&info, jetstream, STREAM, nullptr, &code) != NATS_OK)
            return false;
        change(*info->Config, info->State);
        jsStreamInfo* updated = nullptr;
        const natsStatus status = js_UpdateStream(&updated, jetstream, info->Config, nullptr, &code);
        jsStreamInfo_Destroy(updated);
        jsStreamInfo_Destroy(info);
        return status == NATS_OK;
    }

    // The node that leads the stream, or -1 for none yet.
    int stream_leader()
    {
        jsStreamInfo* info = nullptr;
        jsErrCode code {};
        int leader = -1;
        if (js_GetStreamInfo(&info, jetstream, STREAM, nullptr, &code) == NATS_OK && info->Cluster != nullptr &&
            info->Cluster->Leader != nullptr)
            leader = node_named(info->Cluster->Leader);
        jsStreamInfo_Destroy(info);
        return leader;
    }

    // The node that leads the stream's newest consumer, or -1 for none.
    int newest_consumer_leader()
    {
        jsConsumerInfoList* list = nullptr;
        jsErrCode code {};
        if (js_Consumers(&list, jetstream, STREAM, nullptr, &code) != NATS_OK)
            return -1;
        const jsConsumerInfo* newest = nullptr;
        for (int index = 0; index < list->Count; ++index)
            if (newest == nullptr || list->List[index]->Created > newest->Created)
                newest = list->List[index];
        int leader = -1;
        if (newest != nullptr && newest->Cluster != nullptr && newest->Cluster->Leader != nullptr)
            leader = node_named(newest->Cluster->Leader);
        jsConsumerInfoList_Destroy(list);
        return leader;
    }

    // The numbers of the word messages the stream holds, in its order.
    std::vector<long long> stored_words()
    {
        std::vector<long long> numbers;
        jsStreamInfo* info = nullptr;
        jsErrCode code {};
        if (js_GetStreamInfo(&info, jetstream, STREAM, nullptr, &code) != NATS_OK)
            return numbers;
        for (std::uint64_t sequence = info->State.FirstSeq; sequence <= info->State.LastSeq; ++sequence) {
            natsMsg* message = nullptr;
            if (js_GetMsg(&message, jetstream, STREAM, sequence, nullptr, &code) != NATS_OK)
                continue;
            if (std::string(natsMsg_GetSubject(message)) == WORD_SUBJECT)
                numbers.push_back(
                    field_number(std::string(natsMsg_GetData(message),
                                             static_cast<std::size_t>(natsMsg_GetDataLength(message))),
                                 "n"));
            natsMsg_Destroy(message);
        }
        jsStreamInfo_Destroy(info);
        return numbers;
    }
};

// "" when the stream holds the word messages numbered 1 to `last`, each
// once, in order; else the first that is not.
std::string check_stored(const std::vector<long long>& stored, long long last)
{
    long long expected = 1;
    for (long long number : stored) {
        if (number != expected)
            return "word " + std::to_string(number) + " stored where " + std::to_string(expected) + " was due";
        ++expected;
    }
    return expected == last + 1 ? "" : "the stream holds " + std::to_string(expected - 1) + " words";
}

// The longest wait between two words at a viewer.
test_clock::duration longest_gap(watching_viewer& viewer)
{
    std::lock_guard<std::mutex> held(viewer.lock);
    test_clock::duration longest {};
    for (std::size_t index = 1; index < viewer.words.size(); ++index)
        longest = std::max(longest, viewer.words[index].arrived - viewer.words[index - 1].arrived);
    return longest;
}

// How much later each word came to `later` than to `first`, in order.
std::vector<test_clock::duration> lags(watching_viewer& first, watching_viewer& later)
{
    std::lock_guard<std::mutex> held_first(first.lock);
    std::lock_guard<std::mutex> held_later(later.lock);
    std::vector<test_clock::duration> each;
    for (const seen_word& word : later.words)
        for (const seen_word& before : first.words)
            if (before.number == word.number)
                each.push_back(word.arrived - before.arrived);
    std::sort(each.begin(), each.end());
    return each;
}

test_clock::duration at_fraction(const std::vector<test_clock::duration>& sorted, double fraction)
{
    if (sorted.empty())
        return {};
    const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

class distant_publisher : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = enter_cluster_room(folder);
        if (!reason.empty())
            GTEST_SKIP() << reason;
        for (int node = 0; node < NODES; ++node) {
            write_node_config(node);
            nodes[node] =
                start_program({NATS_SERVER_PROGRAM, "-c", folder + "/node" + std::to_string(node) + ".conf"});
            proxies[node].listen_address = proxy_address(node);
            proxies[node].server_address = node_address(node);
            proxies[node].delay = ONE_WAY;
            ASSERT_TRUE(start_delay_proxy(proxies[node])) << proxy_address(node);
        }
        publisher =
            start_program({DISPLAY_LISTENER_PROGRAM, "--publish", urls_of(proxy_address), "--display", DISPLAY,
                           "--wpm", "1500", "--quiet", "--web", std::to_string(PUBLISHER_WEB_PORT)});
        ASSERT_TRUE(wait_for_listening_port(PUBLISHER_WEB_PORT, 20000)) << diagnostics();
        ASSERT_TRUE(eventually([&] { return stream.open(); }, LOADED_MACHINE_WAIT, "the test's client on a node",
                               [&] { return diagnostics(); }));
        ASSERT_TRUE(eventually([&] { return stream.stream_leader() >= 0; }, LOADED_MACHINE_WAIT,
                               "the stream made, and its leader", [&] { return diagnostics(); }));
    }

    // The follower, linked to every node but `away_from` (none for -1).
    void start_follower(int away_from)
    {
        std::string urls;
        for (int node = 0; node < NODES; ++node)
            if (node != away_from)
                urls += (urls.empty() ? "" : ",") + "nats://"s + node_address(node) + ":4222";
        follower = start_program({DISPLAY_LISTENER_PROGRAM, "--follow", urls, "--display", DISPLAY, "--web",
                                  std::to_string(FOLLOWER_WEB_PORT)});
        ASSERT_TRUE(wait_for_listening_port(FOLLOWER_WEB_PORT, 20000)) << diagnostics();
        ASSERT_TRUE(eventually(
            [&] { return read_whole_file(follower.errors_path).find("following") != std::string::npos; },
            LOADED_MACHINE_WAIT, "the stream followed", [&] { return diagnostics(); }));
    }

    // The publisher moved to `node`: the other proxies close its connections
    // until it has taken one through `node`'s.
    void move_publisher_to(int node)
    {
        for (int other = 0; other < NODES; ++other)
            proxies[other].refusing = other != node;
        ASSERT_TRUE(eventually([&] { return publishers_node() == node; }, LOADED_MACHINE_WAIT,
                               "the publisher on node " + std::to_string(node), [&] { return diagnostics(); }));
        for (delay_proxy& proxy : proxies)
            proxy.refusing = false;
    }

    void TearDown() override
    {
        for (watching_viewer* viewer : {&at_publisher, &at_follower})
            if (viewer->reader.joinable())
                viewer->reader.join();
        if (feeding.joinable())
            feeding.join();
        for (background_program* program : {&follower, &publisher})
            if (program->pid > 0)
                stop_program(*program, 0);
        for (int node = 0; node < NODES; ++node) {
            stop_delay_proxy(proxies[node]);
            if (nodes[node].pid > 0)
                stop_program(nodes[node], 0);
        }
    }

    // The cluster's nodes advertise no address of their own to clients: the
    // publisher reaches them through the proxies alone.
    void write_node_config(int node)
    {
        std::string routes;
        for (int other = 0; other < NODES; ++other)
            routes += (other > 0 ? ", " : "") + "nats://"s + node_address(other) + ":6222";
        std::ofstream config(folder + "/node" + std::to_string(node) + ".conf");
        config << "server_name: node" << node << "\n"
               << "listen: " << node_address(node) << ":4222\n"
               << "jetstream { store_dir: \"" << folder << "/store" << node << "\" }\n"
               << "cluster { name: wordfeed, listen: " << node_address(node)
               << ":6222, no_advertise: true, routes: [" << routes << "] }\n";
    }

    void open_reading_viewer(watching_viewer& viewer, int port, std::size_t count)
    {
        viewer.client.time_limit = VIEWER_PATIENCE;
        ASSERT_TRUE(open_viewer(viewer.client, "127.0.0.1", "", "", 0, nullptr, port));
        viewer.reader = std::thread([&viewer, count] { viewer.read_until(static_cast<long long>(count)); });
    }

    // Both viewers read until word `count`, which wordfeed then sends from a
    // thread of the test's.
    void feed_words(std::size_t count)
    {
        file_words = write_word_file(folder + "/words.txt", count);
        open_reading_viewer(at_publisher, PUBLISHER_WEB_PORT, count);
        open_reading_viewer(at_follower, FOLLOWER_WEB_PORT, count);
        ASSERT_TRUE(wait_for_listening_port(32767, 20000)) << diagnostics();
        const std::string input = "127.0.0.1\n" + folder + "/words.txt\n\n";
        feeding = std::thread(
            [this, input] { fed = run_program({WORDFEED_PROGRAM}, input, output_target::captured, 180000); });
    }

    testing::AssertionResult word_reached(watching_viewer& viewer, long long number)
    {
        return eventually([&] { return viewer.last_number() >= number; }, LOADED_MACHINE_WAIT,
                          "word " + std::to_string(number), [&] { return diagnostics(); });
    }

    // The node the publisher is linked to: the one whose proxy carries a connection.
    int publishers_node()
    {
        int linked = -1;
        for (int node = 0; node < NODES; ++node)
            if (proxies[node].connections.load() > 0)
                linked = linked == -1 ? node : -2;
        return linked;
    }

    // Every word reached both viewers, each once, in order, and the stream
    // holds each once, in order.
    void expect_every_word_once_in_order()
    {
        feeding.join();
        EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
        const auto last = static_cast<long long>(file_words.size());
        for (watching_viewer* viewer : {&at_publisher, &at_follower}) {
            EXPECT_TRUE(eventually([&] { return viewer->ended.load(); }, LOADED_MACHINE_WAIT,
                                   "the viewer's last word", [&] { return diagnostics(); }));
            EXPECT_EQ(check_words(*viewer, file_words, last), "") << diagnostics();
        }
        EXPECT_EQ(check_stored(stream.stored_words(), last), "") << diagnostics();
    }

    std::string diagnostics()
    {
        return "publisher:\n" + read_whole_file(publisher.errors_path) + "follower:\n" +
               read_whole_file(follower.errors_path);
    }

    std::string folder;
    background_program nodes[NODES];
    delay_proxy proxies[NODES];
    background_program publisher;
    background_program follower;
    stream_client stream;
    watching_viewer at_publisher;
    watching_viewer at_follower;
    std::vector<std::string> file_words;
    std::thread feeding;
    finished_program fed;
};

// 600 words at 1500 a minute, the publisher's node killed at word 300: the
// follower's viewer is never more than the round trip and 150 ms behind the
// publisher's at p99, and waits no longer than a second for a word. The
// node killed serves the publisher alone: neither the stream's leader nor
// the follower's node, whose loss the follower itself must get over.
TEST_F(distant_publisher, keeps_its_followers_viewers_within_the_round_trip_even_through_its_nodes_kill)
{
    constexpr std::size_t WORDS = 600;
    const int node = (stream.stream_leader() + 1) % NODES;
    move_publisher_to(node);
    // The follower's consumer is placed by the cluster: the follower is
    // started again until it is on another node.
    for (int tries = 0;; ++tries) {
        start_follower(node);
        if (stream.newest_consumer_leader() != node)
            break;
        ASSERT_LT(tries, 8) << "the follower's consumer is always placed on node " << node;
        stop_program(follower, 0);
        ASSERT_TRUE(wait_for_free_port(FOLLOWER_WEB_PORT, 10000));
    }
    feed_words(WORDS);
    ASSERT_TRUE(word_reached(at_publisher, 300));
    ASSERT_EQ(publishers_node(), node);
    ASSERT_EQ(kill(nodes[node].pid, SIGKILL), 0);
    expect_every_word_once_in_order();
    const std::vector<test_clock::duration> each = lags(at_publisher, at_follower);
    ASSERT_EQ(each.size(), WORDS);
    const test_clock::duration p99 = at_fraction(each, 0.99);
    std::printf(
        "lag of the follower's viewer: %lld ms at p50, %lld ms at p99, %lld ms at most; longest gap %lld ms\n",
        milliseconds(at_fraction(each, 0.5)), milliseconds(p99), milliseconds(each.back()),
        milliseconds(longest_gap(at_follower)));
    EXPECT_LE(p99, MOST_LAG) << diagnostics();
    EXPECT_LE(longest_gap(at_follower), std::chrono::seconds(1)) << diagnostics();
}

// The acknowledgements lost for a second after the stream stored their
// messages: the publisher sends them again, and the stream keeps each once.
TEST_F(distant_publisher, sends_again_what_was_not_acknowledged_and_the_stream_keeps_each_word_once)
{
    constexpr std::size_t WORDS = 150;
    start_follower(-1);
    feed_words(WORDS);
    ASSERT_TRUE(word_reached(at_follower, 40));
    for (delay_proxy& proxy : proxies)
        proxy.drop_answers = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (delay_proxy& proxy : proxies)
        proxy.drop_answers = false;
    expect_every_word_once_in_order();
    int dropped = 0;
    for (delay_proxy& proxy : proxies)
        dropped += proxy.answers_dropped.load();
    EXPECT_GT(dropped, 0);
    std::printf("%d answers dropped; longest gap %lld ms\n", dropped, milliseconds(longest_gap(at_follower)));
    EXPECT_LE(longest_gap(at_follower), std::chrono::seconds(2)) << diagnostics();
}

// The stream refuses every message for 3 s (its limit reached, new ones
// refused): the publisher tries again ever more slowly, and once the limit
// is lifted every word is there, once, in order.
TEST_F(distant_publisher, tries_a_refused_publish_again_ever_more_slowly_and_loses_no_word)
{
    constexpr std::size_t WORDS = 150;
    constexpr std::chrono::seconds REFUSED {3};
    start_follower(-1);
    feed_words(WORDS);
    ASSERT_TRUE(word_reached(at_follower, 40));
    ASSERT_TRUE(stream.update([](jsStreamConfig& config, const jsStreamState& state) {
        config.Discard = js_DiscardNew;
        config.MaxMsgs = static_cast<int64_t>(state.Msgs);
    }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int tries_before =
        proxies[0].events_published + proxies[1].events_published + proxies[2].events_published;
    std::this_thread::sleep_for(REFUSED - std::chrono::seconds(1));
    const int tries =
        proxies[0].events_published + proxies[1].events_published + proxies[2].events_published - tries_before;
    ASSERT_TRUE(stream.update([](jsStreamConfig& config, const jsStreamState&) {
        config.Discard = js_DiscardOld;
        config.MaxMsgs = 100000;
    }));
    std::printf("%d tries in the last 2 s of 3 refused\n", tries);
    // Each try waiting twice as long as the one before: from 100 ms, those
    // at 1.5 s and 3.1 s, where a try every 100 ms would be 20.
    EXPECT_LE(tries, 4) << diagnostics();
    EXPECT_GE(tries, 1) << diagnostics();
    expect_every_word_once_in_order();
    EXPECT_NE(read_whole_file(publisher.errors_path).find("again, nothing lost"), std::string::npos)
        << diagnostics();
}

} // namespace
