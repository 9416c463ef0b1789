// Starting a session. The session program runs as the caller's child but in a
// session (setsid) of its own, so it outlives the caller and its terminal's
// hang-up, and a signal to the caller's process group does not reach it. Its
// standard error goes to an anonymous memory file, so that the reason of a
// failed start can be reported.
//
// The caller may have threads and signal handlers of its own. So everything
// the child needs is built before the fork; the fork happens with every
// signal held, so that none of the caller's handlers can run in the child
// before it has set them all back to their defaults; and between fork and
// exec the child makes only async-signal-safe calls (another thread may have
// held the allocator's or stdio's lock at the fork). A failed exec is told
// to the parent as its errno through a close-on-exec pipe, which a
// successful exec closes; the parent words the message.

#include "internal.h"
#include "posix/io.h"
#include "posix/signals.h"
#include "posix/status.h"
#include "posix/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qorvel {

namespace {

constexpr auto START_STEP = milliseconds(10);
// After a start that timed out: how long the session program gets to clean
// up after SIGTERM (its grace pause is about five seconds) before it is
// killed outright.
constexpr auto GIVE_UP_LIMIT = milliseconds(8000);

bool is_executable_file(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

// What execvp() would run for name: a path with a '/' as it is, a bare name
// from PATH. Empty when nothing.
std::string resolve_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return is_executable_file(name) ? name : "";
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return "";
        dirs.remove_prefix(colon + 1);
    }
}

// The qorvel beside the calling executable, else the one on PATH.
std::string find_session_program(const start_options& options)
{
    if (!options.program.empty()) {
        std::string program = resolve_program(options.program);
        if (program.empty())
            throw client_error("cannot find the session program " + detail::shown(options.program));
        return program;
    }
    char self[PATH_MAX];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len > 0) {
        std::string beside(self, static_cast<std::size_t>(len));
        beside.erase(beside.rfind('/') + 1);
        beside += "qorvel";
        if (is_executable_file(beside))
            return beside;
    }
    std::string on_path = resolve_program("qorvel");
    if (on_path.empty())
        throw client_error("cannot find the session program qorvel, neither beside this program "
                           "nor on PATH");
    return on_path;
}

