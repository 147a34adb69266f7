// The table of views: a view is its folder under views/, its row here
// (view_table.cpp) and its line in views/CMakeLists.txt. The command line,
// the usage and the presentation read the rows; nothing else names a view.
#pragma once

#include "view_row.h"

// In the order the usage shows them.
extern const view_table LISTENER_VIEWS;
