// Runs the conformance scenarios against the session program through the C++
// client library (qorvel::client).
//
//   run_cpp --program QORVEL --scenarios FILE --facts FILE [--only NAME]...
//
// Prints one line per scenario (ok, skipped or FAILED with the step and why).
// Status 0 when none failed, 77 when every scenario was skipped, 1 when one failed.
//
// The library keeps fetching out of following: the keep-alive here is what a
// C++ front-end writes, an output_fetch polled beside the follower's descriptor.

#include "qorvel/client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Each scenario is a JSON list of steps, and a scenario_run turns them one by one into client
// library calls inside a scratch directory of its own. The sessions it starts are kept by name, so
// later steps find their paths, process and output limit again, and its destructor kills them and
// removes the directory however the scenario ends. A step passes by returning and fails by
// throwing; run_scenario adds the step's number to the message, and main turns the exception into
// the printed line and the exit status. What the session program supports is probed once, before
// the first scenario.
extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qorvel::milliseconds;
using qorvel::steady;

constexpr int SKIP_STATUS = 77;

// Ends the scenario it is thrown in; main prints its text and goes on with the next one. It is
// kept apart from skipped so that the two can be caught and counted separately.
struct failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown by check_needs, before a scratch directory or a session exists, so a skipped scenario
// leaves nothing to clean up.
struct skipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The numbers first to last, one to a line: 1 and 3 give "1\n2\n3\n". The result is empty when
// first is greater than last.
std::string seq_output(long first, long last)
{
    std::string out;
    for (long n = first; n <= last; ++n)
        out += std::to_string(n) + "\n";
    return out;
}

// How many leading bytes of a transcript should have been dropped, in whole chunks. With size
// 1000, limit 300 and chunk 256, the excess of 700 holds two chunks, so 512 bytes are dropped and
// 488 kept. Rounding down means that never less than the limit is kept. A limit of 0 means no
// bound, and the size test keeps the unsigned subtraction from wrapping.
std::uint64_t hole_prefix(std::uint64_t size, std::uint64_t limit, std::uint64_t chunk)
{
    return limit == 0 || size <= limit ? 0 : (size - limit) / chunk * chunk;
}

// Reads a byte count with an optional K, M or G, in powers of 1024: "64K" gives 64 * 1024 = 65536,
// and "500" stays 500.
std::uint64_t parse_limit(const std::string& text)
{
    std::uint64_t unit = 1;
    // back() may not be called on an empty string, so empty text takes the default branch, where
    // stoull throws.
    switch (text.empty() ? '0' : text.back()) {
    case 'K':
        unit = 1ULL << 10;
        break;
    case 'M':
        unit = 1ULL << 20;
        break;
    case 'G':
        unit = 1ULL << 30;
        break;
    default:
        return std::stoull(text);
    }
    return std::stoull(text.substr(0, text.size() - 1)) * unit;
}

// Describes a mismatch without printing both texts: "abc" against "abd" gives "3 bytes where 3
// were wanted, first difference at 2". The comparison stops at the shorter length, so when one
// text is the beginning of the other, the position reported is that length.
std::string first_difference(const std::string& got, const std::string& wanted)
{
    auto at = std::mismatch(
                  got.begin(), got.begin() + std::min(got.size(), wanted.size()), wanted.begin())
                  .first
        - got.begin();
    return std::to_string(got.size()) + " bytes where " + std::to_string(wanted.size())
        + " were wanted, first difference at " + std::to_string(at);
}

