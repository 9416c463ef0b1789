/*
 * Starts the program under test in a directory, talks to its session through the session's files,
 * and judges its end from outside, by wait status and /proc. A qorvel_run owns one started process
 * and its logs; a live_session puts one, with the id s, into a scratch directory and waits for its
 * files. Input goes through type and output through fetch, both on the client library, while
 * fetch_until_end reads the FIFO itself. Processes are found by their working directory, which is
 * what the clean-up and the leftover checks rely on. Ending checks take the exit status first,
 * then wait for files and processes to go.
 */
#include "harness.h"
#include "posix/unique_fd.h"
#include "qorvel/client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

scratch_dir::scratch_dir()
    : test_support::scratch_dir("qorvel-e2e")
{ }

scratch_dir::~scratch_dir()
{
    // The processes have to go first, or one still running could create files while the directory
    // is being removed.
    kill_all_in(path()); // the base then removes the directory
}

// The program is started through a shell so that a prelude can set variables or limits first. The
// shell then replaces itself by exec, so pid_ is the program's own process and signals and waitpid
// reach it directly.
qorvel_run::qorvel_run(
    const std::string& dir, const std::vector<std::string>& args, const launch_options& options)
    : dir_(dir)
{
    // The logs lie outside dir, so tests that count or list the entries of dir do not see them.
    char logs[] = "/tmp/qorvel-e2e-logs-XXXXXX";
    log_dir_ = ::mkdtemp(logs);

    std::string script = options.prelude.empty() ? "" : options.prelude + "; ";
    // The binary arrives as $0 and the arguments as $@, never pasted into the script, so an empty
    // id or one with spaces or a newline stays a single word. The prelude "export A=1" gives:
    // export A=1; exec "$0" "$@".
    script += "exec \"$0\" \"$@\"";
    std::vector<std::string> words = { "/bin/sh", "-c", script, QORVEL_BINARY };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into words, which must not change from here until the spawn.
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = log_dir_ + "/stdout", err = log_dir_ + "/stderr";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // The actions run in the order they are added: the descriptors of open_fds must be opened
    // after this close, or it would close them again. They carry no O_CLOEXEC and so survive both
    // execs into the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // nothing of the test leaks in
    for (int fd : options.open_fds)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask pass through exec. Without this reset, a runner that
    // ignores or blocks SIGTERM, say, would change how the program ends.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

qorvel_run::~qorvel_run()
{
    // Only this run's processes: other sessions may share the directory (the
    // scratch directory's own clean-up ends whatever is left in it).
    if (pid_ > 0 && !status_) {
        // The children are listed while the parent lives, since after its death they belong to
        // another process and can no longer be found through it. A run whose status is known is
        // skipped altogether: its pid has been reaped and may be in use again.
        for (pid_t kid : children_of(pid_))
            ::kill(kid, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(log_dir_, ignored);
}

// An exit can be collected only once, so the status is kept and later calls return it. The loop
// tests its limit last, so even a limit of 0 looks once, which running() relies on.
std::optional<int> qorvel_run::wait_exit(ms limit)
{
    if (status_)
        return status_;
    auto deadline = steady::now() + limit;
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return status_;
        }
        std::this_thread::sleep_for(5ms);
    } while (steady::now() < deadline);
    return std::nullopt;
}

bool qorvel_run::running()
{
    return !wait_exit(0ms).has_value();
}

std::string qorvel_run::standard_output() const
{
    return read_file(log_dir_ + "/stdout");
}
std::string qorvel_run::standard_error() const
{
    return read_file(log_dir_ + "/stderr");
}

session_paths session_in(const std::string& dir, const std::string& id)
{
    return session_paths::verbatim(dir + "/" + id);
}

// A waiting caller leaves out the optional files, which may never appear, while leftovers asks for
// them too, so that one left behind is noticed.
std::vector<std::string> files_of(const session_paths& paths, bool with_optional)
{
    std::vector<std::string> files;
    for (qorvel::session_file file : qorvel::CREATION_ORDER)
        if (with_optional || !qorvel::is_optional_file(file))
            files.push_back(paths.of(file));
    return files;
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string& path)
{
    // Read to the end of the stream without asking for a size, because files in /proc report 0. A
    // file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Presence is all this checks: a file from an earlier run counts as well.
bool wait_for_session(const session_paths& paths, ms limit)
{
    return wait_until(
        [&] {
            for (const auto& p : files_of(paths))
                if (!exists(p))
                    return false;
            return true;
        },
        limit);
}

namespace {

// The test's own ground truth, deliberately written without the client
// library: one fetch exactly as the protocol describes it (open <id>_out
// without blocking, poll until the relay has written and closed, read to
// end-of-file). Transcripts compared byte for byte are fetched this way, so a
// fault in the library cannot hide the same fault in the session.
std::optional<std::string> fetch_independently(
    const std::string& out_path, ms limit, const std::function<bool()>& give_up)
{
    // A blocking open of a FIFO would wait for a writer, with no regard to the limit.
    qorvel::posix::unique_fd out(::open(out_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!out)
        return std::nullopt;
    std::string got;
    auto deadline = steady::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(deadline - steady::now()).count();
        // When time runs out, the bytes of an unfinished batch are dropped, so a returned batch is
        // always a whole one.
        if (left <= 0)
            return std::nullopt;
        pollfd watched { out.get(), POLLIN, 0 };
        // Waits in slices of at most 50 ms so that give_up is asked often: with 120 ms left, about
        // 50, 50 and 20.
        if (::poll(&watched, 1, static_cast<int>(std::min<long>(left, 50))) <= 0) {
            // Asked only while nothing has arrived: a batch that has begun is read to its end even
            // if the program has exited meanwhile.
            if (got.empty() && give_up && give_up())
                return std::nullopt;
            continue;
        }
        char chunk[4096];
        // A writer's close wakes poll too, and read then returns 0, which ends the batch. An error
        // such as EAGAIN only goes round again until the deadline.
        ssize_t n = ::read(out.get(), chunk, sizeof chunk);
        if (n > 0)
            got.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0)
            return got;
    }
}

} // namespace

std::optional<std::string> fetch(
    const session_paths& paths, ms limit, const std::function<bool()>& give_up)
{
    qorvel::fetch_result got = qorvel::fetch_batch(paths, limit, give_up);
    if (got.status != qorvel::fetch_status::batch)
        return std::nullopt;
    return got.bytes;
}

// Joins batches until one fails to come: the FIFO is gone, the program has ended with nothing more
// to read, or 15 seconds passed. The limit is looked at only between batches, so the last one may
// run past it. The status that running() collects stays available to wait_exit.
std::string fetch_until_end(const session_paths& paths, qorvel_run& run, ms limit)
{
    std::string all;
    auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        auto batch = fetch_independently(paths.out, 15000ms, [&] { return !run.running(); });
        if (!batch)
            break;
        all += *batch;
    }
    return all;
}

