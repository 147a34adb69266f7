// A peer without the token that holds every place it can at the web view:
// many connections, each opened again as soon as the listener closes it.
// It runs on a thread of its own until stopped; every wait in it is bounded.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// What each of its connections sends.
enum class hostile_manner {
    silent,   // nothing at all
    asking,   // a request for /app.css every 3 s, kept alive, as a browser would
    partial,  // part of a request line, and then nothing
    flooding, // requests without the token, again and again as fast as it can write
};

struct hostile_settings {
    std::string address; // the web view's
    int port = 0;
    std::vector<std::string> sources; // the addresses it connects from, in turn
    int connections = 256;
    hostile_manner manner = hostile_manner::silent;
};

struct hostile_peer {
    hostile_settings settings;
    std::atomic<bool> stopping {false};
    std::atomic<long> opened {0};   // connections made
    std::atomic<long> answered {0}; // answers read
    std::thread running;
};

// The IPv4 address `dotted`:`port`, as connect and bind take it.
sockaddr_in address_of(const std::string& dotted, int port);

void start_hostile_peer(hostile_peer& peer, const hostile_settings& settings);
void stop_hostile_peer(hostile_peer& peer);