// The file's length as stat reports it, which counts holes too, so it can be compared with a
// follower's offset. A file that is not there yet counts as 0 bytes.
std::uint64_t stored_size(const qorvel::session_paths& paths)
{
    struct stat info { };
    return ::stat(paths.buf.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

// Whether the session program knows `variable`: it refuses a bad value of it
// before it makes anything (here, in a directory that does not exist).
bool refuses_bad_value(const std::string& program, const std::string& variable)
{
    // The bad value goes in front of the inherited entries, so that a lookup stopping at the first
    // match finds it even if the variable is already set.
    std::vector<std::string> env { variable + "=bogus" };
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    // These pointers lead into the strings of env, so env has to be complete first: adding to it
    // afterwards could move the strings.
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Both ends close on exec, which leaves the probed program with just the copy made on its
    // standard error.
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) == -1)
        return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        if (::dup2(errors[1], STDERR_FILENO) == -1 || ::dup2(null_fd, STDIN_FILENO) == -1
            || ::dup2(null_fd, STDOUT_FILENO) == -1)
            _exit(127);
        ::execle(program.c_str(), program.c_str(), "/nonexistent-qorvel-probe/probe", "true",
            static_cast<char*>(nullptr), envp.data());
        // Reached when the exec fails. _exit leaves the stdio buffers copied from the parent
        // unwritten, and with nothing said on the pipe the variable counts as unknown.
        _exit(127);
    }
    ::close(errors[1]);
    std::string said;
    char block[512];
    ssize_t got;
    // Reads until the last copy of the write end is closed; the parent's own had to be closed
    // above, or this would never end. Reading before waiting also keeps the child from blocking on
    // a full pipe.
    while ((got = ::read(errors[0], block, sizeof block)) > 0)
        said.append(block, static_cast<std::size_t>(got));
    ::close(errors[0]);
    // The status is fetched only to reap the child. What decides is whether its message names the
    // variable.
    int status;
    (void)::waitpid(pid, &status, 0);
    return said.find(variable) != std::string::npos;
}

// A session that a start step brought up. The limit is the numeric form of the step's buf_limit, 0
// when it gave none, and is what check_followed computes the dropped prefix from.
struct started {
    qorvel::session_paths paths;
    pid_t pid = -1;
    std::uint64_t limit = 0;
};

// What one follow step saw, handed to check_followed. The data is joined without a gap where a
// span was skipped, so a position in it is not a transcript offset once skips has an entry.
struct follow_outcome {
    std::string data;
    // Start and end offsets in the transcript, the end being the first byte after the span.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips;
    bool finished = false;
    bool timed_out = false;
    std::uint64_t offset = 0;
};

// A fetch every `interval` from the end of the previous one, batches dropped.
class keep_alive {
public:
    // The first fetch is due at once, not after an interval.
    keep_alive(const qorvel::session_paths& paths, milliseconds interval)
        : fetch_(paths)
        , interval_(interval)
        , next_(steady::now())
    { }

    int fd() const { return fetch_.fd(); }
    // When service next has something to do by the clock: give up on the running fetch, or start
    // the next one. wait_for_news shortens its wait to this.
    steady::time_point due() const
    {
        return fetch_.active() ? fetch_.started_at() + qorvel::FETCH_LIMIT : next_;
    }

    // Moves the fetch on by one step and does not wait. It must be called after a wait that timed
    // out as well, since both starting a fetch and giving up on one depend on the time alone.
    void service(bool readable)
    {
        auto now = steady::now();
        if (gone_)
            return;
        if (fetch_.active()) {
            std::string dropped;
            // Any answer but more ends the fetch, and the interval counts from here. A fetch that
            // wants more still goes through the time check below, so one that trickles on cannot
            // pass the limit.
            if (readable && fetch_.collect(dropped) != qorvel::output_fetch::step::more)
                next_ = now + interval_;
            else if (now >= fetch_.started_at() + qorvel::FETCH_LIMIT) {
                // A fetch over its limit is dropped and a new one is due immediately, so the next
                // call of service starts it.
                fetch_.stop();
                next_ = now;
            }
        } else if (now >= next_ && !fetch_.start()) {
            // A fetch that cannot start is taken to mean that the session is gone, and no further
            // one is tried.
            gone_ = true;
        }
    }

private:
    qorvel::output_fetch fetch_;
    milliseconds interval_;
    steady::time_point next_;
    bool gone_ = false;
};

// Owns the scratch directory and the sessions started in it. It is not copyable, because the
// destructor of a copy would kill the same processes and remove the same directory.
class scenario_run {
public:
    scenario_run(std::string program, std::uint64_t chunk, std::string scratch)
        : program_(std::move(program))
        , chunk_(chunk)
        , scratch_(std::move(scratch))
    { }
    ~scenario_run() { cleanup(); }
    scenario_run(const scenario_run&) = delete;
    scenario_run& operator=(const scenario_run&) = delete;

