// display_listener: the peer wordfeed sends its words to.
//
// Every word arrives as its bytes followed by one NUL. The listener splits
// the stream at each NUL however TCP cuts it, shows the word, and answers
// it, so the client may send the next one. listener_options make it a misbehaving
// peer on purpose (slow, chatty, closing or resetting early) for tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint16_t LISTENER_PORT = 32767;
constexpr std::size_t WORD_PIECE_SIZE = 1024;
constexpr std::size_t RECEIVE_BUFFER_SIZE = std::size_t {64} * 1024;
// Sizes the reply buffer and also caps --reply-bytes, so send_answer can't read past the end of
// reply. Raise both through this one constant.
constexpr std::uint64_t MAX_REPLY_BYTES = 65536;
constexpr std::uint64_t MAX_PACE_MS = std::uint64_t {3600} * 1000;
// Stays below NEVER, so no number typed on the command line can be mistaken for the "not set"
// value.
constexpr std::uint64_t MAX_WORD_COUNT = 0xFFFFFFFFu;
// Default of close_after and reset_after. The word counter can't realistically climb to it, so
// neither comparison in answer_word comes true.
constexpr std::uint64_t NEVER = UINT64_MAX;
constexpr unsigned char REPLY_BYTE = 0x06;
constexpr long SPLIT_REPLY_GAP_MS = 20;
constexpr int LISTEN_BACKLOG = 16;
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

constexpr char USAGE[] = "usage: display_listener [--bind ADDR] [--once] [--quiet] [--pace MS]"
                         " [--reply-bytes R] [--split-reply] [--close-after N] [--reset-after N]"
                         " [--record FILE]\n";

struct listener_options {
    in_addr bind_address;
    bool once;
    bool quiet;
    std::uint64_t pace_ms;
    std::uint64_t reply_bytes;
    bool split_reply;
    // Number of replies sent before the sending side is shut down. 0 shuts it down before the
    // first word is read.
    std::uint64_t close_after;
    // Number of words answered before a reset: with 2, words one and two get replies and the third
    // brings the reset. 0 resets on the first word.
    std::uint64_t reset_after;
    const char* record_path;
};

// Where the received words and bytes go; either may be switched off after a
// failed write, so one broken output does not stop the exchange.
struct display_outputs {
    bool showing;
    // -1 when nothing is recorded, either because no file was asked for or because a write to it
    // failed.
    int record_fd;
};

// State of one client, kept across receives because a word may span several chunks. Only fd, hash
// and answering need a start value other than zero.
struct client_connection {
    // Becomes -1 once reset_connection has closed it, which tells serve_connection not to close it
    // again.
    int fd;
    std::uint64_t words;
    // Counts everything received, the NUL terminators included, and so does hash.
    std::uint64_t bytes;
    std::uint64_t hash;
    // Length of the word still in progress. Unlike word_size it keeps counting when words are not
    // shown and past WORD_PIECE_SIZE.
    std::uint64_t unterminated_bytes;
    bool answering;
    std::size_t word_size;
    unsigned char word[WORD_PIECE_SIZE];
};

enum class parse_result { run, help, invalid };
enum class connection_step { go_on, client_closed, failed, reset_by_us };

unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
unsigned char reply[MAX_REPLY_BYTES];
// Worst case for a full piece: each byte becomes the four characters of \xHH, plus the newline.
char shown_line[WORD_PIECE_SIZE * 4 + 1];

using output_call = ssize_t (*)(int, const void*, std::size_t);

// Repeats the call until all bytes are out, since write and send may accept only part of them. An
// interrupted call is simply retried. False means some of the data may already have gone out.
bool output_all(output_call output, int fd, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = output(fd, next, size);
        if (done < 0 && errno == EINTR)
            continue;
        // A zero result counts as failure too; retrying it could loop forever without progress.
        if (done <= 0)
            return false;
        next += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size)
{
    return output_all(write, fd, data, size);
}

