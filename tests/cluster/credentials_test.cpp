// Signing in to the cluster: the files the listener refuses at start, and a
// publisher and a follower against a real nats-server (Debian's) that asks
// for a user and password or speaks TLS only. No secret a file holds is ever
// in what the listener says.
//
// Debian has no tool that makes a NATS credentials file (a user's JWT signed
// by an account's key), so --nats-creds is checked here as a file, not
// against a server.
#include "cluster/cluster_viewers.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char SERVER_PROGRAM[] = "/usr/sbin/nats-server";
constexpr char OPENSSL_PROGRAM[] = "/usr/bin/openssl";
constexpr char SECRET[] = "s3cret-never-shown";
constexpr char SERVER_URL[] = "nats://127.0.0.11:4222";
constexpr char TLS_URL[] = "tls://127.0.0.11:4222";
constexpr int WEB_PORT = 8081;

void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

bool shows_no_secret(const std::string& said)
{
    return said.find(SECRET) == std::string::npos;
}

// A file as a credentials file holds it, the secret in its JWT and seed.
std::string credentials_text()
{
    return "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ." + std::string(SECRET) +
           "\n------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\nSU" + SECRET +
           "\n------END USER NKEY SEED------\n";
}

// What the path names: a file holding the text, or what is no file to read.
enum class path_kind { file, fifo, folder };

struct file_case {
    const char* name;
    const char* option;
    std::string text;
    mode_t mode;
    const char* refusal; // nullptr: the file is taken
    path_kind kind = path_kind::file;
};

const file_case FILE_CASES[] = {
    {"user_owner_only", "--nats-user", "viewer:" + std::string(SECRET) + "\n", 0600, nullptr},
    {"user_group_reads", "--nats-user", "viewer:" + std::string(SECRET) + "\n", 0640, "chmod 600"},
    {"user_others_read", "--nats-user", "viewer:" + std::string(SECRET) + "\n", 0604, "chmod 600"},
    {"user_group_writes", "--nats-user", "viewer:" + std::string(SECRET) + "\n", 0660, "chmod 600"},
    {"user_without_colon", "--nats-user", std::string(SECRET) + "\n", 0600, "holds no USER:PASSWORD line"},
    {"user_without_user", "--nats-user", ":" + std::string(SECRET) + "\n", 0600, "holds no USER:PASSWORD line"},
    {"creds_owner_only", "--nats-creds", credentials_text(), 0600, nullptr},
    {"creds_group_reads", "--nats-creds", credentials_text(), 0640, "chmod 600"},
    {"creds_others_read", "--nats-creds", credentials_text(), 0604, "chmod 600"},
    {"creds_group_writes", "--nats-creds", credentials_text(), 0660, "chmod 600"},
    {"creds_without_its_jwt", "--nats-creds", "SU" + std::string(SECRET) + "\n", 0600, "holds no user JWT"},
    {"ca_anyone_reads", "--nats-ca", "-----BEGIN CERTIFICATE-----\n", 0644, nullptr},
    // Refused at once for what they are: a FIFO no one writes to is never
    // waited on, a folder is not refused for its mode.
    {"user_fifo", "--nats-user", "", 0600, "is not a regular file", path_kind::fifo},
    {"user_folder", "--nats-user", "", 0755, "is not a regular file", path_kind::folder},
    {"creds_fifo", "--nats-creds", "", 0600, "is not a regular file", path_kind::fifo},
    {"creds_folder", "--nats-creds", "", 0700, "is not a regular file", path_kind::folder},
    {"token_fifo", "--token-file", "", 0600, "is not a regular file", path_kind::fifo},
    {"token_folder", "--token-file", "", 0700, "is not a regular file", path_kind::folder},
};

void make_path(const std::string& path, const file_case& row)
{
    if (row.kind == path_kind::fifo)
        mkfifo(path.c_str(), row.mode);
    else if (row.kind == path_kind::folder)
        mkdir(path.c_str(), row.mode);
    else
        write_file(path, row.text, row.mode);
}

void PrintTo(const file_case& row, std::ostream* out)
{
    *out << row.name;
}

class credential_files : public ::testing::TestWithParam<file_case> {};

