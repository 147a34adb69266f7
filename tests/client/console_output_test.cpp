// The client's standard output when it is non-blocking and full, seen
// through the write and poll calls beneath it: a pipe never takes part of a
// short line, and a wait that spins looks the same as one that sleeps from
// outside, so these cases are played here.
#include "platform/file_io.h"
#include "platform/posix/file_calls.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Tries past this many without a wait between are a spin; failed, they end
// the loop that makes them.
constexpr int SPIN_LIMIT = 100;

// A full output that takes `room` bytes once it has been waited for, and is
// full again after each write.
struct full_output {
    std::size_t room = 0;
    bool waited = false;
    int tries_without_wait = 0;
    int longest_spin = 0;
    std::string written;
    std::string waits_elsewhere; // every wait that was not a sleep until output has room
};

full_output output;

ssize_t write_to_full_output(int fd, const void* data, std::size_t size)
{
    if (fd != STDOUT_FILENO) {
        errno = EBADF;
        return -1;
    }
    if (!output.waited) {
        output.longest_spin = std::max(output.longest_spin, ++output.tries_without_wait);
        errno = output.tries_without_wait > SPIN_LIMIT ? EIO : EAGAIN;
        return -1;
    }
    output.waited = false;
    output.tries_without_wait = 0;
    const std::size_t taken = std::min(size, output.room);
    output.written.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
}

// Only a wait on standard output for room, with no time limit or with one,
// is a sleep; a wait elsewhere or one of no time is noted and comes back
// at once, as a wait on a closed input would.
int wait_on_full_output(pollfd* watched, nfds_t count, int timeout_ms)
{
    const bool sleeps =
        count == 1 && watched[0].fd == STDOUT_FILENO && (watched[0].events & POLLOUT) != 0 && timeout_ms != 0;
    if (!sleeps) {
        output.waits_elsewhere += "fd " + std::to_string(count > 0 ? watched[0].fd : -1) + " events " +
                                  std::to_string(count > 0 ? watched[0].events : 0) + " timeout " +
                                  std::to_string(timeout_ms) + "; ";
        return 0;
    }
    output.waited = true;
    watched[0].revents = POLLOUT;
    return 1;
}

class full_standard_output : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = system_file_calls;
        system_file_calls.write = write_to_full_output;
        system_file_calls.poll = wait_on_full_output;
        output = {};
    }
    void TearDown() override
    {
        system_file_calls = saved_;
    }
    file_calls saved_ {};
};

// Each write finds the output full, and then room for `room` bytes only:
// every line arrives whole, each write after a wait in poll on standard
// output, never after a try of its own.
TEST_F(full_standard_output, is_waited_for_in_poll_and_takes_every_byte_however_little_fits)
{
    const std::string line = "Enter the name of the file to be sent to the display listener\n";
    for (const std::size_t room : {std::size_t {1}, std::size_t {7}, line.size() - 1, line.size()}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes at a time");
        output = {};
        output.room = room;
        EXPECT_TRUE(write_output(line.data(), line.size()));
        EXPECT_EQ(output.written, line);
        EXPECT_EQ(output.waits_elsewhere, "");
        EXPECT_EQ(output.longest_spin, 1) << "tries at a full output without a wait between";
    }
}

} // namespace
