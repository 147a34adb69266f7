// A peer without the token that holds every place it can at the web view:
// many connections, each opened again as soon as the listener closes it.
// It runs on a thread of its own until stopped; every wait in it is bounded.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct hostile_settings {
    std::string address; // the web view's
    int port = 0;
    std::vector<std::string> sources; // the addresses it connects from, in turn
    int connections = 256;
    // Each connection asks for /app.css every 3 s, kept alive, as a browser
    // would; else it sends nothing at all.
    bool asking = false;
};

struct hostile_peer {
    hostile_settings settings;
    std::atomic<bool> stopping {false};
    std::atomic<long> opened {0};   // connections made
    std::atomic<long> answered {0}; // answers read (asking)
    std::thread running;
};

void start_hostile_peer(hostile_peer& peer, const hostile_settings& settings);
void stop_hostile_peer(hostile_peer& peer);