// The options are read in turn: a --help after the file is reached only
// when the file was taken.
TEST_P(credential_files, are_taken_only_where_their_owner_alone_may_read_them)
{
    const file_case& row = GetParam();
    const std::string path = make_scratch_folder() + "/" + row.name;
    make_path(path, row);
    constexpr int AT_ONCE_MS = 20000;
    const finished_program run =
        run_program({DISPLAY_LISTENER_PROGRAM, "--follow", SERVER_URL, "--display", "show", "--web",
                     std::to_string(WEB_PORT), row.option, path, "--help"},
                    "", output_target::captured, AT_ONCE_MS);
    ASSERT_FALSE(run.timed_out) << row.option << " " << path << ": still waiting after " << AT_ONCE_MS << " ms";
    EXPECT_TRUE(shows_no_secret(run.output + run.errors)) << run.errors;
    if (row.refusal == nullptr) {
        EXPECT_EQ(run.exit_status, 0) << run.errors;
        return;
    }
    EXPECT_EQ(run.exit_status, 2);
    const std::string first_line = run.errors.substr(0, run.errors.find('\n'));
    EXPECT_NE(first_line.find(std::string(row.option) + ": '" + path + "'"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find(row.refusal), std::string::npos) << first_line;
}

INSTANTIATE_TEST_SUITE_P(cases, credential_files, ::testing::ValuesIn(FILE_CASES),
                         [](const testing::TestParamInfo<file_case>& row) { return std::string(row.param.name); });

// How the server asks to be reached: the lines added to its configuration.
// sample_users: the users of tools/nats-users.conf, the publisher's and the
// followers' with their permissions.
enum class server_kind { user_and_password, tls, sample_users };

// The sample's passwords and its display's names made this test's.
std::string sample_users()
{
    std::string users = read_whole_file(NATS_USERS_SAMPLE);
    for (const std::string& name : {std::string("display.talk."), std::string("DISPLAY_talk")})
        for (std::size_t at = users.find(name); at != std::string::npos; at = users.find(name, at + 1))
            users.replace(at, name.size(), name == "DISPLAY_talk" ? "DISPLAY_show" : "display.show.");
    return users;
}

struct sign_in_case {
    const char* name;
    server_kind server;
    const char* urls;
    const char* user_file;  // "good", "wrong", "follower" or nullptr; the publisher's "publisher" for "follower"
    const char* ca;         // "ca" or nullptr
    const char* said;       // nullptr: the words reach the viewers; else what both listeners say
    bool other_certificate; // the server's certificate is for another address
};

// Against a server of the test's own on 127.0.0.11, in a network of the
// test's own: a throwaway CA, the server's certificate, the user files.
class signing_in : public ::testing::TestWithParam<sign_in_case> {
protected:
    void SetUp() override
    {
        if (access(SERVER_PROGRAM, X_OK) != 0 || access(OPENSSL_PROGRAM, X_OK) != 0)
            GTEST_SKIP() << "nats-server or openssl is not installed (Debian's packages nats-server, openssl)";
        std::string reason;
        if (!enter_private_network(reason))
            GTEST_SKIP() << reason;
        folder = make_scratch_folder();
        unsetenv("DISPLAY_LISTENER_TOKEN");
        write_file(folder + "/good", "viewer:" + std::string(SECRET) + "\n", 0600);
        write_file(folder + "/wrong", "viewer:wrong-" + std::string(SECRET) + "\n", 0600);
        write_file(folder + "/publisher", "publisher:a long secret of the publisher\n", 0600);
        write_file(folder + "/follower", "follower:a long secret of the followers\n", 0600);
    }

    void TearDown() override
    {
        if (viewer.reader.joinable())
            viewer.reader.join();
        if (feeding.joinable())
            feeding.join();
        for (background_program* program : {&follower, &publisher, &server})
            if (program->pid > 0)
                stop_program(*program, 0);
    }

    bool openssl(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command {OPENSSL_PROGRAM};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const finished_program run = run_program(command, "");
        EXPECT_EQ(run.exit_status, 0) << run.errors;
        return run.exit_status == 0;
    }

    // A CA, and a key and certificate it signs for `address`.
    bool make_certificates(const char* address)
    {
        const std::string at = folder + "/";
        std::ofstream(at + "names") << "subjectAltName=IP:" << address << "\n";
        return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at + "ca.key", "-out",
                        at + "ca", "-days", "1", "-subj", "/CN=wordfeed test CA"}) &&
               openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", at + "server.key", "-out",
                        at + "server.csr", "-subj", "/CN=node"}) &&
               openssl({"x509", "-req", "-in", at + "server.csr", "-CA", at + "ca", "-CAkey", at + "ca.key",
                        "-CAcreateserial", "-out", at + "server.pem", "-days", "1", "-extfile", at + "names"});
    }

    void start_server(const sign_in_case& row)
    {
        std::ofstream config(folder + "/server.conf");
        config << "listen: 127.0.0.11:4222\n"
               << "jetstream { store_dir: \"" << folder << "/store\" }\n";
        if (row.server == server_kind::user_and_password)
            config << "authorization { user: viewer, password: \"" << SECRET << "\" }\n";
        else if (row.server == server_kind::sample_users)
            config << sample_users();
        else
            config << "tls { cert_file: \"" << folder << "/server.pem\", key_file: \"" << folder
                   << "/server.key\" }\n";
        config.close();
        server = start_program({SERVER_PROGRAM, "-c", folder + "/server.conf"});
        ASSERT_TRUE(wait_for_listening_port(4222, 20000)) << read_whole_file(server.errors_path);
    }

    std::vector<std::string> listener_command(const sign_in_case& row, std::vector<std::string> command)
    {
        const bool publishes = command.front() == "--publish";
        command.insert(command.begin(), DISPLAY_LISTENER_PROGRAM);
        const std::string user = row.user_file == nullptr                                ? ""
                                 : publishes && std::string(row.user_file) == "follower" ? "publisher"
                                                                                         : row.user_file;
        if (!user.empty())
            command.insert(command.end(), {"--nats-user", folder + "/" + user});
        if (row.ca != nullptr)
            command.insert(command.end(), {"--nats-ca", folder + "/" + row.ca});
        return command;
    }

    void start_listeners(const sign_in_case& row)
    {
        publisher = start_program(
            listener_command(row, {"--publish", row.urls, "--display", "show", "--wpm", "1500", "--quiet"}));
        follower = start_program(
            listener_command(row, {"--follow", row.urls, "--display", "show", "--web", std::to_string(WEB_PORT)}));
        ASSERT_TRUE(wait_for_listening_port(WEB_PORT, 20000)) << said();
        ASSERT_TRUE(wait_for_listening_port(32767, 20000)) << said();
    }

    // wordfeed sends `count` words to the publisher, on a thread of the test's.
    void feed_words(std::size_t count)
    {
        file_words = write_word_file(folder + "/words.txt", count);
        const std::string input = "127.0.0.1\n" + folder + "/words.txt\n\n";
        feeding = std::thread(
            [this, input] { fed = run_program({WORDFEED_PROGRAM}, input, output_target::captured, 120000); });
    }

    // Its line that no server is reached yet, with `why`.
    static bool refusal_said(const background_program& program, const char* why)
    {
        const std::string errors = read_whole_file(program.errors_path);
        const std::size_t line = errors.find("no server of the cluster reached yet (");
        return line != std::string::npos && errors.find(why, line) < errors.find('\n', line);
    }

    std::string said()
    {
        return "publisher:\n" + read_whole_file(publisher.errors_path) + "follower:\n" +
               read_whole_file(follower.errors_path);
    }

    std::string folder;
    background_program server;
    background_program publisher;
    background_program follower;
    watching_viewer viewer;
    std::vector<std::string> file_words;
    std::thread feeding;
    finished_program fed;
};

