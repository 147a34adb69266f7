// The stand-in where the listener is built without a curses library.
#include "views/screen/screen_view.h"

#include "report.h"

bool open_screen_view(const listener_options&, view&)
{
    report("display_listener: --screen: " SCREEN_MISSING "; --web [ADDR:]PORT shows the words in a browser");
    return false;
}
