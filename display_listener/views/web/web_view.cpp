// The web view: the presentation's calls become shared messages posted to
// every web thread, and the pages' commands come back through a small ring
// that wakes the listener's wait.
#include "views/web/web_view.h"

#include "command_ring.h"
#include "loop.h"
#include "report.h"
#include "views/web/web_access.h"
#include "views/web/web_address.h"
#include "views/web/web_beast.h"
#include "views/web/web_files.h"
#include "views/web/web_messages.h"
#include "views/web/web_server.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// By default one web thread a CPU, up to this many: past it a thread's share
// of the viewers is small, and each costs an event loop's descriptors.
constexpr std::size_t MOST_DEFAULT_THREADS = 16;
// Descriptors kept for all but the viewers: the feed's socket, its clients
// and their waiting line, the record file, standard streams, and each web
// thread's event loop (DESCRIPTORS_A_THREAD), besides the visits.
constexpr std::uint64_t DESCRIPTORS_KEPT = 256;
constexpr std::uint64_t DESCRIPTORS_A_THREAD = 4;
// Where the system sets no descriptor limit (Windows), unless given.
constexpr std::size_t VIEWERS_WITHOUT_LIMIT = 10000;
// The columns a page shows a word in at the size it draws one: a word
// wider comes in parts. A page's word size follows its width, so about
// as many letters fit a phone as a wide window.
constexpr std::size_t PAGE_WORD_COLUMNS = 14;

// One web thread: an io_context of its own and the viewers given it.
struct web_thread {
    // Declared before the io_context: the sessions its handlers still hold
    // when it is destroyed count themselves out of the audience.
    web_audience audience {};
    asio::io_context io {1};
    // A thread given no viewer yet waits for one all the same.
    asio::executor_work_guard<asio::io_context::executor_type> work {io.get_executor()};
    asio::steady_timer state_timer {io};
    asio::steady_timer counts_timer {io};
    thread_handle thread {};
    bool started = false;
};

// The state last told the pages, to tell news (a pause, a speed, a viewer)
// from the counts that change with every word and ride in its message.
struct told_state {
    std::string peer;
    std::string waiting_on;
    std::string report;
    presentation_state numbers {}; // its text fields unused
};

// What the presentation told since it last finished an update, sent then:
// the word with the counts of the state told with it, one message.
struct pending_update {
    std::string word;
    message_kind word_kind = message_kind::word;
    bool has_word = false;
    std::string state;
    bool has_state = false;
    bool state_is_news = false;
};

// Report lines of the web threads, which the listener's thread writes; at
// most a line of each kind a second comes, so a few places are room enough,
// and a line past them is left out.
constexpr std::size_t MOST_HELD_REPORTS = 16;

struct held_reports {
    std::mutex lock;
    char lines[MOST_HELD_REPORTS][REPORT_LINE_SIZE] {};
    std::size_t count = 0;
};

struct web_view_state {
    command_ring pages_asked;
    held_reports reports;
    std::atomic<bool> viewers_changed {false};
    char address_url[WEB_URL_SIZE] = "";
    std::string address_code;
    // Declared before the threads: their sessions count themselves out of it.
    web_site site {};
    // The first admits every connection (web_server.h).
    std::unique_ptr<web_thread> threads[MOST_WEB_THREADS];
    std::size_t thread_count = 0;
    // The listener's thread alone:
    told_state told;
    pending_update update;
};

web_view_state* running_view = nullptr;

void give_page_command(presentation_command command)
{
    give_command(running_view->pages_asked, command);
}

void count_viewers()
{
    web_view_state& view = *running_view;
    view.viewers_changed.store(true);
    wake_listener(view.pages_asked);
}

// From a web thread: false when the ring is full and the line is left out.
bool hold_report(held_reports& held, const char (&line)[REPORT_LINE_SIZE])
{
    std::lock_guard<std::mutex> locked(held.lock);
    if (held.count == MOST_HELD_REPORTS)
        return false;
    std::memcpy(held.lines[held.count++], line, REPORT_LINE_SIZE);
    return true;
}

// On the listener's thread: the web threads' lines, written.
void write_held_reports(held_reports& held)
{
    char lines[MOST_HELD_REPORTS][REPORT_LINE_SIZE];
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> locked(held.lock);
        for (; count < held.count; ++count)
            std::memcpy(lines[count], held.lines[count], REPORT_LINE_SIZE);
        held.count = 0;
    }
    for (std::size_t index = 0; index < count; ++index)
        report("%s", lines[index]);
}

void take_page_commands(command_sink act)
{
    web_view_state& view = *running_view;
    clear_wake(view.pages_asked);
    write_held_reports(view.reports);
    if (view.viewers_changed.exchange(false))
        act(presentation_command::viewers, view.site.counts.viewers.load());
    take_commands(view.pages_asked, act);
}

