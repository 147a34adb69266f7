/*
 * Runs the listener's loop on a thread of its own and lets the test's thread hand it one call at a
 * time. A call is stored under the mutex, the wake channel brings the loop to it, and the
 * condition variable tells the test that it was run or that the loop has ended. Opening sets up
 * the view, the clock, the loop and the presentation before the thread starts, and closing stops
 * and joins the thread before taking them down. One presentation can be open at a time, as the
 * loop's callbacks find it through a global pointer.
 */
#include "web/presented_web_view.h"

#include "display/presentation.h"
#include "feed/serve.h"
#include "loop.h"
#include "options.h"
#include "platform/listener_platform.h"
#include "text/safe_text.h"
#include "views/view_table.h"
#include "views/web/web_view.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t SECOND_US = std::uint64_t {1000} * 1000;
// The longest a word is held: past it, it is held by a pause.
constexpr std::uint64_t LONGEST_HOLD_US = 60 * SECOND_US;
// For the listener's thread to come to a call, on a loaded machine or an emulator.
constexpr std::chrono::seconds CALL_LIMIT {60};

// The mutex guards `call`, `call_done`, `leaving` and `loop_ended`, which both threads use.
// `shown` is used by the opening thread before the loop's thread starts, by the calls while it
// runs, and by the closing thread after the join.
struct presented_web_view {
    display shown {};
    wake_channel called {NO_SOCKET, NO_SOCKET};
    std::mutex mutex;
    std::condition_variable answered;
    std::function<void()> call; // for the listener's thread, while not done
    bool call_done = false;
    bool leaving = false;
    bool loop_ended = false;
    std::thread loop_thread;
};

presented_web_view* running = nullptr;
std::atomic<std::uint64_t> fake_now_us {SECOND_US};

std::uint64_t fake_clock()
{
    return fake_now_us.load();
}

loop_watch watch_calls(void*)
{
    return {running->called.waited, false, NO_DEADLINE};
}

// The test's call, run on the listener's thread as the feed's are.
loop_step take_call(void*, loop_wake)
{
    presented_web_view& view = *running;
    // Drained before `call` is looked at: a call stored after the look then leaves its wake in the
    // channel. Drained afterwards, that wake could be lost and the caller left waiting.
    drain_wake(view.called);
    // Held while the call runs, so a call must not itself use on_listener_thread. It also keeps a
    // caller whose wait times out from returning while its call, which refers to the caller's
    // locals, is still running.
    std::lock_guard lock(view.mutex);
    if (view.call) {
        view.call();
        view.call = nullptr;
        view.call_done = true;
        view.answered.notify_all();
    }
    return view.leaving ? loop_step::quit : loop_step::go_on;
}

void run_loop(presented_web_view& view)
{
    while (loop_wait_once() == loop_step::go_on) {
    }
    // Wakes a caller whose call will no longer be run, which would otherwise wait out CALL_LIMIT.
    std::lock_guard lock(view.mutex);
    view.loop_ended = true;
    view.answered.notify_all();
}

// Runs `call` on the listener's thread between two of its waits; false
// when the loop has ended, or does not come to it within CALL_LIMIT.
bool on_listener_thread(std::function<void()> call)
{
    presented_web_view& view = *running;
    std::unique_lock lock(view.mutex);
    if (view.loop_ended)
        return false;
    view.call = std::move(call);
    view.call_done = false;
    wake_up(view.called);
    view.answered.wait_for(lock, CALL_LIMIT, [&] { return view.call_done || view.loop_ended; });
    // After a timeout this withdraws the call, so that the loop cannot run it later with
    // references to a frame that is gone.
    view.call = nullptr;
    return view.call_done;
}

void close_views(presented_web_view& view)
{
    if (view.shown.close != nullptr)
        view.shown.close();
    close_wake_channel(view.called);
}

} // namespace

bool open_presented_web_view(const char* address, int port, std::uint64_t words_per_minute, std::string& reason,
                             const std::vector<std::string>& more, const std::function<void()>& before_presenting)
{
    std::vector<std::string> arguments = {"display_listener", "--web",
                                          std::string(address) + ":" + std::to_string(port), "--wpm",
                                          std::to_string(words_per_minute)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    std::vector<char*> argv;
    argv.reserve(arguments.size());
    // These pointers reach into the strings, so `arguments` must not grow or change from here on.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    listener_options options {};
    if (!platform_start() ||
        parse_options(static_cast<int>(argv.size()), argv.data(), LISTENER_VIEWS, options) != parse_result::run) {
        reason = "the listener's options were refused";
        return false;
    }
    set_up_safe_text();
    view web {};
    if (!open_web_view(options, web)) {
        reason = "no web view on " + arguments[2];
        return false;
    }
    // Set only once the view is open, so after a refusal above, close_presented_web_view finds
    // nothing to close and returns true.
    running = new presented_web_view;
    if (!open_wake_channel(running->called)) {
        web.close();
        delete running;
        running = nullptr;
        reason = "no wake channel";
        return false;
    }
    if (before_presenting)
        before_presenting();
    // An earlier presentation may have left the clock far on, so it is set back before the loop
    // and the presentation first read it.
    fake_now_us.store(SECOND_US);
    loop_clear(fake_clock);
    open_presentation(&web, 1, {words_per_minute, true}, running->shown);
    loop_add({watch_calls, take_call, nullptr, false});
    running->shown.waiting(options.bind_address, LISTENER_PORT);
    running->shown.client_connected("192.0.2.1:40000");
    running->loop_thread = std::thread(run_loop, std::ref(*running));
    return true;
}

bool show_word_for_its_time(const std::string& word)
{
    bool answered = false;
    const bool called = on_listener_thread([&] {
        const display& shown = running->shown;
        shown.present_word(reinterpret_cast<const unsigned char*>(word.data()), word.size());
        const std::uint64_t held_since = fake_now_us.load();
        // With the clock at 1,000,000 when the word is presented, this gives up once it reads
        // 61,000,000 or more.
        while (shown.word_held() && fake_now_us.load() - held_since < LONGEST_HOLD_US) {
            const std::uint64_t next = loop_next_due_us();
            // A due time that is not ahead would leave the clock where it is and this loop without
            // an end.
            if (next <= fake_now_us.load())
                break;
            fake_now_us.store(next);
        }
        answered = !shown.word_held();
    });
    return called && answered;
}

bool close_presented_web_view()
{
    if (running == nullptr)
        return true;
    const bool left = on_listener_thread([] { running->leaving = true; });
    std::unique_lock lock(running->mutex);
    // Tells a loop that had already quit, whose thread can be joined, from one that never came to
    // the call, where a join could block for good.
    const bool ended = running->loop_ended;
    lock.unlock();
    if (!left && !ended) {
        running->loop_thread.detach(); // stuck: the case fails, and its process ends
        running = nullptr;
        return false;
    }
    // `loop_ended` is set while the thread still holds the mutex and has yet to notify, so the
    // object may be deleted only after the join.
    running->loop_thread.join();
    close_views(*running);
    delete running;
    running = nullptr;
    loop_clear();
    return left;
}
