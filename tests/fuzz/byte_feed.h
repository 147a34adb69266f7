// The source a fuzz target's reader reads one input's data from: a regular
// file, or a pipe that holds the data as packets of the input's choosing.
//
// The pipe is in packet mode: each read returns exactly one packet, so the
// input chooses where the reads fall short, next to the full 512-byte reads
// of a file. That places CR LF pairs, long words and 0x1A on both sides of
// every kind of read boundary, not only on multiples of 512. No packet is
// longer than a read, so none loses bytes, and all of them are written
// before the reader starts: one thread, and the same reads on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The first bytes of an input, read off in order; missing bytes read as 0.
struct input_cursor {
    const std::uint8_t* next;
    std::size_t left;

    std::uint8_t take_byte();
    std::size_t take_u16();
    std::string_view rest();
};

// How the data is fed: FEED_PLAN_BYTES bytes at the head of every input.
// Offsets are taken modulo the data's size + 1.
struct feed_plan {
    bool through_pipe = false;
    std::size_t stride = 0; // 0, or packets of `stride` bytes from stride_start on
    std::size_t stride_start = 0;
    std::vector<std::size_t> cuts; // further packet ends
};

inline constexpr std::size_t FEED_PLAN_BYTES = 14;

// Reads the plan: a flags byte (bit 0: a pipe, else a file; the other bits
// are the target's), the stride, its 16-bit start, five 16-bit cut offsets.
// Returns the flags.
std::uint8_t take_feed_plan(input_cursor& input, feed_plan& plan);

// The packets a pipe gets `data` in under `plan`.
std::vector<std::string_view> packets_of(std::string_view data, const feed_plan& plan);

struct byte_feed {
    int source = -1;  // the pipe's reading end, or the file
    std::string path; // opens the source afresh, at its first byte
};

// An input with more packets than the pipe holds is fed from a file.
byte_feed start_feed(std::string_view data, const feed_plan& plan);

void finish_feed(byte_feed& feed);
