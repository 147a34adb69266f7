// The listener's link to a NATS cluster: one connection that keeps trying
// every server given, for as long as the listener runs, and the names a
// presentation has there. The stream DISPLAY_<NAME> keeps its messages on
// display.<NAME>.events.<kind> (a kind of web_messages.h); steering
// requests go to display.<NAME>.steer.
#pragma once

#include "options.h"
#include "views/web/web_messages.h"

#include <nats/nats.h>

#include <atomic>
#include <cstddef>

constexpr std::size_t NATS_NAME_SIZE = MOST_DISPLAY_NAME_CHARACTERS + 40;

// What the connection last went through, for the listener's own thread to
// report: the library's threads only note it.
enum class link_news { none, waiting, connected, disconnected, reconnected, closed };

struct nats_link {
    natsConnection* connection = nullptr;
    jsCtx* jetstream = nullptr;
    std::atomic<link_news> news {link_news::none};
    std::atomic<bool> up {false};
    // Called on the library's thread when there is news; may be nullptr.
    void (*notify)(void* context) = nullptr;
    void* notify_context = nullptr;
    const char* option = ""; // "--publish" or "--follow", for the report lines
    char stream[NATS_NAME_SIZE];
    char events[NATS_NAME_SIZE]; // display.<NAME>.events.>
    char steer[NATS_NAME_SIZE];
};

// Connects to `urls` as the options say (credentials, CA) and keeps at it:
// a cluster not reachable yet is news, not a failure. False, with the reason
// reported, only where the options cannot work (an unreadable file, a bad URL).
bool open_nats_link(const listener_options& options, const char* urls, const char* option, nats_link& link);
void close_nats_link(nats_link& link);

// Reports the news since the last call, if any, as one line.
void report_link_news(nats_link& link);

// display.<NAME>.events.<kind>
void event_subject(const nats_link& link, message_kind kind, char (&subject)[NATS_NAME_SIZE]);
// The kind of a message on `subject`, one of the link's events; false for none.
bool event_kind(const nats_link& link, const char* subject, message_kind& kind);

// The library's text for a failure, with JetStream's code where it gave one.
const char* nats_failure_text(natsStatus status);
