// Exporting a transcript with its timing file as asciicast v2: a header line,
// then one [time, "o", text] line per timing line and [time, "r", "WxH"] for
// the resizes the caller knows of. The text is the transcript decoded as one
// UTF-8 stream, the way a streaming decoder that replaces errors does: a
// character split across blocks goes out with the block that completes it,
// and each maximal run of bytes that cannot begin or continue a character
// becomes one U+FFFD.

#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorvel {

namespace {

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd"; // U+FFFD in UTF-8

void append_utf8(std::string& into, char32_t c)
{
    if (c < 0x80) {
        into += static_cast<char>(c);
    } else if (c < 0x800) {
        into += static_cast<char>(0xc0 | (c >> 6));
        into += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        into += static_cast<char>(0xe0 | (c >> 12));
        into += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        into += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        into += static_cast<char>(0xf0 | (c >> 18));
        into += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        into += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        into += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::string json_string(std::string_view text)
{
    std::string json = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            json += "\\\"";
            break;
        case '\\':
            json += "\\\\";
            break;
        case '\n':
            json += "\\n";
            break;
        case '\r':
            json += "\\r";
            break;
        case '\t':
            json += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                json += escape;
            } else {
                json += c;
            }
        }
    }
    return json + "\"";
}

std::string seconds(double time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", time);
    return text;
}

} // namespace

void utf8_stream_decoder::decode(std::string_view bytes, std::string& into)
{
    for (std::size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (needed_ == 0) {
            ++i;
            if (b < 0x80) {
                into += static_cast<char>(b);
            } else if (b >= 0xc2 && b <= 0xdf) {
                start(1, b & 0x1f);
            } else if (b >= 0xe0 && b <= 0xef) {
                start(2, b & 0x0f);
                lowest_ = b == 0xe0 ? 0xa0 : 0x80; // no overlong forms
                highest_ = b == 0xed ? 0x9f : 0xbf; // no surrogates
            } else if (b >= 0xf0 && b <= 0xf4) {
                start(3, b & 0x07);
                lowest_ = b == 0xf0 ? 0x90 : 0x80;
                highest_ = b == 0xf4 ? 0x8f : 0xbf; // nothing past U+10FFFF
            } else {
                into += REPLACEMENT;
            }
            continue;
        }
        if (b < lowest_ || b > highest_) {
            // The character so far is one error; b is looked at afresh.
            needed_ = 0;
            into += REPLACEMENT;
            continue;
        }
        ++i;
        lowest_ = 0x80;
        highest_ = 0xbf;
        code_ = (code_ << 6) | (b & 0x3f);
        if (--needed_ == 0)
            append_utf8(into, code_);
    }
}

void utf8_stream_decoder::finish(std::string& into)
{
    if (needed_ > 0)
        into += REPLACEMENT;
    needed_ = 0;
}

void utf8_stream_decoder::start(int continuation_bytes, char32_t first_bits)
{
    needed_ = continuation_bytes;
    code_ = first_bits;
    lowest_ = 0x80;
    highest_ = 0xbf;
}

asciicast_writer::asciicast_writer(std::ostream& out, terminal_size size,
    std::optional<std::int64_t> timestamp, std::uint64_t skipped_bytes, const std::string& title)
    : out_(out)
{
    detail::check_size(size);
    out_ << "{\"version\": 2, \"width\": " << size.columns << ", \"height\": " << size.rows;
    if (timestamp)
        out_ << ", \"timestamp\": " << *timestamp;
    if (!title.empty())
        out_ << ", \"title\": " << json_string(title);
    if (skipped_bytes > 0)
        out_ << ", " << json_string(ASCIICAST_SKIPPED_FIELD) << ": " << skipped_bytes;
    out_ << "}\n";
}

void asciicast_writer::event(double time, char kind, std::string_view text)
{
    last_ = std::max(last_, time); // the events of a cast never go back in time
    out_ << '[' << seconds(last_) << ", \"" << kind << "\", " << json_string(text) << "]\n";
    ++events_;
}

void asciicast_writer::output(double time, std::string_view bytes)
{
    std::string text;
    decoder_.decode(bytes, text);
    if (!text.empty())
        event(time, 'o', text);
}