void PrintTo(const sign_in_case& row, std::ostream* out)
{
    *out << row.name;
}

const sign_in_case SIGN_IN_CASES[] = {
    {"user_and_password", server_kind::user_and_password, SERVER_URL, "good", nullptr, nullptr, false},
    {"wrong_password", server_kind::user_and_password, SERVER_URL, "wrong", nullptr, "Authorization Violation",
     false},
    {"tls_with_its_ca", server_kind::tls, TLS_URL, nullptr, "ca", nullptr, false},
    {"tls_without_its_ca", server_kind::tls, TLS_URL, nullptr, nullptr, "unable to get local issuer certificate",
     false},
    {"tls_certificate_of_another_address", server_kind::tls, TLS_URL, nullptr, "ca", "IP address mismatch", true},
    {"sample_users", server_kind::sample_users, SERVER_URL, "follower", nullptr, nullptr, false},
};

// A status the server sent a connection of the test's, as its library tells it.
void note_refusal(natsConnection*, natsSubscription*, natsStatus status, void* closure)
{
    static_cast<std::atomic<natsStatus>*>(closure)->store(status);
}

// A message written into the stream by a connection signed in as `user`:
// whether the server refused it, and the stream's count of messages before
// and after.
bool write_refused(const std::string& user, const std::string& password, std::uint64_t& before,
                   std::uint64_t& after)
{
    std::atomic<natsStatus> refusal {NATS_OK};
    natsOptions* settings = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* jetstream = nullptr;
    natsOptions_Create(&settings);
    natsOptions_SetURL(settings, SERVER_URL);
    natsOptions_SetUserInfo(settings, user.c_str(), password.c_str());
    natsOptions_SetErrorHandler(settings, note_refusal, &refusal);
    bool refused = false;
    auto stored = [&] {
        jsStreamInfo* info = nullptr;
        std::uint64_t messages = 0;
        if (js_GetStreamInfo(&info, jetstream, "DISPLAY_show", nullptr, nullptr) == NATS_OK)
            messages = info->State.Msgs;
        jsStreamInfo_Destroy(info);
        return messages;
    };
    if (natsConnection_Connect(&connection, settings) == NATS_OK &&
        natsConnection_JetStream(&jetstream, connection, nullptr) == NATS_OK) {
        before = stored();
        natsConnection_PublishString(connection, "display.show.events.word", R"({"type":"word","n":1})");
        natsConnection_Flush(connection);
        refused = eventually([&] { return refusal.load() == NATS_NOT_PERMITTED; },
                             std::chrono::milliseconds {5000}, "the write refused", [] { return std::string(); });
        after = stored();
    }
    jsCtx_Destroy(jetstream);
    natsConnection_Destroy(connection);
    natsOptions_Destroy(settings);
    return refused;
}

