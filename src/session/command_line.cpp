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

void build_session_names(Session& session, const std::string& id)
{
    session.pid_name = id + "_pid";
    session.buf_name = id + "_buf";
    session.out_name = id + "_out";
    session.ctl_name = id + "_ctl";
    session.in_name = id + "_in";
    session.log_ident = "qorvel[" + id + "]";
}
