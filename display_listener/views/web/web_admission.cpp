#include "views/web/web_admission.h"

namespace {

bool is_held(const visit_place& place)
{
    return place.use != place_use::free;
}

// The oldest place waiting for a request, of `peer` only when `of_peer`;
// NO_PLACE when none waits.
std::size_t oldest_waiting(const web_places& places, std::uint32_t peer, bool of_peer)
{
    std::size_t oldest = NO_PLACE;
    for (std::size_t index = 0; index < MOST_VISITS; ++index) {
        const visit_place& place = places.places[index];
        if (place.use != place_use::waiting || (of_peer && place.peer != peer))
            continue;
        if (oldest == NO_PLACE || place.waiting_from < places.places[oldest].waiting_from)
            oldest = index;
    }
    return oldest;
}

} // namespace

place_taken take_place(web_places& places, std::uint32_t peer, visit* holder)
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
        taken.place = oldest_waiting(places, peer, of_peer >= MOST_VISITS_PER_PEER);
        if (taken.place == NO_PLACE)
            return taken;
        taken.turned_out = places.places[taken.place].holder;
    }
    places.places[taken.place] = {place_use::waiting, peer, ++places.waits_begun, holder};
    return taken;
}

void wait_in_place(web_places& places, std::size_t place)
{
    if (place == NO_PLACE)
        return;
    places.places[place].use = place_use::waiting;
    places.places[place].waiting_from = ++places.waits_begun;
}

void answer_in_place(web_places& places, std::size_t place)
{
    if (place != NO_PLACE)
        places.places[place].use = place_use::answering;
}

void give_up_place(web_places& places, std::size_t place)
{
    if (place != NO_PLACE)
        places.places[place] = {place_use::free, 0, 0, nullptr};
}
