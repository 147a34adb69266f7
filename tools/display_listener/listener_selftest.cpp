// Runs the built display_listener in a private network namespace and talks
// to it as a raw client, so every case sees exactly the bytes it sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The listener is started without any port option, so this must be the port it uses by itself.
constexpr std::uint16_t kPort = 32767;
constexpr std::size_t kWordBufferBytes = 1024;
// Upper limit for a wait, not a fixed pause: the waits below return as soon as what they look for
// has come.
constexpr int kWaitMs = 5000;
constexpr char kReplyByte = 0x06;

// XOR first, then multiply; the product is meant to wrap modulo 2^64, which unsigned arithmetic
// guarantees. Empty input gives the start value unchanged.
constexpr std::uint64_t fnv1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char byte : bytes) {
        // Without the cast a signed char such as 0xff would be sign-extended and flip the upper 56
        // bits of the hash as well.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ull;
    }
    return hash;
}
static_assert(fnv1a64("") == 0xcbf29ce484222325ull);
static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cull);
static_assert(fnv1a64("foobar") == 0x85944171f73967e8ull);

// Builds the exact line expected from the listener when a connection ends. The bytes come as a
// string_view so that NULs inside them are counted and hashed.
std::string summary_line(std::uint64_t words, std::string_view bytes)
{
    // Room enough for the longest line: two 20-digit numbers, 16 hex digits and the fixed text
    // make 100 characters with the newline.
    char line[128];
    std::snprintf(line, sizeof line, "connection closed: %llu words, %zu bytes, fnv1a64 %016llx\n",
                  static_cast<unsigned long long>(words), bytes.size(),
                  static_cast<unsigned long long>(fnv1a64(bytes)));
    return line;
}

// Stops at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off, so
// 0.9 ms left already counts as expired.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleep_ms(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Matches may overlap, since the search goes on one character after the last hit. Embedded NULs
// work too, which is how words are counted, provided the part is written "\0"s: a plain "\0" would
// become an empty string.
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Text after the last newline is dropped: "a\n\nb" gives "a" and "". Tests that must notice an
// unfinished line have to compare the raw text.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// --- the private network -------------------------------------------------

std::string write_proc_file(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return "open "s + path + ": " + std::strerror(errno);
    // The text has to go out in one write, because the kernel takes an ID map only once and as a
    // whole; a short write counts as failure.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved at once, because close may change errno before the message is built.
    int error = errno;
    close(fd);
    return written ? ""s : "write "s + path + ": " + std::strerror(error);
}

std::string enter_user_and_network_namespace()
{
    // Both IDs are read before unshare: inside the new user namespace they show as the overflow ID
    // until a map is written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return "unshare(CLONE_NEWUSER|CLONE_NEWNET): "s + std::strerror(errno);
    // This must come before gid_map, which the kernel does not let an unprivileged process write
    // while setgroups is still allowed.
    std::string failure = write_proc_file("/proc/self/setgroups", "deny");
    // For uid 1000 this writes "0 1000 1": ID 0 inside stands for 1000 outside, for a range of one
    // ID.
    if (failure.empty())
        failure = write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    if (failure.empty())
        failure = write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return failure;
}

std::string bring_loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket for lo: "s + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = "SIOCGIFFLAGS lo: "s + std::strerror(errno);
    } else {
        // The flags were read first so that only IFF_UP is added and the others stay as they were.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            failure = "SIOCSIFFLAGS lo: "s + std::strerror(errno);
    }
    close(fd);
    return failure;
}

// Empty on success, otherwise why no private network could be made.
std::string enter_private_network()
{
    // The plain call needs privilege. Only when that is what failed (EPERM) is a user namespace
    // tried, which gives the process the rights it lacks. The listener forked later inherits the
    // network made here.
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM)
            return "unshare(CLONE_NEWNET): "s + std::strerror(errno);
        std::string failure = enter_user_and_network_namespace();
        // Both reasons go into the message, since the second attempt was made only because of the
        // first.
        if (!failure.empty())
            return "unshare(CLONE_NEWNET): " + std::string(std::strerror(EPERM)) + "; " + failure;
    }
    return bring_loopback_up();
}