// Gives send the same signature as write so that output_all can drive either. MSG_NOSIGNAL turns a
// vanished client into an EPIPE error instead of a signal.
ssize_t send_without_signal(int fd, const void* data, std::size_t size)
{
    return send(fd, data, size, MSG_NOSIGNAL);
}

bool send_all(int fd, const unsigned char* bytes, std::size_t size)
{
    return output_all(send_without_signal, fd, bytes, size);
}

// The compiler checks every call's format as printf's.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    // vsnprintf returns the length it wanted, not what it stored. It was given 511 bytes, so at
    // most 510 characters are kept and the newline always fits: a 600-character message is cut to
    // 510 and ends at 511.
    std::size_t size =
        static_cast<std::size_t>(length) < sizeof line - 1 ? static_cast<std::size_t>(length) : sizeof line - 2;
    line[size++] = '\n';
    write_all(STDERR_FILENO, line, size);
}

// Accepts decimal digits only: no sign, space or empty text. value is left untouched unless the
// whole text is valid and within min and max.
bool parse_number(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t& value)
{
    if (*text == '\0')
        return false;
    std::uint64_t result = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        std::uint64_t digit_value = static_cast<std::uint64_t>(*digit - '0');
        // Checks the limit before multiplying, so result can't overflow. With max 65536 and result
        // 6553, a next digit 6 gives (65536 - 6) / 10 = 6553 and passes, while 7 gives 6552 and is
        // refused. The first test keeps the unsigned subtraction from wrapping.
        if (digit_value > max || result > (max - digit_value) / 10)
            return false;
        result = result * 10 + digit_value;
    }
    if (result < min)
        return false;
    value = result;
    return true;
}

void set_default_options(listener_options& options)
{
    options.bind_address.s_addr = htonl(INADDR_LOOPBACK);
    options.once = false;
    options.quiet = false;
    options.pace_ms = 0;
    options.reply_bytes = 1;
    options.split_reply = false;
    options.close_after = NEVER;
    options.reset_after = NEVER;
    options.record_path = nullptr;
}

bool is(const char* argument, const char* name)
{
    return std::strcmp(argument, name) == 0;
}

// Must know the same names as takes_value: parse_options only gets here for names listed there,
// and a name listed there but not handled here is reported as invalid.
bool parse_valued_option(const char* name, const char* value, listener_options& options)
{
    if (is(name, "--bind"))
        return inet_pton(AF_INET, value, &options.bind_address) == 1;
    // --delay is a second spelling of --pace that USAGE doesn't list.
    if (is(name, "--pace") || is(name, "--delay"))
        return parse_number(value, 0, MAX_PACE_MS, options.pace_ms);
    if (is(name, "--reply-bytes"))
        return parse_number(value, 1, MAX_REPLY_BYTES, options.reply_bytes);
    if (is(name, "--close-after"))
        return parse_number(value, 0, MAX_WORD_COUNT, options.close_after);
    if (is(name, "--reset-after"))
        return parse_number(value, 0, MAX_WORD_COUNT, options.reset_after);
    if (is(name, "--record")) {
        options.record_path = value;
        return *value != '\0';
    }
    return false;
}

bool takes_value(const char* name)
{
    return is(name, "--bind") || is(name, "--pace") || is(name, "--delay") || is(name, "--reply-bytes") ||
           is(name, "--close-after") || is(name, "--reset-after") || is(name, "--record");
}

// Works left to right and stops at the first --help or first error, so a bad option before --help
// gives invalid. A repeated option overwrites the earlier value.
parse_result parse_options(int argc, char** argv, listener_options& options)
{
    set_default_options(options);
    for (int index = 1; index < argc; ++index) {
        const char* name = argv[index];
        if (is(name, "--help") || is(name, "-h"))
            return parse_result::help;
        if (is(name, "--once"))
            options.once = true;
        else if (is(name, "--quiet"))
            options.quiet = true;
        else if (is(name, "--split-reply"))
            options.split_reply = true;
        else if (!takes_value(name) || index + 1 == argc || !parse_valued_option(name, argv[++index], options))
            return parse_result::invalid;
    }
    return parse_result::run;
}

