// The web view: the presentation's calls become shared messages posted to
// the web thread, and the pages' commands come back through a small ring
// that wakes the listener's wait.
#include "views/web/web_view.h"

#include "report.h"
#include "views/web/web_access.h"
#include "views/web/web_address.h"
#include "views/web/web_beast.h"
#include "views/web/web_files.h"
#include "views/web/web_messages.h"
#include "views/web/web_server.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The pages' commands the listener has not taken yet; more are dropped (a
// person cannot press keys faster than the listener takes them).
constexpr std::size_t MOST_WAITING_COMMANDS = 64;

struct web_view_state {
    wake_channel wake {NO_SOCKET, NO_SOCKET};
    // Written by the web thread alone, read by the listener's alone.
    std::array<presentation_command, MOST_WAITING_COMMANDS> commands {};
    std::atomic<std::size_t> commands_given {0};
    std::atomic<std::size_t> commands_taken {0};
    std::atomic<std::size_t> viewer_count {0};
    std::atomic<bool> viewers_changed {false};
    std::atomic<bool> wake_pending {false};
    // Declared before the io_context: the sessions its handlers still hold
    // when it is destroyed count themselves out of the site.
    char address_url[WEB_URL_SIZE] = "";
    std::string address_code;
    web_site site {};
    asio::io_context io {1};
    asio::steady_timer state_timer {io};
    thread_handle thread {};
};

web_view_state* running_view = nullptr;

// Once for all that arrives until the listener takes its input: it clears
// wake_pending before it looks, so nothing given after is missed.
void wake_listener(web_view_state& view)
{
    if (!view.wake_pending.exchange(true))
        wake_up(view.wake);
}

void give_command(presentation_command command)
{
    web_view_state& view = *running_view;
    std::size_t given = view.commands_given.load();
    if (given - view.commands_taken.load() == MOST_WAITING_COMMANDS)
        return;
    view.commands[given % MOST_WAITING_COMMANDS] = command;
    view.commands_given.store(given + 1);
    wake_listener(view);
}

void count_viewers(std::size_t count)
{
    web_view_state& view = *running_view;
    view.viewer_count.store(count);
    view.viewers_changed.store(true);
    wake_listener(view);
}

void take_commands(command_sink act)
{
    web_view_state& view = *running_view;
    view.wake_pending.store(false);
    drain_wake(view.wake);
    if (view.viewers_changed.exchange(false))
        act(presentation_command::viewers, view.viewer_count.load());
    std::size_t taken = view.commands_taken.load();
    for (std::size_t given = view.commands_given.load(); taken != given; ++taken)
        act(view.commands[taken % MOST_WAITING_COMMANDS], 0);
    view.commands_taken.store(taken);
}

void post_message(message_kind kind, std::string&& json)
{
    shared_message message = std::make_shared<const std::string>(std::move(json));
    web_audience& audience = running_view->site.audience;
    asio::post(running_view->io, [&audience, kind, message] { broadcast(audience, kind, message); });
}

void show_word(const presented_word& word)
{
    std::string json;
    write_word_message(word, json);
    const bool none = *word.before == '\0' && *word.focus == '\0' && *word.after == '\0';
    post_message(none ? message_kind::no_word : message_kind::word, std::move(json));
}

void show_state(const presentation_state& state)
{
    std::string json;
    write_state_message(state, json);
    post_message(message_kind::state, std::move(json));
}

void show_context(const char* const* words, std::size_t count)
{
    std::string json;
    write_context_message(words, count, json);
    post_message(count == 0 ? message_kind::context_ended : message_kind::context, std::move(json));
}

view_address address_to_open()
{
    return {running_view->address_url, running_view->address_code.c_str()};
}

void run_web_thread(void* argument)
{
    auto* view = static_cast<web_view_state*>(argument);
    view->io.run();
}

// Stops the web thread and ends every session, the listener's thread
// waiting only for that.
void close_web_view()
{
    web_view_state* view = running_view;
    view->io.stop();
    join_thread(view->thread);
    view->site.audience.closing = true;
    view->site.audience.viewers.clear();
    wake_channel wake = view->wake;
    delete view;
    running_view = nullptr;
    close_wake_channel(wake);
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

bool start_web_view(web_view_state& view, const listener_options& options, const char* token)
{
    view.site.token = token;
    view.site.page = make_page(token);
    view.site.audience.state_timer = &view.state_timer;
    view.site.audience.viewers_changed = count_viewers;
    view.site.audience.page_asked = give_command;
    if (!open_wake_channel(view.wake)) {
        report("display_listener: --web: no wake channel: %s", last_error_text());
        return false;
    }
    if (!start_web_server(view.io, view.site, options.web_address, options.web_port))
        return false;
    if (!start_thread(run_web_thread, &view, view.thread)) {
        report("display_listener: --web: no thread for the web view: %s", last_error_text());
        return false;
    }
    return true;
}

} // namespace

bool open_web_view(const listener_options& options, view& shown)
{
    // Beyond loopback a token is always needed. On loopback only one given
    // is: behind a proxy on this machine every request comes from there.
    char token[MOST_TOKEN_CHARACTERS + 1] = "";
    bool needs_token = !is_loopback(options.web_address) || std::getenv("DISPLAY_LISTENER_TOKEN") != nullptr ||
                       options.web_token[0] != '\0';
    if (needs_token && !make_web_token(options.web_token, token))
        return false;
    raise_descriptor_limit();
    running_view = new web_view_state;
    if (!start_web_view(*running_view, options, token)) {
        if (running_view->wake.waited != NO_SOCKET)
            close_wake_channel(running_view->wake);
        delete running_view;
        running_view = nullptr;
        return false;
    }
    print_web_addresses(options.web_address, options.web_port, token);
    web_address_to_open(options.web_address, options.web_port, token, running_view->address_url);
    if (running_view->address_url[0] != '\0')
        running_view->address_code = qr_code_rows(running_view->address_url);
    shown = {
        .input = running_view->wake.waited,
        .take_input = take_commands,
        .show_word = show_word,
        .show_state = show_state,
        .show_context = show_context,
        .close = close_web_view,
        .address_to_open = address_to_open,
    };
    return true;
}
