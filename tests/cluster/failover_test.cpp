// A follower's page before its publisher, while it follows and after its
// publisher's end, and the follower through the faults of its cluster, as its viewer sees them: its
// own node killed, stopped (SIGSTOP) or cut off from the others by nftables
// while its client port still answers, the publisher's node killed, its
// consumer deleted on the server, and every message delivered to it twice.
// Each time the viewer gets every word once, in order, and never waits more
// than 2 s for the next, by its own receive times.
//
// The three nodes run in a network of the test's own. Each dials the others
// at addresses of its own (127.0.N.x for node N-1), and listens for routes
// on a port of its own, so that nftables can cut one node's routes alone;
// the routes a node learns of from the others go to 127.0.200.x, all cut
// with it (the others are linked already by those they were given).
#include "cluster/cluster_viewers.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/process.h"
#include "web/viewer_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr int NODES = 3;
constexpr int WEB_PORT = 8081;
constexpr char DISPLAY[] = "show";
constexpr char STREAM[] = "DISPLAY_show";
constexpr char NFT_PROGRAM[] = "/usr/sbin/nft";
constexpr long long WORDS = 100;
constexpr long long FAULT_AT = 30;
constexpr long long MENDED_AT = 70;
constexpr std::chrono::milliseconds LONGEST_WAIT {2000};
constexpr int MOST_CLUSTER_STARTS = 3;

std::string client_address(int node)
{
    return "127.0.0.1" + std::to_string(node + 1);
}

// Where node `from` dials node `to`'s routes.
std::string route_address(int from, int to)
{
    return "127.0." + std::to_string(from + 1) + "." + std::to_string(to + 11);
}

int route_port(int node)
{
    return 6222 + node;
}

int monitor_port(int node)
{
    return 8221 + node;
}

std::string client_url(int node)
{
    return "nats://" + client_address(node) + ":4222";
}

std::string urls_but(int left_out)
{
    std::string urls;
    for (int node = 0; node < NODES; ++node)
        if (node != left_out)
            urls += (urls.empty() ? "" : ",") + client_url(node);
    return urls;
}

// The body of GET `path` from a node's monitoring port; "" when it does not answer.
std::string monitor(int node, const std::string& path)
{
    return monitoring_page(monitor_port(node), path);
}

enum class fault {
    own_node_killed,
    own_node_stopped,
    own_node_cut_off,
    publishers_node_killed,
    consumer_deleted,
    delivered_twice
};

struct failover_case {
    const char* name;
    fault made;
    // A node that answers nothing (stopped) or nothing of the stream (cut
    // off) is told only by what does not come: the follower says how long
    // it heard nothing before it left.
    bool told_by_silence;
};

void PrintTo(const failover_case& row, std::ostream* out)
{
    *out << row.name;
}

// The word that ended the viewer's longest wait; its lock held by the caller.
const seen_word* word_after_longest_wait(const watching_viewer& viewer)
{
    const seen_word* after = nullptr;
    std::chrono::steady_clock::duration longest {0};
    for (std::size_t index = 1; index < viewer.words.size(); ++index)
        if (viewer.words[index].received - viewer.words[index - 1].received > longest) {
            longest = viewer.words[index].received - viewer.words[index - 1].received;
            after = &viewer.words[index];
        }
    return after;
}

// The longest time the viewer waited between two words, and the word that
// ended it; its lock held by the caller.
std::chrono::milliseconds longest_wait_locked(const watching_viewer& viewer, std::string& where)
{
    const seen_word* after = word_after_longest_wait(viewer);
    if (after == nullptr)
        return std::chrono::milliseconds {0};
    where = "before word " + std::to_string(after->number);
    return std::chrono::duration_cast<std::chrono::milliseconds>(after->received - (after - 1)->received);
}

std::chrono::milliseconds longest_wait(watching_viewer& viewer, std::string& where)
{
    std::lock_guard<std::mutex> held(viewer.lock);
    return longest_wait_locked(viewer, where);
}

