#include "cluster/cluster_viewers.h"

#include "support/private_network.h"
#include "support/process.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string word_text(const std::string& json)
{
    auto unquoted = [&](const char* name) {
        std::string text = field_text(json, name);
        return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
    };
    return unquoted("before") + unquoted("focus") + unquoted("after");
}

} // namespace

void watching_viewer::read_until(long long last)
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
        words.push_back({field_number(message, "n"), word_text(message), std::chrono::steady_clock::now()});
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

std::vector<std::string> write_word_file(const std::string& path, std::size_t count)
{
    std::vector<std::string> words;
    for (std::size_t index = 1; index <= count; ++index)
        words.push_back("word" + std::to_string(index));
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