// Signed in, the words reach the follower's viewer, every one in order.
// Refused, both listeners say why and keep trying, and the publisher goes
// on serving its client all the same.
TEST_P(signing_in, brings_the_words_to_the_followers_viewers_or_says_why_not)
{
    const sign_in_case& row = GetParam();
    if (row.server == server_kind::tls) {
        ASSERT_TRUE(make_certificates(row.other_certificate ? "127.0.0.99" : "127.0.0.11"));
    }
    ASSERT_NO_FATAL_FAILURE(start_server(row));
    ASSERT_NO_FATAL_FAILURE(start_listeners(row));
    constexpr long long last = 40;
    viewer.client.time_limit = std::chrono::seconds {40};
    ASSERT_TRUE(open_viewer(viewer.client, "127.0.0.1", "", "", 0, nullptr, WEB_PORT));
    if (row.said == nullptr) {
        viewer.reader = std::thread([this] { viewer.read_until(last); });
    } else {
        for (background_program* program : {&publisher, &follower})
            EXPECT_TRUE(eventually([&] { return refusal_said(*program, row.said); }, LOADED_MACHINE_WAIT,
                                   std::string("'") + row.said + "'", [&] { return said(); }));
    }
    feed_words(static_cast<std::size_t>(last));
    feeding.join();
    EXPECT_EQ(fed.exit_status, 0) << fed.output << fed.errors;
    if (row.said == nullptr) {
        viewer.reader.join();
        EXPECT_EQ(check_words(viewer, file_words, last), "") << said();
    }
    if (row.server == server_kind::sample_users) {
        // The follower's user reads the stream and may ask for its
        // consumers, but never writes to it.
        std::uint64_t before = 0;
        std::uint64_t after = 0;
        EXPECT_TRUE(write_refused("follower", "a long secret of the followers", before, after));
        EXPECT_GT(before, 0U);
        EXPECT_EQ(after, before);
    }
    if (row.said != nullptr) {
        EXPECT_FALSE(has_ended(publisher)) << said();
        EXPECT_FALSE(has_ended(follower)) << said();
    }
    EXPECT_TRUE(
        shows_no_secret(said() + read_whole_file(publisher.output_path) + read_whole_file(follower.output_path)));
}

INSTANTIATE_TEST_SUITE_P(cases, signing_in, ::testing::ValuesIn(SIGN_IN_CASES),
                         [](const testing::TestParamInfo<sign_in_case>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