    // Carries out one step. A check that does not hold throws failed; a client_error that the step
    // does not expect passes through to run_scenario, which reports it as a failure too.
    void run(const json& step)
    {
        const std::string what = step.at("do");
        if (what == "start")
            start(step);
        else if (what == "fetch_until")
            fetch_until(step);
        else if (what == "type_until")
            type_until(step);
        else if (what == "type") {
            if (!qorvel::type_bytes(paths(step), step.at("text").get<std::string>()))
                throw failed("the session did not take the typed bytes");
        } else if (what == "size") {
            auto size = qorvel::parse_size(step.at("size").get<std::string>());
            if (!size || !qorvel::send_size(paths(step), *size))
                throw failed("the session did not take the size");
        } else if (what == "follow")
            follow(step);
        else if (what == "expect_alive") {
            bool alive = qorvel::session_alive(paths(step));
            if (alive != step.at("alive").get<bool>())
                throw failed(std::string("session_alive says ") + (alive ? "true" : "false"));
        } else if (what == "expect_end")
            expect_end(step);
        else if (what == "wait_stored")
            wait_stored(step);
        else if (what == "make")
            make(step);
        else if (what == "expect_error")
            expect_error(step);
        else if (what == "expect_gone") {
            if (call(step))
                throw failed(step.at("call").get<std::string>() + " did not find the session gone");
        } else if (what == "user_dir")
            user_dir(step);
        else if (what == "list")
            list(step);
        else
            throw failed("qorvel::client has no call for the step " + what);
    }

private:
    // A started session answers with the paths it was started with, which matters for one located
    // by name. Any other name is placed in the scratch directory, so steps can also point at
    // sessions that never existed.
    qorvel::session_paths paths(const json& step) const
    {
        const std::string name = step.at("session");
        auto found = sessions_.find(name);
        return found != sessions_.end() ? found->second.paths
                                        : qorvel::session_paths(scratch_ + "/" + name);
    }

    // Starts a session and records it for the later steps. With "error" in the step the start has
    // to fail with a message containing that text, and then nothing is recorded.
    void start(const json& step)
    {
        const std::string name = step.at("session");
        qorvel::start_options options;
        options.program = program_;
        if (step.contains("size"))
            options.size = qorvel::parse_size(step.at("size").get<std::string>());
        if (step.contains("idle_limit"))
            options.idle_limit_seconds = step.at("idle_limit").get<int>();
        // The limit is used twice: as text for the session program and as a number for working out
        // what a follower should find dropped.
        std::uint64_t limit = 0;
        if (step.contains("buf_limit")) {
            options.environment.push_back(
                "QORVEL_BUF_LIMIT=" + step.at("buf_limit").get<std::string>());
            limit = parse_limit(step.at("buf_limit").get<std::string>());
        }
        if (step.contains("timing"))
            options.environment.push_back(
                std::string("QORVEL_TIMING=") + (step.at("timing").get<bool>() ? "1" : "0"));
        std::vector<std::string> app = step.at("app");
        const std::string error = step.value("error", "");
        try {
            // Locating by name sits inside the try because it can fail with a client_error as
            // well, which a step may be waiting for.
            auto located = step.value("by_name", false)
                ? qorvel::locate_session(name)
                : qorvel::session_paths(scratch_ + "/" + name);
            pid_t pid = qorvel::start_session(located, app, options);
            sessions_.emplace(name, started { located, pid, limit });
        } catch (const qorvel::client_error& e) {
            if (!error.empty() && std::string(e.what()).find(error) != std::string::npos)
                return;
            throw failed(std::string("the start failed: ") + e.what());
        }
        if (!error.empty())
            throw failed("the start succeeded; wanted a failure with '" + error + "'");
    }

    // Batches are joined before the search, so text split between two of them is still found.
    void fetch_until(const json& step)
    {
        auto where = paths(step);
        const std::string wanted = step.at("text");
        auto deadline = steady::now() + milliseconds(step.at("within_ms").get<int>());
        std::string joined;
        while (joined.find(wanted) == std::string::npos) {
            // Whole milliseconds, rounded towards zero: with less than one left, the time counts
            // as over.
            auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
            if (left <= 0ms)
                throw failed("no '" + wanted + "' in time; fetched '" + joined + "'");
            auto got = qorvel::fetch_batch(where, std::min(left, qorvel::FETCH_LIMIT));
            if (got.status == qorvel::fetch_status::gone)
                throw failed("the session went before '" + wanted + "'");
            joined += got.bytes;
        }
    }

