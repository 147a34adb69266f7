#include "cluster/follower.h"

#include "cluster/nats_link.h"
#include "command_ring.h"
#include "loop.h"
#include "report.h"
#include "views/web/message_check.h"
#include "views/web/web_messages.h"
#include "views/web/web_view.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr std::uint64_t LOOK_AGAIN_US = 100000;
// The consumer's server sends a heartbeat whenever it has delivered nothing
// for this long, and the library says when two in a row are missed: a
// consumer lost with its server, deleted, or behind a server cut off from
// the others is then told from a presentation that is only paused, within
// half a second. It is made again after the last message relayed.
constexpr int64_t HEARTBEAT_NS = 200'000'000;
// A consumer is waited for this long; one not made in time is asked again.
constexpr int64_t CONSUMER_WAIT_MS = 300;
// A server that answers for the stream but makes no consumer in this many
// tries in a row (cut off from JetStream's leader) is left all the same.
constexpr int MOST_FAILED_TRIES = 3;
// A server cut off from the others still sends the heartbeats of a consumer
// it holds, which has nothing more to deliver. So after this long without a
// message the stream's state is asked for, through that server: one that
// does not answer within PROBE_WAIT_US cannot serve, and is left; where the
// stream went on past what the consumer delivered, the consumer is made
// again. While the presentation is paused, a question every half second.
constexpr std::uint64_t SILENCE_US = 300000;
constexpr std::uint64_t PROBE_WAIT_US = 400000;
// The numbers of the probe's and the presence question's answer subjects:
// steering requests start at 2.
constexpr std::uint64_t PROBE_NUMBER = 0;
constexpr std::uint64_t PRESENCE_NUMBER = 1;
// Whether a publisher is there is asked this often, as a request on the
// steering subject that no publisher takes as a command; a publisher that
// ended leaves no one to answer, which the servers say at once. Two such
// answers in a row, and the pages are told it has ended.
constexpr std::uint64_t PRESENCE_EVERY_US = 1000000;
constexpr int ABSENT_ANSWERS = 2;
constexpr char PRESENCE_QUESTION[] = "present";
// Added to the states a follower's pages get: the publisher's state relayed
// (with the count of this follower's viewers), or the follower's own while
// no publisher is there.
constexpr char FOLLOWING_FIELD[] = ",\"follower\":\"following\"";
constexpr char WAITING_FIELD[] = ",\"follower\":\"waiting\"";
constexpr char VIEWERS_FIELD[] = ",\"viewers\":";
constexpr char STREAM_INFO_SUBJECT[] = "$JS.API.STREAM.INFO.";
constexpr char LAST_SEQUENCE_FIELD[] = "\"last_seq\":";
// An ephemeral consumer whose follower has gone is dropped by its server.
constexpr int64_t CONSUMER_LEFT_NS = 5'000'000'000;
// A steering request unanswered this long is given up, and said so.
constexpr std::uint64_t STEER_WAIT_US = 2000000;
// At most this many requests wait for their answers at once.
constexpr std::size_t MOST_STEER_REQUESTS = MOST_WAITING_COMMANDS;
// "_INBOX.<id>." and a request's number, or '*'.
constexpr std::size_t INBOX_PREFIX_SIZE = 64;
constexpr std::size_t ANSWER_SUBJECT_SIZE = INBOX_PREFIX_SIZE + 24;
constexpr int MOST_HELD_MESSAGES = 1 << 20;
// Between two messages of a backlog (after a node's failover, say): the web
// view gives a viewer more than 32 messages behind only the current ones,
// and a backlog relayed faster than the web thread writes it would make
// every viewer skip to them. Its thread writes a message to a viewer in
// some 5 us (bench/cluster.sh): 5 ms a message at 1,000 viewers, 10 at the
// 2,000 it takes. A word's few messages (word, state, context) are no
// backlog: pausing between them would delay the next word.
constexpr std::uint64_t CATCHING_UP_US_A_VIEWER = 5;
constexpr std::uint64_t BACKLOG_MESSAGES = 8;
// A publisher's message id, "<run>-<number>": its run tells one publisher's
// words from the next one's, whose numbers start again from 1.
constexpr std::size_t RUN_ID_SIZE = 48;
constexpr char MESSAGE_ID_HEADER[] = "Nats-Msg-Id";

