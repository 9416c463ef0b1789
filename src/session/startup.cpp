// Start-up of a session. The main process forks four workers, in this order,
// each from its own state at that moment:
//
//   terminal worker  becomes the application on the slave side of a new pty
//   capture worker   master side -> <id>_buf (and <id>_time)
//   relay worker     <id>_buf -> one batch per reader of <id>_out
//   input feeder     <id>_in -> master side
//
// They share nothing but inherited descriptors and the session files, and
// each keeps only the descriptors it uses. After the start no worker opens a
// session file by its name (another user may have put hers there): the
// relay reaches <id>_buf and <id>_out through descriptors it was given. The capture also rings a
// bell (a pipe) to the relay whenever it stored output. The main process itself serves <id>_ctl.

#include "session/session.h"

#include <fcntl.h>

#include <csignal>
#include <sys/wait.h>

namespace {

Session* starting = nullptr;

// Ends a worker that has only just started; none of them has anything worth
// a gentler signal yet.
void kill_started(pid_t& pid)
{
    if (pid == 0)
        return;
    (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    pid = 0;
}

// Run by fail() when start-up breaks off: leave nothing behind.
void abort_startup()
{
    Session& session = *starting;
    kill_started(session.feeder_pid);
    kill_started(session.relay_pid);
    kill_started(session.capture_pid);
    kill_started(session.terminal_pid);
    remove_session_files(session);
}

} // namespace

void run_startup(Session& session, char* const app_argv[])
{
    starting = &session;
    set_failure_cleanup(abort_startup);
    lock_session(session);
    remove_stale_temporaries(session);
    // Before the application runs: a directory that cannot keep the
    // transcript as asked is refused before anything of it has happened.
    unique_fd buf = create_buffer_file(session);
    unique_fd time = session.settings.timing ? create_timing_file(session) : unique_fd();

    session.terminal_pid = launch_terminal(&session.master_fd, app_argv, session.settings.size);
    write_pid_file(session);

    output_bell bell = make_output_bell(); // without one, the relay polls
    session.capture_pid = spawn_capture(session.master_fd, buf.get(), bell.ring_end.get(),
        transcript_options { session.settings.buf_limit, time.get() });
    buf.reset();
    time.reset();
    bell.ring_end.reset(); // the capture's alone, so the relay sees it go

    make_output_fifo(session);
    unique_fd reader = open_buffer_for_reading(session);
    session.relay_pid = spawn_relay(reader.get(), session.made.out.get(), session.paths.out.c_str(),
        bell.listen_end.get(), session.settings.idle_limit_ms);
    reader.reset();
    bell.listen_end.reset();

    session.control
        = open_session_fifo(session, qorvel::session_file::ctl, "control pipe not found");
    // Served between signals: a read must never wait, or the session could
    // no longer end.
    (void)::fcntl(session.control.get(), F_SETFL, O_NONBLOCK);
    unique_fd in = open_session_fifo(session, qorvel::session_file::in, "input pipe not found");
    session.feeder_pid = spawn_feeder(in.get(), session.master_fd);

    set_failure_cleanup(nullptr);
}