    // Types the text again about every second until the answer shows up, so input lost on an
    // application that is not reading yet does no harm. The time limit is looked at between rounds
    // only: with within_ms 2500, rounds begin at about 0, 1 and 2 seconds and the failure comes at
    // about 3.
    void type_until(const json& step)
    {
        auto where = paths(step);
        const std::string text = step.at("text"), wanted = step.at("until");
        auto deadline = steady::now() + milliseconds(step.at("within_ms").get<int>());
        std::string joined;
        while (joined.find(wanted) == std::string::npos) {
            if (steady::now() >= deadline)
                throw failed("no '" + wanted + "' in time; fetched '" + joined + "'");
            if (!qorvel::type_bytes(where, text))
                throw failed("the session did not take the typed bytes");
            auto answer_by = steady::now() + 1s;
            while (joined.find(wanted) == std::string::npos && steady::now() < answer_by) {
                auto left = std::chrono::duration_cast<milliseconds>(answer_by - steady::now());
                // The clock may pass answer_by between the loop's test and this line, and the wait
                // must not become negative.
                auto got = qorvel::fetch_batch(where, std::max(left, 0ms));
                if (got.status == qorvel::fetch_status::gone)
                    throw failed("the session went before '" + wanted + "'");
                joined += got.bytes;
            }
        }
    }

    // Follows a transcript until it has ended ("finished"), until the stored size is reached
    // ("caught_up") or for a set time ("time"), then checks what was collected. For "time" running
    // into the deadline is the success, and an earlier end is the failure; for the other two it is
    // the reverse.
    void follow(const json& step)
    {
        const std::string name = step.at("session");
        const std::string until = step.at("until");
        auto where = paths(step);
        int limit_ms
            = until == "time" ? step.at("for_ms").get<int>() : step.at("within_ms").get<int>();
        auto interval = milliseconds(step.value(
            "keep_alive_interval_ms", static_cast<int>(qorvel::KEEP_ALIVE_INTERVAL.count())));
        std::string kill_text = step.value("kill_when_seen", "");

        follow_outcome got;
        qorvel::buffer_follower follower(where);
        std::optional<keep_alive> keeper;
        if (step.at("keep_alive").get<bool>())
            keeper.emplace(where, interval);
        auto deadline = steady::now() + milliseconds(limit_ms);
        for (;;) {
            // The offset before the read shows what was skipped. If it goes from 0 to 812 while
            // 300 bytes arrive, 512 were dropped, and the span is recorded as 0 to 512, ahead of
            // the bytes that came.
            std::uint64_t before = follower.offset();
            std::size_t taken = follower.read_available(got.data);
            // The library moves its offset over a dropped span without bytes.
            if (follower.offset() - before > taken)
                got.skips.emplace_back(before, follower.offset() - taken);
            if (!kill_text.empty() && got.data.find(kill_text) != std::string::npos) {
                // Cleared so that the signal is sent once, although the text stays in the
                // collected data. Only the main process is hit, not its group, and SIGKILL leaves
                // it no chance to tidy up.
                kill_text.clear();
                (void)::kill(sessions_.at(name).pid, SIGKILL);
            }
            if (until == "caught_up" && follower.offset() >= stored_size(where))
                break;
            // The end is accepted only after an empty read. A read that brought bytes goes round
            // again, so the rest of the output is collected first.
            if (taken == 0 && follower.finished()) {
                got.finished = true;
                break;
            }
            if (steady::now() >= deadline) {
                got.timed_out = true;
                break;
            }
            wait_for_news(follower, keeper, taken > 0, deadline);
        }
        got.offset = follower.offset();
        if (until == "finished" && !got.finished)
            throw failed("the session had not ended within " + std::to_string(limit_ms) + " ms");
        if (until == "time" && !got.timed_out)
            throw failed("the follow ended before " + std::to_string(limit_ms) + " ms");
        if (until == "caught_up" && got.offset < stored_size(where))
            throw failed("not caught up within " + std::to_string(limit_ms) + " ms");
        check_followed(name, step.value("expect", json::object()), got);
    }