// --- the listener process ------------------------------------------------

struct ListenerProcess {
    pid_t pid = -1;
    // Set once the process has been reaped. From then on its pid may belong to another process, so
    // it must not be waited for or killed again.
    bool exited = false;
    int status = 0;
    // -1 means not open or already read to its end; poll skips negative descriptors, so pump can
    // pass both fields on as they are.
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
};

// Does a single read, which does not block after poll has reported the descriptor. At the end of
// the stream or on an error it closes fd and sets the caller's field to -1, the sign wait_for_exit
// looks for; after EINTR the descriptor stays open for the next round.
void read_available(int& fd, std::string& into)
{
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

// Waits at most timeout_ms for output and takes what has come.
void pump(ListenerProcess& listener, int timeout_ms)
{
    pollfd fds[2] = {{listener.out_fd, POLLIN, 0}, {listener.err_fd, POLLIN, 0}};
    // With both streams ended poll has nothing to watch; sleeping here keeps the caller's timing
    // the same.
    if (listener.out_fd < 0 && listener.err_fd < 0) {
        sleep_ms(timeout_ms);
        return;
    }
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    // Any event counts, not just POLLIN: when the writer is gone a pipe may report only POLLHUP,
    // and the read is needed to see the end and close the descriptor.
    if (fds[0].revents != 0)
        read_available(listener.out_fd, listener.out);
    if (fds[1].revents != 0)
        read_available(listener.err_fd, listener.err);
}

// Reaps the process without blocking and remembers it, as a second waitpid for the same child
// would fail.
bool check_exit(ListenerProcess& listener)
{
    if (!listener.exited && waitpid(listener.pid, &listener.status, WNOHANG) == listener.pid)
        listener.exited = true;
    return listener.exited;
}

// The condition is checked before the deadline, so one that already holds succeeds even with no
// time left. Pumping all the while also keeps the listener from blocking on a full pipe.
template <typename Condition>
bool pump_until(ListenerProcess& listener, Condition condition, int timeout_ms = kWaitMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (ms_left(deadline) == 0)
            return false;
        // Slices of at most 10 ms, because conditions such as an exit or an open port can come
        // true without any output to wake poll.
        pump(listener, ms_left(deadline) < 10 ? ms_left(deadline) : 10);
    }
    return true;
}

// Counts in everything reported since the listener was spawned, so waiting for the second report
// of a kind needs times = 2; with 1 the first would satisfy it at once.
bool wait_for_err(ListenerProcess& listener, const std::string& part, std::size_t times = 1)
{
    return pump_until(listener, [&] { return count_of(listener.err, part) >= times; });
}

bool wait_for_out_lines(ListenerProcess& listener, std::size_t lines)
{
    return pump_until(listener, [&] { return count_of(listener.out, "\n") >= lines; });
}

// The exit status, or -1 if the listener did not exit in time.
int wait_for_exit(ListenerProcess& listener)
{
    bool exited = pump_until(listener, [&] { return check_exit(listener); });
    // Output written just before the exit may still be in the pipes; reading on to the end of both
    // makes out and err complete for exact comparisons.
    pump_until(listener, [&] { return listener.out_fd < 0 && listener.err_fd < 0; }, 1000);
    // Death by a signal gives -1 as well, so a crash cannot pass for an exit status.
    if (!exited || !WIFEXITED(listener.status))
        return -1;
    return WEXITSTATUS(listener.status);
}

// Looks in the kernel's table instead of connecting, since under --once a trial connection would
// be taken for the one client. The table shows the namespace of the calling process, which is the
// listener's too.
bool port_is_listening()
{
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr)
        return false;
    char line[512];
    bool listening = false;
    while (!listening && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned address, port, remote_address, remote_port, state;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X", &address, &port, &remote_address,
                        &remote_port, &state) == 5)
            listening = port == kPort && state == 0x0A;
    }
    std::fclose(table);
    return listening;
}

