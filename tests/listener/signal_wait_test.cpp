/*
 * Raises signals in the test process itself and checks that one which came before a wait began
 * still ends that wait, but just one wait and one signal_came.
 */
#include "platform/listener_platform.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Far longer than a noted signal may leave the wait running.
constexpr int A_LONG_WAIT_MS = 20'000;

struct noted_signals : testing::Test {
    void SetUp() override
    {
        // Has to come before any raise: by default SIGTERM and SIGHUP would end the test program.
        watch_signals(true);
    }
    void TearDown() override
    {
        watch_signals(false);
    }
};

TEST_F(noted_signals, end_a_wait_that_begins_after_they_came)
{
    const struct {
        int number;
        noted_signal noted;
    } cases[] = {{SIGTERM, noted_signal::quit}, {SIGHUP, noted_signal::quit}, {SIGWINCH, noted_signal::resize}};
    for (const auto& each : cases) {
        // raise returns after the handler has run, so the signal precedes the wait.
        ASSERT_EQ(std::raise(each.number), 0);
        bool ready = false;
        socket_handle none = NO_SOCKET;
        ASSERT_EQ(wait_for_any(&none, &ready, 1, A_LONG_WAIT_MS), wait_result::interrupted)
            << "signal " << each.number;
        EXPECT_TRUE(signal_came(each.noted)) << "signal " << each.number;
        EXPECT_FALSE(signal_came(each.noted)) << "read once, signal " << each.number;
    }
}

TEST_F(noted_signals, once_taken_leave_the_next_wait_to_its_time)
{
    ASSERT_EQ(std::raise(SIGTERM), 0);
    bool ready = false;
    socket_handle none = NO_SOCKET;
    ASSERT_EQ(wait_for_any(&none, &ready, 1, A_LONG_WAIT_MS), wait_result::interrupted);
    // No signal_came in between: the interrupted wait alone uses up the wake-up, so this one lasts
    // its 10 ms.
    EXPECT_EQ(wait_for_any(&none, &ready, 1, 10), wait_result::timed_out);
}

} // namespace
