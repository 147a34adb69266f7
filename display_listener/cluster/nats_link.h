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
#include <mutex>

constexpr std::size_t NATS_NAME_SIZE = MOST_DISPLAY_NAME_CHARACTERS + 40;
constexpr std::size_t NATS_FAILURE_SIZE = 256;
constexpr std::size_t NATS_URL_SIZE = 256;

// What the connection last went through, for the listener's own thread to
// report: the library's threads only note it.
// Each a bit of nats_link::news, so that none is lost before it is reported.
enum class link_news : unsigned {
    none = 0,
    waiting = 1,
    connected = 2,
    disconnected = 4,
    reconnected = 8,
    closed = 16
};

struct nats_link {
    natsOptions* settings = nullptr;
    natsConnection* connection = nullptr; // nullptr until a server is first reached
    jsCtx* jetstream = nullptr;
    std::atomic<unsigned> news {0};
    std::atomic<bool> up {false};
    // Why no server is reached yet, as last said (by the connecting thread),
    // and its text for the listener's thread to report.
    natsStatus told_failure = NATS_OK;
    std::mutex lock;
    char failure[NATS_FAILURE_SIZE] {}; // guarded by lock
    // Called on the library's thread when there is news; may be nullptr.
    void (*notify)(void* context) = nullptr;
    void* notify_context = nullptr;
    // Where the answers to js_PublishAsync go, on the library's thread, and
    // how many may be awaited at once; nullptr where none is published so.
    jsPubAckHandler acknowledged = nullptr;
    void* acknowledged_context = nullptr;
    int64_t most_awaited = 0;
    const char* option = ""; // "--publish" or "--follow", for the report lines
    char stream[NATS_NAME_SIZE];
    char events[NATS_NAME_SIZE]; // display.<NAME>.events.>
    char steer[NATS_NAME_SIZE];
    char name[NATS_NAME_SIZE]; // the connection's, as the servers list it: "display_listener --follow NAME"
    char urls[2048] {};        // as given: "URL,URL,…"
    // The servers last left (leave_nats_server), tried after the others.
    char left[2][NATS_URL_SIZE] {};
};

// Makes ready to connect to `urls` as the options say (credentials, CA);
// false, with the reason reported, where the options cannot work (an
// unreadable file, a bad URL).
bool open_nats_link(const listener_options& options, const char* urls, const char* option, nats_link& link);
// Until it is connected: one try at every server, true once one answers. A
// cluster not reachable yet is news, not a failure. Once connected, the
// connection itself goes from server to server for as long as it is open.
bool connect_nats_link(nats_link& link);
void close_nats_link(nats_link& link);
// Closes the connection to the server it is on (one that answers but cannot
// serve, cut off from the others), so that the next connect_nats_link tries
// every other server first. Its subscriptions end with it, without a word
// to the server (which may not answer); they are destroyed after.
void leave_nats_server(nats_link& link);

// Reports the news since the last call, if any, a line each.
void report_link_news(nats_link& link);

// display.<NAME>.events.<kind>
void event_subject(const nats_link& link, message_kind kind, char (&subject)[NATS_NAME_SIZE]);
// The kind of a message on `subject`, one of the link's events; false for none.
bool event_kind(const nats_link& link, const char* subject, message_kind& kind);

// The library's text for a failure, with JetStream's code where it gave one.
const char* nats_failure_text(natsStatus status);
