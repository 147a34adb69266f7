// The console's reads: fuzzed bytes on descriptor 0, read a word at a time
// into the console's two buffers, the host name's 50 bytes and the file
// name's 260, every word held to the model.
//
// read_word itself keeps its text_input in the console's own file and starts
// it once per run: after the first input's end it would answer false for
// good, by design, and nothing outside console_dialogue.cpp can start it
// again. So the target does what read_word does, minus the once-only start
// and the output flush: a text_input started on standard_input(), with the
// source put onto descriptor 0, and read_text_word at the two capacities.
//
// Input: the feed plan (byte_feed.h), 8 bytes whose bits choose each read's
// buffer (bit i: read i into the 260-byte buffer, else the 50-byte one;
// reads past the 64th use the bits again), then the data.
#include "byte_feed.h"
#include "text_model.h"
#include "transfer/text_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t HOST_NAME_SIZE = 50;
constexpr std::size_t FILE_NAME_SIZE = 260;
constexpr int CHOICE_BITS = 64;

void put_on_standard_input(const byte_feed& feed)
{
    const int source = ::open(feed.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0 || ::dup2(source, STDIN_FILENO) != STDIN_FILENO)
        fuzz_failure("the source could not be put on descriptor 0");
    ::close(source);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    input_cursor input {bytes, size};
    feed_plan plan;
    take_feed_plan(input, plan);
    std::uint64_t choices = 0;
    for (int i = 0; i < CHOICE_BITS; i += 8)
        choices |= static_cast<std::uint64_t>(input.take_byte()) << i;
    const std::string_view data = input.rest();

    text_model model = model_text(data);
    byte_feed feed = start_feed(data, plan);
    put_on_standard_input(feed);
    text_input console;
    text_input_start(console, standard_input());

    // Exactly the buffers' sizes on the heap, so that one byte too many
    // meets the sanitizer's guard zone; what they held before stands in for
    // the last name read.
    std::vector<char> host_name(HOST_NAME_SIZE, '#');
    std::vector<char> file_name(FILE_NAME_SIZE, '%');
    bool ended = false;
    for (int read = 0; !ended; ++read) {
        std::vector<char>& buffer = (choices >> (read % CHOICE_BITS) & 1) != 0 ? file_name : host_name;
        const std::string before(buffer.begin(), buffer.end());
        const bool found = read_text_word(console, buffer.data(), buffer.size());
        check_read(model, buffer.size(), found, buffer.data(), before, read);
        ended = !found;
    }
    // The end stays met, for either buffer.
    for (std::vector<char>* buffer : {&host_name, &file_name}) {
        const std::string before(buffer->begin(), buffer->end());
        check_read(model, buffer->size(), read_text_word(console, buffer->data(), buffer->size()), buffer->data(),
                   before, -1);
    }
    finish_feed(feed);
    return 0;
}
