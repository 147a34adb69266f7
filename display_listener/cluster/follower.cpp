#include "cluster/follower.h"

#include "cluster/nats_link.h"
#include "command_ring.h"
#include "loop.h"
#include "report.h"
#include "views/web/web_messages.h"
#include "views/web/web_view.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr std::uint64_t LOOK_AGAIN_US = 250000;
// A consumer silent this long while the stream holds messages after the
// last one relayed has been lost with its server (its own recovery may take
// many seconds, or never come): it is made again, after the last relayed.
// A live one delivers within milliseconds of a publish; each second silent
// is a second more of backlog for the viewers to catch up on.
constexpr std::uint64_t SILENT_CONSUMER_US = 1000000;
constexpr int64_t STREAM_INFO_WAIT_MS = 500;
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
    // The stream's sequence of the last message relayed: a message at or
    // before it is one the consumer delivered again, and a subscription made
    // again starts after it.
    std::atomic<std::uint64_t> last_sequence {0};
    std::atomic<std::uint64_t> last_relayed_us {0};
    std::atomic<std::uint64_t> viewers {0};
    bool told_waiting = false;
    std::uint64_t next_look_us = 0;
    // The requests go out with a reply subject under one inbox of the
    // follower's, and nothing waits for their answers: the loop looks at them.
    natsSubscription* answers = nullptr;
    char answer_prefix[INBOX_PREFIX_SIZE] {}; // "<inbox>."
    std::uint64_t next_request = 1;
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

