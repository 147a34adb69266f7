#include "views/publish/publish_view.h"

#include "cluster/nats_link.h"
#include "command_ring.h"
#include "report.h"
#include "views/web/web_messages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Messages go out MOST_IN_FLIGHT at a time, each answered by the stream on
// its own: at 1500 words a minute (some 60 messages a second) and 200 ms of
// round trip, twelve are on the way; the rest of the window takes a client's
// first burst. An acknowledgement takes a round trip: one not come within
// half a second is taken as lost with its node, and the messages from the
// first not acknowledged are sent again in order, each with its id (the
// stream keeps a copy once) and the id of the one before it (the stream
// takes a message only after its predecessor, so that none overtakes a lost
// one). After a failure one message at a time is tried, the wait before the
// next try doubling from 100 ms to 3.2 s, and its acknowledgement's from
// 500 ms to 4 s, so that a cluster slow to answer is given the time it takes.
constexpr std::uint64_t MOST_IN_FLIGHT = 32;
// Those of rounds given up may still be awaited by the library.
constexpr int64_t MOST_AWAITED = 16 * MOST_IN_FLIGHT;
constexpr int64_t PUBLISH_WAIT_MS = 500;
constexpr int64_t MOST_PUBLISH_WAIT_MS = 4000;
constexpr int64_t FIRST_RETRY_PAUSE_MS = 100;
constexpr int64_t MOST_RETRY_PAUSE_MS = 3200;
constexpr int RETRY_PAUSE_MS = 200;
constexpr int64_t STREAM_MOST_MESSAGES = 100000;
constexpr int64_t NANOSECONDS_A_SECOND = 1000000000;
constexpr int64_t STREAM_MOST_AGE_NS = int64_t {24} * 3600 * NANOSECONDS_A_SECOND;
constexpr int64_t CLUSTER_REPLICAS = 3;
constexpr std::size_t MESSAGE_ID_SIZE = 48;
constexpr std::size_t RUN_ID_BYTES = 8;
constexpr char MESSAGE_ID_HEADER[] = "Nats-Msg-Id";

using publish_clock = std::chrono::steady_clock;

struct outgoing_message {
    message_kind kind {};
    std::string json;
    std::uint64_t sent_round = 0; // the try it was last sent in
};

// What the publishing thread went through, reported on the listener's thread.
enum class publish_news { none, failing, publishing, dropping };

// The messages waiting, numbered from 1 in this listener's run (the number
// is in each one's id), held in a ring by number: from `oldest`, the first
// the stream has not acknowledged, to `next_number`, the next to come.
// Those before `next_to_send` are on their way in the current round; a
// failure starts a new round at `oldest`.
struct publish_state {
    nats_link link;
    command_ring steering;
    std::mutex lock;
    std::condition_variable woken;
    outgoing_message pending[MOST_PENDING_MESSAGES]; // guarded by lock, as the numbers below
    std::uint64_t oldest = 1;
    std::uint64_t next_number = 1;
    std::uint64_t next_to_send = 1;
    std::uint64_t round_start = 1; // sent without its predecessor's id: all before it are stored
    std::uint64_t sending = 0;     // the message being handed to the library, 0 for none
    std::uint64_t round = 1;
    int failures = 0; // one after another, none acknowledged between
    publish_clock::time_point resume_at {};
    bool link_was_up = false;
    bool stopping = false;
    std::atomic<publish_news> news {publish_news::none};
    char failure[REPORT_LINE_SIZE] {}; // guarded by lock
    std::atomic<std::uint64_t> dropped {0};
    char run_id[2 * RUN_ID_BYTES + 1] {};
    natsSubscription* steer_requests = nullptr;
    thread_handle thread {};
};

publish_state* running_publisher = nullptr;

outgoing_message& slot(outgoing_message (&pending)[MOST_PENDING_MESSAGES], std::uint64_t number)
{
    return pending[number % MOST_PENDING_MESSAGES];
}

void tell(publish_state& publisher, publish_news news)
{
    if (publisher.news.exchange(news) != news)
        wake_listener(publisher.steering);
}

