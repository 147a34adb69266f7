// display_listener: the peer wordfeed sends its words to.
//
// Every word arrives as its bytes followed by one NUL. The listener splits
// the stream at each NUL however TCP cuts it, gives the word to a display,
// and answers it, so the client may send the next one. Clients are served
// one at a time. Some options make it a misbehaving peer on purpose (slow,
// chatty, closing or resetting early) for tests.
#include "cluster/follower.h"
#include "cluster/publish_view.h"
#include "display/line_display.h"
#include "display/presentation.h"
#include "feed/connection.h"
#include "options.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "text/safe_text.h"
#include "views/screen/screen_view.h"
#include "views/web/web_view.h"

namespace {

constexpr int STANDARD_OUTPUT = 1;
constexpr int STANDARD_ERROR = 2;

// One presentation shown in the terminal and in every browser at once. The
// web view starts first, so that its addresses are said before the screen
// covers standard error.
void close_views(view* views, std::size_t count)
{
    for (std::size_t index = 0; index < count; ++index)
        views[index].close();
}

bool open_presentation_views(const listener_options& options, display& shown)
{
    view views[MOST_VIEWS] {};
    std::size_t count = 0;
    if (options.web && !open_web_view(options, views[count++]))
        return false;
    if (options.publish_urls != nullptr && !open_publish_view(options, views[count++])) {
        close_views(views, count - 1);
        return false;
    }
    if (options.screen && !open_screen_view(views[count++])) {
        close_views(views, count - 1);
        return false;
    }
    open_presentation(views, count, {options.words_per_minute, !options.screen, nullptr}, shown);
    return true;
}

bool open_display(const listener_options& options, display& shown)
{
    if (options.screen || options.web || options.publish_urls != nullptr)
        return open_presentation_views(options, shown);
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
    parse_result parsed = parse_options(argc, argv, options);
    if (parsed == parse_result::help) {
        write_usage(STANDARD_OUTPUT);
        return 0;
    }
    if (parsed == parse_result::version) {
        write_version(STANDARD_OUTPUT);
        return 0;
    }
    if (parsed == parse_result::invalid) {
        write_usage(STANDARD_ERROR);
        return 2;
    }
    set_up_safe_text();
    if (options.follow_urls != nullptr)
        return run_follower(options);
    display shown {};
    if (!open_display(options, shown))
        return 1;
    set_report_sink(shown.report);
    int status = run_listener(options, shown);
    shown.close();
    set_report_sink(report_to_standard_error);
    return status;
}
