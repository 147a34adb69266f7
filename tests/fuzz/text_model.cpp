/*
 * Works out by plain string searches what each read should store, and aborts at the first
 * difference. model_text splits the data into words up front, as views into the caller's bytes,
 * which must outlive the model. check_read moves the model on by one read, so it has to be called
 * once for each read, in order, with that read's capacity.
 */
#include "text_model.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr std::string_view WHITESPACE {" \t\n\v\f\r", 6};
constexpr char CTRL_Z = '\x1a';

std::string shown(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        // A byte from 0x80 on can be negative as a char and would index before digits.
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0xF];
    }
    return text;
}

[[noreturn]] void wrong_word(int read_number, const char* what, std::string_view expected, std::string_view got)
{
    std::cerr << "finding: read " << read_number << ' ' << what << "\n  expected (" << expected.size()
              << " bytes) " << shown(expected) << "\n  got      (" << got.size() << " bytes) " << shown(got)
              << std::endl;
    std::abort();
}

} // namespace

text_model model_text(std::string_view data)
{
    data = data.substr(0, data.find(CTRL_Z));
    text_model model;
    for (std::size_t start = data.find_first_not_of(WHITESPACE); start != std::string_view::npos;) {
        const std::size_t end = std::min(data.find_first_of(WHITESPACE, start), data.size());
        model.words.push_back(data.substr(start, end - start));
        start = data.find_first_not_of(WHITESPACE, end);
    }
    return model;
}

// The capacity must be at least 2: with 1 the piece is empty and the model stays put. At capacity
// 50 a word of 120 bytes comes as 49, 49 and 22; one of 49 is used up at once, so the next read
// starts the next word.
std::optional<std::string_view> model_next_word(text_model& model, std::size_t capacity)
{
    if (model.word == model.words.size())
        return std::nullopt;
    const std::string_view rest = model.words[model.word].substr(model.taken);
    const std::string_view piece = rest.substr(0, capacity - 1);
    model.taken += piece.size();
    if (model.taken == model.words[model.word].size()) {
        ++model.word;
        model.taken = 0;
    }
    return piece;
}

void check_read(text_model& model, std::size_t capacity, bool found, const char* buffer, std::string_view before,
                int read_number)
{
    const std::string_view after(buffer, capacity);
    const std::optional<std::string_view> expected = model_next_word(model, capacity);
    if (!expected) {
        if (found)
            wrong_word(read_number, "found a word where the data holds none", "",
                       after.substr(0, after.find('\0')));
        if (after != before)
            wrong_word(read_number, "changed the buffer without finding a word", before, after);
        return;
    }
    if (!found)
        wrong_word(read_number, "found no word", *expected, "");
    // The piece has at most capacity - 1 bytes, so the NUL's index lies inside the buffer; bytes
    // after it are not compared.
    if (after.substr(0, expected->size()) != *expected || after[expected->size()] != '\0')
        wrong_word(read_number, "stored the wrong word or no NUL after it", *expected,
                   after.substr(0, std::min(expected->size() + 1, capacity)));
}

void fuzz_failure(const char* what)
{
    std::cerr << "finding: " << what << std::endl;
    std::abort();
}
