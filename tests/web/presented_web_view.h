// The listener's own presentation showing on its own web view, in the
// test's process: the listener's loop runs on a thread of the test's, on a
// clock that moves only when the test moves it, and the test is the feed,
// giving the words a client sends. A page's command goes the listener's
// road (web thread, command ring, wake, loop, presentation), and the
// viewers get what the presentation told the view.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Opens the web view on address:port and the presentation on it at
// `words_per_minute`, a client connected; false with the reason. The
// listener's options `more` follow; `before_presenting`, where given, runs
// once the view serves and before the presentation has told it anything.
bool open_presented_web_view(const char* address, int port, std::uint64_t words_per_minute, std::string& reason,
                             const std::vector<std::string>& more = {},
                             const std::function<void()>& before_presenting = {});

// The client's next word, as the feed gives it: presented, then the clock
// moved on from deadline to deadline until the word may be answered. False
// when it is still held a minute on (paused), or the listener's thread did
// not come to it.
bool show_word_for_its_time(const std::string& word);

// Ends the loop's thread and closes the views; false when the loop had
// ended already (a command made it quit) or its thread did not come to it.
bool close_presented_web_view();