// True means only that the fork succeeded: if the program cannot be run, the child exits with 127.
// An earlier process in listener must have been stopped, because its pid and descriptors are
// overwritten here.
bool spawn(ListenerProcess& listener, const std::vector<std::string>& args)
{
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the listener; the copies dup2 makes on descriptors
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return false;
    }
    // Holds pointers into args, not copies; args outlives the fork, and the child has its own
    // image of both. execv needs the null pointer at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DISPLAY_LISTENER_PATH));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        // _exit, not exit: the child must not run the test program's exit handlers or write out
        // its copy of buffered output.
        _exit(127);
    }
    // As long as the parent held a write end, reading would not reach the end of the stream, even
    // after the listener had exited.
    close(out_pipe[1]);
    close(err_pipe[1]);
    listener = ListenerProcess{};
    listener.pid = pid;
    listener.out_fd = out_pipe[0];
    listener.err_fd = err_pipe[0];
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        listener.out_fd = listener.err_fd = -1;
        return false;
    }
    return true;
}

// Can be called at any time and more than once. The check for pid > 0 matters because kill with -1
// would signal every process it may reach. The collected text is kept until the next spawn.
void stop(ListenerProcess& listener)
{
    if (listener.pid > 0 && !check_exit(listener)) {
        kill(listener.pid, SIGKILL);
        // Blocks until the killed process is gone, which also frees its port for the next start.
        waitpid(listener.pid, &listener.status, 0);
        listener.exited = true;
    }
    if (listener.out_fd >= 0)
        close(listener.out_fd);
    if (listener.err_fd >= 0)
        close(listener.err_fd);
    listener.out_fd = listener.err_fd = -1;
    listener.pid = -1;
}

// --- the raw client --------------------------------------------------------

struct Client {
    int fd = -1;
    Client() = default;
    // The destructor closes fd, so a copy would close the same number twice. Tests use scopes to
    // decide when a client hangs up.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Without Nagle's delay every send leaves as its own segment, so the
// listener really sees words cut where the test cuts them.
bool connect_to(Client& client, const char* address = "127.0.0.1")
{
    // Stored before connecting, so that the destructor closes the socket if the connection fails.
    // Expects a fresh Client; an fd already held would be overwritten.
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0)
        return false;
    int on = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kPort);
    inet_pton(AF_INET, address, &peer.sin_addr);
    return connect(client.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool send_bytes(const Client& client, std::string_view bytes)
{
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed connection into an error instead of a SIGPIPE that would end the test program.
        ssize_t sent = send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// One recv once something arrives: >0 bytes, 0 for the peer's FIN, -1 with
// errno set on an error, or -1 with ETIMEDOUT when nothing came in time.
ssize_t receive_within(const Client& client, std::string& into, int timeout_ms,
                       std::size_t at_most = 65536)
{
    pollfd ready{client.fd, POLLIN, 0};
    int polled = poll(&ready, 1, timeout_ms);
    if (polled <= 0) {
        // poll does not set errno when time runs out, so callers could not otherwise tell this
        // from a real error.
        errno = polled == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    std::string buffer(at_most, '\0');
    ssize_t got = recv(client.fd, buffer.data(), buffer.size(), 0);
    if (got > 0)
        into.append(buffer, 0, static_cast<std::size_t>(got));
    return got;
}

// Takes size more bytes than into already holds, under one deadline for all of them. It never asks
// for more than is still wanted, so surplus answers stay in the socket, where finish_and_drain
// finds them. With size 0 it returns true at once.
bool receive_exactly(const Client& client, std::string& into, std::size_t size)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::size_t wanted = into.size() + size;
    while (into.size() < wanted)
        if (receive_within(client, into, ms_left(deadline), wanted - into.size()) <= 0)
            return false;
    return true;
}

// Waits for one byte, so it suits a word with a single NUL and the one-byte default reply.
bool exchange(const Client& client, std::string_view word, std::string& answers)
{
    return send_bytes(client, word) && receive_exactly(client, answers, 1);
}

// Ends the client's side and takes everything the listener still sends.
bool finish_and_drain(const Client& client, std::string& into)
{
    // Closes only the sending direction: the listener sees the end of the stream while its last
    // answers can still be received.
    shutdown(client.fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        ssize_t got = receive_within(client, into, ms_left(deadline));
        if (got == 0)
            return true;
        if (got < 0)
            return false;
    }
}

class DisplayListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string failure = enter_private_network();
        // Where the system does not allow namespaces the tests are skipped, not failed.
        if (!failure.empty())
            GTEST_SKIP() << "no private network namespace: " << failure;
    }

    // Runs even when an ASSERT leaves the test early, so no listener outlives its test.
    void TearDown() override { stop(listener_); }

    bool start(const std::vector<std::string>& args)
    {
        // The old listener has to go first, or its port would be found listening and taken for the
        // new one's.
        stop(listener_);
        if (!spawn(listener_, args))
            return false;
        // An exit ends the wait too, so a listener that fails to start does not cost the full five
        // seconds.
        bool listening = pump_until(listener_, [&] {
            return port_is_listening() || check_exit(listener_);
        });
        return listening && !listener_.exited;
    }

    bool start_and_connect(const std::vector<std::string>& args, Client& client)
    {
        return start(args) && connect_to(client);
    }

    ListenerProcess listener_;
};