class follower_cluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(NFT_PROGRAM, X_OK) != 0)
            GTEST_SKIP() << "nft is not installed (Debian's package nftables)";
        if (const std::string reason = enter_cluster_room(folder); !reason.empty())
            GTEST_SKIP() << reason;
        for (int node = 0; node < NODES; ++node)
            write_node_config(node);
    }

    void TearDown() override
    {
        if (viewer.reader.joinable())
            viewer.reader.join();
        if (feeding.joinable())
            feeding.join();
        if (client != nullptr) {
            jsCtx_Destroy(jetstream);
            natsConnection_Destroy(client);
        }
        for (background_program* program : {&follower, &publisher})
            if (program->pid > 0)
                stop_program(*program, 0);
        for (int node = 0; node < NODES; ++node) {
            if (nodes[node].pid > 0)
                kill(nodes[node].pid, SIGCONT);
            stop_node(node);
        }
    }

    void write_node_config(int node)
    {
        std::string routes;
        for (int other = 0; other < NODES; ++other)
            if (other != node)
                routes += (routes.empty() ? "" : ", ") + "nats://"s + route_address(node, other) + ":" +
                          std::to_string(route_port(other));
        std::ofstream config(folder + "/node" + std::to_string(node) + ".conf");
        config << "server_name: node" << node << "\n"
               << "listen: " << client_address(node) << ":4222\n"
               << "http: 127.0.0.1:" << monitor_port(node) << "\n"
               << "jetstream { store_dir: \"" << folder << "/store" << node << "\" }\n"
               << "cluster { name: wordfeed, listen: 0.0.0.0:" << route_port(node) << ", advertise: \"127.0.200."
               << node + 11 << ":" << route_port(node) << "\", routes: [" << routes << "] }\n";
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

    void kill_node(int node)
    {
        kill(nodes[node].pid, SIGKILL);
        stop_node(node);
    }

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
            LOADED_MACHINE_WAIT, "JetStream's leader on every node", [&] { return said(); }));
    }

    // The node JetStream's meta leader is on, as `node` knows it; -1 for none.
    int meta_leader(int node = 0)
    {
        const std::string state = monitor(node, "/jsz");
        const std::string field = "\"leader\": \"node";
        const std::size_t at = state.find(field);
        return at == std::string::npos ? -1 : state[at + field.size()] - '0';
    }

    // The node the stream's leader is on; -1 for none yet.
    int stream_leader()
    {
        jsStreamInfo* info = nullptr;
        int leader = -1;
        // A stream without a leader answers nothing: asked again soon.
        jsOptions asking;
        jsOptions_Init(&asking);
        asking.Wait = 500;
        if (js_GetStreamInfo(&info, jetstream, STREAM, &asking, nullptr) == NATS_OK && info->Cluster != nullptr &&
            info->Cluster->Leader != nullptr && std::strncmp(info->Cluster->Leader, "node", 4) == 0)
            leader = info->Cluster->Leader[4] - '0';
        jsStreamInfo_Destroy(info);
        return leader;
    }

    // The stream's leader moved to `node`, one step down at a time.
    testing::AssertionResult stream_led_by(int node)
    {
        return eventually(
            [&] {
                const int leader = stream_leader();
                if (leader == node)
                    return true;
                natsMsg* answer = nullptr;
                if (leader >= 0)
                    natsConnection_RequestString(&answer, client, "$JS.API.STREAM.LEADER.STEPDOWN.DISPLAY_show",
                                                 "", 2000);
                natsMsg_Destroy(answer);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return false;
            },
            LOADED_MACHINE_WAIT, "the stream led by node" + std::to_string(node), [&] { return said(); });
    }

    // The node whose clients include `connection` ("--follow show"); -1 for none.
    int node_serving(const std::string& connection)
    {
        for (int node = 0; node < NODES; ++node)
            if (monitor(node, "/connz").find("display_listener " + connection) != std::string::npos)
                return node;
        return -1;
    }

    // True when the two nodes other than `cut` are linked by a route to an
    // address one of them learnt (127.0.200.x), which a cut of `cut` drops
    // too: which of two routes between a pair the servers keep is a race.
    bool others_linked_by_a_learnt_route(int cut)
    {
        for (int node = 0; node < NODES; ++node)
            for (int other = 0; other < NODES; ++other) {
                if (node == cut || other == cut || node == other)
                    continue;
                const std::string learnt = "127.0.200." + std::to_string(other + 11);
                const std::string routes = monitor(node, "/routez");
                if (routes.find("\"ip\": \"" + learnt + "\"") != std::string::npos ||
                    routes.find("\"ip\":\"" + learnt + "\"") != std::string::npos)
                    return true;
            }
        return false;
    }

    // Node `node`'s routes dropped both ways, or let through again.
    void cut_off(int node, bool cut)
    {
        const std::string port = std::to_string(route_port(node));
        const std::string own = "127.0." + std::to_string(node + 1) + ".0/24";
        const std::string rules = cut ? "table inet cut {\n chain out {\n  type filter hook output priority 0;\n"
                                        "  tcp dport " +
                                            port + " drop\n  tcp sport " + port + " drop\n  ip daddr " + own +
                                            " drop\n  ip saddr " + own +
                                            " drop\n  ip daddr 127.0.200.0/24 drop\n"
                                            "  ip saddr 127.0.200.0/24 drop\n }\n}\n"
                                      : "delete table inet cut\n";
        std::ofstream(folder + "/rules.nft") << rules;
        const finished_program run = run_program({NFT_PROGRAM, "-f", folder + "/rules.nft"}, "");
        ASSERT_EQ(run.exit_status, 0) << run.errors;
    }

    // The cluster up, the publisher and the follower each on a node of its
    // own, the leaders (JetStream's meta leader and the stream's) on the
    // third, a viewer reading the follower's page and wordfeed feeding the
    // words; `leaders_node` says which node leads.
    // A cluster whose two nodes beside the follower's are linked by the
    // routes they were given, so that a cut of the follower's node parts it
    // alone. Which of two routes between a pair the servers keep is a race:
    // a start that kept a learnt one is made again, from empty stores.
    void start_cluster_to_cut()
    {
        for (int start = 1; start <= MOST_CLUSTER_STARTS; ++start) {
            ASSERT_NO_FATAL_FAILURE(start_cluster());
            const int leader = meta_leader();
            if (start == MOST_CLUSTER_STARTS ||
                (leader >= 0 && !others_linked_by_a_learnt_route((leader + 1) % NODES)))
                return;
            for (int node = 0; node < NODES; ++node) {
                stop_node(node);
                std::filesystem::remove_all(folder + "/store" + std::to_string(node));
            }
        }
    }

    void start_following(bool cuts_a_node)
    {
        if (cuts_a_node)
            ASSERT_NO_FATAL_FAILURE(start_cluster_to_cut());
        else
            ASSERT_NO_FATAL_FAILURE(start_cluster());
        leaders_node = meta_leader();
        ASSERT_GE(leaders_node, 0);
        follower_node = (leaders_node + 1) % NODES;
        publisher_node = (leaders_node + 2) % NODES;
        publisher = start_program({DISPLAY_LISTENER_PROGRAM, "--publish", client_url(publisher_node), "--display",
                                   DISPLAY, "--wpm", "1500", "--quiet"});
        ASSERT_NO_FATAL_FAILURE(connect_client());
        ASSERT_TRUE(stream_led_by(leaders_node));
        follower = start_program({DISPLAY_LISTENER_PROGRAM, "--follow", client_url(follower_node), "--display",
                                  DISPLAY, "--web", std::to_string(WEB_PORT)});
        ASSERT_TRUE(wait_for_listening_port(WEB_PORT, 20000)) << said();
        ASSERT_TRUE(eventually([&] { return node_serving("--follow show") == follower_node; }, LOADED_MACHINE_WAIT,
                               "the follower on its node", [&] { return said(); }));
        if (cuts_a_node && others_linked_by_a_learnt_route(follower_node))
            GTEST_SKIP() << "the two nodes left beside the cut are linked through an address they learnt, which "
                            "nftables cannot tell from the cut node's: this start cannot cut one node alone";
        ASSERT_TRUE(open_viewer(viewer.client, "127.0.0.1", "", "", 0, nullptr, WEB_PORT));
        viewer.reader = std::thread([this] { viewer.read_until(WORDS); });
        ASSERT_NO_FATAL_FAILURE(feed_words());
        ASSERT_TRUE(viewer_reached(FAULT_AT)) << said();
    }

    // The test's own client of the cluster, for what only a server's API can do.
    void connect_client()
    {
        ASSERT_EQ(natsConnection_ConnectTo(&client, urls_but(-1).c_str()), NATS_OK);
        // The stream's API answers once the publisher has made it.
        ASSERT_EQ(natsConnection_JetStream(&jetstream, client, nullptr), NATS_OK);
    }

    // The name and the delivery subject of the consumer the follower takes
    // its messages from: the one whose subject someone listens on. On a
    // loaded machine the stream may list another beside it, made after its
    // follower gave up waiting for it, and left to its server to drop.
    void followers_consumer(std::string& name, std::string& deliver_to)
    {
        jsConsumerInfoList* list = nullptr;
        ASSERT_EQ(js_Consumers(&list, jetstream, STREAM, nullptr, nullptr), NATS_OK);
        int bound = 0;
        for (int index = 0; index < list->Count; ++index)
            if (list->List[index]->PushBound) {
                name = list->List[index]->Name;
                deliver_to = list->List[index]->Config->DeliverSubject;
                ++bound;
            }
        jsConsumerInfoList_Destroy(list);
        ASSERT_EQ(bound, 1);
    }

    void delete_the_consumer()
    {
        std::string name;
        std::string deliver_to;
        ASSERT_NO_FATAL_FAILURE(followers_consumer(name, deliver_to));
        ASSERT_EQ(js_DeleteConsumer(jetstream, STREAM, name.c_str(), nullptr, nullptr), NATS_OK);
    }

    // A second consumer delivering the whole stream again, from its first
    // message, to the subject the follower's consumer delivers to.
    void deliver_everything_again()
    {
        std::string name;
        std::string deliver_to;
        ASSERT_NO_FATAL_FAILURE(followers_consumer(name, deliver_to));
        jsConsumerConfig again;
        jsConsumerConfig_Init(&again);
        again.DeliverSubject = deliver_to.c_str();
        again.DeliverPolicy = js_DeliverAll;
        again.AckPolicy = js_AckNone;
        jsConsumerInfo* made = nullptr;
        ASSERT_EQ(js_AddConsumer(&made, jetstream, STREAM, &again, nullptr, nullptr), NATS_OK);
        jsConsumerInfo_Destroy(made);
    }

    void feed_words()
    {
        file_words = write_word_file(folder + "/words.txt", static_cast<std::size_t>(WORDS));
        ASSERT_TRUE(wait_for_listening_port(32767, 20000)) << said();
        const std::string input = "127.0.0.1\n" + folder + "/words.txt\n\n";
        feeding = std::thread(
            [this, input] { fed = run_program({WORDFEED_PROGRAM}, input, output_target::captured, 180000); });
    }

    // The last state `watching` was sent; "" for none.
    static std::string last_state(watching_viewer& watching)
    {
        std::lock_guard<std::mutex> held(watching.lock);
        return watching.states.empty() ? "" : watching.states.back();
    }

    bool viewer_reached(long long number)
    {
        return eventually([&] { return viewer.last_number() >= number; }, LOADED_MACHINE_WAIT,
                          "word " + std::to_string(number), [&] { return said(); });
    }

    void make(fault made, bool mend)
    {
        switch (made) {
        case fault::own_node_killed:
            if (mend)
                start_node(follower_node);
            else
                kill_node(follower_node);
            break;
        case fault::own_node_stopped:
            ASSERT_EQ(kill(nodes[follower_node].pid, mend ? SIGCONT : SIGSTOP), 0);
            break;
        case fault::own_node_cut_off:
            ASSERT_NO_FATAL_FAILURE(cut_off(follower_node, !mend));
            break;
        case fault::publishers_node_killed:
            if (mend)
                start_node(publisher_node);
            else
                kill_node(publisher_node);
            break;
        case fault::consumer_deleted:
            if (mend)
                break;
            ASSERT_NO_FATAL_FAILURE(delete_the_consumer());
            break;
        case fault::delivered_twice:
            if (mend)
                break;
            ASSERT_NO_FATAL_FAILURE(deliver_everything_again());
            break;
        }
    }

    // When the stream stored each word, by its number: the stream's own
    // clock, the system's.
    std::map<long long, std::chrono::system_clock::time_point> stored_times()
    {
        std::map<long long, std::chrono::system_clock::time_point> stored;
        jsStreamInfo* info = nullptr;
        if (js_GetStreamInfo(&info, jetstream, STREAM, nullptr, nullptr) != NATS_OK)
            return stored;
        for (std::uint64_t sequence = info->State.FirstSeq; sequence <= info->State.LastSeq; ++sequence) {
            natsMsg* message = nullptr;
            if (js_GetMsg(&message, jetstream, STREAM, sequence, nullptr, nullptr) != NATS_OK)
                continue;
            if (std::string(natsMsg_GetSubject(message)) == "display.show.events.word") {
                const std::string data(natsMsg_GetData(message),
                                       static_cast<std::size_t>(natsMsg_GetDataLength(message)));
                stored.emplace(field_number(data, "n"),
                               std::chrono::system_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::nanoseconds(natsMsg_GetTime(message)))));
            }
            natsMsg_Destroy(message);
        }
        jsStreamInfo_Destroy(info);
        return stored;
    }

    std::string said()
    {
        return "publisher:\n" + read_whole_file(publisher.errors_path) + "follower:\n" +
               read_whole_file(follower.errors_path);
    }

    std::string nodes_said()
    {
        std::string text;
        for (int node = 0; node < NODES; ++node)
            text += "node" + std::to_string(node) + ":\n" + read_whole_file(nodes[node].errors_path);
        return text;
    }

    std::string folder;
    background_program nodes[NODES];
    background_program publisher;
    background_program follower;
    int follower_node = -1;
    int publisher_node = -1;
    int leaders_node = -1;
    watching_viewer viewer;
    std::vector<std::string> file_words;
    std::thread feeding;
    finished_program fed;
    natsConnection* client = nullptr;
    jsCtx* jetstream = nullptr;
};

