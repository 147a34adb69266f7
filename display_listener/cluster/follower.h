// A listener that follows: it serves no client of its own, takes the
// presentation --display NAME from the cluster's stream and serves it on
// its web view as the publishing listener serves its own. Its pages'
// commands go to the publisher as requests (none with --no-steer); what
// they change comes back in the stream.
#pragma once

#include "options.h"

// Runs until the listener is ended (by a signal); 1, with the reason
// reported, when it cannot start.
int run_follower(const listener_options& options);
