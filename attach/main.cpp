// qorvel-attach: the reference front-end of qorvel sessions. See qorvel-attach(1).

#include "attach.h"
#include "posix/signals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

// An ending session has at most its grace pause and the removal of its
// files left.
constexpr auto ENDING_LIMIT = std::chrono::seconds(qorvel::GRACE_PAUSE_SECONDS + 5);
constexpr auto ENDING_STEP = std::chrono::milliseconds(50);

// -c right after the id's last application exited: its session is in its
// grace pause, alive, and gone within seconds. Waits for that instead of
// refusing the id.
void await_end_of_ending_session(const qorvel::session_paths& paths, const std::string& id)
{
    std::fprintf(
        stderr, "qorvel-attach: session %s is ending; it starts anew once it has\n", id.c_str());
    const auto give_up = steady::now() + ENDING_LIMIT;
    while (qorvel::session_ending(paths)) { // a start by someone else meanwhile: refused below
        if (steady::now() >= give_up)
            throw attach_error("session " + id + " is still ending after "
                + std::to_string(ENDING_LIMIT.count()) + " s; try again later");
        std::this_thread::sleep_for(ENDING_STEP);
    }
}

// -c: the session at this window's size, with no idle limit (nobody need be
// attached to keep it), keeping the transcript's tail only.
void start_detached_session(const qorvel::session_paths& paths, const options& opts)
{
    if (qorvel::session_ending(paths))
        await_end_of_ending_session(paths, printable(opts.id));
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
        if (!opts.export_file.empty()) {
            export_recording(opts);
            return 0;
        }
        // A session that stopped reading its input must not kill the client.
        (void)std::signal(SIGPIPE, SIG_IGN);
        qorvel::session_paths paths = qorvel::locate_session(opts.id);
        if (opts.create)
            start_detached_session(paths, opts);
        else
            check_session_exists(paths, opts.id);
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
