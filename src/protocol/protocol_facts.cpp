// protocol_facts: prints every fact of qorvel/protocol.h as one JSON object on
// standard output, keyed by the constant's name, so that a client in another
// language can be checked against the one source instead of a hand copy.

#include "qorvel/protocol.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The facts are plain ASCII; quotes, backslashes and control characters are
// escaped all the same.
std::string quoted(std::string_view text)
{
    std::string json = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// The suffixes of files, as a JSON list; fifos_only leaves out the regular files.
std::string suffixes(std::span<const qorvel::session_file> files, bool fifos_only = false)
{
    std::string json = "[";
    for (qorvel::session_file file : files)
        if (!fifos_only || qorvel::is_fifo_file(file))
            json += (json.size() > 1 ? ", " : "") + quoted(qorvel::suffix_of(file));
    return json + "]";
}

// The suffixes of the files only some sessions have.
std::string optional_suffixes()
{
    std::string json = "[";
    for (qorvel::session_file file : qorvel::CREATION_ORDER)
        if (qorvel::is_optional_file(file))
            json += (json.size() > 1 ? ", " : "") + quoted(qorvel::suffix_of(file));
    return json + "]";
}

// The limit's suffixes, as a JSON object of the bytes each stands for.
std::string units()
{
    std::string json = "{";
    for (qorvel::size_unit unit : qorvel::BUF_LIMIT_UNITS)
        json += (json.size() > 1 ? ", " : "") + quoted(std::string(1, unit.suffix)) + ": "
            + std::to_string(unit.bytes);
    return json + "}";
}

} // namespace

int main()
{
    using namespace qorvel;
    const std::vector<std::pair<const char*, std::string>> facts = {
        { "CREATION_ORDER", suffixes(CREATION_ORDER) },
        { "REMOVAL_ORDER", suffixes(REMOVAL_ORDER) },
        { "FIFO_SUFFIXES", suffixes(CREATION_ORDER, true) },
        { "BATCH_MAX", std::to_string(BATCH_MAX) },
        { "FETCH_WAIT_MS", std::to_string(FETCH_WAIT_MS) },
        { "RELAY_STEP_MS", std::to_string(RELAY_STEP_MS) },
        { "FETCH_LIMIT_MS", std::to_string(FETCH_LIMIT_MS) },
        { "DEFAULT_SIZE", quoted(format_size(terminal_size {})) },
        { "SIZE_SIDE_MIN", std::to_string(SIZE_SIDE_MIN) },
        { "SIZE_SIDE_MAX", std::to_string(SIZE_SIDE_MAX) },
        { "SIZE_SEPARATOR", quoted(std::string(1, SIZE_SEPARATOR)) },
        { "CONTROL_LINE_MAX", std::to_string(CONTROL_LINE_MAX) },
        { "SIZE_COMMAND", quoted(SIZE_COMMAND) },
        { "SIZE_VARIABLE", quoted(SIZE_VARIABLE) },
        { "IDLE_LIMIT_VARIABLE", quoted(IDLE_LIMIT_VARIABLE) },
        { "IDLE_LIMIT_MIN_SECONDS", std::to_string(IDLE_LIMIT_MIN_SECONDS) },
        { "IDLE_LIMIT_MAX_SECONDS", std::to_string(IDLE_LIMIT_MAX_SECONDS) },
        { "DEFAULT_IDLE_LIMIT_SECONDS", std::to_string(DEFAULT_IDLE_LIMIT_SECONDS) },
        { "BUF_LIMIT_VARIABLE", quoted(BUF_LIMIT_VARIABLE) },
        { "BUF_LIMIT_MIN", std::to_string(BUF_LIMIT_MIN) },
        { "BUF_LIMIT_MAX", std::to_string(BUF_LIMIT_MAX) },
        { "BUF_LIMIT_UNITS", units() },
        { "BUF_CHUNK", std::to_string(BUF_CHUNK) },
        { "OPTIONAL_SUFFIXES", optional_suffixes() },
        { "TIMING_VARIABLE", quoted(TIMING_VARIABLE) },
        { "TIMING_VALUES", "[" + quoted(TIMING_VALUES[0]) + ", " + quoted(TIMING_VALUES[1]) + "]" },
        { "TIMING_LINE_FORMAT", quoted(TIMING_LINE_FORMAT) },
        { "TIMING_RUN_MS", std::to_string(TIMING_RUN_MS) },
        { "ASCIICAST_SKIPPED_FIELD", quoted(ASCIICAST_SKIPPED_FIELD) },
        { "KEEP_ALIVE_MS", std::to_string(KEEP_ALIVE_MS) },
        { "GRACE_PAUSE_SECONDS", std::to_string(GRACE_PAUSE_SECONDS) },
    };
    std::string json = "{\n";
    for (std::size_t i = 0; i < facts.size(); ++i)
        json += "  " + quoted(facts[i].first) + ": " + facts[i].second
            + (i + 1 < facts.size() ? ",\n" : "\n");
    json += "}\n";
    std::fputs(json.c_str(), stdout);
    return 0;
}
