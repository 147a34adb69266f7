/*
 * Sets up and keeps one NATS connection for a presentation, and turns what happens to it into
 * lines for the operator. The link is opened first, which fills the names and the library's
 * settings; connect_nats_link is then called until it gives true, and close_nats_link frees what
 * was made. Library callbacks and the connecting thread only set bits in the link's news and call
 * notify; report_link_news later takes those bits and writes the lines. The last functions
 * translate between message kinds and subjects, and give the text of a failure.
 */
#include "cluster/nats_link.h"

#include "report.h"

#include <cstdio>
#include <cstring>

namespace {

// A node that goes away is seen at once (its connection closes); one that
// hangs, after two pings unanswered.
constexpr int64_t RECONNECT_WAIT_MS = 250;
constexpr int64_t PING_INTERVAL_MS = 1000;
constexpr int MOST_PINGS_OUT = 2;
constexpr int64_t CONNECT_TIMEOUT_MS = 2000;
constexpr int64_t JETSTREAM_WAIT_MS = 2000;
constexpr std::size_t URL_LIST_SIZE = 2048;
constexpr std::size_t MOST_SERVERS = 32;

// The state and the news bit are stored before notify is called, so whoever it wakes finds them
// there. Bits are added with fetch_or, so news not yet reported stays.
void note(nats_link& link, link_news news, bool up)
{
    link.up.store(up);
    link.news.fetch_or(static_cast<unsigned>(news));
    if (link.notify != nullptr)
        link.notify(link.notify_context);
}

void on_disconnected(natsConnection*, void* closure)
{
    note(*static_cast<nats_link*>(closure), link_news::disconnected, false);
}

void on_reconnected(natsConnection*, void* closure)
{
    note(*static_cast<nats_link*>(closure), link_news::reconnected, true);
}

void on_closed(natsConnection*, void* closure)
{
    note(*static_cast<nats_link*>(closure), link_news::closed, false);
}

// The USER:PASSWORD line read at start, split on a copy that is wiped after.
natsStatus set_user(natsOptions* settings, const char* user_line)
{
    char user[MOST_NATS_USER_CHARACTERS + 1];
    // Copies the whole array whatever the length of the line, so user_line must point to a buffer
    // of at least MOST_NATS_USER_CHARACTERS + 1 bytes.
    std::memcpy(user, user_line, sizeof user);
    // The first colon splits the line, so a password may hold colons itself: "u:a:b" gives the
    // user "u" and the password "a:b".
    char* colon = std::strchr(user, ':');
    if (colon == nullptr)
        return NATS_INVALID_ARG;
    *colon = '\0';
    natsStatus status = natsOptions_SetUserInfo(settings, user, colon + 1);
    std::memset(user, 0, sizeof user);
    return status;
}

natsStatus set_sign_in(natsOptions* settings, const listener_options& options)
{
    natsStatus status = NATS_OK;
    // The nullptr stands for a separate seed file: the one credentials file has to hold both the
    // token and the seed.
    if (options.nats_credentials_path != nullptr)
        status = natsOptions_SetUserCredentialsFromFiles(settings, options.nats_credentials_path, nullptr);
    if (status == NATS_OK && options.nats_user_path != nullptr)
        status = set_user(settings, options.nats_user);
    if (status == NATS_OK && options.nats_ca_path != nullptr) {
        status = natsOptions_SetSecure(settings, true);
        if (status == NATS_OK)
            status = natsOptions_LoadCATrustedCertificates(settings, options.nats_ca_path);
    }
    return status;
}

// The servers of "URL,URL,…", every one tried in turn.
natsStatus set_servers(natsOptions* settings, const char* urls)
{
    char list[URL_LIST_SIZE];
    // snprintf returns the length the whole list needs, so a list of 2048 characters or more is
    // refused rather than cut in the middle of a URL.
    if (std::snprintf(list, sizeof list, "%s", urls) >= static_cast<int>(sizeof list))
        return NATS_INVALID_ARG;
    const char* servers[MOST_SERVERS];
    int count = 0;
    // strtok skips empty items: "a,,b" gives two servers, and "," gives none, which is refused
    // below.
    for (char* url = std::strtok(list, ","); url != nullptr; url = std::strtok(nullptr, ",")) {
        if (count == static_cast<int>(MOST_SERVERS))
            return NATS_INVALID_ARG;
        servers[count++] = url;
    }
    return count == 0 ? NATS_INVALID_ARG : natsOptions_SetServers(settings, servers, count);
}

natsStatus set_connection(natsOptions* settings, const char* urls, nats_link& link)
{
    natsStatus status = set_servers(settings, urls);
    if (status == NATS_OK)
        status = natsOptions_SetName(settings, link.name);
    // A negative count means no limit: the library goes on trying to reconnect instead of closing
    // the connection after some number of tries.
    if (status == NATS_OK)
        status = natsOptions_SetMaxReconnect(settings, -1);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectWait(settings, RECONNECT_WAIT_MS);
    if (status == NATS_OK)
        status = natsOptions_SetPingInterval(settings, PING_INTERVAL_MS);
    if (status == NATS_OK)
        status = natsOptions_SetMaxPingsOut(settings, MOST_PINGS_OUT);
    if (status == NATS_OK)
        status = natsOptions_SetTimeout(settings, CONNECT_TIMEOUT_MS);
    // The callbacks keep the address of the link, so it must not move or go away while the
    // connection can still call them.
    if (status == NATS_OK)
        status = natsOptions_SetDisconnectedCB(settings, on_disconnected, &link);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectedCB(settings, on_reconnected, &link);
    if (status == NATS_OK)
        status = natsOptions_SetClosedCB(settings, on_closed, &link);
    return status;
}

// Needs link.option set already, as the connection's name contains it. For "lobby" the stream is
// DISPLAY_lobby and the events are display.lobby.events.>. The longest fixed text,
// "display_listener --publish ", has 27 characters, so the 40 spare ones of NATS_NAME_SIZE hold it
// and the terminator.
void name_the_presentation(const char* name, nats_link& link)
{
    static_cast<void>(std::snprintf(link.stream, sizeof link.stream, "DISPLAY_%s", name));
    static_cast<void>(std::snprintf(link.events, sizeof link.events, "display.%s.events.>", name));
    static_cast<void>(std::snprintf(link.steer, sizeof link.steer, "display.%s.steer", name));
    static_cast<void>(std::snprintf(link.name, sizeof link.name, "display_listener %s %s", link.option, name));
}

const char* news_text(link_news news)
{
    switch (news) {
    case link_news::connected:
        return "connected to the cluster";
    case link_news::disconnected:
        return "lost the cluster's server; trying the others";
    case link_news::reconnected:
        return "connected to the cluster again";
    case link_news::closed:
        return "the connection to the cluster is closed";
    case link_news::waiting:
    case link_news::none:
        break;
    }
    return "";
}

// Why no server is reached yet, noted where the reason changes: a cluster
// that starts refuses connections, then a server that is up may refuse the
// user or the certificate.
void note_connect_failure(nats_link& link, natsStatus status)
{
    // Compared by status alone, so repeated tries that fail alike make one report. Only the
    // connecting thread uses told_failure, hence no lock.
    if (status == link.told_failure)
        return;
    link.told_failure = status;
    {
        std::lock_guard<std::mutex> held(link.lock);
        static_cast<void>(std::snprintf(link.failure, sizeof link.failure, "%s", nats_failure_text(status)));
    }
    // Noted after the text is written and the lock released, so a listener that sees the bit can
    // read the reason at once.
    note(link, link_news::waiting, false);
}

void report_connect_failure(nats_link& link)
{
    // Copied out so that the lock is not held while the line is reported.
    char failure[NATS_FAILURE_SIZE];
    {
        std::lock_guard<std::mutex> held(link.lock);
        std::memcpy(failure, link.failure, sizeof failure);
    }
    report("display_listener: %s: no server of the cluster reached yet (%s); trying them all", link.option,
           failure);
}

} // namespace

