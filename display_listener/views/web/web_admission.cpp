#include "views/web/web_admission.h"

namespace {

bool is_held(const visit_place& place)
{
    return place.use != place_use::free;
}

// How many places each address holds: a small open-addressed table, as
// there are never more addresses than places.
struct address_counts {
    std::array<std::uint32_t, 2 * MOST_VISITS> peers;
    std::array<std::uint16_t, 2 * MOST_VISITS> counts;
};

std::size_t slot_of(address_counts& table, std::uint32_t peer)
{
    const std::uint32_t spread = peer * 2654435761U;
    std::size_t slot = spread % table.peers.size();
    while (table.counts[slot] != 0 && table.peers[slot] != peer)
        slot = (slot + 1) % table.peers.size();
    table.peers[slot] = peer;
    return slot;
}

struct candidates {
    std::uint32_t peer;
    bool of_peer_only; // else of the addresses holding the most places
};

// Where `place` stands to be turned out, the first to go the greatest: its
// address's places, then having sent nothing, then its age.
struct standing {
    std::size_t held;
    bool silent;
    std::uint64_t waiting_from;
};

bool goes_before(const standing& one, const standing& other)
{
    if (one.held != other.held)
        return one.held > other.held;
    if (one.silent != other.silent)
        return one.silent;
    return one.waiting_from < other.waiting_from;
}

// The waiting place to give up among `wanted`, of the address holding the
// most places, silent before spoken, the oldest first; NO_PLACE when none
// waits. Whether a place has spoken is asked of its holder once it is the
// one chosen, as something may have come that it has not yet read.
std::size_t place_to_give_up(web_places& places, const candidates& wanted, spoken_test has_spoken)
{
    address_counts table {};
    std::array<std::uint16_t, MOST_VISITS> slots {};
    for (std::size_t index = 0; index < MOST_VISITS; ++index) {
        const visit_place& place = places.places[index];
        if (!is_held(place))
            continue;
        slots[index] = static_cast<std::uint16_t>(slot_of(table, place.peer));
        ++table.counts[slots[index]];
    }
    for (;;) {
        std::size_t chosen = NO_PLACE;
        standing best {};
        for (std::size_t index = 0; index < MOST_VISITS; ++index) {
            const visit_place& place = places.places[index];
            if (place.use != place_use::waiting || (wanted.of_peer_only && place.peer != wanted.peer))
                continue;
            const standing this_one {table.counts[slots[index]], !place.spoke, place.waiting_from};
            if (chosen == NO_PLACE || goes_before(this_one, best)) {
                chosen = index;
                best = this_one;
            }
        }
        if (chosen == NO_PLACE || places.places[chosen].spoke || !has_spoken(*places.places[chosen].holder))
            return chosen;
        places.places[chosen].spoke = true;
    }
}

} // namespace

place_taken take_place(web_places& places, std::uint32_t peer, visit* holder, spoken_test has_spoken)
{
    std::size_t of_peer = 0;
    std::size_t free_place = NO_PLACE;
    for (std::size_t index = 0; index < MOST_VISITS; ++index) {
        const visit_place& place = places.places[index];
        if (!is_held(place) && free_place == NO_PLACE)
            free_place = index;
        if (is_held(place) && place.peer == peer)
            ++of_peer;
    }
    place_taken taken {free_place, nullptr};
    if (of_peer >= MOST_VISITS_PER_PEER || free_place == NO_PLACE) {
        taken.place = place_to_give_up(places, {peer, of_peer >= MOST_VISITS_PER_PEER}, has_spoken);
        if (taken.place == NO_PLACE)
            return taken;
        taken.turned_out = places.places[taken.place].holder;
    }
    places.places[taken.place] = {place_use::waiting, peer, ++places.waits_begun, false, holder};
    return taken;
}

void note_spoken(web_places& places, std::size_t place)
{
    if (place != NO_PLACE)
        places.places[place].spoke = true;
}

// The new number puts it behind all others waiting, and spoke starts again for the next request.
void wait_in_place(web_places& places, std::size_t place)
{
    if (place == NO_PLACE)
        return;
    places.places[place].use = place_use::waiting;
    places.places[place].waiting_from = ++places.waits_begun;
    places.places[place].spoke = false;
}

void answer_in_place(web_places& places, std::size_t place)
{
    if (place != NO_PLACE)
        places.places[place].use = place_use::answering;
}

// NO_PLACE does nothing here: a holder turned out has it, as its former place is another's now.
void give_up_place(web_places& places, std::size_t place)
{
    if (place != NO_PLACE)
        places.places[place] = {place_use::free, 0, 0, false, nullptr};
}
