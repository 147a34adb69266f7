// The web view: the presentation's calls become shared messages posted to
// the web thread, and the pages' commands come back through a small ring
// that wakes the listener's wait.
#include "views/web/web_view.h"

#include "command_ring.h"
#include "report.h"
#include "views/web/web_access.h"
#include "views/web/web_address.h"
#include "views/web/web_beast.h"
#include "views/web/web_files.h"
#include "views/web/web_messages.h"
#include "views/web/web_server.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct web_view_state {
    command_ring pages_asked;
    std::atomic<std::size_t> viewer_count {0};
    std::atomic<bool> viewers_changed {false};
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

void give_page_command(presentation_command command)
{
    give_command(running_view->pages_asked, command);
}

void count_viewers(std::size_t count)
{
    web_view_state& view = *running_view;
    view.viewer_count.store(count);
    view.viewers_changed.store(true);
    wake_listener(view.pages_asked);
}

void take_page_commands(command_sink act)
{
    web_view_state& view = *running_view;
    clear_wake(view.pages_asked);
    if (view.viewers_changed.exchange(false))
        act(presentation_command::viewers, view.viewer_count.load());
    take_commands(view.pages_asked, act);
}

void post_message(message_kind kind, std::string&& json)
{
    shared_message message = std::make_shared<const std::string>(std::move(json));
    web_audience& audience = running_view->site.audience;
    asio::post(running_view->io, [&audience, kind, message] { broadcast(audience, kind, message); });
}

void show_word(const presented_word& word)
{
    send_word_message(word, post_message);
}

void show_state(const presentation_state& state)
{
    send_state_message(state, post_message);
}

void show_context(const char* const* words, std::size_t count)
{
    send_context_message(words, count, post_message);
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

bool start_web_view(web_view_state& view, const listener_options& options, const char* token)
{
    view.site.token = token;
    view.site.page = make_page(token);
    view.site.audience.state_timer = &view.state_timer;
    view.site.audience.viewers_changed = count_viewers;
    view.site.audience.page_asked = give_page_command;
    if (!open_command_ring(view.pages_asked, "--web"))
        return false;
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
        close_command_ring(running_view->pages_asked);
        delete running_view;
        running_view = nullptr;
        return false;
    }
    print_web_addresses(options.web_address, options.web_port, token);
    web_address_to_open(options.web_address, options.web_port, token, running_view->address_url);
    if (running_view->address_url[0] != '\0')
        running_view->address_code = qr_code_rows(running_view->address_url);
    shown = {
        .input = running_view->pages_asked.wake.waited,
        .take_input = take_page_commands,
        .show_word = show_word,
        .show_state = show_state,
        .show_context = show_context,
        .close = close_web_view,
        .address_to_open = address_to_open,
    };
    return true;
}

void relay_web_message(message_kind kind, const char* json, std::size_t size)
{
    post_message(kind, std::string(json, size));
}
