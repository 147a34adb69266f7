// Who holds the web view's places for connections that are not (yet)
// viewers, so that nobody without the token keeps a viewer out: a peer
// holds at most MOST_VISITS_PER_PEER places, all peers MOST_VISITS, and a
// connection that finds its places full takes the place of one still
// waiting for (the rest of) a request: of its own peer where the peer's
// places are full, else of the peer holding the most places, so that a
// peer holding one keeps it however slow its request. Of those, one that
// has sent nothing of its request goes before one that has, the oldest
// first. Only a connection being answered keeps its place for sure, and it
// is answered at once.
//
// All the state is in web_places, touched by one thread alone (the web
// view's admission, web_server.h), the one that reads the holders' sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t MOST_VISITS = 256;
constexpr std::size_t MOST_VISITS_PER_PEER = 32;
constexpr std::size_t NO_PLACE = MOST_VISITS;

struct visit;

enum class place_use { free, waiting, answering };

struct visit_place {
    place_use use;
    std::uint32_t peer;         // IPv4, network byte order
    std::uint64_t waiting_from; // the order in which the places began to wait
    bool spoke;                 // some of its request has come
    visit* holder;
};

struct web_places {
    std::array<visit_place, MOST_VISITS> places;
    std::uint64_t waits_begun;
};

struct place_taken {
    std::size_t place; // NO_PLACE when every place is being answered
    visit* turned_out; // the holder whose place it was, to be closed; nullptr for none
};

// Whether some of the holder's request has come, read or not yet read.
using spoken_test = bool (*)(visit& holder);

// A place for a new connection from `peer`, waiting for its request.
place_taken take_place(web_places& places, std::uint32_t peer, visit* holder, spoken_test has_spoken);

// Some of the holder's request has come.
void note_spoken(web_places& places, std::size_t place);

// The holder waits for (the rest of) a request from now: the newest to go.
void wait_in_place(web_places& places, std::size_t place);

// A whole request came: it is answered, and keeps its place meanwhile.
void answer_in_place(web_places& places, std::size_t place);

void give_up_place(web_places& places, std::size_t place);
