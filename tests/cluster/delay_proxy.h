// A TCP proxy of the test's own between a NATS client and one server: each
// byte is passed on a fixed time after it came, both ways, as over a link
// between two cities; and what the server answers to the client's inboxes
// (the stream's acknowledgements among them) can be dropped on the way,
// as when a node fails between storing a message and answering it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

struct delay_proxy {
    std::string listen_address; // dotted, port 4222 as the servers'
    std::string server_address;
    std::chrono::milliseconds delay {30};
    std::atomic<bool> drop_answers {false};
    std::atomic<bool> refusing {false}; // while set, connections are closed at once, as by a node stopped
    std::atomic<int> answers_dropped {0};
    std::atomic<int> events_published {0}; // the client's messages to display.*
    std::atomic<int> connections {0};      // open now
    std::atomic<bool> stopping {false};
    int listening = -1;
    std::thread runner;
};

// Listens on `proxy.listen_address`:4222 and passes every connection on to
// `proxy.server_address`:4222 from a thread of its own; false where it
// cannot listen.
bool start_delay_proxy(delay_proxy& proxy);
void stop_delay_proxy(delay_proxy& proxy);
