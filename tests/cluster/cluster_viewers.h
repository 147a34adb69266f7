// What the cluster's tests share: a viewer of a follower's page read on a
// thread of its own, the check of the words it saw, and the file of words
// wordfeed sends to the publisher.
#pragma once

#include "web/viewer_client.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A word a viewer was shown: its number, its text, and when it came.
struct seen_word {
    long long number;
    std::string text;
    std::chrono::steady_clock::time_point received;
};

// A page's WebSocket on one follower, read on a thread of its own until it
// has seen the word numbered `last` or nothing comes for the viewer's time
// limit, so that no viewer falls behind while the test looks at another.
// The words a viewer steps back to (while paused) are left out.
struct watching_viewer {
    viewer_client client;
    std::thread reader;
    std::mutex lock;
    std::vector<seen_word> words;
    std::vector<std::string> states;
    std::atomic<bool> ended {false};

    void read_until(long long last);
    long long last_number();
    bool saw_paused();
};

// "" when the viewer saw the words numbered from its first to `last`, each
// once, in order, each with its text; else what went wrong.
std::string check_words(watching_viewer& viewer, const std::vector<std::string>& file_words, long long last);

// Writes `count` words, each different ("word1 word2 …"), to `path`, and
// returns them; every `long_every`th one (none for 0) a number too long for
// the display, which shows it in parts ("3141592653589793238410"), and which
// no hyphenation dictionary splits.
std::vector<std::string> write_word_file(const std::string& path, std::size_t count, std::size_t long_every = 0);

constexpr char NATS_SERVER_PROGRAM[] = "/usr/sbin/nats-server";

// What a test of a cluster starts in: a network of its own, a fresh folder
// in `folder`, no token from the environment. "" once there, else why the
// test cannot run (to skip it with).
std::string enter_cluster_room(std::string& folder);
// The body of GET `path` from a nats-server's monitoring port on 127.0.0.1;
// "" when it does not answer within 2 s.
std::string monitoring_page(int port, const std::string& path);