// Relays the message unless it is one relayed already (a consumer made
// again, or its library, delivering it once more); false for such a repeat.
bool relay_once(follower_state& follower, std::uint64_t sequence, message_kind kind, natsMsg* message)
{
    std::lock_guard<std::mutex> held(follower.relaying);
    if (sequence <= follower.last_sequence.load())
        return false;
    follower.last_sequence.store(sequence);
    follower.last_relayed_us.store(now_us());
    relay_web_message(kind, natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    return true;
}

void on_event(natsConnection*, natsSubscription* events, natsMsg* message, void* closure)
{
    auto& follower = *static_cast<follower_state*>(closure);
    jsMsgMetaData* about = nullptr;
    message_kind kind {};
    if (natsMsg_GetMetaData(&about, message) == NATS_OK &&
        event_kind(follower.link, natsMsg_GetSubject(message), kind) &&
        relay_once(follower, about->Sequence.Stream, kind, message) && catching_up(events, *about))
        sleep_ms((follower.viewers.load() * CATCHING_UP_US_A_VIEWER + 999) / 1000);
    jsMsgMetaData_Destroy(about);
    natsMsg_Destroy(message);
}

// An ordered consumer of every kind: first the last message of each (so that
// a viewer who joins sees the word, the state and the context now shown),
// then each as it comes; after a failure it starts again where it stopped.
bool subscribe_to_events(follower_state& follower, natsStatus& status, jsErrCode& code)
{
    jsSubOptions settings;
    jsSubOptions_Init(&settings);
    settings.Stream = follower.link.stream;
    settings.Ordered = true;
    const std::uint64_t last = follower.last_sequence.load();
    settings.Config.DeliverPolicy = last == 0 ? js_DeliverLastPerSubject : js_DeliverByStartSequence;
    settings.Config.OptStartSeq = last == 0 ? 0 : last + 1;
    status = js_Subscribe(&follower.events, follower.link.jetstream, follower.link.events, on_event, &follower,
                          nullptr, &settings, &code);
    if (status == NATS_OK)
        natsSubscription_SetPendingLimits(follower.events, MOST_HELD_MESSAGES, -1);
    return status == NATS_OK;
}

void try_to_follow(follower_state& follower)
{
    natsStatus status = NATS_OK;
    jsErrCode code {};
    if (subscribe_to_events(follower, status, code)) {
        report("display_listener: --follow: following %s", follower.link.stream);
        return;
    }
    if (follower.told_waiting)
        return;
    follower.told_waiting = true;
    if (code == JSStreamNotFoundErr)
        report("display_listener: --follow: no presentation %s yet (no publisher has made it); waiting for it",
               follower.link.stream);
    else
        report("display_listener: --follow: cannot follow %s yet: %s; trying again", follower.link.stream,
               nats_failure_text(status));
}

// The stream's last sequence, 0 where it cannot be told now.
std::uint64_t stream_last_sequence(follower_state& follower)
{
    jsOptions asking;
    jsOptions_Init(&asking);
    asking.Wait = STREAM_INFO_WAIT_MS;
    jsStreamInfo* info = nullptr;
    jsErrCode code {};
    if (js_GetStreamInfo(&info, follower.link.jetstream, follower.link.stream, &asking, &code) != NATS_OK)
        return 0;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    return last;
}

// A consumer silent while the stream went on is given up and made again.
void follow_again_if_stalled(follower_state& follower)
{
    if (follower.events == nullptr || !follower.link.up.load() ||
        now_us() < follower.last_relayed_us.load() + SILENT_CONSUMER_US)
        return;
    follower.last_relayed_us.store(now_us());
    if (stream_last_sequence(follower) <= follower.last_sequence.load())
        return;
    natsSubscription_Unsubscribe(follower.events);
    natsSubscription_Destroy(follower.events);
    follower.events = nullptr;
    report("display_listener: --follow: its consumer fell silent while %s went on; following it again",
           follower.link.stream);
    try_to_follow(follower);
}

void on_steer_answer(natsConnection*, natsSubscription*, natsMsg* answer, void* closure)
{
    auto& follower = *static_cast<follower_state*>(closure);
    const char* subject = natsMsg_GetSubject(answer);
    const std::size_t prefix = std::strlen(follower.answer_prefix);
    if (std::strncmp(subject, follower.answer_prefix, prefix) == 0) {
        const std::uint64_t number = std::strtoull(subject + prefix, nullptr, 10);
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
        report_limited(refused, now_us(), "display_listener: --follow: a page asked to %s: refused (--no-steer)",
                       text);
        return;
    }
    if (follower.answers == nullptr) {
        static report_limit unreached;
        report_limited(unreached, now_us(),
                       "display_listener: --follow: a page asked to %s: no server of the cluster reached yet",
                       text);
        return;
    }
    steer_request& request = follower.asked[follower.next_request % MOST_STEER_REQUESTS];
    if (request.number != 0) {
        static report_limit crowded;
        report_limited(
            crowded, now_us(),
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
        report_limited(unsent, now_us(), "display_listener: --follow: a page asked to %s: not sent: %s", text,
                       nats_failure_text(status));
        return;
    }
    request = {follower.next_request++, command, now_us() + STEER_WAIT_US};
}

// Each request answered or past its time is settled: one the publisher
// took says nothing (its change comes back in the stream), the others say
// why they came to nothing.
void settle_steer_requests(follower_state& follower)
{
    const std::uint64_t now = now_us();
    for (std::size_t slot = 0; slot < MOST_STEER_REQUESTS; ++slot) {
        steer_request& request = follower.asked[slot];
        if (request.number == 0)
            continue;
        const bool answered = follower.answered[slot].number.load() == request.number;
        if (!answered && now < request.due_us)
            continue;
        const char* text = page_command_text(request.command);
        if (!answered)
            report("display_listener: --follow: a page asked to %s: no publisher answered within %llu ms", text,
                   static_cast<unsigned long long>(STEER_WAIT_US / 1000));
        else if (follower.answered[slot].nobody_there.load())
            report("display_listener: --follow: a page asked to %s: no publisher answered: none takes requests "
                   "on %s",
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

// What the pages sent: the count of viewers, which paces a backlog, or a
// command to steer with.
void take_page_input(presentation_command command, std::uint64_t value)
{
    if (command == presentation_command::viewers)
        running_follower->viewers.store(value);
    else
        steer(command, value);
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
    if (now_us() >= follower.next_look_us) {
        if (follower.events == nullptr && connect_nats_link(follower.link)) {
            if (follower.answers == nullptr)
                listen_for_answers(follower);
            try_to_follow(follower);
        } else {
            follow_again_if_stalled(follower);
        }
        follower.next_look_us = now_us() + LOOK_AGAIN_US;
    }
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
    if (!open_nats_link(options, options.follow_urls, "--follow", follower.link)) {
        follower.web.close();
        return 1;
    }
    if (!loop_add({watch_follower, follower_ready, &follower, false})) {
        report("display_listener: --follow: no room in the loop");
        return 1;
    }
    while (loop_wait_once() == loop_step::go_on) {
    }
    return 0;
}