bool type(const session_paths& paths, const std::string& bytes)
{
    // A minute: the largest scenarios type megabytes through a busy machine.
    try {
        return qorvel::type_bytes(paths, bytes, 60000ms);
    } catch (const qorvel::client_error&) {
        return false; // <id>_in is held by something else: the session does not take input
    }
}

namespace {

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are digits throughout are processes: "self" converts nothing, and a name
        // like "12ab" stops before its end.
        if (end != entry->d_name && *end == '\0')
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

} // namespace

// dir must be a path free of symbolic links, since /proc shows the resolved one. Processes whose
// link cannot be read, such as those that have just exited, are passed over.
std::vector<pid_t> processes_in(const std::string& dir)
{
    std::vector<pid_t> found;
    for (pid_t pid : all_pids()) {
        char target[PATH_MAX];
        std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        // readlink adds no terminating zero, so one byte is kept free for it.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        std::string cwd = target;
        // The slash keeps a neighbour out: for /tmp/a, /tmp/a/b is inside and /tmp/ab is not.
        bool inside = cwd == dir || cwd.rfind(dir + "/", 0) == 0;
        if (inside && test_support::process_running(pid))
            found.push_back(pid);
    }
    return found;
}

// Linux lists children by the thread that created them, so this finds those of the main thread
// only. A process that is gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    std::string text
        = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream words(text);
    pid_t kid;
    while (words >> kid)
        kids.push_back(kid);
    return kids;
}

// Polled because a worker may not be forked, or may not carry its own name, right after the start.
// Returns 0 if none turns up within 5 seconds, so callers must check before using the pid in a
// kill.
pid_t worker_of(pid_t main_pid, const std::string& name)
{
    pid_t found = 0;
    wait_until(
        [&] {
            for (pid_t kid : children_of(main_pid))
                if (process_name(kid) == name)
                    found = kid;
            return found != 0;
        },
        5000ms);
    return found;
}

