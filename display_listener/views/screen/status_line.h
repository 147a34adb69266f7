// The screen's status line: the presentation's state as fields, as many as
// fit the line, the most wanted first.
#pragma once

#include "display/view.h"

#include <cstddef>

constexpr std::size_t STATUS_FIELD_SIZE = WAITING_ON_SIZE + 16;
constexpr int STATUS_FIELD_GAP = 2;

// A field of the status line: its text, and an alternative when the whole
// does not fit ("" for none). Fields are shown in their order, yet given
// room by their rank: the paused state first, then the speed.
struct status_field {
    char text[STATUS_FIELD_SIZE];
    char shorter[STATUS_FIELD_SIZE];
    int rank;
    bool shown;
};

enum field_name { STATE, SPEED, SHOWN, RATE, TIME, WHERE, QUEUED, CONNECT, VIEWERS, FIELD_COUNT };

struct status_line {
    status_field fields[FIELD_COUNT];
};

// Makes the fields of `state` (`steps_back` of the word on show) and marks
// shown those that fit `width` columns, one column in from the left and
// STATUS_FIELD_GAP apart; the columns left over.
int lay_out_status(const presentation_state& state, std::size_t steps_back, int width, status_line& line);
