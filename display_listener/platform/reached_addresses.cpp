/*
 * A nonzero bound is the only address given; zero gives those list_ipv4_addresses finds, or
 * loopback if none.
 */
#include "platform/listener_platform.h"

std::size_t addresses_reaching(std::uint32_t bound, std::uint32_t (&addresses)[MOST_ADDRESSES])
{
    if (bound != 0) {
        addresses[0] = bound;
        return 1;
    }
    std::size_t count = list_ipv4_addresses(addresses);
    if (count == 0 && parse_ipv4("127.0.0.1", addresses[0]))
        count = 1;
    return count;
}
