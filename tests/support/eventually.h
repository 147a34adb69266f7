// The one way a test waits for something: asking again and again, within a
// limit sized for a loaded two-core machine, and saying at the end what it
// saw when the wait was in vain.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

// What happens at once on an idle machine may take many times as long on a
// loaded one of two cores, under an emulator or Wine: a wait gives it this.
constexpr std::chrono::milliseconds LOADED_MACHINE_WAIT {60000};

// A pause that is part of what a test does (a peer slow on purpose), never
// a wait for something to happen: that is eventually's.
inline void sleep_ms(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Until `condition` holds, at most `limit`; a failure names `what` and gives
// what `seen` describes.
template <typename condition_type, typename seen_type>
testing::AssertionResult eventually(condition_type condition, std::chrono::milliseconds limit,
                                    const std::string& what, seen_type seen)
{
    using clock_type = std::chrono::steady_clock;
    const auto started = clock_type::now();
    std::chrono::milliseconds step {2};
    while (!condition()) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
        if (waited > limit)
            return testing::AssertionFailure()
                   << "waited " << waited.count() << " ms in vain for " << what << "; seen: " << seen();
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds {50});
    }
    return testing::AssertionSuccess();
}

template <typename condition_type>
testing::AssertionResult eventually(condition_type condition, std::chrono::milliseconds limit,
                                    const std::string& what)
{
    return eventually(condition, limit, what, [] { return std::string("(nothing more to say)"); });
}
