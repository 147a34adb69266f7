// The stand-in where the listener is built without the NATS client
// library: the options refuse --follow before this is reached.
#include "cluster/follower.h"

#include "report.h"

int run_follower(const listener_options&)
{
    report("display_listener: --follow: this build has no NATS client library");
    return 1;
}