// The caller's environment with the options' entries put in (each replaces
// an entry of the same name).
std::vector<std::string> session_environment(const start_options& options)
{
    std::vector<std::string> wanted = options.environment;
    if (options.size)
        wanted.push_back(std::string(SIZE_VARIABLE) + "=" + format_size(*options.size));
    if (options.idle_limit_seconds)
        wanted.push_back(
            std::string(IDLE_LIMIT_VARIABLE) + "=" + std::to_string(*options.idle_limit_seconds));
    if (options.buf_limit)
        wanted.push_back(
            std::string(BUF_LIMIT_VARIABLE) + "=" + std::to_string(*options.buf_limit));
    if (options.timing)
        wanted.push_back(
            std::string(TIMING_VARIABLE) + "=" + std::string(TIMING_VALUES[*options.timing]));
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view name = name_of(*entry);
        bool replaced = std::any_of(
            wanted.begin(), wanted.end(), [&](const std::string& w) { return name_of(w) == name; });
        if (!replaced)
            env.emplace_back(*entry);
    }
    env.insert(env.end(), wanted.begin(), wanted.end());
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The first line the session program wrote to its standard error.
std::string first_line_of(int memory_fd)
{
    char text[512] = {};
    ssize_t got = ::pread(memory_fd, text, sizeof text - 1, 0);
    std::string line(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    line.erase(std::min(line.find('\n'), line.size()));
    return posix::printable(line);
}

// Every signal held in the calling thread while this lives, for the fork:
// the child inherits the mask, the caller gets its own back.
class signals_held {
public:
    signals_held()
    {
        sigset_t all;
        sigfillset(&all);
        (void)::pthread_sigmask(SIG_BLOCK, &all, &callers_); // cannot fail with valid sets
    }
    ~signals_held() { (void)::pthread_sigmask(SIG_SETMASK, &callers_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t callers_;
};

// What the child is to run, all of it made before the fork.
struct child_plan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int null_fd; // for standard input and output
    int error_fd; // for standard error
    int report_fd; // where a failed exec's errno goes
};

[[noreturn]] void report_and_exit(int report_fd)
{
    int error = errno;
    (void)posix::write_all(report_fd, &error, sizeof error);
    _exit(127);
}

// In the child, with every signal held: a fresh session, every signal at its
// default and none held, then the program.
[[noreturn]] void become_session_program(const child_plan& plan)
{
    (void)::setsid(); // cannot fail: a fresh child leads no process group
    posix::reset_signals();
    if (::dup2(plan.null_fd, STDIN_FILENO) == -1 || ::dup2(plan.null_fd, STDOUT_FILENO) == -1
        || ::dup2(plan.error_fd, STDERR_FILENO) == -1)
        report_and_exit(plan.report_fd);
    // Whatever the caller left inheritable stays with the caller.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); // an old kernel: the caller's care
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(plan.report_fd);
}

// Forks the child that becomes the session program; -1 when no fork could be
// made (errno says why).
pid_t fork_session_program(const child_plan& plan)
{
    signals_held held;
    pid_t pid = ::fork();
    if (pid == 0)
        become_session_program(plan);
    return pid;
}

// Waits up to one start step for the child's report: its errno once its exec
// has failed. Its end-of-file (a successful exec) empties report, after which
// this only waits the step.
std::optional<int> await_exec_report(posix::unique_fd& report)
{
    const auto step_end = posix::deadline_after(START_STEP);
    if (report && posix::poll_until(report.get(), POLLIN, step_end) > 0) {
        int error = 0;
        if (posix::read_retrying(report.get(), &error, sizeof error) == sizeof error)
            return error;
        report.reset();
    }
    std::this_thread::sleep_until(step_end); // at once when the poll waited it out
    return std::nullopt;
}

// How the child ended, if it has; ECHILD (the caller reaps its children
// automatically) is told by the pid having gone.
std::optional<int> ended(pid_t pid)
{
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid)
        return status;
    if (got == -1 && errno == ECHILD && ::kill(pid, 0) == -1 && errno == ESRCH)
        return -1; // gone, status unknown
    return std::nullopt;
}

void end_unready(pid_t pid)
{
    (void)::kill(pid, SIGTERM); // it cleans up after itself
    auto deadline = steady::now() + GIVE_UP_LIMIT;
    while (!ended(pid)) {
        if (steady::now() >= deadline) {
            (void)::kill(-pid, SIGKILL); // its process group: the main process and workers
            int status;
            (void)::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(START_STEP);
    }
}

// Throws client_error, before anything is made, for a start that cannot work.
void refuse_bad_start(const session_paths& paths, const std::vector<std::string>& application,
    const start_options& options)
{
    if (application.empty())
        throw client_error("no application to start in session " + detail::shown(paths.id));
    if (resolve_program(application.front()).empty())
        throw client_error(
            "cannot run " + detail::shown(application.front()) + ": no such program");
    if (session_alive(paths))
        throw client_error("session " + detail::shown(paths.id) + " is already running");
    if (options.size)
        detail::check_size(*options.size);
    if (options.idle_limit_seconds && *options.idle_limit_seconds < 0)
        throw client_error("bad idle limit " + std::to_string(*options.idle_limit_seconds)
            + ": seconds, 0 for none");
    if (options.buf_limit && *options.buf_limit != 0
        && (*options.buf_limit < BUF_LIMIT_MIN || *options.buf_limit > BUF_LIMIT_MAX))
        throw client_error("bad transcript limit " + std::to_string(*options.buf_limit)
            + ": bytes from 1M to 1024G, 0 for none");
}

// Waits until the session program started as pid has its session ready.
// Throws client_error, with nothing of it left running, when it could not be
// run, when it ended first (its failure line, else how it ended), or when
// ready_limit passes.
void await_ready(pid_t pid, const session_paths& paths, const std::string& program,
    posix::unique_fd& exec_report, int errors_fd, milliseconds ready_limit)
{
    const std::string cannot = "cannot start session " + detail::shown(paths.id) + ": ";
    const auto give_up = steady::now() + ready_limit;
    while (!session_ready(paths)) {
        if (std::optional<int> error = await_exec_report(exec_report)) {
            int status;
            (void)::waitpid(pid, &status, 0); // it exits right after its report
            throw client_error(cannot + "cannot run the session program " + detail::shown(program)
                + ": " + std::strerror(*error));
        }
        if (std::optional<int> status = ended(pid)) {
            std::string said = first_line_of(errors_fd);
            if (said.empty())
                said = *status == -1 ? "the session program ended"
                                     : "the session program " + posix::describe_status(*status);
            throw client_error(cannot + said);
        }
        if (steady::now() > give_up) {
            end_unready(pid);
            throw client_error(
                cannot + "it was not ready within " + std::to_string(ready_limit.count()) + " ms");
        }
    }
}

} // namespace

pid_t start_session(const session_paths& paths, const std::vector<std::string>& application,
    const start_options& options)
{
    refuse_bad_start(paths, application, options);
    std::string program = find_session_program(options);

    std::vector<std::string> args { program, paths.id };
    args.insert(args.end(), application.begin(), application.end());
    std::vector<std::string> env = session_environment(options);
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(env);

    posix::unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd)
        detail::fail_with("/dev/null", "cannot open", errno);
    posix::unique_fd errors(::memfd_create("qorvel-start", MFD_CLOEXEC));
    posix::pipe_ends report = posix::open_pipe();
    if (!errors || !report.read_end)
        throw client_error(std::string("cannot start the session: ") + std::strerror(errno));

    pid_t pid = fork_session_program({ program.c_str(), argv.data(), envp.data(), null_fd.get(),
        errors.get(), report.write_end.get() });
    if (pid == -1)
        throw client_error(std::string("cannot start the session: fork: ") + std::strerror(errno));
    report.write_end.reset(); // the child's copy is left, for its exec to close
    await_ready(pid, paths, program, report.read_end, errors.get(), options.ready_limit);
    return pid;
}

} // namespace qorvel
