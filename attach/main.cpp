// qorvel-attach: the reference front-end of qorvel sessions. See qorvel-attach(1).

#include "attach.h"

#include <csignal>
#include <cstdio>

namespace {

void report(const attach_outcome& outcome, const session_files& files)
{
    const char* before = outcome.at_line_start ? "" : "\n";
    const std::string id = printable(files.id);
    if (outcome.how == attach_outcome::detached)
        std::printf("%s[detached from session %s]\n", before, id.c_str());
    else
        std::printf("%s[session %s ended]\n", before, id.c_str());
}

} // namespace

int main(int argc, char* argv[])
{
    try {
        options opts = parse_command_line(argc, argv);
        if (opts.help) {
            std::fputs(usage_text(), stdout);
            return 0;
        }
        // A session that stopped reading its input must not kill the client.
        (void)std::signal(SIGPIPE, SIG_IGN);
        session_files files(opts.id);
        if (opts.create)
            start_session(opts, files);
        attach_outcome outcome = attach_to_session(files, opts);
        if (outcome.how == attach_outcome::signalled)
            end_by_signal(outcome.sig);
        if (outcome.how == attach_outcome::not_running)
            throw attach_error("session " + printable(files.id) + " is not running");
        report(outcome, files);
        return 0;
    } catch (const attach_error& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "qorvel-attach: %s\n", error.what());
        return 1;
    }
}