void sleep_ms(std::uint64_t milliseconds)
{
    // Splits into whole seconds and nanoseconds, as nanosleep requires the latter to stay below
    // one second: 1500 becomes 1 s and 500000000 ns.
    timespec left {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the time remaining in left, so the retry sleeps only the
    // rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Takes the running hash and returns the next one, so hashing a stream chunk by chunk gives the
// same result wherever the chunks are cut. The xor must come before the multiplication for FNV-1a.
std::uint64_t fnv1a64(std::uint64_t hash, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t index = 0; index < size; ++index) {
        hash ^= bytes[index];
        hash *= FNV_PRIME;
    }
    return hash;
}

// Bytes 0x21..0x7E stand as themselves, except the backslash that starts
// every escape; anything else, which would garble a terminal, is \xHH.
std::size_t escape_line(const unsigned char* bytes, std::size_t size, char* line)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    std::size_t length = 0;
    for (std::size_t index = 0; index < size; ++index) {
        unsigned char byte = bytes[index];
        if (byte == '\\') {
            line[length++] = '\\';
            line[length++] = '\\';
        } else if (byte >= 0x21 && byte <= 0x7E) {
            line[length++] = static_cast<char>(byte);
        } else {
            line[length++] = '\\';
            line[length++] = 'x';
            line[length++] = HEX_DIGITS[byte >> 4];
            line[length++] = HEX_DIGITS[byte & 0x0F];
        }
    }
    line[length++] = '\n';
    return length;
}

void show_line(display_outputs& outputs, const unsigned char* bytes, std::size_t size)
{
    std::size_t length = escape_line(bytes, size, shown_line);
    if (!write_all(STDOUT_FILENO, shown_line, length)) {
        report("display: writing standard output failed: %s; words are no longer shown", std::strerror(errno));
        outputs.showing = false;
    }
}

// Receives raw chunks before they are split into words, so the file holds the exact stream, NULs
// included, even with --quiet.
void record_chunk(display_outputs& outputs, const unsigned char* bytes, std::size_t size)
{
    if (outputs.record_fd < 0)
        return;
    if (!write_all(outputs.record_fd, bytes, size)) {
        report("record: write failed: %s; recording stopped", std::strerror(errno));
        close(outputs.record_fd);
        outputs.record_fd = -1;
    }
}

// A full buffer is shown only once the word goes on past it, so a word of
// exactly the buffer's size is still one line.
void collect_word_bytes(client_connection& connection, display_outputs& outputs, const unsigned char* bytes,
                        std::size_t size)
{
    connection.unterminated_bytes += size;
    // A failed show_line clears showing, which ends this loop early; unterminated_bytes was
    // already updated in full above it.
    while (outputs.showing && size > 0) {
        if (connection.word_size == WORD_PIECE_SIZE) {
            show_line(outputs, connection.word, connection.word_size);
            connection.word_size = 0;
        }
        std::size_t room = WORD_PIECE_SIZE - connection.word_size;
        std::size_t taken = size < room ? size : room;
        std::memcpy(connection.word + connection.word_size, bytes, taken);
        connection.word_size += taken;
        bytes += taken;
        size -= taken;
    }
}

// Runs once per NUL, after the bytes before it were collected. An empty word, from two NULs in a
// row, still prints an empty line and counts. The counter goes up before answer_word, which
// therefore sees 1 for the first word.
void finish_word(client_connection& connection, display_outputs& outputs)
{
    if (outputs.showing)
        show_line(outputs, connection.word, connection.word_size);
    connection.word_size = 0;
    connection.unterminated_bytes = 0;
    ++connection.words;
}

