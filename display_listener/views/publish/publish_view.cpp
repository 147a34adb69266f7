#include "views/publish/publish_view.h"

#include "cluster/nats_link.h"
#include "command_ring.h"
#include "report.h"
#include "views/web/web_messages.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

// An acknowledgement takes milliseconds: one lost with its node is waited
// for half a second, and the message sent again (the stream stores it once,
// by its id). Each try after a failure waits twice as long, up to 4 s, so
// that a cluster slow to answer is given the time it takes.
constexpr int64_t PUBLISH_WAIT_MS = 500;
constexpr int64_t MOST_PUBLISH_WAIT_MS = 4000;
constexpr int RETRY_PAUSE_MS = 200;
constexpr int64_t STREAM_MOST_MESSAGES = 100000;
constexpr int64_t NANOSECONDS_A_SECOND = 1000000000;
constexpr int64_t STREAM_MOST_AGE_NS = int64_t {24} * 3600 * NANOSECONDS_A_SECOND;
constexpr int64_t CLUSTER_REPLICAS = 3;
constexpr std::size_t MESSAGE_ID_SIZE = 48;
constexpr std::size_t RUN_ID_BYTES = 8;

struct outgoing_message {
    message_kind kind;
    std::string json;
    std::uint64_t number; // of this listener's run, in its message id
};

// What the publishing thread went through, reported on the listener's thread.
enum class publish_news { none, failing, publishing, dropping };

struct publish_state {
    nats_link link;
    command_ring steering;
    std::mutex lock;
    std::condition_variable woken;
    std::deque<outgoing_message> pending; // guarded by lock
    bool stopping = false;                // guarded by lock
    std::uint64_t next_number = 1;        // the listener's thread's alone
    std::atomic<publish_news> news {publish_news::none};
    char failure[REPORT_LINE_SIZE] {}; // guarded by lock
    std::atomic<std::uint64_t> dropped {0};
    char run_id[2 * RUN_ID_BYTES + 1] {};
    natsSubscription* steer_requests = nullptr;
    thread_handle thread {};
};

publish_state* running_publisher = nullptr;

void wake_for_news(void* context)
{
    wake_listener(static_cast<publish_state*>(context)->steering);
}

void tell(publish_state& publisher, publish_news news)
{
    if (publisher.news.exchange(news) != news)
        wake_listener(publisher.steering);
}

void enqueue(message_kind kind, std::string&& json)
{
    publish_state& publisher = *running_publisher;
    {
        std::lock_guard<std::mutex> held(publisher.lock);
        if (publisher.pending.size() < MOST_PENDING_MESSAGES) {
            publisher.pending.push_back({kind, std::move(json), publisher.next_number++});
            publisher.woken.notify_one();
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

void note_failure(publish_state& publisher, const char* what, natsStatus status, jsErrCode code)
{
    {
        std::lock_guard<std::mutex> held(publisher.lock);
        static_cast<void>(std::snprintf(publisher.failure, sizeof publisher.failure, "%s: %s (%d)", what,
                                        nats_failure_text(status), static_cast<int>(code)));
    }
    tell(publisher, publish_news::failing);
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

bool publish_one(publish_state& publisher, const outgoing_message& message, int64_t wait_ms)
{
    char subject[NATS_NAME_SIZE];
    event_subject(publisher.link, message.kind, subject);
    char message_id[MESSAGE_ID_SIZE];
    static_cast<void>(std::snprintf(message_id, sizeof message_id, "%s-%llu", publisher.run_id,
                                    static_cast<unsigned long long>(message.number)));
    jsPubOptions settings;
    jsPubOptions_Init(&settings);
    settings.MaxWait = wait_ms;
    settings.MsgId = message_id;
    settings.ExpectStream = publisher.link.stream;
    jsPubAck* acknowledged = nullptr;
    jsErrCode code {};
    natsStatus status = js_Publish(&acknowledged, publisher.link.jetstream, subject, message.json.data(),
                                   static_cast<int>(message.json.size()), &settings, &code);
    jsPubAck_Destroy(acknowledged);
    if (status != NATS_OK)
        note_failure(publisher, "cannot publish", status, code);
    return status == NATS_OK;
}

// Waits for the next message and returns a copy of it, leaving it first in
// line until it is published; false once the view closes.
bool next_message(publish_state& publisher, outgoing_message& next, int wait_ms)
{
    std::unique_lock<std::mutex> held(publisher.lock);
    auto ready = [&] { return publisher.stopping || !publisher.pending.empty(); };
    if (wait_ms < 0)
        publisher.woken.wait(held, ready);
    else
        publisher.woken.wait_for(held, std::chrono::milliseconds(wait_ms), ready);
    if (publisher.stopping || publisher.pending.empty())
        return false;
    next = publisher.pending.front();
    return true;
}

void published_first(publish_state& publisher)
{
    std::lock_guard<std::mutex> held(publisher.lock);
    publisher.pending.pop_front();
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

void run_publisher(void* argument)
{
    auto& publisher = *static_cast<publish_state*>(argument);
    bool stream_ready = false;
    bool steering_taken = false;
    bool failing = false;
    int64_t wait_ms = PUBLISH_WAIT_MS;
    while (!is_stopping(publisher)) {
        if (!connect_nats_link(publisher.link)) {
            pause_a_while(publisher);
            continue;
        }
        if (!stream_ready)
            stream_ready = make_stream_ready(publisher);
        if (stream_ready && !steering_taken)
            steering_taken = listen_for_steering(publisher);
        outgoing_message next;
        if (!stream_ready || !steering_taken) {
            failing = true;
            pause_a_while(publisher);
            continue;
        }
        if (!next_message(publisher, next, -1))
            continue;
        if (!publish_one(publisher, next, wait_ms)) {
            failing = true;
            wait_ms = std::min(2 * wait_ms, MOST_PUBLISH_WAIT_MS);
            pause_a_while(publisher);
            continue;
        }
        wait_ms = PUBLISH_WAIT_MS;
        published_first(publisher);
        if (failing)
            tell(publisher, publish_news::publishing);
        failing = false;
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

void stop_publisher(publish_state& publisher)
{
    {
        std::lock_guard<std::mutex> held(publisher.lock);
        publisher.stopping = true;
        publisher.woken.notify_all();
    }
    join_thread(publisher.thread);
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