    // While bytes flow a millisecond's pause; else the follower's descriptor,
    // the keep-alive's, at most a second (the main process's end gives no event).
    static void wait_for_news(qorvel::buffer_follower& follower, std::optional<keep_alive>& keeper,
        bool flowing, steady::time_point deadline)
    {
        auto until = std::min(deadline, steady::now() + (flowing ? 1ms : 1000ms));
        // Without this a quiet session could hold the poll for a second past the moment a fetch is
        // due.
        if (keeper)
            until = std::min(until, keeper->due());
        // poll ignores an entry with a negative descriptor, which is how the follower is left out
        // while bytes flow, and the keep-alive when there is none.
        pollfd watched[2] = { { flowing ? -1 : follower.fd(), POLLIN, 0 },
            { keeper ? keeper->fd() : -1, POLLIN, 0 } };
        // The time may already have passed, and poll takes a negative timeout as waiting for ever.
        auto ms = std::chrono::duration_cast<milliseconds>(until - steady::now()).count();
        (void)::poll(watched, 2, static_cast<int>(std::max<long>(0, ms)));
        // A hang-up counts as readable, because the fetch has to collect the end of its data to
        // finish.
        if (keeper)
            keeper->service(watched[1].fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP)) != 0);
    }

    void check_followed(const std::string& name, const json& expect, const follow_outcome& got)
    {
        // Only the tail of the sequence should be left. The numbers 1 to 1000 make 3893 bytes;
        // with limit and chunk both 1024, 2869 are in excess, so 2048 are dropped and the last
        // 1845 must match exactly. Having no skipped span fails as well, so this fits only output
        // at least one chunk over its limit.
        if (expect.contains("kept_seq")) {
            const auto& session = sessions_.at(name);
            auto dropped = hole_prefix(stored_size(session.paths), session.limit, chunk_);
            bool one_span = got.skips.size() == 1 && got.skips[0].first == 0
                && got.skips[0].second == dropped;
            if (!one_span)
                throw failed("not one skipped span from 0 to " + std::to_string(dropped) + " ("
                    + std::to_string(got.skips.size()) + " spans)");
            auto wanted
                = seq_output(expect["kept_seq"][0].get<long>(), expect["kept_seq"][1].get<long>())
                      .substr(dropped);
            if (got.data != wanted)
                throw failed("kept bytes differ: " + first_difference(got.data, wanted));
        } else if (!got.skips.empty()) {
            throw failed("skipped a span of a transcript without a bound");
        }
        if (expect.contains("seq")) {
            auto wanted = seq_output(expect["seq"][0].get<long>(), expect["seq"][1].get<long>());
            if (got.data != wanted)
                throw failed("not seq's output: " + first_difference(got.data, wanted));
        }
        // Each search begins behind the previous match, so the texts must come in order and may
        // not overlap: "aba" satisfies "ab" then "a", but not "ab" then "ba".
        std::size_t at = 0;
        for (const auto& item : expect.value("contains", json::array())) {
            const std::string text = item.get<std::string>();
            auto found = got.data.find(text, at);
            if (found == std::string::npos)
                throw failed("no '" + text + "' (in order)");
            at = found + text.size();
        }
        if (expect.contains("finished") && got.finished != expect["finished"].get<bool>())
            throw failed(std::string("finished is ") + (got.finished ? "true" : "false"));
    }

    void expect_end(const json& step)
    {
        auto where = paths(step);
        auto deadline = steady::now() + milliseconds(step.at("within_ms").get<int>());
        // Both have to hold: the session no longer answers as alive, and its pid file has been
        // removed.
        while (qorvel::session_alive(where) || exists(where.pid)) {
            if (steady::now() >= deadline)
                throw failed("the session had not ended in time");
            std::this_thread::sleep_for(50ms);
        }
    }

    void wait_stored(const json& step)
    {
        auto where = paths(step);
        auto deadline = steady::now() + milliseconds(step.at("within_ms").get<int>());
        while (stored_size(where) < step.at("bytes").get<std::uint64_t>()) {
            if (steady::now() >= deadline)
                throw failed(std::to_string(stored_size(where)) + " bytes stored");
            std::this_thread::sleep_for(20ms);
        }
    }

    void make(const json& step)
    {
        const std::string file = paths(step).id + step.at("suffix").get<std::string>();
        const std::string kind = step.at("kind");
        bool made = false;
        if (kind == "regular") {
            // O_EXCL makes an existing file a failure. The other three calls below refuse an
            // existing name by themselves.
            int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            made = fd >= 0 && ::close(fd) == 0;
        } else if (kind == "fifo")
            made = ::mkfifo(file.c_str(), 0600) == 0;
        else if (kind == "directory")
            made = ::mkdir(file.c_str(), 0700) == 0;
        else if (kind == "symlink")
            made = ::symlink((scratch_ + "/nowhere").c_str(), file.c_str()) == 0;
        if (!made)
            throw failed("cannot make " + file + " a " + kind + ": " + std::strerror(errno));
    }

    // The call a step names; true when it found a session.
    bool call(const json& step)
    {
        // Only type, size and fetch can answer false. The others report trouble by throwing and
        // otherwise return true, so expect_gone can pass only with those three.
        const std::string what = step.at("call");
        if (what == "type")
            return qorvel::type_bytes(paths(step), "x", 3s);
        if (what == "size")
            return qorvel::send_size(paths(step), qorvel::terminal_size { 80, 24 });
        if (what == "fetch")
            return qorvel::fetch_batch(paths(step), 3s).status != qorvel::fetch_status::gone;
        // Constructing the follower is the whole test; nothing is read from it.
        if (what == "follow") {
            qorvel::buffer_follower follower(paths(step));
            return true;
        }
        if (what == "check") {
            qorvel::check_session_files(paths(step));
            return true;
        }
        if (what == "locate") {
            (void)qorvel::locate_session(step.at("name").get<std::string>());
            return true;
        }
        if (what == "list") {
            (void)qorvel::list_sessions(qorvel::ensure_user_session_dir());
            return true;
        }
        throw failed("qorvel::client has no call " + what);
    }

    // Only a client_error whose message contains the text will do. An answer of false from call,
    // for a session found gone, counts as a success here and fails the step.
    void expect_error(const json& step)
    {
        const std::string contains = step.at("contains");
        try {
            (void)call(step);
        } catch (const qorvel::client_error& e) {
            if (std::string(e.what()).find(contains) == std::string::npos)
                throw failed(step.at("call").get<std::string>() + ": " + e.what() + "; wanted '"
                    + contains + "'");
            return;
        }
        throw failed(step.at("call").get<std::string>() + " succeeded; wanted an error with '"
            + contains + "'");
    }

    // Makes the per-user directory ahead of the library and gives it to another user, which takes
    // root. mkdir fails if the directory is already there, so this step has to come before any
    // that creates it.
    void user_dir(const json& step)
    {
        const std::string owner = step.at("owner");
        const passwd* user = ::getpwnam(owner.c_str());
        if (user == nullptr)
            throw failed("no user " + owner);
        std::string dir = qorvel::user_session_dir_path();
        if (::mkdir(dir.c_str(), 0700) == -1
            || ::chown(dir.c_str(), user->pw_uid, user->pw_gid) == -1)
            throw failed("cannot give " + dir + " to " + owner + ": " + std::strerror(errno));
    }

    void list(const json& step)
    {
        auto found = qorvel::list_sessions(qorvel::ensure_user_session_dir());
        std::vector<std::string> names;
        for (const auto& info : found)
            names.push_back(info.paths.name);
        // Compared as ordered lists, so the scenario must name the sessions in the order the
        // library returns them.
        if (names != step.at("names").get<std::vector<std::string>>())
            throw failed("listed " + json(names).dump());
        const std::string application = step.at("application");
        for (const auto& info : found)
            if (info.pid <= 0 || info.application.find(application) == std::string::npos)
                throw failed(info.paths.name + ": pid " + std::to_string(info.pid)
                    + ", application '" + info.application + "'");
        struct stat dir { };
        if (::stat(qorvel::user_session_dir_path().c_str(), &dir) != 0
            || (dir.st_mode & 0777) != 0700)
            throw failed("the per-user directory is not private");
    }

    // Runs from the destructor, also while an exception is passing through. Everything is killed
    // before the directory goes, because the application's pid is read from the session's files
    // and nothing should still be writing there.
    void cleanup()
    {
        for (auto& [name, session] : sessions_) {
            // A negative pid signals the whole process group, so children of the application and
            // of the session program are reached too.
            if (auto app = qorvel::read_session_pid(session.paths))
                (void)::kill(-*app, SIGKILL); // the application leads a session of its own
            (void)::kill(-session.pid, SIGKILL);
            int status;
            (void)::waitpid(session.pid, &status, 0);
        }
        sessions_.clear();
        // With an error code remove_all reports failure without throwing; an exception from a
        // destructor during unwinding would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    std::string program_;
    std::uint64_t chunk_;
    std::string scratch_;
    std::map<std::string, started> sessions_;
};