// A steering request sent, waiting for the publisher's answer; its slot is
// its number modulo MOST_STEER_REQUESTS.
struct steer_request {
    std::uint64_t number = 0; // 0: the slot is free
    presentation_command command {};
    std::uint64_t due_us = 0;
};

// The answer that came to a slot, from the library's thread: the request's
// number, and whether the server said no publisher takes requests at all.
struct steer_answer {
    std::atomic<std::uint64_t> number {0};
    std::atomic<bool> nobody_there {false};
};

struct follower_state {
    nats_link link;
    view web {};
    // Held while a message is told from a repeat and relayed: a consumer
    // made again delivers on a thread of its own, maybe while the callback
    // of the one it replaces still runs.
    std::mutex relaying;
    bool steers = true;
    natsSubscription* events = nullptr;
    // Set by the library's thread when the consumer's heartbeats stop, or
    // its messages skip one: it is made again.
    std::atomic<natsSubscription*> watched {nullptr};
    std::atomic<bool> consumer_lost {false};
    // The consumer's own number of the last message it delivered (guarded
    // by relaying): one skipped is a message lost on the way.
    std::uint64_t consumer_sequence = 0;
    // The question of the stream's state (PROBE_NUMBER) and its answer,
    // from the library's thread: the stream's last sequence, or none.
    std::uint64_t probe_due_us = 0; // 0: none asked
    int failed_tries = 0;           // to make a consumer, on this server
    std::uint64_t next_probe_us = 0;
    std::atomic<bool> probe_answered {false};
    std::atomic<bool> probe_refused {false};
    std::atomic<std::uint64_t> probed_last_sequence {0};
    // The stream's sequence of the last message relayed: a message at or
    // before it is one the consumer delivered again, and a subscription made
    // again starts after it.
    std::atomic<std::uint64_t> last_sequence {0};
    // The last word relayed (guarded by relaying): one again, or one before
    // it, is a repeat, unless it is a word stepped back to or the word in
    // hand come back to; a word's parts share its number.
    char word_run[RUN_ID_SIZE] {};
    std::uint64_t word_number = 0;
    std::uint64_t word_hash = 0;
    std::atomic<std::uint64_t> last_relayed_us {0};
    std::atomic<std::uint64_t> viewers {0};
    bool told_waiting = false;
    std::uint64_t next_look_us = 0;
    // The requests go out with a reply subject under one inbox of the
    // follower's, and nothing waits for their answers: the loop looks at them.
    natsSubscription* answers = nullptr;
    char answer_prefix[INBOX_PREFIX_SIZE] {}; // "<inbox>."
    std::uint64_t next_request = 2;
    // Whether a publisher is there (guarded by relaying, with the
    // publisher's last state as it came and as this follower's pages get it).
    bool waiting_for_publisher = true;
    std::string publisher_state;
    std::string shown_state;
    std::uint64_t next_presence_us = 0;
    std::atomic<int> absent_answers {0};
    char told_why[REPORT_LINE_SIZE] {}; // what the follower's own state says
    std::array<steer_request, MOST_STEER_REQUESTS> asked {};
    std::array<steer_answer, MOST_STEER_REQUESTS> answered {};
};

follower_state* running_follower = nullptr;

// A backlog waits: in the stream, not yet delivered, or delivered and
// queued here for this callback.
bool catching_up(natsSubscription* events, const jsMsgMetaData& about)
{
    int queued = 0;
    int bytes = 0;
    if (natsSubscription_GetPending(events, &queued, &bytes) != NATS_OK)
        queued = 0;
    return about.NumPending + static_cast<std::uint64_t>(queued) >= BACKLOG_MESSAGES;
}

// A message's bytes, to tell one word's message sent twice from its parts.
std::uint64_t message_hash(const char* data, std::size_t size)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t index = 0; index < size; ++index)
        hash = (hash ^ static_cast<unsigned char>(data[index])) * 1099511628211ULL;
    return hash;
}

