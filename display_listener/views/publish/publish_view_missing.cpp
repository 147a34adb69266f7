// The stand-in where the listener is built without the NATS client
// library: the options refuse --publish before this is reached.
#include "views/publish/publish_view.h"

#include "report.h"

bool open_publish_view(const listener_options&, view&)
{
    report("display_listener: --publish: this build has no NATS client library");
    return false;
}
