// Writes COUNT words of MIN to MAX lower-case letters to standard output,
// each followed by one whitespace byte, the six in turn, and then writes on
// standard error what the listener must report for them:
// "W words, B bytes, fnv1a64 H" (every word and its NUL, in order). The same
// COUNT, MIN and MAX always give the same file, and a shorter one is the
// start of a longer one.
//
//   bench_make_words COUNT MIN MAX      with 1 <= MIN <= MAX <= 999
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t LONGEST_WORD = 999; // longer ones would go in pieces
constexpr std::size_t OUTPUT_SIZE = std::size_t {64} * 1024;
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr char SEPARATORS[] = {' ', '\n', '\t', '\r', '\v', '\f'};

struct output {
    char bytes[OUTPUT_SIZE];
    std::size_t size = 0;
    bool failed = false;
};

struct expectation {
    std::uint64_t words = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hash = FNV_OFFSET_BASIS;
};

std::uint64_t random_state = 0x9e3779b97f4a7c15ull;

std::uint64_t next_random()
{
    random_state = random_state * 6364136223846793005ull + 1442695040888963407ull;
    return random_state >> 33;
}

void flush(output& out)
{
    std::size_t written = 0;
    while (!out.failed && written < out.size) {
        const ssize_t count = write(STDOUT_FILENO, out.bytes + written, out.size - written);
        if (count <= 0)
            out.failed = true;
        else
            written += static_cast<std::size_t>(count);
    }
    out.size = 0;
}

void put(output& out, char byte)
{
    if (out.size == OUTPUT_SIZE)
        flush(out);
    out.bytes[out.size++] = byte;
}

void expect_byte(expectation& expected, char byte)
{
    expected.hash = (expected.hash ^ static_cast<unsigned char>(byte)) * FNV_PRIME;
    ++expected.bytes;
}

void make_word(output& out, expectation& expected, std::size_t length, char separator)
{
    for (std::size_t index = 0; index < length; ++index) {
        const char letter = static_cast<char>('a' + next_random() % 26);
        put(out, letter);
        expect_byte(expected, letter);
    }
    put(out, separator);
    expect_byte(expected, '\0');
    ++expected.words;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc == 4 ? std::strtoull(argv[1], nullptr, 10) : 0;
    const std::size_t shortest = argc == 4 ? std::strtoul(argv[2], nullptr, 10) : 0;
    const std::size_t longest = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
    if (shortest < 1 || shortest > longest || longest > LONGEST_WORD) {
        (void)std::fputs("usage: bench_make_words COUNT MIN MAX (1 <= MIN <= MAX <= 999)\n", stderr);
        return 2;
    }
    static output out;
    expectation expected;
    for (std::uint64_t word = 0; word < count; ++word) {
        const std::size_t length = shortest + next_random() % (longest - shortest + 1);
        make_word(out, expected, length, SEPARATORS[word % sizeof SEPARATORS]);
    }
    flush(out);
    const int reported = std::fprintf(
        stderr, "%llu words, %llu bytes, fnv1a64 %016llx\n", static_cast<unsigned long long>(expected.words),
        static_cast<unsigned long long>(expected.bytes), static_cast<unsigned long long>(expected.hash));
    return out.failed || reported < 0 ? 1 : 0;
}