// The run of the publisher that sent the message, "" where it gave no id.
void message_run(natsMsg* message, char (&run)[RUN_ID_SIZE])
{
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, MESSAGE_ID_HEADER, &id) != NATS_OK || id == nullptr)
        id = "";
    const char* dash = std::strrchr(id, '-');
    const int length = dash != nullptr ? static_cast<int>(dash - id) : static_cast<int>(std::strlen(id));
    static_cast<void>(std::snprintf(run, sizeof run, "%.*s", length, id));
}

// A word already relayed: its number before the last one's, or the last
// one's very message again. A word stepped back to comes before the word in
// hand, and the word in hand comes back after it.
bool is_repeated_word(follower_state& follower, natsMsg* message, const checked_message& word, std::uint64_t hash)
{
    char run[RUN_ID_SIZE];
    message_run(message, run);
    if (std::strcmp(run, follower.word_run) != 0) {
        std::memcpy(follower.word_run, run, sizeof run);
        follower.word_number = 0;
        follower.word_hash = 0;
    }
    if (word.steps_back == 0 && (word.number < follower.word_number ||
                                 (word.number == follower.word_number && hash == follower.word_hash)))
        return true;
    if (word.steps_back == 0)
        follower.word_number = word.number;
    follower.word_hash = hash;
    return false;
}

// A message no publisher could have sent, or a word relayed already: said,
// a line a second for each reason, the others counted.
void report_dropped(std::uint64_t sequence, message_kind kind, const char* why, std::size_t reason)
{
    static std::array<report_limit, 5> limits;
    report_limited(limits[reason % limits.size()], loop_now_us(),
                   "display_listener: --follow: message %llu of the stream (%s) dropped: %s",
                   static_cast<unsigned long long>(sequence), message_kind_name(kind), why);
}

// The publisher's last state as this follower's pages get it: with the
// count of their own viewers, and saying so. Under relaying.
void show_publisher_state(follower_state& follower)
{
    std::string& shown = follower.shown_state;
    shown = follower.publisher_state;
    const std::size_t field = shown.find(VIEWERS_FIELD);
    if (field == std::string::npos)
        return;
    const std::size_t digits = field + std::strlen(VIEWERS_FIELD);
    const std::size_t end = shown.find_first_not_of("0123456789", digits);
    shown.replace(digits, end - digits, std::to_string(follower.viewers.load()));
    shown.insert(shown.size() - 1, FOLLOWING_FIELD);
    relay_web_message(message_kind::state, shown.data(), shown.size());
}

// The follower's own state while no publisher is there: no client, its
// own viewers, and why. Under relaying.
void show_waiting_state(follower_state& follower, const char* why)
{
    presentation_state waiting {"", "", 0, 0, 0, 0, false, follower.viewers.load(), 0, why};
    write_state_message(waiting, follower.shown_state);
    follower.shown_state.insert(follower.shown_state.size() - 1, WAITING_FIELD);
    relay_web_message(message_kind::state, follower.shown_state.data(), follower.shown_state.size());
}

// Relays the message unless it is one relayed already (a consumer made
// again, or its library, delivering it once more), or one no publisher
// could have sent; false for those.
bool relay_once(follower_state& follower, const natsSubscription* events, const jsMsgMetaData& about,
                message_kind kind, natsMsg* message)
{
    std::lock_guard<std::mutex> held(follower.relaying);
    if (events != follower.watched.load())
        return false;
    const std::uint64_t sequence = about.Sequence.Stream;
    if (about.Sequence.Consumer != follower.consumer_sequence + 1) {
        follower.consumer_lost.store(true);
        return false;
    }
    follower.consumer_sequence = about.Sequence.Consumer;
    if (sequence <= follower.last_sequence.load())
        return false;
    follower.last_sequence.store(sequence);
    follower.last_relayed_us.store(loop_now_us());
    const char* data = natsMsg_GetData(message);
    const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(message));
    checked_message checked;
    const message_fault fault = check_published_message(kind, std::string_view(data, size), checked);
    if (fault != message_fault::none) {
        report_dropped(sequence, kind, message_fault_text(fault), static_cast<std::size_t>(fault));
        return false;
    }
    if (kind == message_kind::word && is_repeated_word(follower, message, checked, message_hash(data, size))) {
        report_dropped(sequence, kind, "a word relayed already", 0);
        return false;
    }
    follower.waiting_for_publisher = false;
    if (kind == message_kind::state) {
        follower.publisher_state.assign(data, size);
        show_publisher_state(follower);
    } else {
        relay_web_message(kind, data, size);
    }
    return true;
}