// One message for every thread, each queuing it to its own viewers. It
// ends its line: the messages waiting for a viewer go out together, one
// line each.
void post_message(message_kind kind, std::string&& json)
{
    json += '\n';
    shared_message message = make_message(std::move(json));
    web_view_state& view = *running_view;
    for (std::size_t index = 0; index < view.thread_count; ++index) {
        web_audience& audience = view.threads[index]->audience;
        asio::post(view.threads[index]->io, [&audience, kind, message] { broadcast(audience, kind, message); });
    }
}

void show_word(const presented_word& word)
{
    pending_update& update = running_view->update;
    if (update.has_word) {
        add_word_counts(running_view->told.numbers, update.word);
        post_message(update.word_kind, std::move(update.word));
    }
    write_word_message(word, update.word);
    const bool none = *word.before == '\0' && *word.focus == '\0' && *word.after == '\0';
    update.word_kind = none ? message_kind::no_word : message_kind::word;
    update.has_word = true;
}

bool is_news(const told_state& told, const presentation_state& state)
{
    const presentation_state& was = told.numbers;
    return told.peer != state.peer || told.waiting_on != state.waiting_on || told.report != state.report ||
           was.words_per_minute != state.words_per_minute || was.paused != state.paused ||
           was.viewers != state.viewers || was.clients_waiting != state.clients_waiting;
}

void keep_told(told_state& told, const presentation_state& state)
{
    told.peer = state.peer;
    told.waiting_on = state.waiting_on;
    told.report = state.report;
    told.numbers = state;
    told.numbers.peer = told.numbers.waiting_on = told.numbers.report = nullptr;
}

void show_state(const presentation_state& state)
{
    web_view_state& view = *running_view;
    pending_update& update = view.update;
    update.state_is_news = update.state_is_news || is_news(view.told, state);
    keep_told(view.told, state);
    write_state_message(state, update.state);
    update.has_state = true;
}

void show_context(const char* const* words, std::size_t count)
{
    send_context_message(words, count, post_message);
}

std::size_t page_word_columns()
{
    return PAGE_WORD_COLUMNS;
}

view_address address_to_open()
{
    return {running_view->address_url, running_view->address_code.c_str()};
}

// A word and the state told with it go out as one message, unless the
// state holds news; counts told without a word wait for the next.
void finish_update()
{
    web_view_state& view = *running_view;
    pending_update& update = view.update;
    if (update.has_word) {
        add_word_counts(view.told.numbers, update.word);
        post_message(update.word_kind, std::move(update.word));
    }
    if (update.has_state && update.state_is_news)
        post_message(message_kind::state, std::move(update.state));
    else if (update.has_state)
        post_message(update.has_word ? message_kind::counts_sent : message_kind::counts, std::move(update.state));
    update.has_word = update.has_state = update.state_is_news = false;
}

void run_web_thread(void* argument)
{
    yield_to_listener_thread();
    static_cast<web_thread*>(argument)->io.run();
}

// Stops every web thread, then ends each with its viewers.
void end_web_threads(web_view_state& view)
{
    for (std::size_t index = 0; index < view.thread_count; ++index)
        view.threads[index]->io.stop();
    for (std::size_t index = 0; index < view.thread_count; ++index)
        if (view.threads[index]->started)
            join_thread(view.threads[index]->thread);
    for (std::size_t index = 0; index < view.thread_count; ++index) {
        view.threads[index]->audience.closing = true;
        view.threads[index]->audience.viewers.clear();
    }
    for (std::size_t index = 0; index < view.thread_count; ++index)
        view.threads[index].reset();
}

// Stops the web threads and ends every session, the listener's thread
// waiting only for that.
void close_web_view()
{
    web_view_state* view = running_view;
    end_web_threads(*view);
    close_command_ring(view->pages_asked);
    delete view;
    running_view = nullptr;
}

// index.html with its files' links carrying the token, which the page's
// own script could not add to its own address.
std::string make_page(const char* token)
{
    const web_file& file = web_page_file();
    std::string page(file.bytes, file.size);
    std::string query;
    if (*token != '\0')
        query = std::string {"?token="} + token;
    constexpr std::string_view MARK = "@QUERY@";
    for (std::size_t at = page.find(MARK); at != std::string::npos; at = page.find(MARK, at + query.size()))
        page.replace(at, MARK.size(), query);
    return page;
}

std::size_t web_thread_count(const listener_options& options)
{
    if (options.web_threads > 0)
        return static_cast<std::size_t>(options.web_threads);
    const std::size_t cpus = usable_cpus();
    return cpus < MOST_DEFAULT_THREADS ? cpus : MOST_DEFAULT_THREADS;
}