// --- framing and display ---------------------------------------------------

struct FramingCase {
    const char* name;
    // Each entry is sent on its own, so the borders between entries are the cuts the listener
    // should cope with.
    std::vector<std::string> writes;
    std::vector<std::string> shown;
};

// The alphabet repeats every 26 letters, which does not divide the buffer size: the pieces of a
// long word start with 'a', 'k' (1024 mod 26 is 10) and 'u' (2048 mod 26 is 20), so mixed-up
// pieces would show.
std::string letters(std::size_t size)
{
    std::string text;
    for (std::size_t index = 0; index < size; ++index)
        text += static_cast<char>('a' + index % 26);
    return text;
}

std::vector<FramingCase> framing_cases()
{
    // 2148 letters, expected as pieces of 1024, 1024 and 100; only the NUL ends the word, so it
    // still gets a single answer.
    const std::string long_word = letters(2 * kWordBufferBytes + 100);
    const std::string full_word = letters(kWordBufferBytes);
    // The s suffix keeps the NULs: a std::string made from a plain literal would stop at the first
    // one.
    return {
        {"one word per write", {"alpha\0"s, "beta\0"s}, {"alpha", "beta"}},
        {"word split across writes", {"wo"s, "r"s, "d\0"s}, {"word"}},
        {"several words in one write", {"a\0bb\0ccc\0"s}, {"a", "bb", "ccc"}},
        {"cuts inside and between words", {"ab"s, "c\0de"s, "f\0\0g"s, "\0"s},
         {"abc", "def", "", "g"}},
        {"lone NULs are empty words", {"\0\0"s}, {"", ""}},
        {"control, high bytes, space and backslash escaped",
         {"\x01\t\n\x1f \x7f\x80\xff\0"s, "a\\b~!\0"s},
         {R"(\x01\x09\x0a\x1f\x20\x7f\x80\xff)", R"(a\\b~!)"}},
        {"word longer than the buffer is shown in pieces", {long_word + '\0', "next\0"s},
         {long_word.substr(0, kWordBufferBytes), long_word.substr(kWordBufferBytes, kWordBufferBytes),
          long_word.substr(2 * kWordBufferBytes), "next"}},
        {"word of exactly the buffer size is one line", {full_word + '\0'}, {full_word}},
    };
}