bool open_nats_link(const listener_options& options, const char* urls, const char* option, nats_link& link)
{
    link.option = option;
    name_the_presentation(options.display_name, link);
    natsStatus status = natsOptions_Create(&link.settings);
    if (status == NATS_OK)
        status = set_connection(link.settings, urls, link);
    if (status == NATS_OK)
        status = set_sign_in(link.settings, options);
    if (status == NATS_OK)
        return true;
    // The reason is read before the link is closed, since the library keeps one last error per
    // thread and later calls may replace it.
    report("display_listener: %s: %s: %s", option, urls, nats_failure_text(status));
    close_nats_link(link);
    return false;
}

// The first connection is tried by the caller's thread, a try at a time,
// so that the link exists (and its JetStream context) only once connected.
bool connect_nats_link(nats_link& link)
{
    // True also while the library is reconnecting; link.up tells whether a server is reached now.
    if (link.connection != nullptr)
        return true;
    natsConnection* connection = nullptr;
    natsStatus status = natsConnection_Connect(&connection, link.settings);
    jsOptions jetstream_settings;
    jsOptions_Init(&jetstream_settings);
    jetstream_settings.Wait = JETSTREAM_WAIT_MS;
    // Taken from the link at this moment, so the acknowledgement handler, its context and the
    // limit must be set before connecting.
    jetstream_settings.PublishAsync.AckHandler = link.acknowledged;
    jetstream_settings.PublishAsync.AckHandlerClosure = link.acknowledged_context;
    jetstream_settings.PublishAsync.MaxPending = link.most_awaited;
    jsCtx* jetstream = nullptr;
    if (status == NATS_OK)
        status = natsConnection_JetStream(&jetstream, connection, &jetstream_settings);
    if (status != NATS_OK) {
        // Before the connection is destroyed, while the library's last error is still that of the
        // failed call.
        note_connect_failure(link, status);
        natsConnection_Destroy(connection);
        return false;
    }
    // Stored only when both calls succeeded, so a link with a connection has its JetStream context
    // too.
    link.jetstream = jetstream;
    link.connection = connection;
    note(link, link_news::connected, true);
    return true;
}

