// The listener's one loop on the machine's clock: each pass waits until the
// nearest deadline and no less, so that none finds nothing to do, and calls
// what is ready in the order it was added.
#include "loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A source with a deadline of its own and no handle, which notes each call.
struct timed_source {
    std::uint64_t due_us;
    std::vector<std::uint64_t> called_at; // the loop's time of each call
    std::vector<loop_wake> whys;
    std::string name;
    std::string* calls; // every source's names, in the order called
};

loop_watch watch_timed(void* context)
{
    const timed_source& source = *static_cast<timed_source*>(context);
    return {NO_SOCKET, false, source.called_at.empty() ? source.due_us : NO_DEADLINE};
}

loop_step call_timed(void* context, loop_wake why)
{
    timed_source& source = *static_cast<timed_source*>(context);
    source.called_at.push_back(loop_now_us());
    source.whys.push_back(why);
    if (source.calls != nullptr)
        *source.calls += source.name;
    return loop_step::go_on;
}

void add_timed(timed_source& source)
{
    ASSERT_TRUE(loop_add({watch_timed, call_timed, &source, false}));
}

class listener_loop : public testing::Test {
protected:
    void SetUp() override
    {
        loop_clear();
    }
    void TearDown() override
    {
        loop_clear();
    }
};

// Deadlines a part of a millisecond away: a wait rounded down wakes before
// the deadline, and then spins through waits of 0 ms that find nothing.
TEST_F(listener_loop, a_pass_waits_until_its_deadline_and_no_pass_finds_nothing)
{
    for (const std::uint64_t away_us : {300u, 1500u, 2700u, 10900u}) {
        SCOPED_TRACE(std::to_string(away_us) + " µs away");
        loop_clear();
        timed_source source {now_us() + away_us, {}, {}, "a", nullptr};
        add_timed(source);
        int passes = 0;
        while (source.called_at.empty() && passes < 100000) {
            ASSERT_EQ(loop_wait_once(), loop_step::go_on);
            ++passes;
        }
        EXPECT_EQ(passes, 1) << "passes that found nothing before the deadline";
        ASSERT_EQ(source.whys.size(), 1u);
        EXPECT_EQ(source.whys[0], loop_wake::due);
        EXPECT_GE(source.called_at[0], source.due_us);
    }
}

// The far deadline is the first source's: a loop that took it would wait
// for it, and call the near one a whole second late.
TEST_F(listener_loop, the_nearest_deadline_is_served_first_whichever_source_has_it)
{
    const std::uint64_t start = now_us();
    timed_source far {start + 1000000, {}, {}, "far", nullptr};
    timed_source near {start + 20000, {}, {}, "near", nullptr};
    add_timed(far);
    add_timed(near);
    ASSERT_EQ(loop_wait_once(), loop_step::go_on);
    ASSERT_EQ(near.called_at.size(), 1u) << "the near deadline not served in the first pass";
    EXPECT_LT(near.called_at[0], far.due_us) << "the near deadline served only at the far one";
    EXPECT_TRUE(far.called_at.empty() || far.called_at[0] >= far.due_us) << "the far one called before its time";
    while (far.called_at.empty())
        ASSERT_EQ(loop_wait_once(), loop_step::go_on);
    EXPECT_GE(far.called_at[0], far.due_us);
}

// Sources ready in the same pass are called in the order they were added,
// whatever their deadlines: the feed's before the presentation's, say.
TEST_F(listener_loop, the_sources_ready_together_are_called_in_the_order_added)
{
    std::string calls;
    const std::uint64_t start = now_us();
    timed_source sources[] = {
        {start + 3000, {}, {}, "a", &calls},
        {start + 1000, {}, {}, "b", &calls},
        {start + 2000, {}, {}, "c", &calls},
        {start + 1000, {}, {}, "d", &calls},
    };
    for (timed_source& source : sources)
        add_timed(source);
    while (now_us() < start + 3000) {
    }
    ASSERT_EQ(loop_wait_once(), loop_step::go_on);
    EXPECT_EQ(calls, "abcd");
}

} // namespace
