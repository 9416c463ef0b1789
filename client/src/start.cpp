// Starting a session. The session program runs as the caller's child but in a
// session (setsid) of its own, so it outlives the caller and its terminal's
// hang-up, and a signal to the caller's process group does not reach it. Its
// standard error goes to an anonymous memory file, so that the reason of a
// failed start can be reported. Everything the child needs is built before
// the fork: between fork and exec it makes only async-signal-safe calls.

#include "internal.h"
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

// In the child: a fresh session with default signal handling, then the program.
[[noreturn]] void become_session_program(
    const char* program, char* const argv[], char* const envp[], int null_fd, int error_fd)
{
    (void)::setsid(); // cannot fail: a fresh child leads no process group
    posix::reset_signals();
    if (::dup2(null_fd, STDIN_FILENO) == -1 || ::dup2(null_fd, STDOUT_FILENO) == -1
        || ::dup2(error_fd, STDERR_FILENO) == -1)
        _exit(127);
    // Whatever the caller left inheritable stays with the caller.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); // an old kernel: the caller's care
    ::execve(program, argv, envp);
    const char* why = std::strerror(errno);
    (void)!::write(STDERR_FILENO, "cannot run the session program: ", 32);
    (void)!::write(STDERR_FILENO, why, std::strlen(why));
    _exit(127);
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

} // namespace

pid_t start_session(const session_paths& paths, const std::vector<std::string>& application,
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
    if (!errors)
        throw client_error(std::string("cannot start the session: ") + std::strerror(errno));

    pid_t pid = ::fork();
    if (pid == -1)
        throw client_error(std::string("cannot start the session: fork: ") + std::strerror(errno));
    if (pid == 0)
        become_session_program(
            program.c_str(), argv.data(), envp.data(), null_fd.get(), errors.get());

    const std::string cannot = "cannot start session " + detail::shown(paths.id) + ": ";
    const auto give_up = steady::now() + options.ready_limit;
    while (!session_ready(paths)) {
        if (std::optional<int> status = ended(pid)) {
            std::string said = first_line_of(errors.get());
            if (said.empty())
                said = *status == -1 ? "the session program ended"
                                     : "the session program " + posix::describe_status(*status);
            throw client_error(cannot + said);
        }
        if (steady::now() > give_up) {
            end_unready(pid);
            throw client_error(cannot + "it was not ready within "
                + std::to_string(options.ready_limit.count()) + " ms");
        }
        std::this_thread::sleep_for(START_STEP);
    }
    return pid;
}

} // namespace qorvel
