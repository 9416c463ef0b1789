/*
 * Turns argv into one options value, or throws attach_error; no session or file is touched here.
 * parse_command_line first reads the leading options, passing their values through the take_
 * helpers, then checks combinations once that run is complete, and last takes the id and the
 * application's words. The loop and option_value share one index, so a value found in the next
 * argument is stepped over. Refusals end in usage_mistake, which puts the reason and the usage on
 * a single line.
 */
#include "attach.h"

#include <cstring>

namespace {

const char* const USAGE_LINE
    = "usage: qorvel-attach [-r] [-e KEY] [-s LINES] ID | "
      "qorvel-attach [-e KEY] [-s LINES] [-b SIZE] -c ID APPLICATION [PARAMETERS] | "
      "qorvel-attach -l | qorvel-attach --export ID FILE";
// More lines than any terminal keeps are refused as a likely typo.
constexpr unsigned SCROLLBACK_MAX = 1000000;

// Never returning is what lets the take_ helpers dereference their optional right after the check.
[[noreturn]] void usage_mistake(const std::string& what)
{
    throw attach_error(what + " (" + USAGE_LINE + ")");
}

std::optional<int> parse_control_key(char c)
{
    // '?' (0x3f) lies below the '@'..'_' range, so ^? needs its own case; it gives DEL.
    if (c == '?')
        return 0x7f;
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (c >= '@' && c <= '_')
        return c & 0x1f;
    return std::nullopt;
}

int take_detach_key(std::string_view text)
{
    std::optional<int> key = parse_detach_key(text);
    if (!key)
        usage_mistake("bad detach key '" + printable(text) + "': use ^X, one character or none");
    return *key;
}

std::size_t take_scrollback_lines(std::string_view text)
{
    std::optional<unsigned> lines = qorvel::posix::parse_bounded(text, 0, SCROLLBACK_MAX);
    if (!lines)
        usage_mistake("bad line count '" + printable(text) + "' for -s: use 0.."
            + std::to_string(SCROLLBACK_MAX));
    return *lines;
}

std::uint64_t take_buf_limit(std::string_view text)
{
    // 0 is a valid answer (no limit), so only an empty optional means a bad size.
    std::optional<std::uint64_t> bytes = qorvel::parse_buf_limit(text);
    if (!bytes)
        usage_mistake("bad transcript limit '" + printable(text)
            + "' for -b: use 1M to 1024G (bytes, or with K, M or G), or 0 for none");
    return *bytes;
}

// The value of an option that takes one: the rest of arg, or the next argument.
std::string_view option_value(int argc, char* const argv[], int& i, std::string_view what)
{
    std::string_view arg = argv[i];
    // "-s250" yields "250", while a bare "-s" takes the next argument whatever it looks like: "-s
    // -1" reads "-1" as the count.
    if (arg.size() > 2)
        return arg.substr(2);
    // Advances the caller's index too, so its loop does not read the value again as an option.
    if (++i == argc)
        usage_mistake(std::string(arg) + " needs " + std::string(what));
    return argv[i];
}

// What follows "--export": ID FILE.
options parse_export(int argc, char* const argv[], int first)
{
    if (argc - first != 2)
        usage_mistake("--export needs a session id and a file to write");
    options opts;
    opts.id = argv[first];
    opts.export_file = argv[first + 1];
    // main takes an empty export_file to mean that no export was asked for, so an empty FILE must
    // be refused here.
    if (opts.id.empty() || opts.export_file.empty())
        usage_mistake("--export needs a session id and a file to write");
    return opts;
}

} // namespace

std::optional<int> parse_detach_key(std::string_view text)
{
    if (text == "none")
        return NO_DETACH_KEY;
    // Tested before the caret form, so "^" alone is the caret key. The cast keeps bytes above 0x7f
    // from turning negative.
    if (text.size() == 1)
        return static_cast<unsigned char>(text[0]);
    if (text.size() == 2 && text[0] == '^')
        return parse_control_key(text[1]);
    return std::nullopt;
}

