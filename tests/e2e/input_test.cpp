// The input path: <id>_in -> terminal line discipline -> application.

#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// Waits until the application is ready for what the test types (its terminal
// in raw mode, its trap set), which the marker file says.
bool wait_for_marker(const live_session& s)
{
    return wait_until([&] { return exists(s.dir / "ready"); }, 5000ms);
}

TEST(Input, ATypedLineIsEchoedAndReachesTheApplication)
{
    live_session s({ "cat" });
    ASSERT_TRUE(type(s.paths, "hello\r"));
    // The echo (carriage return turned into a line feed on input) and then
    // cat's copy of the line.
    EXPECT_EQ(s.fetch_until("hello\nhello\n"), "hello\nhello\n");
    s.end_and_check();
}

TEST(Input, ControlCharactersActAsTheTerminalSettingsSay)
{
    live_session s(
        { "sh", "-c", "trap 'echo INT > got' INT; : > ready; while :; do sleep 0.1; done" });
    ASSERT_TRUE(wait_for_marker(s)); // the trap is set
    ASSERT_TRUE(type(s.paths, "\x03"));
    EXPECT_TRUE(wait_until([&] { return read_file(s.dir / "got") == "INT\n"; }, 5000ms));
    s.end_and_check();
}

TEST(Input, EveryByteValueReachesARawModeApplicationUnchanged)
{
    live_session s({ "sh", "-c", "stty raw -echo; : > ready; exec head -c 512 > received" });
    ASSERT_TRUE(wait_for_marker(s));
    std::string bytes = random_bytes(256, 3) + random_bytes(256, 4);
    ASSERT_TRUE(type(s.paths, bytes));
    ASSERT_TRUE(wait_until([&] { return read_file(s.dir / "received").size() == 512; }, 5000ms));
    EXPECT_TRUE(read_file(s.dir / "received") == bytes);
    // head has exited: the session ends by itself.
    s.expect_ends_by(SIGTERM);
}

// What writer i types: "<i>".
std::string tag(int i)
{
    std::string text = std::to_string(i);
    text.insert(text.begin(), '<');
    text.push_back('>');
    return text;
}

TEST(Input, WritersThatFollowEachOtherCloselyLoseNothing)
{
    live_session s({ "sh", "-c", "stty raw -echo; : > ready; exec cat > received" });
    ASSERT_TRUE(wait_for_marker(s));
    std::string expected;
    constexpr int WRITERS = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = t; i < WRITERS; i += 3)
                EXPECT_TRUE(type(s.paths, tag(i)));
        });
    for (auto& w : writers)
        w.join();
    for (int i = 0; i < WRITERS; ++i)
        expected += tag(i);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(s.dir / "received").size() >= expected.size(); }, 5000ms));
    std::string received = read_file(s.dir / "received");
    EXPECT_EQ(received.size(), expected.size());
    for (int i = 0; i < WRITERS; ++i) // each write is whole; the order between threads is free
        EXPECT_NE(received.find(tag(i)), std::string::npos) << i;
    s.end_and_check();
}

TEST(Input, TwoWritesInARowArriveInOrder)
{
    live_session s({ "sh", "-c", "stty raw -echo; : > ready; exec cat > received" });
    ASSERT_TRUE(wait_for_marker(s));
    ASSERT_TRUE(type(s.paths, "first,"));
    ASSERT_TRUE(type(s.paths, ""));
    ASSERT_TRUE(type(s.paths, "second"));
    EXPECT_TRUE(wait_until([&] { return read_file(s.dir / "received") == "first,second"; }, 5000ms))
        << read_file(s.dir / "received");
    s.end_and_check();
}

TEST(Input, RemovingTheInputFifoDoesNotEndTheSession)
{
    live_session s({ "sleep", "60" });
    ASSERT_EQ(::unlink(s.paths.in.c_str()), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(s.run->running());
    s.end_and_check();
}

} // namespace
} // namespace e2e
