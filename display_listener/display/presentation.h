// The one presentation of the paced views: it owns the time (which word is
// shown, for how long, paused or running, at what speed), the words shown
// before, and what the status says, and tells every view the same thing at
// the same time. For the listener it is a display like any other.
#pragma once

#include "display/display.h"
#include "display/view.h"
#include "view_row.h" // MOST_VIEWS

#include <cstddef>
#include <cstdint>

struct presentation_settings {
    std::uint64_t words_per_minute;
    // True where no view shows the report lines in place of standard error.
    bool reports_to_standard_error;
    std::uint64_t words_at_a_time = 1; // 1 to MOST_WORDS_AT_A_TIME
};

// Takes the `count` views (at most MOST_VIEWS), opened already, and fills
// `shown` with the display that paces words on them. Its deadline and the
// views' inputs are added to the listener's loop, whose clock it reads.
void open_presentation(const view* views, std::size_t count, const presentation_settings& settings,
                       display& shown);