bool send_answer(int fd, const listener_options& options)
{
    std::size_t size = static_cast<std::size_t>(options.reply_bytes);
    if (!options.split_reply)
        return send_all(fd, reply, size);
    // The first part takes the odd byte: 5 is sent as 3 and 2. A size of 1 is sent as two single
    // bytes, so two bytes leave in all.
    std::size_t first = (size + 1) / 2;
    std::size_t second = size == 1 ? 1 : size - first;
    if (!send_all(fd, reply, first))
        return false;
    // The pause makes it likely that the client receives the parts in separate reads.
    sleep_ms(SPLIT_REPLY_GAP_MS);
    return send_all(fd, reply, second);
}

bool bytes_waiting(int fd)
{
    unsigned char byte;
    ssize_t peeked;
    do {
        // MSG_PEEK leaves the byte queued for receive_chunk, and MSG_DONTWAIT returns at once when
        // nothing is there. A closed connection yields 0 and counts as nothing waiting.
        peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    return peeked > 0;
}

// Closes only the sending direction: the client sees end of stream, while its further words are
// still received, shown and counted until it closes its side.
void stop_answering(client_connection& connection)
{
    shutdown(connection.fd, SHUT_WR);
    connection.answering = false;
}

// Linger with a zero timeout makes close() send a reset instead of a FIN.
void reset_connection(client_connection& connection)
{
    linger abort_at_once {1, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
    close(connection.fd);
    connection.fd = -1;
}

// Order matters: a connection that no longer answers is neither paced nor reset, and the reset is
// checked before any reply. With close_after 2 and reset_after 5 the reset never comes, because
// answering stops after the second word.
connection_step answer_word(client_connection& connection, const listener_options& options, bool more_buffered)
{
    if (!connection.answering)
        return connection_step::go_on;
    if (connection.words > options.reset_after) {
        reset_connection(connection);
        return connection_step::reset_by_us;
    }
    if (options.pace_ms > 0) {
        sleep_ms(options.pace_ms);
        // A client that waits for each reply has nothing more on its way here. more_buffered
        // covers bytes already taken from the socket in the same chunk, bytes_waiting those still
        // in the kernel.
        if (more_buffered || bytes_waiting(connection.fd))
            report("early: bytes arrived before the reply to word %llu",
                   static_cast<unsigned long long>(connection.words));
    }
    if (!send_answer(connection.fd, options)) {
        report("connection error: %s", std::strerror(errno));
        return connection_step::failed;
    }
    // Tested after the reply went out, so word number close_after is still answered.
    if (connection.words == options.close_after)
        stop_answering(connection);
    return connection_step::go_on;
}

// Records, counts and hashes the whole chunk first, then walks its words. For "ab", NUL, "cd" the
// first pass ends at 2, finishes "ab" and answers with start at 3, so more_buffered is true; the
// second finds no NUL, collects "cd" and leaves it for the next chunk. After a reset or failure
// the remaining words are not counted, though their bytes are.
connection_step take_chunk(client_connection& connection, const listener_options& options,
                           display_outputs& outputs, const unsigned char* chunk, std::size_t size)
{
    record_chunk(outputs, chunk, size);
    connection.bytes += size;
    connection.hash = fnv1a64(connection.hash, chunk, size);
    std::size_t start = 0;
    while (start < size) {
        const void* nul = std::memchr(chunk + start, 0, size - start);
        std::size_t end = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - chunk) : size;
        collect_word_bytes(connection, outputs, chunk + start, end - start);
        if (!nul)
            break;
        start = end + 1;
        finish_word(connection, outputs);
        connection_step step = answer_word(connection, options, start < size);
        if (step != connection_step::go_on)
            return step;
    }
    return connection_step::go_on;
}

connection_step receive_chunk(client_connection& connection, const listener_options& options,
                              display_outputs& outputs)
{
    ssize_t received;
    do {
        // Nothing is received while take_chunk is pacing or replying, so the one shared buffer is
        // not overwritten under it.
        received = recv(connection.fd, receive_buffer, sizeof receive_buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received == 0)
        return connection_step::client_closed;
    if (received < 0) {
        report("connection error: %s", std::strerror(errno));
        return connection_step::failed;
    }
    return take_chunk(connection, options, outputs, receive_buffer, static_cast<std::size_t>(received));
}

// Also reports a reset or failed connection. The tail of an unfinished word is only counted here,
// not shown.
void report_connection_end(const client_connection& connection)
{
    if (connection.unterminated_bytes > 0)
        report("client disconnected mid-word (%llu bytes without NUL)",
               static_cast<unsigned long long>(connection.unterminated_bytes));
    report("connection closed: %llu words, %llu bytes, fnv1a64 %016llx",
           static_cast<unsigned long long>(connection.words), static_cast<unsigned long long>(connection.bytes),
           static_cast<unsigned long long>(connection.hash));
}

void serve_connection(int fd, const listener_options& options, display_outputs& outputs)
{
    client_connection connection {};
    connection.fd = fd;
    connection.hash = FNV_OFFSET_BASIS;
    connection.answering = true;
    // Needs its own check: answer_word compares after the counter has been raised, so it never
    // sees 0.
    if (options.close_after == 0)
        stop_answering(connection);
    connection_step step = connection_step::go_on;
    while (step == connection_step::go_on)
        step = receive_chunk(connection, options, outputs);
    // A reset has already closed the descriptor. Closing the old number again could hit an
    // unrelated one.
    if (connection.fd >= 0)
        close(connection.fd);
    report_connection_end(connection);
}

int open_listening_socket(const in_addr& address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report("socket: %s", std::strerror(errno));
        return -1;
    }
    int on = 1;
    // Lets a restarted listener bind again while connections of the previous run linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(LISTENER_PORT);
    local.sin_addr = address;
    char shown[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, shown, sizeof shown);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        report("bind %s:%u: %s", shown, static_cast<unsigned>(LISTENER_PORT), std::strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        report("listen: %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    report("listening on %s:%u", shown, static_cast<unsigned>(LISTENER_PORT));
    return fd;
}

// Running out of descriptors or memory passes; waiting a little keeps the
// loop from spinning on it meanwhile.
int accept_client(int listening_fd)
{
    for (;;) {
        int fd = accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int on = 1;
            // Without this, the second part of a split reply could be held back until the client
            // acknowledges the first.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        // The client gave up before it was accepted, or a signal arrived; the listening socket
        // itself is still good.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        report("accept: %s", std::strerror(errno));
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
            return -1;
        sleep_ms(100);
    }
}

int open_record_file(const char* path)
{
    // Appends, so the streams of successive connections and runs follow one another with nothing
    // between them.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        report("record: cannot open %s: %s", path, std::strerror(errno));
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    // Writing words to a closed pipe now fails with an error that show_line can report, instead of
    // ending the process.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    listener_options options;
    parse_result parsed = parse_options(argc, argv, options);
    if (parsed == parse_result::help) {
        // The size leaves out the string's terminating NUL.
        write_all(STDOUT_FILENO, USAGE, sizeof USAGE - 1);
        return 0;
    }
    if (parsed == parse_result::invalid) {
        write_all(STDERR_FILENO, USAGE, sizeof USAGE - 1);
        return 2;
    }
    display_outputs outputs {!options.quiet, -1};
    if (options.record_path != nullptr) {
        outputs.record_fd = open_record_file(options.record_path);
        if (outputs.record_fd < 0)
            return 1;
    }
    // Every reply is a prefix of this buffer, so filling it once before the first client is
    // enough.
    std::memset(reply, REPLY_BYTE, sizeof reply);
    int listening_fd = open_listening_socket(options.bind_address);
    if (listening_fd < 0)
        return 1;
    // Clients are served one after another; others wait in the listen backlog. outputs is shared,
    // so an output switched off during one connection stays off for the later ones.
    for (;;) {
        int client_fd = accept_client(listening_fd);
        if (client_fd < 0)
            return 1;
        serve_connection(client_fd, options, outputs);
        if (options.once)
            return 0;
    }
}
