/*
 * Records the words a page shows its viewer and checks them against the words of a file written
 * here. A reader thread runs read_until, which fills the viewer's words and states under its lock;
 * last_number, saw_paused and check_words take the same lock, so a test can look while reading
 * goes on. The other functions prepare the private network and scratch folder of a test and fetch
 * a page from a port on 127.0.0.1.
 */
#include "cluster/cluster_viewers.h"

#include "support/private_network.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string word_text(const std::string& json)
{
    // Cuts the first and last character of the value as its quotes; a value shorter than two
    // characters stays whole, or size() - 2 would wrap round.
    auto unquoted = [&](const char* name) {
        std::string text = field_text(json, name);
        return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
    };
    return unquoted("before") + unquoted("focus") + unquoted("after");
}

} // namespace

// A word too long for the display comes in parts of one number, each but
// the last saying more_after; its text is theirs together, and it counts as
// seen when its first part came.
void watching_viewer::read_until(long long last)
{
    std::string first_parts;
    auto first_received = std::chrono::steady_clock::time_point {};
    for (;;) {
        std::string message = next_message(client);
        const auto received = std::chrono::steady_clock::now();
        if (message.empty())
            break;
        // Taken only after next_message returns, so that waiting for a message never blocks a test
        // that calls last_number or saw_paused.
        std::lock_guard<std::mutex> held(lock);
        if (message.find("\"type\":\"state\"") != std::string::npos)
            states.push_back(message);
        if (message.find("\"type\":\"word\"") == std::string::npos || field_number(message, "back") != 0)
            continue;
        if (word_text(message).empty())
            continue; // no word on show: between clients
        if (first_parts.empty())
            first_received = received;
        first_parts += word_text(message);
        if (message.find("\"more_after\":true") != std::string::npos)
            continue;
        words.push_back({field_number(message, "n"), first_parts, first_received});
        first_parts.clear();
        // At or past `last`, so a viewer that missed that very word stops too instead of waiting
        // out its time limit.
        if (words.back().number >= last)
            break;
    }
    ended = true;
}

long long watching_viewer::last_number()
{
    std::lock_guard<std::mutex> held(lock);
    return words.empty() ? 0 : words.back().number;
}

bool watching_viewer::saw_paused()
{
    std::lock_guard<std::mutex> held(lock);
    return !states.empty() && field_text(states.back(), "paused") == "true";
}

std::string check_words(watching_viewer& viewer, const std::vector<std::string>& file_words, long long last)
{
    std::lock_guard<std::mutex> held(viewer.lock);
    if (viewer.words.empty())
        return "no word";
    // Counting starts at the first word this viewer saw, not at 1: words 3, 4, 5 with `last` 5
    // leave `expected` at 6, which is last + 1. A gap or a repeat fails at the word where the
    // count breaks.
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

std::vector<std::string> write_word_file(const std::string& path, std::size_t count, std::size_t long_every)
{
    std::vector<std::string> words;
    // The index at the end keeps the words different, and starting it at 1 puts word n at words[n
    // - 1], where check_words looks. long_every is tested first because index % 0 is undefined.
    for (std::size_t index = 1; index <= count; ++index)
        words.push_back((long_every != 0 && index % long_every == 0 ? "31415926535897932384" : "word") +
                        std::to_string(index));
    std::ofstream file(path);
    for (const std::string& word : words)
        file << word << ' ';
    file << '\n';
    return words;
}

std::string enter_cluster_room(std::string& folder)
{
    if (access(NATS_SERVER_PROGRAM, X_OK) != 0)
        return "nats-server is not installed (Debian's package nats-server)";
    std::string reason;
    if (!enter_private_network(reason))
        return reason;
    folder = make_scratch_folder();
    unsetenv("DISPLAY_LISTENER_TOKEN");
    return "";
}

std::string monitoring_page(int port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The limit holds for each read, not for the whole answer; a read that runs out of time ends
    // the loop below with what came so far.
    timeval limit {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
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