options parse_command_line(int argc, char* const argv[])
{
    options opts;
    int i = 1;
    // Stops at the first argument that is no option. A lone "-" counts as an id, and an empty
    // argument stops the loop too, to be refused below as an empty id.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            // break skips the loop's own ++i, so "--" has to be stepped over here.
            ++i;
            break;
        }
        // Returns before later arguments or combinations are looked at, but a mistake ahead of -h
        // has already thrown.
        if (arg == "-h" || arg == "--help") {
            opts.help = true;
            return opts;
        }
        if (arg == "--export") {
            if (i != 1)
                usage_mistake("--export takes no other option");
            return parse_export(argc, argv, i + 1);
        }
        // Only sets a flag: the id is read after the loop, so other options may stand between -c
        // and the id.
        if (arg == "-c") {
            opts.create = true;
        } else if (arg == "-r") {
            opts.read_only = true;
        } else if (arg == "-l") {
            opts.list = true;
        } else if (arg.substr(0, 2) == "-e") {
            opts.detach_key = take_detach_key(option_value(argc, argv, i, "a key"));
        } else if (arg.substr(0, 2) == "-s") {
            opts.scrollback_lines = take_scrollback_lines(option_value(argc, argv, i, "a count"));
        } else if (arg.substr(0, 2) == "-b") {
            opts.buf_limit = take_buf_limit(option_value(argc, argv, i, "a size"));
        } else {
            usage_mistake("unknown option '" + printable(arg) + "'");
        }
    }
    if (opts.list) {
        if (i < argc || opts.create || opts.read_only)
            usage_mistake("-l takes no id and no other option");
        return opts;
    }
    if (opts.create && opts.read_only)
        usage_mistake("-r watches a session; it cannot start one with -c");
    // Tests whether -b was given, not its value, so "-b 0" without -c is refused as well.
    if (opts.buf_limit && !opts.create)
        usage_mistake("-b is for a session that -c starts");
    if (i == argc)
        usage_mistake("no session id given");
    opts.id = argv[i++];
    if (opts.id.empty())
        usage_mistake("the session id is empty");
    if (opts.create) {
        if (i == argc)
            usage_mistake("-c needs an application to run");
        // Everything after the id goes to the application unread, even words that look like our
        // options.
        opts.application.assign(argv + i, argv + argc);
    } else if (i < argc) {
        usage_mistake("unexpected '" + printable(argv[i]) + "' after the id; -c starts a session");
    }
    return opts;
}

// The long text for -h; USAGE_LINE repeats its synopsis for errors, so a changed option has to be
// edited in both.
const char* usage_text()
{
    return "Usage:\n"
           "  qorvel-attach [-r] [-e KEY] [-s LINES] ID\n"
           "  qorvel-attach [-e KEY] [-s LINES] [-b SIZE] -c ID APPLICATION [PARAMETERS]\n"
           "  qorvel-attach -l\n"
           "  qorvel-attach --export ID FILE\n"
           "\n"
           "Attaches this terminal to the qorvel session ID; with -c, starts it first as\n"
           "'qorvel ID APPLICATION [PARAMETERS]' at this window's size. An ID without a '/'\n"
           "names a session in $XDG_RUNTIME_DIR/qorvel (else /tmp/qorvel-UID).\n"
           "  -r        read-only: show the session, send no keys and no size\n"
           "  -e KEY    detach key: ^X, one character or none (default ^\\)\n"
           "  -s LINES  lines of the session's scrollback to hand over (default 1000)\n"
           "  -b SIZE   with -c: keep at most about SIZE of the session's transcript on disk\n"
           "            (K, M or G; 0: all of it; default $QORVEL_BUF_LIMIT, else 64M)\n"
           "  -l        list the live sessions: id, pid, age, attached, application\n"
           "  --export ID FILE  write the session's recording (QORVEL_TIMING=1) to FILE\n"
           "            as asciicast v2\n"
           "  -h        this help\n";
}
