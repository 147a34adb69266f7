// The word reader, open/next_word/close as the client runs it, over one or
// two files of fuzzed bytes, every word held to the model.
//
// Input: the feed plan (byte_feed.h; flags bit 1: the data is two files, cut
// at the split offset), a 16-bit split offset, how many words of the first
// file to read before closing it mid-file (255: all), then the data.
#include "byte_feed.h"
#include "text_model.h"
#include "transfer/word_reader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr unsigned READ_TO_THE_END = 255;

// Reads one file with `reader` and closes it after `stop_after` words or at
// its end, whichever comes first.
void read_file_words(word_reader& reader, std::string_view data, const feed_plan& plan, unsigned stop_after)
{
    text_model model = model_text(data);
    byte_feed feed = start_feed(data, plan);
    if (!open(reader, feed.path.c_str()))
        fuzz_failure("the word reader could not open the source");
    for (int read = 0; static_cast<unsigned>(read) != stop_after; ++read) {
        const std::string before(reader.word_buffer, WORD_BUFFER_SIZE);
        const bool found = next_word(reader);
        check_read(model, WORD_BUFFER_SIZE, found, reader.word_buffer, before, read);
        // What goes on the wire: the word's bytes before its first NUL.
        if (found && reader.input.word_length != std::strlen(reader.word_buffer))
            fuzz_failure("the word's length before its first NUL is wrong");
        if (!found) {
            // The end stays met.
            check_read(model, WORD_BUFFER_SIZE, next_word(reader), reader.word_buffer, before, read + 1);
            break;
        }
    }
    close(reader);
    finish_feed(feed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    input_cursor input {bytes, size};
    feed_plan plan;
    const bool two_files = (take_feed_plan(input, plan) & 2) != 0;
    const std::size_t split = input.take_u16();
    const unsigned stop_after = input.take_byte();
    const std::string_view data = input.rest();
    const std::size_t first_size = two_files ? split % (data.size() + 1) : data.size();

    // On the heap, so that a write past word_buffer, the last member, meets
    // the sanitizer's guard zone.
    const auto reader = std::make_unique<word_reader>();
    read_file_words(*reader, data.substr(0, first_size), plan, two_files ? stop_after : READ_TO_THE_END);
    if (two_files)
        read_file_words(*reader, data.substr(first_size), plan, READ_TO_THE_END);
    return 0;
}