// Sends again from the first message not acknowledged; with the lock held.
void start_round(publish_state& publisher)
{
    ++publisher.round;
    publisher.next_to_send = publisher.oldest;
    publisher.round_start = publisher.oldest;
    publisher.woken.notify_all();
}

// On the library's thread. A connection made again sends the messages not
// acknowledged at once: those sent to the node that went may be lost.
void wake_for_news(void* context)
{
    auto& publisher = *static_cast<publish_state*>(context);
    {
        std::lock_guard<std::mutex> held(publisher.lock);
        const bool up = publisher.link.up.load();
        if (up && !publisher.link_was_up)
            start_round(publisher);
        publisher.link_was_up = up;
        publisher.woken.notify_all();
    }
    wake_listener(publisher.steering);
}

void enqueue(message_kind kind, std::string&& json)
{
    publish_state& publisher = *running_publisher;
    {
        std::lock_guard<std::mutex> held(publisher.lock);
        const std::uint64_t first_held =
            publisher.sending != 0 ? std::min(publisher.sending, publisher.oldest) : publisher.oldest;
        if (publisher.next_number - first_held < MOST_PENDING_MESSAGES) {
            outgoing_message& message = slot(publisher.pending, publisher.next_number++);
            message.kind = kind;
            message.json = std::move(json);
            message.sent_round = 0;
            publisher.woken.notify_all();
            return;
        }
    }
    publisher.dropped.fetch_add(1);
    tell(publisher, publish_news::dropping);
}

void publish_word(const presented_word& word)
{
    send_word_message(word, enqueue);
}

void publish_state_message(const presentation_state& state)
{
    send_state_message(state, enqueue);
}

void publish_context(const char* const* words, std::size_t count)
{
    send_context_message(words, count, enqueue);
}

// A follower's page asked: its command goes to the presentation, and the
// follower is told it was taken.
void on_steer_request(natsConnection* connection, natsSubscription*, natsMsg* request, void* closure)
{
    presentation_command command {};
    const bool known = read_page_command(
        std::string_view(natsMsg_GetData(request), static_cast<std::size_t>(natsMsg_GetDataLength(request))),
        command);
    if (known)
        give_command(static_cast<publish_state*>(closure)->steering, command);
    if (natsMsg_GetReply(request) != nullptr)
        natsConnection_PublishString(connection, natsMsg_GetReply(request), known ? "taken" : "unknown");
    natsMsg_Destroy(request);
}

// With the lock held.
void note_failure_held(publish_state& publisher, const char* what, const char* text, int code)
{
    static_cast<void>(std::snprintf(publisher.failure, sizeof publisher.failure, "%s: %s (%d)", what, text, code));
    tell(publisher, publish_news::failing);
}

void note_failure(publish_state& publisher, const char* what, natsStatus status, jsErrCode code)
{
    std::lock_guard<std::mutex> held(publisher.lock);
    note_failure_held(publisher, what, nats_failure_text(status), static_cast<int>(code));
}

int64_t doubled(int64_t first, int times, int64_t most)
{
    int64_t wait = first;
    for (int time = 0; time < times && wait < most; ++time)
        wait *= 2;
    return std::min(wait, most);
}

// Message `number` of round `round` was not stored: unless a later round
// has begun, the next starts after a pause, with one message at a time.
// False where it counts no more. With the lock held.
bool publish_failed(publish_state& publisher, std::uint64_t number, std::uint64_t round)
{
    if (number < publisher.oldest || round != publisher.round)
        return false;
    publisher.resume_at =
        publish_clock::now() +
        std::chrono::milliseconds(doubled(FIRST_RETRY_PAUSE_MS, publisher.failures, MOST_RETRY_PAUSE_MS));
    ++publisher.failures;
    start_round(publisher);
    return true;
}

