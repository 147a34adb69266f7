/*
 * Splits a fuzz input into a feed plan and data, and puts the data behind a descriptor that a
 * reader opens by path. input_cursor hands out the plan's fields in order, packets_of cuts the
 * data at the planned offsets, and start_feed writes the packets to a pipe or the whole to a
 * memory file. The path leads through the feed's own descriptor, so it has to be opened before
 * finish_feed.
 */
#include "byte_feed.h"

#include "text_model.h"
#include "transfer/text_input.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t CUT_COUNT = 5;
// A pipe of 1 << 20 bytes has 256 pages: 200 stride ends, 5 cuts and the data's end leave 50 for
// chunk ends.
constexpr std::size_t MOST_STRIDE_PACKETS = 200;
constexpr int PIPE_BYTES = 1 << 20;      // the most an unprivileged process may ask for
constexpr std::size_t PAGE_BYTES = 4096; // a packet takes one page of the pipe, however short

void write_all(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fuzz_failure("the feed could not write its data");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string path_of(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

byte_feed file_feed(std::string_view data)
{
    const int file = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (file < 0)
        fuzz_failure("no file for the input");
    // Writing leaves this descriptor's offset at the data's end; opening the path gives the reader
    // an offset of its own, at 0.
    write_all(file, data);
    return {file, path_of(file)};
}

// Returns the reading end, or -1 when the pipe cannot hold all the packets.
int packet_pipe(const std::vector<std::string_view>& packets)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_DIRECT) != 0)
        fuzz_failure("no packet pipe for the input");
    const int size = ::fcntl(ends[1], F_SETPIPE_SZ, PIPE_BYTES);
    // Nothing reads yet, so a packet beyond the pipe's pages would block write_all for good.
    if (size < 0 || packets.size() > static_cast<std::size_t>(size) / PAGE_BYTES) {
        ::close(ends[0]);
        ::close(ends[1]);
        return -1;
    }
    for (const std::string_view packet : packets)
        write_all(ends[1], packet);
    ::close(ends[1]);
    return ends[0];
}

} // namespace

std::uint8_t input_cursor::take_byte()
{
    if (left == 0)
        return 0;
    --left;
    return *next++;
}

std::size_t input_cursor::take_u16()
{
    // Low byte first, in a statement of its own because the operands of | have no set order: 0x34
    // then 0x12 gives 0x1234.
    const std::size_t low = take_byte();
    return low | static_cast<std::size_t>(take_byte()) << 8;
}

std::string_view input_cursor::rest()
{
    const std::string_view bytes(reinterpret_cast<const char*>(next), left);
    next += left;
    left = 0;
    return bytes;
}

std::uint8_t take_feed_plan(input_cursor& input, feed_plan& plan)
{
    const std::uint8_t flags = input.take_byte();
    plan.through_pipe = (flags & 1) != 0;
    plan.stride = input.take_byte();
    plan.stride_start = input.take_u16();
    plan.cuts.clear();
    for (std::size_t i = 0; i < CUT_COUNT; ++i)
        plan.cuts.push_back(input.take_u16());
    return flags;
}

std::vector<std::string_view> packets_of(std::string_view data, const feed_plan& plan)
{
    const std::size_t size = data.size();
    std::vector<std::size_t> ends;
    for (std::size_t end = READ_CHUNK_SIZE; end < size; end += READ_CHUNK_SIZE)
        ends.push_back(end);
    // Modulo size + 1 stays defined for empty data.
    std::transform(plan.cuts.begin(), plan.cuts.end(), std::back_inserter(ends),
                   [size](std::size_t cut) { return cut % (size + 1); });
    if (plan.stride > 0) {
        std::size_t end = plan.stride_start % (size + 1);
        for (std::size_t n = 0; n < MOST_STRIDE_PACKETS && end < size; ++n, end += plan.stride)
            ends.push_back(end);
    }
    ends.push_back(size);
    std::sort(ends.begin(), ends.end());
    std::vector<std::string_view> packets;
    std::size_t start = 0;
    // Ends may repeat or be 0; these are skipped, so no packet is empty. Size 10, stride 4, start
    // 3 and a cut of 14 give ends 3, 3, 7, 10 and packets of 3, 4 and 3 bytes.
    for (const std::size_t end : ends) {
        if (end > start)
            packets.push_back(data.substr(start, end - start));
        start = std::max(start, end);
    }
    return packets;
}

byte_feed start_feed(std::string_view data, const feed_plan& plan)
{
    if (!plan.through_pipe)
        return file_feed(data);
    const int read_end = packet_pipe(packets_of(data, plan));
    if (read_end < 0)
        return file_feed(data);
    return {read_end, path_of(read_end)};
}

void finish_feed(byte_feed& feed)
{
    ::close(feed.source);
    feed.source = -1;
}
