// The floor: one byte there and one byte back per round trip, nothing else.
//
//   bench_ping_pong serve        answers every byte until the client closes,
//                                then writes "N round trips" on stderr
//   bench_ping_pong ping COUNT   makes COUNT round trips, then closes
#include "loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int serve()
{
    const int client = accept_one_from_loopback();
    if (client < 0)
        return 1;
    unsigned long round_trips = 0;
    char byte = 0;
    while (recv(client, &byte, 1, 0) == 1) {
        if (send(client, &byte, 1, MSG_NOSIGNAL) != 1)
            return report_failure("send", 1);
        ++round_trips;
    }
    close(client);
    return std::fprintf(stderr, "%lu round trips\n", round_trips) > 0 ? 0 : 1;
}

int ping(unsigned long count)
{
    const int server = connect_to_loopback();
    if (server < 0)
        return 1;
    char byte = 0;
    for (unsigned long made = 0; made < count; ++made) {
        if (send(server, &byte, 1, MSG_NOSIGNAL) != 1)
            return report_failure("send", 1);
        if (recv(server, &byte, 1, 0) != 1)
            return report_failure("recv", 1);
    }
    close(server);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0)
        return serve();
    if (argc == 3 && std::strcmp(argv[1], "ping") == 0)
        return ping(std::strtoul(argv[2], nullptr, 10));
    (void)std::fputs("usage: bench_ping_pong serve | ping COUNT\n", stderr);
    return 2;
}