// Message `number` is stored, and so is every one before it, since the
// stream takes each only after its predecessor. With the lock held.
void publish_stored(publish_state& publisher, std::uint64_t number)
{
    if (number < publisher.oldest)
        return;
    publisher.oldest = number + 1;
    if (publisher.next_to_send < publisher.oldest)
        publisher.next_to_send = publisher.oldest;
    if (publisher.round_start < publisher.oldest)
        publisher.round_start = publisher.oldest;
    if (publisher.failures > 0)
        tell(publisher, publish_news::publishing);
    publisher.failures = 0;
    publisher.woken.notify_all();
}

// The number in a message's id, "RUN-NUMBER"; 0 for none.
std::uint64_t message_number(natsMsg* message)
{
    const char* id = nullptr;
    if (message == nullptr || natsMsgHeader_Get(message, MESSAGE_ID_HEADER, &id) != NATS_OK || id == nullptr)
        return 0;
    const char* dash = std::strrchr(id, '-');
    return dash == nullptr ? 0 : std::strtoull(dash + 1, nullptr, 10);
}

// On the library's thread, for each message's answer or its time out.
// cppcheck-suppress constParameter ; the library's type of handler
void on_acknowledgement(jsCtx*, natsMsg* message, jsPubAck* acknowledged, jsPubAckErr* failed, void* closure)
{
    const std::uint64_t number = message_number(message);
    {
        auto& publisher = *static_cast<publish_state*>(closure);
        std::lock_guard<std::mutex> held(publisher.lock);
        if (number != 0 && acknowledged != nullptr) {
            publish_stored(publisher, number);
        } else if (number != 0 && failed != nullptr &&
                   publish_failed(publisher, number, slot(publisher.pending, number).sent_round)) {
            note_failure_held(publisher, "cannot publish",
                              failed->ErrText != nullptr ? failed->ErrText : natsStatus_GetText(failed->Err),
                              static_cast<int>(failed->ErrCode));
        }
    }
    natsMsg_Destroy(message);
}

bool add_stream(publish_state& publisher, int64_t replicas, jsErrCode& code)
{
    const char* subjects[] = {publisher.link.events};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = publisher.link.stream;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.MaxMsgs = STREAM_MOST_MESSAGES;
    config.MaxAge = STREAM_MOST_AGE_NS;
    config.Discard = js_DiscardOld;
    config.Storage = js_FileStorage;
    config.Replicas = replicas;
    jsStreamInfo* info = nullptr;
    natsStatus status = js_AddStream(&info, publisher.link.jetstream, &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status != NATS_OK && code != JSStreamReplicasNotSupportedErr && code != JSInsufficientResourcesErr)
        note_failure(publisher, "cannot make the stream", status, code);
    return status == NATS_OK;
}

// The stream there, made where it is missing: on every node of a cluster
// (three), on the one where the server stands alone.
bool make_stream_ready(publish_state& publisher)
{
    jsErrCode code {};
    jsStreamInfo* info = nullptr;
    natsStatus status = js_GetStreamInfo(&info, publisher.link.jetstream, publisher.link.stream, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status == NATS_OK)
        return true;
    if (code != JSStreamNotFoundErr) {
        note_failure(publisher, "cannot find the stream", status, code);
        return false;
    }
    if (add_stream(publisher, CLUSTER_REPLICAS, code))
        return true;
    if (code != JSStreamReplicasNotSupportedErr && code != JSInsufficientResourcesErr)
        return false;
    return add_stream(publisher, 1, code);
}

bool listen_for_steering(publish_state& publisher)
{
    natsStatus status = natsConnection_Subscribe(&publisher.steer_requests, publisher.link.connection,
                                                 publisher.link.steer, on_steer_request, &publisher);
    if (status != NATS_OK)
        note_failure(publisher, "cannot take steering requests", status, jsErrCode {});
    return status == NATS_OK;
}

void write_message_id(const publish_state& publisher, std::uint64_t number, char (&id)[MESSAGE_ID_SIZE])
{
    static_cast<void>(
        std::snprintf(id, sizeof id, "%s-%llu", publisher.run_id, static_cast<unsigned long long>(number)));
}

