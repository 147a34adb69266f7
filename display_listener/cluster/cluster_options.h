// The options of the link to a NATS cluster, for the publish view's row:
// what is read into listener_options, and what the options ask of one
// another.
#pragma once

#include "options.h"

#include <cstddef>

extern const view_option* const CLUSTER_OPTIONS;
extern const std::size_t CLUSTER_OPTION_COUNT;
// The usage's section on the cluster, or the line that this build has none.
extern const char* const CLUSTER_USAGE;

bool set_cluster_option(const view_option& option, const char* value, listener_options& options);

// What the cluster's options ask of one another; false with the reason
// reported.
bool cluster_options_fit(const listener_options& options);