TEST_F(DisplayListener, SplitsTheStreamAtEachNulAndAnswersEveryWordOnce)
{
    for (const FramingCase& framing : framing_cases()) {
        // --quiet may change only standard output; answers, reports and summary have to be the
        // same both ways.
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(framing.name) + (quiet ? " (--quiet)" : ""));
            std::vector<std::string> args{"--once"};
            if (quiet)
                args.push_back("--quiet");
            Client client;
            ASSERT_TRUE(start_and_connect(args, client));
            std::string sent;
            for (const std::string& piece : framing.writes) {
                ASSERT_TRUE(send_bytes(client, piece));
                sent += piece;
                // Gives the listener time to read one piece before the next comes, so that the
                // pieces are not simply joined in its receive buffer.
                sleep_ms(20);
            }
            std::size_t words = count_of(sent, "\0"s);
            std::string answers;
            ASSERT_TRUE(receive_exactly(client, answers, words));
            // Any answer beyond one per word would be appended here and make the comparison below
            // fail.
            ASSERT_TRUE(finish_and_drain(client, answers));
            EXPECT_EQ(answers, std::string(words, kReplyByte));
            EXPECT_EQ(wait_for_exit(listener_), 0);
            // Compares the whole of standard error, so an unexpected extra report fails the test
            // too.
            EXPECT_EQ(listener_.err,
                      "listening on 127.0.0.1:32767\n" + summary_line(words, sent));
            if (quiet) {
                EXPECT_EQ(listener_.out, "");
            } else {
                EXPECT_EQ(lines_of(listener_.out), framing.shown);
            }
        }
    }
}

// --- answers -----------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::vector<std::string> args;
    // The total for one word, both parts of a split answer included: --split-reply with 5 bytes
    // sends 3 and then 2.
    std::size_t bytes_per_word;
    std::size_t first_arrival;  // 0: however TCP delivers them
};

TEST_F(DisplayListener, AnswersEachWordWithTheConfiguredReply)
{
    const ReplyCase cases[] = {
        {"default", {}, 1, 1},
        {"--reply-bytes 5", {"--reply-bytes", "5"}, 5, 0},
        {"--reply-bytes 65536", {"--reply-bytes", "65536"}, 65536, 0},
        {"--split-reply sends a second 1-byte answer", {"--split-reply"}, 2, 1},
        {"--split-reply --reply-bytes 5", {"--split-reply", "--reply-bytes", "5"}, 5, 3},
    };
    for (const ReplyCase& reply : cases) {
        SCOPED_TRACE(reply.name);
        std::vector<std::string> args{"--once", "--quiet"};
        args.insert(args.end(), reply.args.begin(), reply.args.end());
        Client client;
        ASSERT_TRUE(start_and_connect(args, client));
        std::string answers;
        for (const char* word : {"one", "two", "three"}) {
            ASSERT_TRUE(send_bytes(client, word + "\0"s));
            std::string first;
            if (reply.first_arrival != 0) {
                // A single receive without a tight size limit: if both parts of a split answer
                // arrived together, the size would be too large.
                ASSERT_GT(receive_within(client, first, kWaitMs), 0);
                EXPECT_EQ(first.size(), reply.first_arrival) << "word " << word;
            }
            // Fetches the rest of the answer; when the first arrival was all of it, 1 - 1 = 0
            // bytes are wanted and this returns at once.
            ASSERT_TRUE(receive_exactly(client, first, reply.bytes_per_word - first.size()));
            answers += first;
        }
        ASSERT_TRUE(finish_and_drain(client, answers));
        EXPECT_EQ(answers, std::string(3 * reply.bytes_per_word, kReplyByte));
        EXPECT_EQ(wait_for_exit(listener_), 0);
    }
}

