/*
 * Recognises a request for help, writes the usage text and ends the process, and sets up a
 * Session's paths and log identity.
 */
#include "session/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool is_help_request(const char* first_arg)
{
    for (const char* option : { "-h", "--help", "-?" })
        if (std::strcmp(first_arg, option) == 0)
            return true;
    return std::strstr(first_arg, "--help-?-h") != nullptr;
}

void print_help()
{
    std::fputs("Usage:\n", stdout);
    std::fputs("  qorvel <id> <application> [parameters]\n\n", stdout);
    std::fputs("Example:\n", stdout);
    std::fputs("  qorvel sid7095 bash\n", stdout);
    std::fputs("  qorvel sid7095 traceroute example.com\n", stdout);
    std::exit(1);
}

// verbatim() skips the checks on the id, so an empty one is accepted and gives names such as
// "_pid".
Session::Session(const std::string& id)
    : paths(qorvel::session_paths::verbatim(id))
    , log_ident("qorvel[" + id + "]")
{ }