void asciicast_writer::resize(double time, terminal_size size)
{
    detail::check_size(size);
    event(time, 'r', format_size(size));
}

void asciicast_writer::skipped(double time, std::uint64_t from, std::uint64_t to)
{
    flush_tail(time);
    event(time, 'm', "skipped " + std::to_string(from) + "-" + std::to_string(to));
}

void asciicast_writer::finish()
{
    flush_tail(last_);
    out_.flush();
}

void asciicast_writer::flush_tail(double time)
{
    std::string tail;
    decoder_.finish(tail);
    if (!tail.empty())
        event(time, 'o', tail);
}

namespace {

posix::unique_fd open_transcript(const std::string& path)
{
    posix::unique_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP)
            detail::fail_symlink(path);
        detail::fail_with(path, "cannot open the transcript", errno);
    }
    struct stat info { };
    if (::fstat(file.get(), &info) == -1 || !S_ISREG(info.st_mode))
        throw client_error(detail::shown(path) + ": is not a regular file, so no transcript");
    return file;
}

// Where the kept part of a transcript begins: 0 unless its front was dropped.
std::uint64_t first_kept_byte(int fd)
{
    off_t data = ::lseek(fd, 0, SEEK_DATA);
    if (data >= 0)
        return static_cast<std::uint64_t>(data);
    struct stat info { };
    // ENXIO: no data at all, so everything there is was dropped.
    return errno == ENXIO && ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Writes the kept bytes of one timing entry, [at, end) of the transcript, as
// its output events; kept moves on past every span dropped meanwhile.
void export_entry(asciicast_writer& writer, int fd, const timing_entry& entry, std::uint64_t& kept)
{
    const std::uint64_t end = entry.offset + entry.length;
    std::uint64_t at = std::max(entry.offset, kept);
    char block[65536];
    while (at < end) {
        std::size_t want
            = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, end - at));
        transcript_read got = read_transcript(fd, at, block, want);
        bool skipped = got.skipped_to > got.skipped_from;
        if (skipped) {
            writer.skipped(entry.time, got.skipped_from, got.skipped_to);
            kept = std::max(kept, got.skipped_to);
        }
        if (at > end) { // past the dropped span the read went on into later entries
            std::uint64_t beyond = at - end;
            got.kept = got.kept > beyond ? static_cast<std::size_t>(got.kept - beyond) : 0;
            at = end;
        }
        if (got.kept > 0)
            writer.output(entry.time, { block, got.kept });
        else if (!skipped)
            return; // the timing file is ahead of what the transcript holds
    }
}

} // namespace

std::size_t export_asciicast(std::ostream& out, const std::string& transcript_path,
    const std::string& timing_path, const asciicast_options& options)
{
    std::vector<timing_entry> entries = read_timing(timing_path);
    posix::unique_fd transcript = open_transcript(transcript_path);
    std::uint64_t kept = first_kept_byte(transcript.get());
    asciicast_writer writer(out, options.size, options.timestamp, kept, options.title);
    std::vector<resize_event> resizes = options.resizes;
    std::stable_sort(resizes.begin(), resizes.end(),
        [](const resize_event& a, const resize_event& b) { return a.time < b.time; });
    auto next_resize = resizes.begin();
    for (const timing_entry& entry : entries) {
        if (entry.offset + entry.length <= kept)
            continue; // dropped before the export began
        for (; next_resize != resizes.end() && next_resize->time <= entry.time; ++next_resize)
            writer.resize(next_resize->time, next_resize->size);
        export_entry(writer, transcript.get(), entry, kept);
    }
    for (; next_resize != resizes.end(); ++next_resize)
        writer.resize(next_resize->time, next_resize->size);
    writer.finish();
    if (!out)
        throw client_error("cannot write the asciicast");
    return writer.events();
}

std::size_t export_session_asciicast(
    const session_paths& paths, std::ostream& out, asciicast_options options)
{
    struct stat info { };
    if (::lstat(paths.buf.c_str(), &info) == -1)
        detail::fail_no_session(paths, paths.buf);
    if (!options.timestamp && ::lstat(paths.pid.c_str(), &info) == 0)
        options.timestamp = info.st_mtim.tv_sec; // the pid's line was written at the start
    return export_asciicast(out, paths.buf, paths.time, options);
}

} // namespace qorvel
