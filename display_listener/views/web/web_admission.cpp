/*
 * Keeps a fixed table of places and picks who loses one when there is no room. A place goes from
 * free to waiting when taken, to answering once a request is whole, back to waiting for the next
 * request, and to free when given up. Each wait gets the next number of waits_begun, so the lowest
 * number is the oldest wait.
 */
#include "views/web/web_admission.h"

namespace {

bool is_held(const visit_place& place)
{
    return place.use != place_use::free;
}

// Which waiting places may be given up; peer matters only while of_peer_only is set.
struct candidates {
    std::uint32_t peer;
    bool of_peer_only;
    bool silent_only; // of those that have sent nothing of their request
};

// The oldest place waiting for a request among `wanted`; NO_PLACE when none waits.
std::size_t oldest_waiting(const web_places& places, const candidates& wanted)
{
    std::size_t oldest = NO_PLACE;
    for (std::size_t index = 0; index < MOST_VISITS; ++index) {
        const visit_place& place = places.places[index];
        if (place.use != place_use::waiting || (wanted.of_peer_only && place.peer != wanted.peer) ||
            (wanted.silent_only && place.spoke))
            continue;
        if (oldest == NO_PLACE || place.waiting_from < places.places[oldest].waiting_from)
            oldest = index;
    }
    return oldest;
}

// The oldest that has sent nothing, asking each in turn whether something
// has come that it has not yet read; else the oldest of all.
std::size_t place_to_give_up(web_places& places, candidates wanted, spoken_test has_spoken)
{
    // Each turn returns or marks one place as spoken, which takes it out of the search, so the
    // loop ends. If waits 5 and 9 look silent but 5 has unread bytes, 5 is marked and 9 goes,
    // though newer.
    for (;;) {
        const std::size_t oldest = oldest_waiting(places, wanted);
        if (oldest == NO_PLACE)
            break;
        if (!has_spoken(*places.places[oldest].holder))
            return oldest;
        places.places[oldest].spoke = true;
    }
    wanted.silent_only = false;
    return oldest_waiting(places, wanted);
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
    // A peer holding 32 gives up one of its own even while other places are free; a peer below
    // that, with all 256 held, may take anyone's.
    if (of_peer >= MOST_VISITS_PER_PEER || free_place == NO_PLACE) {
        taken.place = place_to_give_up(places, {peer, of_peer >= MOST_VISITS_PER_PEER, true}, has_spoken);
        if (taken.place == NO_PLACE)
            return taken;
        // Read before the entry is overwritten below. The caller must clear the old holder's place
        // number, or its destructor would free the newcomer's place.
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
