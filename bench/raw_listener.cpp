// The listener's floor: one client, one blocking recv and one 1-byte send a
// word, nothing shown. Writes the counts of what it received as the
// listener does: "connection closed: W words, B bytes, fnv1a64 H".
#include "loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t RECEIVE_SIZE = 65536;
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

unsigned char received[RECEIVE_SIZE];

} // namespace

int main()
{
    const int client = accept_one_from_loopback();
    if (client < 0)
        return 1;
    const unsigned char answer = 0x06;
    std::uint64_t words = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hash = FNV_OFFSET_BASIS;
    for (;;) {
        ssize_t got = recv(client, received, sizeof received, 0);
        if (got == 0)
            break;
        if (got < 0)
            return report_failure("recv", 1);
        for (ssize_t index = 0; index < got; ++index) {
            hash = (hash ^ received[index]) * FNV_PRIME;
            if (received[index] != 0)
                continue;
            ++words;
            if (send(client, &answer, 1, MSG_NOSIGNAL) != 1)
                return report_failure("send", 1);
        }
        bytes += static_cast<std::uint64_t>(got);
    }
    close(client);
    return std::fprintf(stderr,
                        "connection closed: %" PRIu64 " words, %" PRIu64 " bytes, fnv1a64 %016" PRIx64 "\n", words,
                        bytes, hash) > 0
               ? 0
               : 1;
}
