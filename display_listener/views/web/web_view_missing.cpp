// The stand-in where the listener is built without the web view's library.
#include "views/web/web_view.h"

#include "report.h"

bool open_web_view(const listener_options&, view&)
{
    report("display_listener: --web: this build has no web view (Boost was not found)");
    return false;
}

void relay_web_message(message_kind, const char*, std::size_t) {}
