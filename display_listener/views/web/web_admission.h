// Who holds the web view's places for connections that are not (yet)
// viewers, so that nobody without the token keeps a viewer out: a peer
// holds at most MOST_VISITS_PER_PEER places, all peers MOST_VISITS, and a
// connection that finds its places full takes the place of the oldest one
// still waiting for (the rest of) a request, of its own peer where the
// peer's places are full, of anyone's otherwise; one that has sent nothing
// of its request goes before one that has. Only a connection being
// answered keeps its place for sure, and it is answered at once.
//
// All the state is in web_places, shared by the web threads: each call is
// made under its lock. Whether a holder has spoken is what its own thread
// noted as its bytes came, so that no thread reads another's socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr std::size_t MOST_VISITS = 256;
constexpr std::size_t MOST_VISITS_PER_PEER = 32;
constexpr std::size_t NO_PLACE = MOST_VISITS;

struct visit;

enum class place_use { free, waiting, answering };

struct visit_place {
    place_use use;
    std::uint32_t peer;         // IPv4, network byte order
    std::uint64_t waiting_from; // the order in which the places began to wait
    bool spoke;                 // some of its request has come, or its thread has not yet looked
    visit* holder;
};

struct web_places {
    std::mutex lock; // around each call below
    std::array<visit_place, MOST_VISITS> places;
    std::uint64_t waits_begun;
};

struct place_taken {
    std::size_t place; // NO_PLACE when every place is being answered
    visit* turned_out; // the holder whose place it was, to be closed; nullptr for none
};

// A place for a new connection from `peer`, waiting for its request; it
// counts as having spoken until its own thread has looked.
place_taken take_place(web_places& places, std::uint32_t peer, visit* holder);

// Whether the place is still the holder's, not given to a newer one.
bool holds_place(const web_places& places, std::size_t place, const visit* holder);

// Some of the holder's request has come.
void note_spoken(web_places& places, std::size_t place);

// The holder waits for (the rest of) a request from now: the newest to go.
void wait_in_place(web_places& places, std::size_t place);

// A whole request came: it is answered, and keeps its place meanwhile.
void answer_in_place(web_places& places, std::size_t place);

void give_up_place(web_places& places, std::size_t place);
