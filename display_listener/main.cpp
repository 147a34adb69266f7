// display_listener: the peer wordfeed sends its words to.
//
// Every word arrives as its bytes followed by one NUL. The listener splits
// the stream at each NUL however TCP cuts it, gives the word to a display,
// and answers it, so the client may send the next one. Clients are served
// one at a time. Some options make it a misbehaving peer on purpose (slow,
// chatty, closing or resetting early) for tests.
//
// A word's road: the feed (feed/) takes it from the client, the display
// (display/) shows it, on a line of standard output or, paced by the
// presentation, on every view chosen (views/). The loop (loop.h) is the one
// wait of them all.
#include "cluster/follower.h"
#include "display/line_display.h"
#include "display/presentation.h"
#include "feed/serve.h"
#include "loop.h"
#include "options.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "text/hyphenation.h"
#include "text/icu_calls.h"
#include "text/safe_text.h"
#include "views/view_table.h"

namespace {

constexpr int STANDARD_OUTPUT = 1;

// What the loop watches at most: the feed's client and line, the
// presentation's time, and each view's input.
static_assert(2 + 1 + MOST_VIEWS <= MOST_LOOP_SOURCES);

void close_views(view* views, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index)
        views[index].close();
}

// Opens each view of the table chosen whose covering of the terminal is
// `covering`, after the `count` open already; false, with those closed,
// where one fails (the reason reported).
bool open_views(const listener_options& options, bool covering, view* views, std::size_t& count)
{
    for (std::size_t index = 0; index < LISTENER_VIEWS.count; ++index) {
        const view_row& row = *LISTENER_VIEWS.rows[index];
        if (row.covers_the_terminal != covering || !row.chosen(options))
            continue;
        if (!row.open(options, views[count])) {
            close_views(views, count);
            return false;
        }
        ++count;
    }
    return true;
}

bool is_any_view_chosen(const listener_options& options)
{
    for (std::size_t index = 0; index < LISTENER_VIEWS.count; ++index)
        if (LISTENER_VIEWS.rows[index]->chosen(options))
            return true;
    return false;
}

// One presentation shown on every view chosen at once; false where none is
// chosen, or one fails to open (the reason reported). The views that leave
// the terminal alone open first, so that their addresses are said before a
// screen covers standard error.
bool open_presentation_views(const listener_options& options, display& shown, bool& chosen)
{
    view views[MOST_VIEWS] {};
    std::size_t count = 0;
    chosen = is_any_view_chosen(options);
    if (!open_views(options, false, views, count))
        return false;
    const std::size_t leaving_the_terminal = count;
    if (!open_views(options, true, views, count))
        return false;
    const bool reports_to_standard_error = count == leaving_the_terminal;
    if (count > 0)
        open_presentation(views, count,
                          {options.words_per_minute, reports_to_standard_error, options.words_at_a_time}, shown);
    return count > 0;
}

bool open_display(const listener_options& options, display& shown)
{
    bool chosen = false;
    if (open_presentation_views(options, shown, chosen))
        return true;
    if (chosen)
        return false;
    shown = open_line_display(!options.quiet);
    return true;
}

int run_listener(const listener_options& options, display& shown)
{
    int record_fd = -1;
    if (options.record_path != nullptr) {
        record_fd = open_record_file(options.record_path);
        if (record_fd < 0)
            return 1;
    }
    socket_handle listening = open_listening_socket(options.bind_address, LISTENER_PORT);
    if (listening == NO_SOCKET)
        return 1;
    return serve_clients(listening, options, shown, record_fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (!platform_start())
        return 1;
    listener_options options;
    parse_result parsed = parse_options(argc, argv, LISTENER_VIEWS, options);
    if (parsed == parse_result::help) {
        write_usage(STANDARD_OUTPUT, LISTENER_VIEWS);
        return 0;
    }
    if (parsed == parse_result::version) {
        write_version(STANDARD_OUTPUT, text_rules_name());
        return 0;
    }
    if (parsed == parse_result::invalid) {
        write_usage_hint(STANDARD_ERROR);
        return 2;
    }
    set_up_safe_text();
    loop_clear();
    if (options.follow_urls != nullptr)
        return run_follower(options);
    char reason[HYPHENATION_REASON_SIZE];
    if (!load_hyphenation(options.language, reason)) {
        report("display_listener: --language: %s", reason);
        return 1;
    }
    display shown {};
    if (!open_display(options, shown)) {
        unload_hyphenation();
        return 1;
    }
    set_report_sink(shown.report);
    int status = run_listener(options, shown);
    if (shown.close != nullptr)
        shown.close();
    set_report_sink(report_to_standard_error);
    unload_hyphenation();
    return status;
}