TEST_F(DisplayListener, CloseAfterEndsCleanlyAndStillShowsLaterWords)
{
    Client client;
    ASSERT_TRUE(start_and_connect({"--once", "--close-after", "2"}, client));
    std::string answers;
    ASSERT_TRUE(exchange(client, "w1\0"s, answers));
    ASSERT_TRUE(exchange(client, "w2\0"s, answers));
    // 0 is the listener's FIN: it has ended its sending side after the second answer but must go
    // on reading.
    EXPECT_EQ(receive_within(client, answers, kWaitMs), 0) << std::strerror(errno);
    EXPECT_EQ(answers, "\x06\x06");

    // Leaves a tenth of a second for a premature closing report to turn up before its absence is
    // checked.
    pump(listener_, 100);
    EXPECT_EQ(count_of(listener_.err, "connection closed"), 0u)
        << "the listener must wait for the client to close";
    ASSERT_TRUE(send_bytes(client, "w3\0"s));
    ASSERT_TRUE(wait_for_out_lines(listener_, 3));
    EXPECT_EQ(lines_of(listener_.out), (std::vector<std::string>{"w1", "w2", "w3"}));

    std::string after;
    EXPECT_TRUE(finish_and_drain(client, after)) << std::strerror(errno);
    EXPECT_EQ(after, "");
    EXPECT_EQ(wait_for_exit(listener_), 0);
    // The third word got no answer but still counts in the summary.
    EXPECT_EQ(listener_.err, "listening on 127.0.0.1:32767\n" + summary_line(3, "w1\0w2\0w3\0"s));
}

