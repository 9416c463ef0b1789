// Starting a session for -c. The session program runs as our child but in a
// session of its own, so it survives this client and the terminal's hang-up;
// a later client attaches to it through its files like any other front-end.
// Its standard error goes to an anonymous memory file, so that the reason of a
// failed start can be shown here.

#include "attach.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto START_STEP = std::chrono::milliseconds(10);

bool is_executable_file(const std::string& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

// What execvp() would run for name, if anything.
bool is_runnable(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return is_executable_file(name);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (is_executable_file((dir.empty() ? "." : dir) + "/" + name))
            return true;
        if (colon == std::string_view::npos)
            return false;
        dirs.remove_prefix(colon + 1);
    }
}

// The qorvel beside this executable, else the one on PATH.
std::string find_session_program()
{
    char self[PATH_MAX];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len > 0) {
        std::string beside(self, static_cast<std::size_t>(len));
        beside.erase(beside.rfind('/') + 1);
        beside += "qorvel";
        if (is_executable_file(beside))
            return beside;
    }
    if (is_runnable("qorvel"))
        return "qorvel";
    throw attach_error("cannot find the session program qorvel, neither beside qorvel-attach "
                       "nor on PATH");
}

void refuse_running_session(const session_files& files)
{
    std::optional<pid_t> pid = read_application_pid(files.pid);
    if (pid && process_exists(*pid))
        throw attach_error("session " + printable(files.id)
            + " is already running; attach with "
              "qorvel-attach "
            + printable(files.id));
}

// Ready means: the pid is written and the session reads its input FIFO.
bool session_is_ready(const session_files& files)
{
    if (!read_application_pid(files.pid))
        return false;
    struct stat info { };
    if (::lstat(files.out.c_str(), &info) == -1 || !S_ISFIFO(info.st_mode))
        return false;
    unique_fd in(::open(files.in.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return static_cast<bool>(in);
}

// The first line the session program wrote to its standard error.
std::string first_line_of(int memory_fd)
{
    char text[512] = {};
    ssize_t got = ::pread(memory_fd, text, sizeof text - 1, 0);
    std::string line(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    line.erase(std::min(line.find('\n'), line.size()));
    return printable(line);
}

std::string describe_status(int status)
{
    if (WIFSIGNALED(status))
        return std::string("the session program was killed by ") + strsignal(WTERMSIG(status));
    return "the session program ended with status " + std::to_string(WEXITSTATUS(status));
}

// In the child: a fresh session with default signal handling, then the program.
[[noreturn]] void become_session_program(
    const char* program, char* const argv[], int null_fd, int error_fd)
{
    (void)::setsid(); // cannot fail: a fresh child leads no process group
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::signal(sig, SIG_DFL); // KILL, STOP and the reserved ones refuse; no matter
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(error_fd, STDERR_FILENO);
    if (std::strchr(program, '/'))
        ::execv(program, argv);
    else
        ::execvp(program, argv);
    const char* why = std::strerror(errno);
    (void)!::write(STDERR_FILENO, "cannot run qorvel: ", 19);
    (void)!::write(STDERR_FILENO, why, std::strlen(why));
    _exit(127);
}

pid_t spawn_session_program(const std::string& program, const options& opts, int error_fd)
{
    std::vector<std::string> args { program, opts.id };
    args.insert(args.end(), opts.application.begin(), opts.application.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd)
        throw attach_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
    pid_t pid = ::fork();
    if (pid == -1)
        throw attach_error(std::string("cannot start the session: fork: ") + std::strerror(errno));
    if (pid == 0)
        become_session_program(program.c_str(), argv.data(), null_fd.get(), error_fd);
    return pid;
}

} // namespace

void start_session(const options& opts, const session_files& files)
{
    const std::string& app = opts.application.front();
    if (!is_runnable(app))
        throw attach_error("cannot run " + printable(app) + ": no such program");
    refuse_running_session(files);
    std::string program = find_session_program();

    unique_fd errors(::memfd_create("qorvel-start", MFD_CLOEXEC));
    if (!errors)
        throw attach_error(std::string("cannot start the session: ") + std::strerror(errno));
    // The child gets it by dup2(), which clears close-on-exec on the copy.
    pid_t pid = spawn_session_program(program, opts, errors.get());

    const std::string cannot = "cannot start session " + printable(files.id) + ": ";
    const auto give_up = steady::now() + START_LIMIT;
    while (!session_is_ready(files)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::string said = first_line_of(errors.get());
            throw attach_error(cannot + (said.empty() ? describe_status(status) : said));
        }
        if (steady::now() > give_up) {
            (void)::kill(pid, SIGTERM); // it cleans up after itself
            throw attach_error(cannot + "its files did not appear within 10 seconds");
        }
        std::this_thread::sleep_for(START_STEP);
    }
}