// What the next message to send is, taken under the lock.
struct send_order {
    std::uint64_t number;
    std::uint64_t round;
    bool after_predecessor; // the stream must hold the one before it last
    int64_t wait_ms;
};

bool may_send(const publish_state& publisher)
{
    const std::uint64_t window = publisher.failures > 0 ? 1 : MOST_IN_FLIGHT;
    return publisher.link_was_up && publisher.next_to_send < publisher.next_number &&
           publisher.next_to_send - publisher.oldest < window && publish_clock::now() >= publisher.resume_at;
}

// Waits until a message may go (the window open, the link up, no pause);
// false once the view closes.
bool next_to_send(publish_state& publisher, send_order& order)
{
    std::unique_lock<std::mutex> held(publisher.lock);
    while (!publisher.stopping && !may_send(publisher)) {
        if (publish_clock::now() < publisher.resume_at)
            publisher.woken.wait_until(held, publisher.resume_at);
        else
            publisher.woken.wait(held);
    }
    if (publisher.stopping)
        return false;
    order.number = publisher.next_to_send++;
    order.round = publisher.round;
    order.after_predecessor = order.number != publisher.round_start;
    order.wait_ms = doubled(PUBLISH_WAIT_MS, publisher.failures, MOST_PUBLISH_WAIT_MS);
    slot(publisher.pending, order.number).sent_round = order.round;
    publisher.sending = order.number;
    return true;
}

// Hands the message to the library, which sends it and calls
// on_acknowledgement with its answer; the message stays in the ring (the
// listener's thread writes past it only) until it is acknowledged.
void send_one(publish_state& publisher, const send_order& order)
{
    const outgoing_message& message = slot(publisher.pending, order.number);
    char subject[NATS_NAME_SIZE];
    event_subject(publisher.link, message.kind, subject);
    char message_id[MESSAGE_ID_SIZE];
    char predecessor_id[MESSAGE_ID_SIZE];
    write_message_id(publisher, order.number, message_id);
    write_message_id(publisher, order.number - 1, predecessor_id);
    jsPubOptions settings;
    jsPubOptions_Init(&settings);
    settings.MaxWait = order.wait_ms;
    settings.MsgId = message_id;
    settings.ExpectStream = publisher.link.stream;
    if (order.after_predecessor)
        settings.ExpectLastMsgId = predecessor_id;
    natsStatus status = js_PublishAsync(publisher.link.jetstream, subject, message.json.data(),
                                        static_cast<int>(message.json.size()), &settings);
    std::lock_guard<std::mutex> held(publisher.lock);
    publisher.sending = 0;
    if (status != NATS_OK && publish_failed(publisher, order.number, order.round))
        note_failure_held(publisher, "cannot publish", nats_failure_text(status), 0);
}

bool is_stopping(publish_state& publisher)
{
    std::lock_guard<std::mutex> held(publisher.lock);
    return publisher.stopping;
}

void pause_a_while(publish_state& publisher)
{
    std::unique_lock<std::mutex> held(publisher.lock);
    publisher.woken.wait_for(held, std::chrono::milliseconds(RETRY_PAUSE_MS), [&] { return publisher.stopping; });
}

// The stream and the steering subscription, once connected; false after a
// pause where they are not there yet.
bool make_link_ready(publish_state& publisher, bool& stream_ready, bool& steering_taken)
{
    if (!connect_nats_link(publisher.link)) {
        pause_a_while(publisher);
        return false;
    }
    if (!stream_ready)
        stream_ready = make_stream_ready(publisher);
    if (stream_ready && !steering_taken)
        steering_taken = listen_for_steering(publisher);
    if (stream_ready && steering_taken)
        return true;
    pause_a_while(publisher);
    return false;
}

void run_publisher(void* argument)
{
    auto& publisher = *static_cast<publish_state*>(argument);
    bool stream_ready = false;
    bool steering_taken = false;
    while (!is_stopping(publisher)) {
        if (!make_link_ready(publisher, stream_ready, steering_taken))
            continue;
        send_order order {};
        if (next_to_send(publisher, order))
            send_one(publisher, order);
    }
}

