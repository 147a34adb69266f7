// The stand-in where the listener is built without a curses library.
#include "views/screen/screen_view.h"

#include "report.h"

bool open_screen_view(const listener_options&, view&)
{
    report("display_listener: --screen: this build has no full-screen display (no curses library was found)");
    return false;
}