// The most viewers at once: those asked for, or by default as many as the
// descriptor limit (raised to the most it may be) leaves room for; said in
// one line with the reason.
std::size_t most_viewers(const listener_options& options, std::size_t threads)
{
    const std::uint64_t limit = raise_descriptor_limit();
    const std::uint64_t kept = DESCRIPTORS_KEPT + MOST_VISITS + DESCRIPTORS_A_THREAD * threads;
    const std::uint64_t room = limit == 0 ? VIEWERS_WITHOUT_LIMIT : limit > kept ? limit - kept : 1;
    const std::uint64_t asked = options.web_viewers;
    const std::uint64_t most = asked == 0 || (limit != 0 && asked > room) ? room : asked;
    char why[REPORT_LINE_SIZE] = "--web-viewers";
    if (limit == 0 && asked == 0)
        static_cast<void>(std::snprintf(why, sizeof why, "no descriptor limit; --web-viewers sets one"));
    else if (limit != 0 && most != asked)
        static_cast<void>(std::snprintf(why, sizeof why, "%s%llu descriptors at most, %llu kept for the rest",
                                        asked > 0 ? "fewer than asked: " : "",
                                        static_cast<unsigned long long>(limit),
                                        static_cast<unsigned long long>(kept)));
    report("display_listener: --web: up to %llu viewers on %llu threads (%s)",
           static_cast<unsigned long long>(most), static_cast<unsigned long long>(threads), why);
    return static_cast<std::size_t>(most);
}

void set_up_threads(web_view_state& view, std::size_t count)
{
    view.thread_count = count;
    for (std::size_t index = 0; index < count; ++index) {
        view.threads[index] = std::make_unique<web_thread>();
        web_thread& thread = *view.threads[index];
        thread.audience.io = &thread.io;
        thread.audience.counts = &view.site.counts;
        thread.audience.state_timer = &thread.state_timer;
        thread.audience.counts_timer = &thread.counts_timer;
        thread.audience.viewers_changed = count_viewers;
        thread.audience.page_asked = give_page_command;
        view.site.audiences[index] = &thread.audience;
    }
    view.site.audience_count = count;
}

bool start_web_threads(web_view_state& view)
{
    for (std::size_t index = 0; index < view.thread_count; ++index) {
        web_thread& thread = *view.threads[index];
        thread.started = start_thread(run_web_thread, &thread, thread.thread);
        if (!thread.started) {
            report("display_listener: --web: no thread for the web view: %s", last_error_text());
            return false;
        }
    }
    return true;
}

// Everything but the threads, which start once the addresses are said.
bool start_web_view(web_view_state& view, const listener_options& options, const char* token)
{
    view.site.token = token;
    view.site.page = make_page(token);
    const std::size_t threads = web_thread_count(options);
    set_up_threads(view, threads);
    view.site.counts.most_sessions = most_viewers(options, threads);
    if (!open_command_ring(view.pages_asked, "--web"))
        return false;
    return start_web_server(view.site, options.web_address, options.web_port);
}

} // namespace

void report_from_web_thread(report_limit& limit, const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    char line[REPORT_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    const bool taken = format_limited(limit, loop_now_us(), line, format, arguments);
    va_end(arguments);
    if (!taken)
        return;
    if (running_view == nullptr) {
        report("%s", line); // no presentation to hold the sink: a test's own web site
        return;
    }
    if (hold_report(running_view->reports, line))
        wake_listener(running_view->pages_asked);
}

bool open_web_view(const listener_options& options, view& shown)
{
    // Beyond loopback a token is always needed. On loopback only one given
    // is: behind a proxy on this machine every request comes from there.
    char token[MOST_TOKEN_CHARACTERS + 1] = "";
    bool needs_token = !is_loopback(options.web_address) || std::getenv("DISPLAY_LISTENER_TOKEN") != nullptr ||
                       options.web_token[0] != '\0';
    if (needs_token && !make_web_token(options.web_token, token))
        return false;
    running_view = new web_view_state;
    bool started = start_web_view(*running_view, options, token);
    if (started) {
        print_web_addresses(options.web_address, options.web_port, token);
        web_address_to_open(options.web_address, options.web_port, token, running_view->address_url);
        if (running_view->address_url[0] != '\0')
            running_view->address_code = qr_code_rows(running_view->address_url);
    }
    if (!started || !start_web_threads(*running_view)) {
        end_web_threads(*running_view);
        close_command_ring(running_view->pages_asked);
        delete running_view;
        running_view = nullptr;
        return false;
    }
    shown = {
        .input = running_view->pages_asked.wake.waited,
        .take_input = take_page_commands,
        .show_word = show_word,
        .show_state = show_state,
        .show_context = show_context,
        .close = close_web_view,
        .word_columns = page_word_columns,
        .update_done = finish_update,
        .address_to_open = address_to_open,
    };
    return true;
}

void relay_web_message(message_kind kind, const char* json, std::size_t size)
{
    post_message(kind, std::string(json, size));
}
