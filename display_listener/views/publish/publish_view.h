// The publishing view: every message the presentation's views get (word,
// state, context), made as the page gets it, published in order to the
// presentation's JetStream stream, and the steering requests of the
// followers' pages taken as the web view takes its page's commands.
//
// Publishing never holds the presentation: a thread of the view's own
// keeps a window of messages sent and not yet acknowledged, each with its
// id (the stream keeps a copy sent again once) and its predecessor's (the
// stream takes it only after that one), and after a failure sends again
// from the first not acknowledged, in order, so that a node's failure
// loses nothing and reorders nothing. At most MOST_PENDING_MESSAGES wait;
// past that, new ones are dropped and the status says so.
#pragma once

#include "display/view.h"
#include "options.h"

#include <cstddef>

constexpr std::size_t MOST_PENDING_MESSAGES = 4096;

// Starts linking to the options' --publish servers and fills `shown`; false,
// with the reason reported, when it cannot (the options cannot work, or
// this build has no NATS client library).
bool open_publish_view(const listener_options& options, view& shown);

// Its row in the table of views.
extern const view_row PUBLISH_VIEW;