void report_publish_news(publish_state& publisher)
{
    switch (publisher.news.exchange(publish_news::none)) {
    case publish_news::failing: {
        // Copied first: the report becomes a state, which this view publishes.
        char failure[REPORT_LINE_SIZE];
        {
            std::lock_guard<std::mutex> held(publisher.lock);
            std::memcpy(failure, publisher.failure, sizeof failure);
        }
        report("display_listener: --publish: %s; the presentation goes on, its messages wait (at most %zu)",
               failure, MOST_PENDING_MESSAGES);
        break;
    }
    case publish_news::publishing:
        report("display_listener: --publish: publishing to %s again, nothing lost", publisher.link.stream);
        break;
    case publish_news::dropping:
        report("display_listener: --publish: %llu messages dropped: %zu were waiting for the cluster",
               static_cast<unsigned long long>(publisher.dropped.load()), MOST_PENDING_MESSAGES);
        break;
    case publish_news::none:
        break;
    }
}

void take_steering(command_sink act)
{
    publish_state& publisher = *running_publisher;
    clear_wake(publisher.steering);
    report_link_news(publisher.link);
    report_publish_news(publisher);
    take_commands(publisher.steering, act);
}

// The messages on their way are given a moment to be stored, and their
// answers to come before the state they go to is gone.
void stop_publisher(publish_state& publisher)
{
    {
        std::lock_guard<std::mutex> held(publisher.lock);
        publisher.stopping = true;
        publisher.woken.notify_all();
    }
    join_thread(publisher.thread);
    if (publisher.link.jetstream == nullptr)
        return;
    jsPubOptions settings;
    jsPubOptions_Init(&settings);
    settings.MaxWait = PUBLISH_WAIT_MS;
    static_cast<void>(js_PublishAsyncComplete(publisher.link.jetstream, &settings));
}

void close_publish_view()
{
    publish_state* publisher = running_publisher;
    stop_publisher(*publisher);
    natsSubscription_Destroy(publisher->steer_requests);
    close_nats_link(publisher->link);
    close_command_ring(publisher->steering);
    delete publisher;
    running_publisher = nullptr;
}

bool make_run_id(publish_state& publisher)
{
    unsigned char bytes[RUN_ID_BYTES];
    if (!random_bytes(bytes, sizeof bytes)) {
        report("display_listener: --publish: no random bytes for the messages' ids: %s", last_error_text());
        return false;
    }
    for (std::size_t index = 0; index < RUN_ID_BYTES; ++index)
        static_cast<void>(std::snprintf(publisher.run_id + 2 * index, 3, "%02x", bytes[index]));
    return true;
}

bool start_publisher(publish_state& publisher, const listener_options& options)
{
    if (!make_run_id(publisher) || !open_command_ring(publisher.steering, "--publish"))
        return false;
    publisher.link.notify = wake_for_news;
    publisher.link.notify_context = &publisher;
    publisher.link.acknowledged = on_acknowledgement;
    publisher.link.acknowledged_context = &publisher;
    publisher.link.most_awaited = MOST_AWAITED;
    if (!open_nats_link(options, options.publish_urls, "--publish", publisher.link))
        return false;
    if (start_thread(run_publisher, &publisher, publisher.thread))
        return true;
    report("display_listener: --publish: no thread to publish from: %s", last_error_text());
    close_nats_link(publisher.link);
    return false;
}

} // namespace

bool open_publish_view(const listener_options& options, view& shown)
{
    running_publisher = new publish_state;
    if (!start_publisher(*running_publisher, options)) {
        close_command_ring(running_publisher->steering);
        delete running_publisher;
        running_publisher = nullptr;
        return false;
    }
    shown = {
        .input = running_publisher->steering.wake.waited,
        .take_input = take_steering,
        .show_word = publish_word,
        .show_state = publish_state_message,
        .show_context = publish_context,
        .close = close_publish_view,
    };
    return true;
}