struct options {
    std::string program, scenarios, facts;
    std::vector<std::string> only;
};

// Takes the arguments in pairs of flag and value. An unknown flag is passed over with its value,
// and a last argument without a partner is not looked at. Status 2 for missing options stays
// distinct from a failed or skipped run.
options parse_options(int argc, char** argv)
{
    options chosen;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--program")
            chosen.program = value;
        else if (flag == "--scenarios")
            chosen.scenarios = value;
        else if (flag == "--facts")
            chosen.facts = value;
        else if (flag == "--only")
            chosen.only.push_back(value);
    }
    if (chosen.program.empty() || chosen.scenarios.empty() || chosen.facts.empty()) {
        std::cerr
            << "usage: run_cpp --program QORVEL --scenarios FILE --facts FILE [--only NAME]...\n";
        std::exit(2);
    }
    return chosen;
}

json read_json(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    return json::parse(file);
}

// Throws skipped for the first need that is not met; needs it does not know are passed over. A
// scenario that needs timing is skipped in either case, and the support value only decides which
// reason is printed.
void check_needs(const json& scenario, const std::map<std::string, bool>& support)
{
    for (const auto& item : scenario.value("needs", json::array())) {
        const std::string need = item.get<std::string>();
        if (need == "root" && ::geteuid() != 0)
            throw skipped("needs root (a directory of another user is made with chown)");
        if (need == "buf_limit" && !support.at(need))
            throw skipped("the session program does not support QORVEL_BUF_LIMIT");
        if (need == "timing" && !support.at(need))
            throw skipped("the session program does not support QORVEL_TIMING");
        if (need == "timing")
            throw skipped("qorvel::client has no timing reader or asciicast writer yet");
    }
}