const failover_case FAILOVER_CASES[] = {
    {"own_node_killed", fault::own_node_killed, false},
    {"own_node_stopped", fault::own_node_stopped, true},
    {"own_node_cut_off", fault::own_node_cut_off, true},
    {"publishers_node_killed", fault::publishers_node_killed, false},
    {"consumer_deleted", fault::consumer_deleted, false},
    {"every_message_delivered_twice", fault::delivered_twice, false},
};

// 300 ms without a message, then 400 for the node to tell the stream's
// state; the rest is a loaded machine's. By the follower's own clock, so
// that the test's lateness is not counted.
constexpr long long MOST_SILENT_MS = 1000;

// How long the follower heard nothing before it left its node, as it said
// it; -1 where it did not say so.
long long silence_told(const std::string& log)
{
    const std::string told = "--follow: nothing of DISPLAY_show for ";
    const std::size_t at = log.find(told);
    return at == std::string::npos ? -1 : std::strtoll(log.c_str() + at + told.size(), nullptr, 10);
}

class a_follower : public follower_cluster, public ::testing::WithParamInterface<failover_case> {};

// The follower and the publisher each on a node of its own that leads
// nothing: JetStream's meta leader and the stream's leader are on the third.
// A node that leads is replaced only after an election, which took
// nats-server 2.9 4 to 13 s here, whoever waits for it (every follower alike).
TEST_P(a_follower, costs_its_viewer_no_word_no_repeat_and_no_long_wait_when)
{
    const failover_case& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_following(row.made == fault::own_node_cut_off));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(make(row.made, false));
    ASSERT_TRUE(viewer_reached(MENDED_AT)) << said() << nodes_said();
    ASSERT_NO_FATAL_FAILURE(make(row.made, true));
    feeding.join();
    EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
    viewer.reader.join();
    EXPECT_EQ(check_words(viewer, file_words, WORDS), "") << said();
    std::string where;
    const std::chrono::milliseconds longest = longest_wait(viewer, where);
    EXPECT_LE(longest, LONGEST_WAIT) << where << "\n" << said();
    if (row.told_by_silence) {
        const long long silent_ms = silence_told(read_whole_file(follower.errors_path));
        EXPECT_GE(silent_ms, 0) << said();
        EXPECT_LE(silent_ms, MOST_SILENT_MS) << said();
        std::printf("silent %lld ms before it left its node\n", silent_ms);
    }
    std::printf("longest wait for a word: %lld ms, %s\n", static_cast<long long>(longest.count()), where.c_str());
}