void on_event(natsConnection*, natsSubscription* events, natsMsg* message, void* closure)
{
    auto& follower = *static_cast<follower_state*>(closure);
    jsMsgMetaData* about = nullptr;
    message_kind kind {};
    if (natsMsg_GetMetaData(&about, message) == NATS_OK &&
        event_kind(follower.link, natsMsg_GetSubject(message), kind) &&
        relay_once(follower, events, *about, kind, message) && catching_up(events, *about))
        sleep_ms((follower.viewers.load() * CATCHING_UP_US_A_VIEWER + 999) / 1000);
    jsMsgMetaData_Destroy(about);
    natsMsg_Destroy(message);
}

// A consumer of every kind: first the last message of each (so that a
// viewer who joins sees the word, the state and the context now shown),
// then each as it comes; made again, it starts after the last relayed. Kept
// in memory on one server: the stream is the copy that lasts, and a consumer
// made again takes milliseconds.
bool subscribe_to_events(follower_state& follower, natsStatus& status, jsErrCode& code)
{
    jsSubOptions settings;
    jsSubOptions_Init(&settings);
    settings.Stream = follower.link.stream;
    const std::uint64_t last = follower.last_sequence.load();
    settings.Config.DeliverPolicy = last == 0 ? js_DeliverLastPerSubject : js_DeliverByStartSequence;
    settings.Config.OptStartSeq = last == 0 ? 0 : last + 1;
    settings.Config.AckPolicy = js_AckNone;
    settings.Config.FlowControl = true;
    settings.Config.Heartbeat = HEARTBEAT_NS;
    settings.Config.MemoryStorage = true;
    settings.Config.Replicas = 1;
    settings.Config.InactiveThreshold = CONSUMER_LEFT_NS;
    jsOptions asking;
    jsOptions_Init(&asking);
    asking.Wait = CONSUMER_WAIT_MS;
    // Held until the subscription is known, so that its first messages are
    // told from those of the one it replaces.
    std::lock_guard<std::mutex> held(follower.relaying);
    follower.consumer_lost.store(false);
    follower.consumer_sequence = 0;
    status = js_Subscribe(&follower.events, follower.link.jetstream, follower.link.events, on_event, &follower,
                          &asking, &settings, &code);
    if (status != NATS_OK) {
        follower.events = nullptr;
        return false;
    }
    // A question asked before this consumer was made would weigh it by
    // what the one it replaces delivered.
    follower.probe_due_us = 0;
    natsSubscription_SetPendingLimits(follower.events, MOST_HELD_MESSAGES, -1);
    follower.watched.store(follower.events);
    follower.last_relayed_us.store(loop_now_us());
    return true;
}

bool try_to_follow(follower_state& follower)
{
    natsStatus status = NATS_OK;
    jsErrCode code {};
    if (subscribe_to_events(follower, status, code)) {
        report("display_listener: --follow: following %s", follower.link.stream);
        follower.told_waiting = false;
        return true;
    }
    if (code == JSStreamNotFoundErr) {
        if (!follower.told_waiting)
            report("display_listener: --follow: no presentation %s yet (no publisher has made it); waiting for it",
                   follower.link.stream);
        follower.told_waiting = true;
        return true;
    }
    if (!follower.told_waiting)
        report("display_listener: --follow: cannot follow %s yet: %s; trying again", follower.link.stream,
               nats_failure_text(status));
    follower.told_waiting = true;
    return false;
}