void run_scenario(const json& scenario, const options& chosen, std::uint64_t chunk,
    const std::map<std::string, bool>& support)
{
    check_needs(scenario, support);
    // An array and not a pointer to the literal, since mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/qorvel-conformance-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw failed(std::string("cannot make a scratch directory: ") + std::strerror(errno));
    std::string scratch = pattern;
    // A runtime directory for each scenario keeps per-user sessions apart from the user's own and
    // from other scenarios. It is set in this process, so the library sees it, and it lies inside
    // the scratch directory to be removed with it.
    std::string runtime = scratch + "/runtime";
    (void)::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    scenario_run run(chosen.program, chunk, scratch);
    int number = 0;
    for (const auto& step : scenario.at("steps")) {
        ++number;
        const std::string where
            = "step " + std::to_string(number) + " (" + step.at("do").get<std::string>() + "): ";
        try {
            run.run(step);
        } catch (const failed& e) {
            // Thrown anew with the place in front, as in "step 3 (follow): no 'ready' (in order)".
            throw failed(where + e.what());
        } catch (const qorvel::client_error& e) {
            throw failed(where + "client error: " + e.what());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    options chosen = parse_options(argc, argv);
    json scenarios = read_json(chosen.scenarios).at("scenarios");
    std::uint64_t chunk = read_json(chosen.facts).at("buf_chunk");
    std::map<std::string, bool> support {
        { "buf_limit", refuses_bad_value(chosen.program, "QORVEL_BUF_LIMIT") },
        { "timing", refuses_bad_value(chosen.program, "QORVEL_TIMING") },
    };
    int run_count = 0, failures = 0, skips = 0;
    for (const auto& scenario : scenarios) {
        const std::string name = scenario.at("name");
        if (!chosen.only.empty()
            && std::find(chosen.only.begin(), chosen.only.end(), name) == chosen.only.end())
            continue;
        // Counts skipped scenarios too, which the comparisons after the loop rely on.
        ++run_count;
        auto started_at = steady::now();
        try {
            run_scenario(scenario, chosen, chunk, support);
            auto took = std::chrono::duration<double>(steady::now() - started_at).count();
            std::printf("ok %s (%.1f s)\n", name.c_str(), took);
        } catch (const skipped& e) {
            ++skips;
            std::printf("skipped %s: %s\n", name.c_str(), e.what());
        } catch (const failed& e) {
            ++failures;
            std::printf("FAILED %s: %s\n", name.c_str(), e.what());
        }
        std::fflush(stdout);
    }
    // Every --only is expected to select one scenario. Two names of which one matches give 1
    // against 2 and status 1, and so does the same name given twice.
    bool all_found
        = chosen.only.empty() || static_cast<std::size_t>(run_count) == chosen.only.size();
    // Catching a count of 0 here also keeps an empty run from passing as "all skipped" below,
    // where 0 would equal 0.
    if (run_count == 0 || !all_found) {
        std::fprintf(stderr, "run_cpp: no such scenario\n");
        return 1;
    }
    if (failures > 0)
        return 1;
    return skips == run_count ? SKIP_STATUS : 0;
}