// The node that holds both leaders (JetStream's meta leader and the
// stream's, found through the stream's API) killed while the words run: no
// consumer can be made and the stream takes no message until the two nodes
// left elect new ones, which no follower can hasten (nats-server 2.9's raft
// waits seconds for a leader it has not heard from). The follower's part is
// what comes after: the word that ends its viewer's wait comes within 2 s of
// the stream storing it, or of both leaders named again, whichever is
// later, by the stream's own time of the message. The backlog after it goes
// at the web view's pace.
TEST_F(follower_cluster, costs_its_viewer_no_word_and_2_s_at_most_after_the_leaders_node_is_replaced)
{
    // Nothing comes for the seconds of the election.
    viewer.client.time_limit = std::chrono::seconds {40};
    ASSERT_NO_FATAL_FAILURE(start_following(false));
    const int stream_leader_before = stream_leader();
    const int meta_leader_before = meta_leader(publisher_node);
    ASSERT_EQ(stream_leader_before, leaders_node);
    ASSERT_EQ(meta_leader_before, leaders_node);
    const int killed = leaders_node;
    const auto killed_at = std::chrono::system_clock::now();
    const auto killed_steady = std::chrono::steady_clock::now();
    kill_node(killed);
    // Both elected again: the kill must have cost the cluster its leaders.
    ASSERT_TRUE(eventually(
        [&] {
            const int meta = meta_leader(publisher_node);
            const int stream = stream_leader();
            return meta >= 0 && meta != meta_leader_before && stream >= 0 && stream != stream_leader_before;
        },
        LOADED_MACHINE_WAIT, "both leaders elected again", [&] { return said() + nodes_said(); }));
    const auto elected_at = std::chrono::system_clock::now();
    ASSERT_TRUE(viewer_reached(MENDED_AT)) << said() << nodes_said();
    start_node(killed);
    feeding.join();
    EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
    viewer.reader.join();
    EXPECT_EQ(check_words(viewer, file_words, WORDS), "") << said();

    const std::map<long long, std::chrono::system_clock::time_point> stored = stored_times();
    // The viewer's receive times are the steady clock's.
    const auto system_from_steady =
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> held(viewer.lock);
    const seen_word* first_after = word_after_longest_wait(viewer);
    ASSERT_NE(first_after, nullptr);
    ASSERT_GT(first_after->received, killed_steady);
    const auto found = stored.find(first_after->number);
    ASSERT_NE(found, stored.end()) << "word " << first_after->number << " is not in the stream";
    const std::chrono::system_clock::time_point shown(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(first_after->received.time_since_epoch() +
                                                                        system_from_steady));
    const auto late =
        std::chrono::duration_cast<std::chrono::milliseconds>(shown - std::max(found->second, elected_at));
    EXPECT_LE(late, LONGEST_WAIT) << "word " << first_after->number << "\n" << said();
    std::string where;
    const std::chrono::milliseconds longest = longest_wait_locked(viewer, where);
    std::printf("leaders elected again %lld ms after the kill; longest wait for a word %lld ms (%s); the word "
                "that ended it shown %lld ms after it could be had (word %lld)\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elected_at - killed_at).count()),
                static_cast<long long>(longest.count()), where.c_str(), static_cast<long long>(late.count()),
                first_after->number);
}