void close_nats_link(nats_link& link)
{
    // Cleared first, so that the closed callback set off by destroying the connection does not
    // call into a listener that is ending.
    link.notify = nullptr;
    jsCtx_Destroy(link.jetstream);
    link.jetstream = nullptr;
    natsConnection_Destroy(link.connection);
    link.connection = nullptr;
    natsOptions_Destroy(link.settings);
    link.settings = nullptr;
}

void report_link_news(nats_link& link)
{
    constexpr link_news IN_ORDER[] = {link_news::waiting, link_news::connected, link_news::disconnected,
                                      link_news::reconnected, link_news::closed};
    // Takes and clears all bits in one step, so a bit set meanwhile waits for the next call. Lines
    // follow IN_ORDER, not the order of events, and repeats merge: 12 (4 + 8) gives the lost line,
    // then the connected-again line, however often both happened.
    const unsigned news = link.news.exchange(0);
    for (link_news each : IN_ORDER) {
        if ((news & static_cast<unsigned>(each)) == 0)
            continue;
        if (each == link_news::waiting)
            report_connect_failure(link);
        else
            report("display_listener: %s: %s", link.option, news_text(each));
    }
}

void event_subject(const nats_link& link, message_kind kind, char (&subject)[NATS_NAME_SIZE])
{
    const std::size_t prefix = std::strlen(link.events) - 1; // without the '>'
    static_cast<void>(std::snprintf(subject, sizeof subject, "%.*s%s", static_cast<int>(prefix), link.events,
                                    message_kind_name(kind)));
}

bool event_kind(const nats_link& link, const char* subject, message_kind& kind)
{
    // For display.lobby.events.> the prefix is 21 characters. A shorter subject already fails the
    // comparison, so subject + prefix is never read past its end.
    const std::size_t prefix = std::strlen(link.events) - 1;
    return std::strncmp(subject, link.events, prefix) == 0 && find_message_kind(subject + prefix, kind);
}

const char* nats_failure_text(natsStatus status)
{
    const char* text = nats_GetLastError(nullptr);
    if (text == nullptr || *text == '\0')
        return natsStatus_GetText(status);
    // The library's own place in its source, "(conn.c:1905): ", says
    // nothing to the operator.
    const char* after_place = text[0] == '(' ? std::strstr(text, "): ") : nullptr;
    // Skips the three characters "): " themselves; a text without such a place is returned whole.
    // The result may point to the library's own buffer, so use it before the thread's next library
    // call.
    return after_place != nullptr ? after_place + 3 : text;
}
