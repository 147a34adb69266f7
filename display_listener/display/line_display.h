// The default display: each word on its own line on standard output, the
// reports on standard error. Made for pipes, logs and tests.
#pragma once

#include "display/display.h"

// `showing` false: nothing on standard output, the reports still go out.
display open_line_display(bool showing);
