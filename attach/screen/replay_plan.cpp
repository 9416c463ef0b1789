// Where the model starts. The screen as a whole transcript leaves it is
// known from a recent part of it: the lines the screen and the scrollback
// show (on the alternate screen, the main screen's lines before it was
// entered and everything since), started with the modes and the pen that the
// rest of the transcript left. The modes come from a fast scan of all of it,
// the pen from the colour sequences just before the start: each control
// sequence acts on its own (an ESC always starts afresh), so they can be
// read backwards.

#include "bytes.h"
#include "screen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using screen_bytes::ESC;
constexpr std::uint64_t READ_BACK_STEP = 256 << 10;
constexpr std::size_t PEN_SEQUENCES_MAX = 64;

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Whether SGR parameters begin by resetting the pen ("", "0", "0;1", ";1").
bool resets_the_pen(std::string_view params)
{
    std::size_t first = params.find_first_of(";:");
    return params.substr(0, first).find_first_not_of('0') == std::string_view::npos;
}

} // namespace

std::size_t line_window_start(std::string_view bytes, std::size_t lines)
{
    std::size_t end = bytes.size();
    for (std::size_t seen = 0; end > 0;) {
        const void* found = ::memrchr(bytes.data(), '\n', end);
        if (!found)
            return 0;
        end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (++seen == lines)
            return end + 1;
    }
    return 0;
}

std::string pen_prime(std::string_view before)
{
    std::vector<std::string_view> sequences;
    for (std::size_t end = before.size(); end > 0 && sequences.size() < PEN_SEQUENCES_MAX;) {
        const void* found = ::memrchr(before.data(), ESC, end);
        if (!found)
            break;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - before.data());
        std::string_view sequence = before.substr(at);
        if (starts_with(sequence,
                "\x1b"
                "c")
            || starts_with(sequence, "\x1b[!p"))
            break; // resets: the pen starts from nothing there
        if (starts_with(sequence, "\x1b[")) {
            std::size_t final_at = 2;
            while (final_at < sequence.size() && sequence[final_at] >= 0x30
                && sequence[final_at] <= 0x3b)
                ++final_at;
            if (final_at < sequence.size() && sequence[final_at] == 'm') {
                sequences.push_back(sequence.substr(0, final_at + 1));
                if (resets_the_pen(sequence.substr(2, final_at - 2)))
                    break;
            }
        }
        end = at;
    }
    std::string prime;
    for (auto it = sequences.rbegin(); it != sequences.rend(); ++it)
        prime += *it;
    return prime;
}

transcript_scan::transcript_scan(std::uint64_t first)
    : first_(first)
{
    checkpoints_.emplace_back(first_, modes_);
}

void transcript_scan::take(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::uint64_t next_checkpoint = checkpoints_.back().first + CHECKPOINT_SPACING;
        std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), next_checkpoint - end()));
        modes_.feed(bytes.substr(0, piece));
        bytes.remove_prefix(piece);
        if (end() == next_checkpoint)
            checkpoints_.emplace_back(end(), modes_);
    }
}

terminal_modes transcript_scan::modes_at(std::uint64_t offset, const transcript_reader& read) const
{
    auto after = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), offset,
        [](std::uint64_t at, const auto& checkpoint) { return at < checkpoint.first; });
    const auto& [from, modes] = *std::prev(after);
    terminal_modes at = modes;
    std::string bytes;
    read(from, offset, bytes);
    at.feed(bytes);
    return at;
}

// The start of the line that leaves `lines` line feeds before end, within
// REPLAY_MAX of it (else the first line that begins there).
std::uint64_t transcript_scan::window_start(
    std::uint64_t end, std::size_t lines, const transcript_reader& read) const
{
    std::uint64_t lowest = end - std::min(end - first_, REPLAY_MAX);
    std::string block;
    std::size_t seen = 0;
    for (std::uint64_t from = end; from > lowest;) {
        std::uint64_t block_start = from - std::min(from - lowest, READ_BACK_STEP);
        block.clear();
        read(block_start, from, block);
        for (std::size_t at = block.size(); at > 0;) {
            const void* found = ::memrchr(block.data(), '\n', at);
            if (!found)
                break;
            at = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
            if (++seen == lines)
                return block_start + at + 1;
        }
        from = block_start;
    }
    if (lowest == first_)
        return first_;
    std::size_t line_feed = block.find('\n'); // the block read last begins at lowest
    return line_feed == std::string::npos ? lowest : lowest + line_feed + 1;
}

replay_plan transcript_scan::plan(
    qorvel::terminal_size model, std::size_t scrollback_lines, const transcript_reader& read) const
{
    std::size_t lines = static_cast<std::size_t>(model.rows) + scrollback_lines + 1;
    std::uint64_t shown_from = end();
    if (modes_.alternate)
        shown_from = first_ + modes_.alternate_entered_at;
    // Far from the end, the first window cannot be replayed: not read for nothing.
    std::uint64_t start
        = end() - shown_from <= REPLAY_MAX ? window_start(shown_from, lines, read) : first_;
    if (end() - start > REPLAY_MAX)
        start = window_start(end(), SIZE_MAX, read); // long on the alternate screen
    replay_plan plan;
    plan.start = start;
    plan.modes_at_start = modes_at(start, read);
    std::string before;
    read(start - std::min<std::uint64_t>(start - first_, PEN_LOOKBACK), start, before);
    plan.pen_at_start = pen_prime(before);
    return plan;
}
