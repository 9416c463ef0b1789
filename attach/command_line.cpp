#include "attach.h"

#include <cstring>

namespace {

const char* const USAGE_LINE = "usage: qorvel-attach [-e KEY] ID | qorvel-attach [-e KEY] -c ID "
                               "APPLICATION [PARAMETERS]";

[[noreturn]] void usage_mistake(const std::string& what)
{
    throw attach_error(what + " (" + USAGE_LINE + ")");
}

std::optional<int> parse_control_key(char c)
{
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

} // namespace

std::optional<int> parse_detach_key(std::string_view text)
{
    if (text == "none")
        return NO_DETACH_KEY;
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
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            opts.help = true;
            return opts;
        }
        if (arg == "-c") {
            opts.create = true;
        } else if (arg == "-e") {
            if (++i == argc)
                usage_mistake("-e needs a key");
            opts.detach_key = take_detach_key(argv[i]);
        } else if (arg.substr(0, 2) == "-e") {
            opts.detach_key = take_detach_key(arg.substr(2));
        } else {
            usage_mistake("unknown option '" + printable(arg) + "'");
        }
    }
    if (i == argc)
        usage_mistake("no session id given");
    opts.id = argv[i++];
    if (opts.id.empty())
        usage_mistake("the session id is empty");
    if (opts.create) {
        if (i == argc)
            usage_mistake("-c needs an application to run");
        opts.application.assign(argv + i, argv + argc);
    } else if (i < argc) {
        usage_mistake("unexpected '" + printable(argv[i]) + "' after the id; -c starts a session");
    }
    return opts;
}

const char* usage_text()
{
    return "Usage:\n"
           "  qorvel-attach [-e KEY] ID\n"
           "  qorvel-attach [-e KEY] -c ID APPLICATION [PARAMETERS]\n"
           "\n"
           "Attaches this terminal to the qorvel session ID in the current directory;\n"
           "with -c, starts it first as 'qorvel ID APPLICATION [PARAMETERS]'.\n"
           "  -e KEY  detach key: ^X, one character or none (default ^\\)\n"
           "  -h      this help\n";
}
