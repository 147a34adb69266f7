// The reading rules written out afresh from their description, for the fuzz
// targets to hold the real reader to. It works on the whole data at once and
// shares no code with transfer/: the data ends at its first 0x1A; a word is a
// maximal run of bytes other than space, tab, LF, VT, FF and CR (NUL and
// 0x80-0xFF are word bytes); a read with capacity C gives the next at most
// C - 1 bytes of the current word; once no word is left the buffer stays as
// it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

struct text_model {
    std::vector<std::string_view> words;
    std::size_t word = 0;  // the word the next read gives from
    std::size_t taken = 0; // how much of it earlier reads gave
};

text_model model_text(std::string_view data);

// What the next read with `capacity` must store, or nothing when the data
// holds no further word.
std::optional<std::string_view> model_next_word(text_model& model, std::size_t capacity);

// Holds one read of the real reader to the model: `found` and `buffer` (its
// `capacity` bytes after the read) against the model's next word, and, when
// there is none, against `before`, the buffer's bytes before the read. A
// mismatch is a finding: it is described on standard error and the process
// aborts, so that libFuzzer keeps the input.
void check_read(text_model& model, std::size_t capacity, bool found, const char* buffer, std::string_view before,
                int read_number);

// Ends the run with a finding that is not a wrong word.
[[noreturn]] void fuzz_failure(const char* what);