// The library's word on a subscription: the consumer's heartbeats missed,
// or a message skipped.
// The library's type of handler takes the subscription as it is.
// cppcheck-suppress constParameter
void on_link_error(natsConnection*, natsSubscription* subscription, natsStatus error, void* closure)
{
    auto& follower = *static_cast<follower_state*>(closure);
    if (subscription != nullptr && subscription == follower.watched.load() &&
        (error == NATS_MISSED_HEARTBEAT || error == NATS_MISMATCH || error == NATS_SLOW_CONSUMER))
        follower.consumer_lost.store(true);
}

void drop_consumer(follower_state& follower)
{
    follower.watched.store(nullptr);
    // Destroyed, not unsubscribed: asking a server that cannot serve to
    // delete the consumer would wait for its answer; the server drops it.
    natsSubscription_Destroy(follower.events);
    follower.events = nullptr;
}

void drop_answers(follower_state& follower)
{
    natsSubscription_Destroy(follower.answers);
    follower.answers = nullptr;
}

// The stream's state, as its leader told it: its last sequence, or a
// refusal (no JetStream reached from there).
void take_probe_answer(follower_state& follower, natsMsg* answer)
{
    const int size = natsMsg_GetDataLength(answer);
    const std::string_view text(natsMsg_GetData(answer), static_cast<std::size_t>(size < 0 ? 0 : size));
    const std::size_t field = text.find(LAST_SEQUENCE_FIELD);
    if (natsMsg_IsNoResponders(answer) || field == std::string_view::npos) {
        follower.probe_refused.store(true);
        return;
    }
    const std::size_t digits = field + std::strlen(LAST_SEQUENCE_FIELD);
    std::uint64_t last = 0;
    for (std::size_t at = digits; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        last = last * 10 + static_cast<std::uint64_t>(text[at] - '0');
    follower.probed_last_sequence.store(last);
    follower.probe_answered.store(true);
}

void on_steer_answer(natsConnection*, natsSubscription*, natsMsg* answer, void* closure)
{
    auto& follower = *static_cast<follower_state*>(closure);
    const char* subject = natsMsg_GetSubject(answer);
    const std::size_t prefix = std::strlen(follower.answer_prefix);
    if (std::strncmp(subject, follower.answer_prefix, prefix) == 0) {
        const std::uint64_t number = std::strtoull(subject + prefix, nullptr, 10);
        if (number == PRESENCE_NUMBER) {
            if (natsMsg_IsNoResponders(answer))
                follower.absent_answers.fetch_add(1);
            else
                follower.absent_answers.store(0);
            natsMsg_Destroy(answer);
            return;
        }
        if (number == PROBE_NUMBER) {
            take_probe_answer(follower, answer);
            natsMsg_Destroy(answer);
            return;
        }
        steer_answer& slot = follower.answered[number % MOST_STEER_REQUESTS];
        slot.nobody_there.store(natsMsg_IsNoResponders(answer));
        slot.number.store(number);
    }
    natsMsg_Destroy(answer);
}

// The inbox the publisher answers to, once connected.
void listen_for_answers(follower_state& follower)
{
    natsInbox* inbox = nullptr;
    natsStatus status = natsInbox_Create(&inbox);
    if (status == NATS_OK) {
        static_cast<void>(std::snprintf(follower.answer_prefix, sizeof follower.answer_prefix, "%s.",
                                        static_cast<char*>(inbox)));
        char answers[ANSWER_SUBJECT_SIZE];
        static_cast<void>(std::snprintf(answers, sizeof answers, "%s*", follower.answer_prefix));
        status = natsConnection_Subscribe(&follower.answers, follower.link.connection, answers, on_steer_answer,
                                          &follower);
    }
    natsInbox_Destroy(inbox);
    if (status != NATS_OK)
        report("display_listener: --follow: cannot take the publisher's answers: %s; pages cannot steer",
               nats_failure_text(status));
}

// The connection goes before its subscriptions: the word of their end
// would wait in its buffer, and closing it waits half a second for a
// server that does not answer to take what waits there. The others are
// tried at the next pass.
void leave_server(follower_state& follower)
{
    follower.watched.store(nullptr);
    leave_nats_server(follower.link);
    drop_consumer(follower);
    drop_answers(follower);
    follower.probe_due_us = 0;
    follower.next_look_us = loop_now_us();
}

// Asks the stream's state through the server the follower is on, unless
// a question waits for its answer.
void ask_stream_state(follower_state& follower)
{
    const std::uint64_t now = loop_now_us();
    if (follower.probe_due_us != 0 || follower.answers == nullptr)
        return;
    char subject[NATS_NAME_SIZE + sizeof STREAM_INFO_SUBJECT];
    static_cast<void>(std::snprintf(subject, sizeof subject, "%s%s", STREAM_INFO_SUBJECT, follower.link.stream));
    char answer_to[ANSWER_SUBJECT_SIZE];
    static_cast<void>(std::snprintf(answer_to, sizeof answer_to, "%s%llu", follower.answer_prefix,
                                    static_cast<unsigned long long>(PROBE_NUMBER)));
    follower.probe_answered.store(false);
    follower.probe_refused.store(false);
    // Not sent (the connection closed): due at once, and unanswered.
    natsConnection_PublishRequestString(follower.link.connection, subject, answer_to, "");
    follower.probe_due_us = now + PROBE_WAIT_US;
    follower.next_probe_us = now + SILENCE_US + PROBE_WAIT_US;
}

// When the probe's answer is due, or else when silence would ask for one:
// looked at then, not at the next LOOK_AGAIN_US, which would add to the
// time a server that cannot serve is told.
std::uint64_t next_probe_moment_us(const follower_state& follower)
{
    if (follower.probe_due_us != 0)
        return follower.probe_due_us;
    return std::max(follower.next_probe_us, follower.last_relayed_us.load() + SILENCE_US);
}

// Asks the stream's state once the consumer has been silent a while.
void probe_if_silent(follower_state& follower)
{
    const std::uint64_t now = loop_now_us();
    if (now >= follower.next_probe_us && now >= follower.last_relayed_us.load() + SILENCE_US)
        ask_stream_state(follower);
}

// What the probe found: the server cannot serve (no answer, or a refusal),
// the stream went on without the consumer, or all is well.
enum class probe_finding { waiting, server_cannot_serve, consumer_behind, well };

probe_finding probe_result(follower_state& follower)
{
    if (follower.probe_due_us == 0)
        return probe_finding::waiting;
    const bool answered = follower.probe_answered.load();
    if (!answered && !follower.probe_refused.load() && loop_now_us() < follower.probe_due_us)
        return probe_finding::waiting;
    follower.probe_due_us = 0;
    if (!answered)
        return probe_finding::server_cannot_serve;
    return follower.probed_last_sequence.load() > follower.last_sequence.load() ? probe_finding::consumer_behind
                                                                                : probe_finding::well;
}

// A consumer whose heartbeats stopped is made again once its server has
// answered for the stream (a server stopped would hold each try for
// CONSUMER_WAIT_MS); a server that does not answer is left for the others.
void follow_again_if_lost(follower_state& follower)
{
    probe_if_silent(follower);
    if (follower.consumer_lost.load())
        ask_stream_state(follower);
    const probe_finding found = probe_result(follower);
    if (found == probe_finding::server_cannot_serve) {
        const std::uint64_t silent_us = loop_now_us() - follower.last_relayed_us.load();
        report("display_listener: --follow: nothing of %s for %llu ms, and this server does not answer for it; "
               "trying the others",
               follower.link.stream, static_cast<unsigned long long>(silent_us / 1000));
        leave_server(follower);
        return;
    }
    if (found == probe_finding::consumer_behind)
        follower.consumer_lost.store(true);
    // Without a question out (none can be asked where the answers cannot
    // be taken), the consumer is made again at once.
    if (!follower.consumer_lost.load() || (found == probe_finding::waiting && follower.probe_due_us != 0))
        return;
    drop_consumer(follower);
    report("display_listener: --follow: its consumer of %s fell silent; following it again", follower.link.stream);
    try_to_follow(follower);
}

// Connected: the answers to its pages' steering taken, and the stream
// followed, or waited for. Where no consumer can be made, the server is
// asked for the stream's state: one that answers is tried again (the
// consumer may have been placed on a node gone, which the others have not
// seen yet), one that does not is left.
void follow_or_leave(follower_state& follower)
{
    if (follower.answers == nullptr)
        listen_for_answers(follower);
    const std::uint64_t tried_at = loop_now_us();
    if (try_to_follow(follower)) {
        follower.failed_tries = 0;
        return;
    }
    // A try that waited its whole time (its consumer placed on a node gone)
    // has waited enough: the next goes at once.
    if (loop_now_us() >= tried_at + static_cast<std::uint64_t>(CONSUMER_WAIT_MS) * 1000)
        follower.next_look_us = loop_now_us();
    ask_stream_state(follower);
    if (probe_result(follower) == probe_finding::server_cannot_serve ||
        ++follower.failed_tries >= MOST_FAILED_TRIES) {
        follower.failed_tries = 0;
        report("display_listener: --follow: this server cannot serve %s now; trying the others",
               follower.link.stream);
        leave_server(follower);
    }
}

// Sends the page's command to the publisher and goes on at once; its answer
// is looked at by settle_steer_requests.
void steer(presentation_command command, std::uint64_t)
{
    follower_state& follower = *running_follower;
    const char* text = page_command_text(command);
    if (text == nullptr)
        return;
    if (!follower.steers) {
        static report_limit refused;
        report_limited(refused, loop_now_us(),
                       "display_listener: --follow: a page asked to %s: refused (--no-steer)", text);
        return;
    }
    if (follower.answers == nullptr) {
        static report_limit unreached;
        report_limited(unreached, loop_now_us(),
                       "display_listener: --follow: a page asked to %s: no server of the cluster reached yet",
                       text);
        return;
    }
    steer_request& request = follower.asked[follower.next_request % MOST_STEER_REQUESTS];
    if (request.number != 0) {
        static report_limit crowded;
        report_limited(
            crowded, loop_now_us(),
            "display_listener: --follow: a page asked to %s: refused, %zu requests wait for the publisher", text,
            MOST_STEER_REQUESTS);
        return;
    }
    char answer_to[ANSWER_SUBJECT_SIZE];
    static_cast<void>(std::snprintf(answer_to, sizeof answer_to, "%s%llu", follower.answer_prefix,
                                    static_cast<unsigned long long>(follower.next_request)));
    natsStatus status =
        natsConnection_PublishRequestString(follower.link.connection, follower.link.steer, answer_to, text);
    if (status != NATS_OK) {
        static report_limit unsent;
        report_limited(unsent, loop_now_us(), "display_listener: --follow: a page asked to %s: not sent: %s", text,
                       nats_failure_text(status));
        return;
    }
    request = {follower.next_request++, command, loop_now_us() + STEER_WAIT_US};
}

// Each request answered or past its time is settled: one the publisher
// took says nothing (its change comes back in the stream), the others say
// why they came to nothing.
void settle_steer_requests(follower_state& follower)
{
    const std::uint64_t now = loop_now_us();
    for (std::size_t slot = 0; slot < MOST_STEER_REQUESTS; ++slot) {
        steer_request& request = follower.asked[slot];
        if (request.number == 0)
            continue;
        const bool answered = follower.answered[slot].number.load() == request.number;
        if (!answered && now < request.due_us)
            continue;
        const char* text = page_command_text(request.command);
        static report_limit unanswered;
        static report_limit nobody_there;
        if (!answered)
            report_limited(unanswered, now,
                           "display_listener: --follow: a page asked to %s: no publisher answered within %llu ms",
                           text, static_cast<unsigned long long>(STEER_WAIT_US / 1000));
        else if (follower.answered[slot].nobody_there.load())
            report_limited(nobody_there, now,
                           "display_listener: --follow: a page asked to %s: no publisher answered: none takes "
                           "requests on %s",
                           text, follower.link.steer);
        request = {};
    }
}

// The earliest time a request waiting for its answer is given up.
std::uint64_t first_steer_due_us(const follower_state& follower)
{
    std::uint64_t first = NO_DEADLINE;
    for (const steer_request& request : follower.asked)
        if (request.number != 0 && request.due_us < first)
            first = request.due_us;
    return first;
}

// The pages told again what they show, with the count of their viewers.
void show_viewers(follower_state& follower, std::uint64_t viewers)
{
    std::lock_guard<std::mutex> held(follower.relaying);
    follower.viewers.store(viewers);
    if (follower.waiting_for_publisher)
        show_waiting_state(follower, follower.told_why);
    else if (!follower.publisher_state.empty())
        show_publisher_state(follower);
}

// What the pages sent: the count of viewers, which paces a backlog, or a
// command to steer with.
void take_page_input(presentation_command command, std::uint64_t value)
{
    if (command == presentation_command::viewers)
        show_viewers(*running_follower, value);
    else
        steer(command, value);
}

// Asks whether a publisher is there, once a second; after two answers that
// none is, the pages say it has ended.
void look_for_publisher(follower_state& follower)
{
    const std::uint64_t now = loop_now_us();
    if (follower.answers != nullptr && now >= follower.next_presence_us) {
        char answer_to[ANSWER_SUBJECT_SIZE];
        static_cast<void>(std::snprintf(answer_to, sizeof answer_to, "%s%llu", follower.answer_prefix,
                                        static_cast<unsigned long long>(PRESENCE_NUMBER)));
        natsConnection_PublishRequestString(follower.link.connection, follower.link.steer, answer_to,
                                            PRESENCE_QUESTION);
        follower.next_presence_us = now + PRESENCE_EVERY_US;
    }
    if (follower.absent_answers.load() < ABSENT_ANSWERS)
        return;
    follower.absent_answers.store(0);
    std::lock_guard<std::mutex> held(follower.relaying);
    if (follower.waiting_for_publisher)
        return;
    follower.waiting_for_publisher = true;
    static_cast<void>(std::snprintf(follower.told_why, sizeof follower.told_why,
                                    "display_listener: --follow: the publisher of %s has ended; waiting for it",
                                    follower.link.stream));
    report("%s", follower.told_why);
    show_waiting_state(follower, follower.told_why);
}

// The follower's one source of the loop: its pages' commands, and until it
// follows, the time of its next try; while it follows, a look at its link's
// news now and then.
loop_watch watch_follower(void* context)
{
    auto& follower = *static_cast<follower_state*>(context);
    const std::uint64_t steer_due = first_steer_due_us(follower);
    return {.handle = follower.web.input,
            .due_us = steer_due < follower.next_look_us ? steer_due : follower.next_look_us};
}

loop_step follower_ready(void* context, loop_wake why)
{
    auto& follower = *static_cast<follower_state*>(context);
    if (why != loop_wake::due)
        follower.web.take_input(take_page_input);
    settle_steer_requests(follower);
    if (loop_now_us() >= follower.next_look_us) {
        follower.next_look_us = loop_now_us() + LOOK_AGAIN_US;
        if (follower.events != nullptr)
            follow_again_if_lost(follower);
        else if (connect_nats_link(follower.link))
            follow_or_leave(follower);
    }
    if (follower.events != nullptr && follower.answers != nullptr)
        follower.next_look_us = std::min(follower.next_look_us, next_probe_moment_us(follower));
    if (follower.link.connection != nullptr)
        look_for_publisher(follower);
    report_link_news(follower.link);
    return loop_step::go_on;
}

} // namespace

int run_follower(const listener_options& options)
{
    running_follower = new follower_state;
    follower_state& follower = *running_follower;
    follower.steers = !options.no_steer;
    if (!open_web_view(options, follower.web))
        return 1;
    if (!open_nats_link(options, options.follow_urls, "--follow", follower.link) ||
        natsOptions_SetErrorHandler(follower.link.settings, on_link_error, &follower) != NATS_OK) {
        follower.web.close();
        return 1;
    }
    static_cast<void>(std::snprintf(
        follower.told_why, sizeof follower.told_why,
        "display_listener: --follow: no presentation %s yet; waiting for its publisher", follower.link.stream));
    {
        std::lock_guard<std::mutex> held(follower.relaying);
        show_waiting_state(follower, follower.told_why);
    }
    if (!loop_add({watch_follower, follower_ready, &follower, false})) {
        report("display_listener: --follow: no room in the loop");
        return 1;
    }
    while (loop_wait_once() == loop_step::go_on) {
    }
    return 0;
}