namespace {

// The "pos:" and "flags:" lines of /proc/PID/fdinfo/FD.
struct fd_info {
    // Stays -1 if no "pos:" line was read, which is how read_fd_info tells that the descriptor is
    // gone.
    long long pos = -1;
    long flags = 0;
};

std::optional<fd_info> read_fd_info(pid_t pid, const std::string& fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    fd_info info;
    std::string key;
    // The flags are octal, so "0100002" must not be read as decimal, and the stream is set back to
    // decimal for what follows. Of other lines the rest is dropped, so their values are never
    // taken for keys.
    while (in >> key) {
        if (key == "pos:")
            in >> info.pos;
        else if (key == "flags:")
            in >> std::oct >> info.flags >> std::dec;
        else
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    if (info.pos < 0)
        return std::nullopt;
    return info;
}

// What /proc says of pid's first real descriptor on the file at path.
std::optional<fd_info> open_descriptor_on(pid_t pid, const std::string& path)
{
    struct stat wanted { };
    if (::stat(path.c_str(), &wanted) != 0)
        return std::nullopt;
    std::error_code error;
    for (const auto& entry :
        fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // Device and inode are compared, not names, so a descriptor is matched under whatever path
        // it was opened. A new file put at the same path does not match a descriptor on the old
        // one.
        struct stat held { };
        if (::stat(entry.path().c_str(), &held) != 0 || held.st_dev != wanted.st_dev
            || held.st_ino != wanted.st_ino)
            continue;
        std::optional<fd_info> info = read_fd_info(pid, entry.path().filename());
        // An O_PATH descriptor only marks a place in the file system and cannot read or write, so
        // the search goes on past it.
        if (info && !(info->flags & O_PATH))
            return info;
    }
    return std::nullopt;
}

} // namespace

bool holds_open(pid_t pid, const std::string& path)
{
    return open_descriptor_on(pid, path).has_value();
}

// Returns an empty string as soon as nothing is left, otherwise what the last look found, ready
// for a failure message: "file /tmp/x/s_pid; process 4242 (sh); ".
std::string leftovers(const std::string& dir, const std::string& id, ms limit)
{
    session_paths paths = session_in(dir, id);
    std::string left;
    wait_until(
        [&] {
            // Each look starts afresh, or things that have gone since would still be reported.
            left.clear();
            for (const auto& p : files_of(paths, true))
                if (exists(p))
                    left += "file " + p + "; ";
            for (pid_t pid : processes_in(dir))
                left += "process " + std::to_string(pid) + " (" + process_name(pid) + "); ";
            return left.empty();
        },
        limit);
    return left;
}

void kill_all_in(const std::string& dir)
{
    // A process can fork between the listing and its kill, so the directory is searched again
    // until it is empty. After 50 rounds of 10 ms, about half a second of sleeping, it gives up
    // without a word.
    for (int round = 0; round < 50; ++round) {
        auto pids = processes_in(dir);
        if (pids.empty())
            return;
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(10ms);
    }
}

live_session::live_session(const std::vector<std::string>& app, const launch_options& options)
    : paths(session_in(dir.path(), "s"))
{
    std::vector<std::string> args = { "s" };
    args.insert(args.end(), app.begin(), app.end());
    run = std::make_unique<qorvel_run>(dir.path(), args, options);
    // gtest's ASSERT macros cannot be used in a constructor, so a session that failed to appear is
    // recorded and the test goes on.
    EXPECT_TRUE(wait_for_session(paths));
}

std::optional<std::string> live_session::fetch_once(ms limit)
{
    return fetch(paths, limit, [this] { return !run->running(); });
}

// Searches everything gathered so far, so text split between two batches is still found. It may
// return without the wanted text, when the limit passes or one fetch brings nothing for 3 seconds,
// so the caller has to check.
std::string live_session::fetch_until(const std::string& wanted, ms limit)
{
    std::string all;
    auto deadline = steady::now() + limit;
    while (all.find(wanted) == std::string::npos && steady::now() < deadline) {
        auto batch = fetch_once(3000ms);
        if (!batch)
            break;
        all += *batch;
    }
    return all;
}

void expect_failed_start(qorvel_run& run, const std::string& reason)
{
    auto status = run.wait_exit(5000ms);
    // ASSERT leaves only this helper: the calling test continues after a failure here.
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(describe_status(*status), "exited 1");
    std::string err = run.standard_error();
    EXPECT_EQ(err.rfind("failed - ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(reason), std::string::npos) << err;
}

void expect_ends_by(
    qorvel_run& run, const std::string& dir, const std::string& id, int sig, ms limit)
{
    auto status = run.wait_exit(limit);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(signal_of(*status), sig) << describe_status(*status);
    EXPECT_EQ(leftovers(dir, id), "");
}

void live_session::expect_ends_by(int sig, ms limit)
{
    // The qualifier is needed: inside the class the plain name finds the member, which hides the
    // free function.
    e2e::expect_ends_by(*run, dir.path(), "s", sig, limit);
}

void live_session::end_and_check(int sig)
{
    ::kill(run->pid(), sig);
    expect_ends_by(sig);
}

// The same bytes as "seq 1 last" prints: 3 gives "1\n2\n3\n", and anything below 1 an empty
// string.
std::string numbers_up_to(int last)
{
    std::string all;
    for (int i = 1; i <= last; ++i)
        all += std::to_string(i) + "\n";
    return all;
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so one seed gives the same bytes on every
    // machine and a failure can be repeated.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator() & 0xff);
    // Overwrites the front with 0, 1, 2 and so on. Below 256 bytes the whole result is this run,
    // the seed has no effect, and the higher values are missing.
    for (std::size_t v = 0; v < 256 && v < size; ++v)
        bytes[v] = static_cast<char>(v); // every value, at least once
    return bytes;
}

} // namespace e2e