// Before any publisher the page says it waits for one; while it follows,
// it counts its follower's own viewers (the publisher has none) and says
// so; within 3 s of the publisher's end it says that, and so does a page
// opened after.
TEST_F(follower_cluster, tells_its_pages_whether_a_publisher_is_there_and_counts_their_own_viewers)
{
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    follower = start_program({DISPLAY_LISTENER_PROGRAM, "--follow", urls_but(-1), "--display", DISPLAY, "--web",
                              std::to_string(WEB_PORT)});
    ASSERT_TRUE(wait_for_listening_port(WEB_PORT, 20000)) << said();
    viewer.client.time_limit = std::chrono::seconds {5};
    ASSERT_TRUE(open_viewer(viewer.client, "127.0.0.1", "", "", 0, nullptr, WEB_PORT));
    viewer.reader = std::thread([this] { viewer.read_until(WORDS); });
    auto waiting = [](const std::string& state) {
        return field_text(state, "follower") == "\"waiting\"" && field_text(state, "peer") == "\"\"";
    };
    ASSERT_TRUE(eventually([&] { return waiting(last_state(viewer)); }, LOADED_MACHINE_WAIT,
                           "a state saying no publisher is there", [&] { return last_state(viewer); }));
    EXPECT_NE(last_state(viewer).find("waiting for its publisher"), std::string::npos) << last_state(viewer);
    EXPECT_TRUE(eventually([&] { return field_number(last_state(viewer), "viewers") == 1; }, LOADED_MACHINE_WAIT,
                           "the page's viewer counted", [&] { return last_state(viewer); }));

    publisher = start_program(
        {DISPLAY_LISTENER_PROGRAM, "--publish", urls_but(-1), "--display", DISPLAY, "--wpm", "1500", "--quiet"});
    ASSERT_NO_FATAL_FAILURE(feed_words());
    ASSERT_TRUE(viewer_reached(FAULT_AT)) << said();
    const std::string following = last_state(viewer);
    EXPECT_EQ(field_text(following, "follower"), "\"following\"") << following;
    EXPECT_NE(field_text(following, "peer"), "\"\"") << following;
    EXPECT_EQ(field_number(following, "viewers"), 1) << following;

    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(publisher.pid, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return waiting(last_state(viewer)); }, LOADED_MACHINE_WAIT,
                           "a state saying the publisher has ended", [&] { return said(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - ended, std::chrono::seconds {3});
    EXPECT_NE(last_state(viewer).find("the publisher of DISPLAY_show has ended"), std::string::npos)
        << last_state(viewer);

    watching_viewer later;
    later.client.time_limit = std::chrono::seconds {5};
    ASSERT_TRUE(open_viewer(later.client, "127.0.0.1", "", "", 0, nullptr, WEB_PORT));
    std::string state = next_message(later.client);
    EXPECT_TRUE(waiting(state)) << state;
    // Then the same, with the page that joined counted.
    for (int message = 0; message < 4 && field_number(state, "viewers") != 2; ++message)
        state = next_message(later.client);
    EXPECT_TRUE(waiting(state)) << state;
    EXPECT_EQ(field_number(state, "viewers"), 2) << state;
}

// Five servers given that nothing answers (their packets dropped) and one
// that does: the follower is connected within 2 s of its start, not 2 s
// later for each it cannot reach.
TEST_F(follower_cluster, connects_first_without_waiting_for_each_server_it_cannot_reach)
{
    start_node(0);
    ASSERT_TRUE(eventually([&] { return !monitor(0, "/varz").empty(); }, LOADED_MACHINE_WAIT, "node0 up",
                           [&] { return nodes_said(); }));
    std::string urls;
    for (int server = 0; server < 5; ++server)
        urls += "nats://127.0.9." + std::to_string(server + 1) + ":4222,";
    std::ofstream(folder + "/rules.nft")
        << "table inet cut {\n chain out {\n  type filter hook output priority 0;\n"
           "  ip daddr 127.0.9.0/24 drop\n }\n}\n";
    const finished_program cut = run_program({NFT_PROGRAM, "-f", folder + "/rules.nft"}, "");
    ASSERT_EQ(cut.exit_status, 0) << cut.errors;
    const auto started = std::chrono::steady_clock::now();
    follower = start_program({DISPLAY_LISTENER_PROGRAM, "--follow", urls + client_url(0), "--display", DISPLAY,
                              "--web", std::to_string(WEB_PORT)});
    ASSERT_TRUE(eventually(
        [&] {
            return read_whole_file(follower.errors_path).find("--follow: connected to the cluster") !=
                   std::string::npos;
        },
        LOADED_MACHINE_WAIT, "the follower connected", [&] { return said(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - started, std::chrono::seconds {2});
}

INSTANTIATE_TEST_SUITE_P(cases, a_follower, ::testing::ValuesIn(FAILOVER_CASES),
                         [](const testing::TestParamInfo<failover_case>& row) {
                             return std::string(row.param.name);
                         });

} // namespace

namespace {

struct flood_case {
    const char* name;
    std::vector<std::string> options; // of display_listener
};

void PrintTo(const flood_case& row, std::ostream* out)
{
    *out << row.name;
}

class a_flooding_page : public follower_cluster, public ::testing::WithParamInterface<flood_case> {};

const flood_case FLOOD_CASES[] = {
    {"follower_without_steering", {"--follow", "", "--display", DISPLAY, "--no-steer"}},
    {"steering_follower", {"--follow", "", "--display", DISPLAY}},
    {"listener", {}},
};

std::size_t lines_of(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Commands sent as fast as a page can for 5 s, refused or taken, cost the
// listener's log at most 10 lines: each kind a line a second.
TEST_P(a_flooding_page, costs_the_log_at_most_10_lines_in_5_s)
{
    const flood_case& row = GetParam();
    std::vector<std::string> command {DISPLAY_LISTENER_PROGRAM, "--web", std::to_string(WEB_PORT)};
    if (!row.options.empty()) {
        ASSERT_NO_FATAL_FAILURE(start_cluster());
        command.insert(command.end(), row.options.begin(), row.options.end());
        command[4] = urls_but(-1);
    }
    background_program& flooded = row.options.empty() ? publisher : follower;
    flooded = start_program(command);
    ASSERT_TRUE(wait_for_listening_port(WEB_PORT, 20000)) << said();
    if (!row.options.empty()) {
        publisher = start_program({DISPLAY_LISTENER_PROGRAM, "--publish", urls_but(-1), "--display", DISPLAY,
                                   "--wpm", "1500", "--quiet"});
        ASSERT_TRUE(eventually(
            [&] { return read_whole_file(follower.errors_path).find("following") != std::string::npos; },
            LOADED_MACHINE_WAIT, "the follower following", [&] { return said(); }));
    }
    ASSERT_TRUE(wait_for_listening_port(32767, 20000)) << said();
    viewer_client page;
    ASSERT_TRUE(open_viewer(page, "127.0.0.1", "", "", 0, nullptr, WEB_PORT));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t before = lines_of(read_whole_file(flooded.errors_path));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {5};
    const char* const commands[] = {"pause", "resume", "faster", "slower", "toggle", "back", "forward"};
    long long sent = 0;
    while (std::chrono::steady_clock::now() < until)
        send_message(page, commands[sent++ % 7]);
    // The requests still waiting for the publisher are given up within 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(row.options.empty() ? 500 : 2500));
    const std::string errors = read_whole_file(flooded.errors_path);
    EXPECT_LE(lines_of(errors) - before, 10U) << sent << " commands sent; " << errors.substr(0, 4000);
    std::printf("%lld commands in 5 s, %zu lines\n", sent, lines_of(errors) - before);
}

INSTANTIATE_TEST_SUITE_P(cases, a_flooding_page, ::testing::ValuesIn(FLOOD_CASES),
                         [](const testing::TestParamInfo<flood_case>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
