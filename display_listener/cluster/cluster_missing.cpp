// The stand-ins where the listener is built without the NATS client
// library: the options refuse --publish and --follow before these are reached.
#include "cluster/follower.h"
#include "cluster/publish_view.h"

#include "report.h"

bool open_publish_view(const listener_options&, view&)
{
    report("display_listener: --publish: this build has no NATS client library");
    return false;
}

int run_follower(const listener_options&)
{
    report("display_listener: --follow: this build has no NATS client library");
    return 1;
}
