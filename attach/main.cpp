// qorvel-attach: the reference front-end of qorvel sessions. See qorvel-attach(1).

#include "attach.h"
#include "posix/signals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void report(const attach_outcome& outcome, const std::string& id)
{
    const char* before = outcome.at_line_start ? "" : "\n";
    const std::string note = outcome.size_note.empty() ? "" : "; " + outcome.size_note;
    if (outcome.how == attach_outcome::detached)
        std::printf("%s[detached from session %s%s]\n", before, id.c_str(), note.c_str());
    else
        std::printf("%s[session %s ended]\n", before, id.c_str());
}

// -c: the session at this window's size, with no idle limit (nobody need be
// attached to keep it), keeping the transcript's tail only.
void start_session(const qorvel::session_paths& paths, const options& opts)
{
    if (qorvel::session_alive(paths))
        throw attach_error("session " + printable(opts.id)
            + " is already running; attach with qorvel-attach " + printable(opts.id));
    qorvel::start_options start;
    start.idle_limit_seconds = 0;
    if (opts.buf_limit)
        start.buf_limit = opts.buf_limit;
    else if (std::getenv(qorvel::BUF_LIMIT_VARIABLE) == nullptr)
        start.buf_limit = DEFAULT_BUF_LIMIT;
    if (std::optional<qorvel::terminal_size> window = window_size(STDOUT_FILENO))
        start.size = qorvel::terminal_size { window->columns, window->rows };
    (void)qorvel::start_session(paths, opts.application, start); // reaped by nobody: init will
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
        if (opts.list) {
            list_user_sessions();
            return 0;
        }
        // A session that stopped reading its input must not kill the client.
        (void)std::signal(SIGPIPE, SIG_IGN);
        qorvel::session_paths paths = qorvel::locate_session(opts.id);
        if (opts.create)
            start_session(paths, opts);
        attach_outcome outcome = attach_to_session(paths, opts);
        if (outcome.how == attach_outcome::signalled)
            qorvel::posix::end_by_signal(outcome.sig);
        report(outcome, printable(opts.id));
        return 0;
    } catch (const std::runtime_error& error) { // attach_error and the library's client_error
        std::fflush(stdout);
        std::fprintf(stderr, "qorvel-attach: %s\n", error.what());
        return 1;
    }
}
