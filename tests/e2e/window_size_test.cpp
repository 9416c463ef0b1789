// The terminal's size as a front-end sets it: at the start through
// QORVEL_SIZE, and live through size lines on <id>_ctl, which the
// application sees as SIGWINCH. Everything else on <id>_ctl changes nothing.

#include "harness.h"
#include "posix/unique_fd.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace e2e {
namespace {

struct start_size_case {
    const char* name;
    std::string prelude;
    std::string stty_size;
};
void PrintTo(const start_size_case& c, std::ostream* out)
{
    *out << c.name;
}

class StartSize : public ::testing::TestWithParam<start_size_case> { };

// The application sees the size, and not the variable: it would go stale at
// the first resize.
TEST_P(StartSize, IsWhatTheApplicationSees)
{
    live_session s(
        { "sh", "-c", "echo \"[${QORVEL_SIZE-unset}]\"; stty size" }, { GetParam().prelude });
    EXPECT_EQ(fetch_until_end(s.paths, *s.run), "[unset]\n" + GetParam().stty_size + "\n");
    s.expect_ends_by(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StartSize,
    ::testing::Values(start_size_case { "Default", "", "24 80" },
        start_size_case { "Wide", "export QORVEL_SIZE=100x30", "30 100" },
        start_size_case { "Smallest", "export QORVEL_SIZE=1x1", "1 1" },
        start_size_case { "Large", "export QORVEL_SIZE=300x120", "120 300" },
        start_size_case { "Largest", "export QORVEL_SIZE=10000x10000", "10000 10000" }),
    ::testing::PrintToStringParamName());

// An application that reports every SIGWINCH with the size it then reads,
// and echoes its input line by line (from a reader of its own terminal in the
// background, so that the trap stays in place). "ready" comes once both are.
const std::vector<std::string> WINDOW_WATCHER = { "sh", "-c",
    "trap 'echo winch $(stty size)' WINCH; cat </dev/tty & echo ready; "
    "while :; do sleep 0.05; done" };

// Writes bytes into <id>_ctl in one write, as a front-end would.
bool send_control(const std::string& ctl_path, const std::string& bytes)
{
    qorvel::posix::unique_fd fd(::open(ctl_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return fd
        && ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(LiveSize, ASizeLineResizesAndSignalsAlsoWhenTheSizeIsUnchanged)
{
    live_session s(WINDOW_WATCHER);
    ASSERT_NE(s.fetch_until("ready\n").find("ready\n"), std::string::npos);
    std::string seen;
    ASSERT_TRUE(send_control(s.paths.ctl, "size 100x30\n"));
    seen += s.fetch_until("winch 30 100\n");
    // The same size again: a front-end that re-attaches asks for a redraw so.
    ASSERT_TRUE(send_control(s.paths.ctl, "size 100x30\n"));
    while (count_of(seen, "winch 30 100\n") < 2) {
        auto batch = s.fetch_once(5000ms);
        ASSERT_TRUE(batch && !batch->empty()) << "no second SIGWINCH; seen: " << seen;
        seen += *batch;
    }
    ASSERT_TRUE(send_control(s.paths.ctl, "size 80x24\n"));
    seen += s.fetch_until("winch 24 80\n");
    EXPECT_EQ(seen.substr(seen.find("winch")), "winch 30 100\nwinch 30 100\nwinch 24 80\n");
    s.end_and_check();
}

TEST(LiveSize, WritersFollowingEachOtherLoseNoLine)
{
    live_session s(WINDOW_WATCHER);
    ASSERT_NE(s.fetch_until("ready\n").find("ready\n"), std::string::npos);
    // Each writer opens, writes half a line or a line, and closes: the pieces
    // still join into lines.
    for (const char* piece : { "si", "ze 12", "0x4", "0\nsize 1", "3x7\n" })
        ASSERT_TRUE(send_control(s.paths.ctl, piece));
    EXPECT_NE(s.fetch_until("winch 7 13\n").find("winch 7 13\n"), std::string::npos);
    s.end_and_check();
}

struct ignored_line_case {
    const char* name;
    std::string bytes;
};
void PrintTo(const ignored_line_case& c, std::ostream* out)
{
    *out << c.name;
}

class IgnoredControl : public ::testing::TestWithParam<ignored_line_case> { };

// A bad line is dropped whole: no resize, no signal, nothing typed; the next
// good line still works. Which lines are bad is the control parser's table
// (src/session/control_test.cpp); these show the session's use of it.
TEST_P(IgnoredControl, ChangesNothingAndTheNextLineStillWorks)
{
    live_session s(WINDOW_WATCHER);
    ASSERT_NE(s.fetch_until("ready\n").find("ready\n"), std::string::npos);
    ASSERT_TRUE(send_control(s.paths.ctl, GetParam().bytes));
    ASSERT_TRUE(send_control(s.paths.ctl, "size 91x21\n"));
    std::string seen = s.fetch_until("winch 21 91\n");
    EXPECT_EQ(seen, "winch 21 91\n") << "something other than the good line had an effect";
    s.end_and_check();
}

INSTANTIATE_TEST_SUITE_P(Lines, IgnoredControl,
    ::testing::Values(ignored_line_case { "UnknownCommand", "resize 100x30\n" },
        // Nothing on <id>_ctl reaches the application as typed input.
        ignored_line_case { "LooksLikeInput", "echo typed\n" },
        // The tail of a line longer than the bound, through the session's reads.
        ignored_line_case { "OverlongEndingInASizeLine", std::string(300, 'z') + "size 55x55\n" }),
    ::testing::PrintToStringParamName());

// Nothing typed into <id>_in is ever taken as a command.
TEST(LiveSize, ASizeLineTypedIntoTheInputIsJustInput)
{
    live_session s(WINDOW_WATCHER);
    ASSERT_NE(s.fetch_until("ready\n").find("ready\n"), std::string::npos);
    ASSERT_TRUE(type(s.paths, "size 50x50\n"));
    ASSERT_TRUE(send_control(s.paths.ctl, "size 91x21\n"));
    std::string seen = s.fetch_until("winch 21 91\n");
    EXPECT_EQ(count_of(seen, "size 50x50\n"), 2u) << "echo and the application's copy: " << seen;
    EXPECT_EQ(count_of(seen, "winch"), 1u) << seen;
    s.end_and_check();
}

} // namespace
} // namespace e2e