TEST_F(DisplayListener, ResetAfterResetsInsteadOfAnsweringTheNextWord)
{
    Client client;
    ASSERT_TRUE(start_and_connect({"--once", "--reset-after", "1"}, client));
    std::string answers;
    ASSERT_TRUE(exchange(client, "w1\0"s, answers));
    ASSERT_TRUE(send_bytes(client, "w2\0"s));
    // Cleared so that an old error value cannot pass for the reset expected next.
    errno = 0;
    EXPECT_EQ(receive_within(client, answers, kWaitMs), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    EXPECT_EQ(answers, "\x06");
    EXPECT_EQ(wait_for_exit(listener_), 0);
    // The word that set off the reset is shown and counted although it was not answered.
    EXPECT_EQ(lines_of(listener_.out), (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(listener_.err, "listening on 127.0.0.1:32767\n" + summary_line(2, "w1\0w2\0"s));
}

// --- pacing --------------------------------------------------------------------

struct PaceCase {
    const char* name;
    const char* pace_option;
    std::string first;          // sent at once
    std::string before_reply;   // sent while the listener still paces word 1
    std::string after_replies;  // sent once every word so far is answered
    // Whether bytes of a later word arrive before the answer to word 1, which the listener must
    // report.
    bool early;
};

TEST_F(DisplayListener, PacingHoldsTheAnswerAndReportsClientsThatDoNotWait)
{
    const PaceCase cases[] = {
        {"client waits for every answer", "--pace", "one\0"s, "", "two\0"s, false},
        {"two words in one write", "--pace", "one\0two\0"s, "", "last\0"s, true},
        {"second word sent before the answer", "--pace", "one\0"s, "two\0"s, "last\0"s, true},
        {"start of the next word before the answer", "--pace", "one\0"s, "t"s, "wo\0"s, true},
        {"--delay is the same option", "--delay", "one\0two\0"s, "", "last\0"s, true},
    };
    for (const PaceCase& pace : cases) {
        SCOPED_TRACE(pace.name);
        Client client;
        ASSERT_TRUE(start_and_connect({"--once", pace.pace_option, "250"}, client));
        std::string answers;
        ASSERT_TRUE(send_bytes(client, pace.first));
        // 50 ms is well inside the 250 ms pace, so nothing may arrive yet. What follows is then
        // sent with about 200 ms of the pace left.
        EXPECT_EQ(receive_within(client, answers, 50), -1) << "answered before the pace ran out";
        if (!pace.before_reply.empty()) {
            ASSERT_TRUE(send_bytes(client, pace.before_reply));
        }
        std::string so_far = pace.first + pace.before_reply;
        // Only finished words are answered: for "one\0t" one answer is awaited, and the second
        // comes after "wo\0" completes the word.
        ASSERT_TRUE(receive_exactly(client, answers, count_of(so_far, "\0"s)));
        ASSERT_TRUE(exchange(client, pace.after_replies, answers));
        ASSERT_TRUE(finish_and_drain(client, answers));
        EXPECT_EQ(wait_for_exit(listener_), 0);
        std::string sent = so_far + pace.after_replies;
        EXPECT_EQ(answers, std::string(count_of(sent, "\0"s), kReplyByte));
        // Even with two words in one write the report may come only once, and it must name word 1.
        EXPECT_EQ(count_of(listener_.err, "early: "), pace.early ? 1u : 0u) << listener_.err;
        if (pace.early) {
            EXPECT_EQ(count_of(listener_.err, "early: bytes arrived before the reply to word 1\n"),
                      1u);
        }
        EXPECT_EQ(count_of(listener_.err, summary_line(count_of(sent, "\0"s), sent)), 1u)
            << listener_.err;
    }
}

// --- connections that end badly ----------------------------------------------------

TEST_F(DisplayListener, ReportsBadDisconnectsAndGoesOnAccepting)
{
    // Without --once the listener has to outlive all three clients.
    ASSERT_TRUE(start({}));
    std::string answers;
    {
        Client mid_word;
        ASSERT_TRUE(connect_to(mid_word));
        ASSERT_TRUE(exchange(mid_word, "done\0"s, answers));
        ASSERT_TRUE(send_bytes(mid_word, "half"));
    }
    // Waiting for each closing report before the next client connects fixes the order of the
    // reports compared at the end.
    ASSERT_TRUE(wait_for_err(listener_, "connection closed:"));
    {
        Client resetting;
        ASSERT_TRUE(connect_to(resetting));
        ASSERT_TRUE(exchange(resetting, "abc\0"s, answers));
        // Lingering on with a time of zero makes close send a reset instead of a FIN.
        linger abort_at_once{1, 0};
        setsockopt(resetting.fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    }
    ASSERT_TRUE(wait_for_err(listener_, "connection closed:", 2));
    {
        Client polite;
        ASSERT_TRUE(connect_to(polite));
        ASSERT_TRUE(exchange(polite, "next\0"s, answers));
        ASSERT_TRUE(finish_and_drain(polite, answers));
    }
    ASSERT_TRUE(wait_for_err(listener_, "connection closed:", 3));
    EXPECT_EQ(answers, "\x06\x06\x06");
    EXPECT_FALSE(check_exit(listener_));
    EXPECT_EQ(lines_of(listener_.out), (std::vector<std::string>{"done", "abc", "next"}));
    // The unfinished word is in the byte count and the hash but not in the word count:
    // "done\0half" is 1 word and 9 bytes.
    EXPECT_EQ(listener_.err, "listening on 127.0.0.1:32767\n"
                             "client disconnected mid-word (4 bytes without NUL)\n" +
                                 summary_line(1, "done\0half"s) + "connection error: " +
                                 std::strerror(ECONNRESET) + "\n" + summary_line(1, "abc\0"s) +
                                 summary_line(1, "next\0"s));
}

TEST_F(DisplayListener, RecordAppendsEveryReceivedByteOfEveryConnection)
{
    char path[] = "/tmp/listener_selftest_record_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Content from before the start shows that the listener appends and does not truncate.
    ASSERT_EQ(write(fd, "old", 3), 3);
    close(fd);

    std::string every_byte;
    // NUL is left out because it would end the word; it is added after the other 255 values.
    for (int byte = 1; byte < 256; ++byte)
        every_byte += static_cast<char>(byte);
    const std::string first = every_byte + '\0' + "\\x\0"s;
    // The four bytes after the NUL never become a word, yet they must be recorded.
    const std::string second = "z\0tail"s;

    // Kept in a variable and asserted only after the unlink, so that the file is removed even if
    // the listener does not start.
    bool started = start({"--quiet", "--record", path});
    std::string answers;
    if (started) {
        Client one;
        ASSERT_TRUE(connect_to(one));
        ASSERT_TRUE(send_bytes(one, first));
        ASSERT_TRUE(receive_exactly(one, answers, 2));
        ASSERT_TRUE(finish_and_drain(one, answers));
        ASSERT_TRUE(wait_for_err(listener_, "connection closed:"));
        Client two;
        ASSERT_TRUE(connect_to(two));
        ASSERT_TRUE(exchange(two, second, answers));
        ASSERT_TRUE(finish_and_drain(two, answers));
        ASSERT_TRUE(wait_for_err(listener_, "connection closed:", 2));
    }
    FILE* recorded = std::fopen(path, "rb");
    std::string contents;
    char buffer[4096];
    for (std::size_t got; recorded && (got = std::fread(buffer, 1, sizeof buffer, recorded)) > 0;)
        contents.append(buffer, got);
    if (recorded)
        std::fclose(recorded);
    unlink(path);
    ASSERT_TRUE(started);
    EXPECT_EQ(contents, "old" + first + second);
    EXPECT_EQ(count_of(listener_.err, summary_line(2, first)), 1u) << listener_.err;
}

TEST_F(DisplayListener, BindListensOnTheGivenAddressOnly)
{
    ASSERT_TRUE(start({"--once", "--bind", "127.0.0.2"}));
    // The port can be seen listening before the report has come through the pipe.
    ASSERT_TRUE(wait_for_err(listener_, "\n"));
    EXPECT_EQ(listener_.err, "listening on 127.0.0.2:32767\n");
    {
        Client elsewhere;
        // The refused attempt does not reach the listener, so --once still has its one client to
        // come.
        EXPECT_FALSE(connect_to(elsewhere, "127.0.0.1"));
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    Client client;
    ASSERT_TRUE(connect_to(client, "127.0.0.2"));
    std::string answers;
    ASSERT_TRUE(exchange(client, "hi\0"s, answers));
    ASSERT_TRUE(finish_and_drain(client, answers));
    EXPECT_EQ(wait_for_exit(listener_), 0);
}

// --- the command line --------------------------------------------------------------

TEST_F(DisplayListener, RejectsInvalidOptionsWithUsageAndStatusTwo)
{
    // Covers values absent, empty, not numeric, with trailing text, and out of range. 65537 is one
    // more than the largest reply accepted above; 4294967296 is 2^32, which would turn into 0 if
    // cut to 32 bits.
    const std::vector<std::string> cases[] = {
        {"--bogus"},
        {"stray"},
        {"--pace"},
        {"--pace", "abc"},
        {"--pace", "-1"},
        {"--pace", ""},
        {"--delay", "3600001"},
        {"--reply-bytes", "0"},
        {"--reply-bytes", "65537"},
        {"--reply-bytes", "99999999999999999999999"},
        {"--close-after", "1x"},
        {"--reset-after", "4294967296"},
        {"--bind", "300.1.1.1"},
        {"--bind", "localhost"},
        {"--bind", "::1"},
        {"--record", ""},
        {"--once", "--reply-bytes"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string shown;
        for (const std::string& arg : args)
            shown += "[" + arg + "] ";
        SCOPED_TRACE(shown);
        // Uses spawn and not start, because the process should exit without ever listening.
        ASSERT_TRUE(spawn(listener_, args));
        EXPECT_EQ(wait_for_exit(listener_), 2);
        // rfind from position 0 can match only at the very beginning, so this tests for a prefix.
        EXPECT_EQ(listener_.err.rfind("usage: display_listener", 0), 0u) << listener_.err;
        EXPECT_EQ(count_of(listener_.err, "\n"), 1u) << listener_.err;
        EXPECT_EQ(listener_.out, "");
        // Releases this process before the next spawn overwrites its record.
        stop(listener_);
    }
}

TEST_F(DisplayListener, HelpPrintsUsageAndExitsZero)
{
    // Help that was asked for goes to standard output with status 0, while the usage line for a
    // bad option goes to standard error.
    ASSERT_TRUE(spawn(listener_, {"--help"}));
    EXPECT_EQ(wait_for_exit(listener_), 0);
    EXPECT_EQ(listener_.out.rfind("usage: display_listener", 0), 0u) << listener_.out;
    EXPECT_EQ(listener_.err, "");
}

} // namespace
