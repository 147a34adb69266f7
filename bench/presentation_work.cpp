// The presentation's own work a word, on a clock of its own (no waiting):
// each word of FILE presented, and its showing time let pass tick by tick
// as the listener's wait would, through a view 80 columns wide that only
// counts what it is told, at 1500 words a minute. Prints the processor time
// a word and a part (a word of its own, as shown) took, against the 40 ms
// the shortest part is shown at 1500 words a minute, and the peak resident
// memory before the first word and after the last.
//
//   bench_presentation_work FILE ROUNDS     FILE: words between white space
#include "display/presentation.h"
#include "loop.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "text/icu_calls.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t WORDS_PER_MINUTE = 1500;
constexpr std::uint64_t SHORTEST_PART_US = 60ull * 1000 * 1000 / WORDS_PER_MINUTE;
constexpr std::size_t VIEW_COLUMNS = 80;

std::uint64_t fake_now = 1000000;
std::uint64_t parts_told = 0;

std::uint64_t fake_clock()
{
    return fake_now;
}

void count_word(const presented_word& word)
{
    if (word.focus[0] != '\0')
        ++parts_told;
}

void take_nothing(command_sink) {}
void ignore_state(const presentation_state&) {}
void ignore_context(const char* const*, std::size_t) {}
void close_nothing() {}
void report_nowhere(const char*) {}

std::size_t view_columns()
{
    return VIEW_COLUMNS;
}

double processor_us()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

long peak_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::vector<std::string> read_words(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; file >> word;)
        words.push_back(word);
    return words;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        static_cast<void>(std::fprintf(stderr, "usage: bench_presentation_work FILE ROUNDS\n"));
        return 2;
    }
    const std::vector<std::string> words = read_words(argv[1]);
    const long rounds = std::strtol(argv[2], nullptr, 10);
    if (words.empty() || rounds < 1) {
        static_cast<void>(
            std::fprintf(stderr, "bench_presentation_work: no words in %s, or no rounds\n", argv[1]));
        return 2;
    }
    set_report_sink(report_nowhere);
    const view counting {
        .input = NO_SOCKET,
        .take_input = take_nothing,
        .show_word = count_word,
        .show_state = ignore_state,
        .show_context = ignore_context,
        .close = close_nothing,
        .word_columns = view_columns,
    };
    display shown {};
    loop_clear(fake_clock);
    open_presentation(&counting, 1, {WORDS_PER_MINUTE, false}, shown);
    std::uint32_t loopback = 0;
    if (!parse_ipv4("127.0.0.1", loopback))
        return 1;
    shown.waiting(loopback, 32767);
    shown.client_connected("127.0.0.1:40000");
    const long before_kib = peak_kib();
    std::vector<double> per_word;
    std::uint64_t parts = 0;
    for (long round = 0; round < rounds; ++round) {
        parts_told = 0;
        double started = processor_us();
        for (const std::string& word : words) {
            shown.present_word(reinterpret_cast<const unsigned char*>(word.data()), word.size());
            while (shown.word_held()) {
                fake_now = std::max(fake_now, loop_next_due_us());
                loop_call_every();
            }
        }
        per_word.push_back((processor_us() - started) / static_cast<double>(words.size()));
        parts = parts_told;
    }
    std::sort(per_word.begin(), per_word.end());
    const double word_us = per_word[per_word.size() / 2];
    const double parts_a_word = static_cast<double>(parts) / static_cast<double>(words.size());
    const double part_us = word_us / parts_a_word;
    std::printf("  %zu words, %.2f parts a word (text rules: %s); processor time a word %.2f us, a part %.2f us\n",
                words.size(), parts_a_word, text_rules_name(), word_us, part_us);
    std::printf("  headroom at %llu wpm: the shortest part's %llu us over a part's work: %.0fx\n",
                static_cast<unsigned long long>(WORDS_PER_MINUTE),
                static_cast<unsigned long long>(SHORTEST_PART_US),
                static_cast<double>(SHORTEST_PART_US) / part_us);
    std::printf("  peak resident memory: %ld KiB before the first word, %ld KiB after the last\n", before_kib,
                peak_kib());
    shown.close();
    return 0;
}
