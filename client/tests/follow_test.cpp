// Following <id>_buf through the library: the transcript as it is written,
// from any offset, and the end of the session, against the real session
// program.

#include "fixture.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>

namespace client_test {
namespace {

// Reads what follower gets, waking on its descriptor, until done() holds or
// limit passes; everything read is appended to into.
bool follow_until(qorvel::buffer_follower& follower, std::string& into,
    const std::function<bool()>& done, milliseconds limit = 10s)
{
    auto deadline = qorvel::steady::now() + limit;
    while (!done()) {
        if (qorvel::steady::now() >= deadline)
            return false;
        pollfd watched { follower.fd(), POLLIN, 0 };
        // A second at most: the main process's end gives no event of its own.
        (void)::poll(&watched, 1, 1000);
        follower.read_available(into);
    }
    return true;
}

std::string whole_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// Sessions here never need a fetch to stay alive.
qorvel::start_options without_idle_limit()
{
    qorvel::start_options options;
    options.idle_limit_seconds = 0;
    return options;
}

TEST(BufferFollower, GetsTheTranscriptAsItIsWrittenAndThenTheEnd)
{
    scratch_dir dir("qorvel-client");
    started_session session(
        dir / "s", { "sh", "-c", "echo first; read a; echo second" }, without_idle_limit());
    qorvel::buffer_follower follower(session.paths());
    std::string seen;
    ASSERT_TRUE(follow_until(follower, seen, [&] {
        return seen.find("first") != std::string::npos;
    })) << seen;
    EXPECT_FALSE(follower.finished());

    ASSERT_TRUE(qorvel::type_bytes(session.paths(), "\r"));
    ASSERT_TRUE(follow_until(
        follower, seen, [&] { return follower.finished(); }, 15s))
        << seen;
    EXPECT_TRUE(follower.application_gone());
    EXPECT_TRUE(follower.removed()); // an orderly end removes the file
    EXPECT_NE(seen.find("second"), std::string::npos) << seen;
    EXPECT_LT(seen.find("first"), seen.find("second"));
    EXPECT_EQ(follower.offset(), seen.size());
}

TEST(BufferFollower, StartsAtTheOffsetItIsGiven)
{
    scratch_dir dir("qorvel-client");
    started_session session(
        dir / "s", { "sh", "-c", "printf 0123456789; read a; echo more" }, without_idle_limit());
    ASSERT_TRUE(wait_until([&] { return whole_file(session.paths().buf).size() >= 10; }, 10s));

    qorvel::buffer_follower middle(session.paths(), 4);
    std::string from_four;
    EXPECT_EQ(middle.read_available(from_four), 6u);
    EXPECT_EQ(from_four, "456789");

    // At the end of what is stored: only what comes next.
    qorvel::buffer_follower at_end(session.paths(), 10);
    std::string next;
    EXPECT_EQ(at_end.read_available(next), 0u);
    ASSERT_TRUE(qorvel::type_bytes(session.paths(), "\r"));
    ASSERT_TRUE(follow_until(at_end, next, [&] { return next.find("more") != std::string::npos; }))
        << next;
    EXPECT_EQ(next.find("0123"), std::string::npos) << next;
}

TEST(BufferFollower, AFollowerOpenedBeforeTheEndReadsEverythingAfterTheRemoval)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "echo all-of-it" }, without_idle_limit());
    qorvel::buffer_follower follower(session.paths());
    ASSERT_TRUE(session.wait_exit(15s)); // the files are gone now
    EXPECT_TRUE(names_in(dir.path()).empty());
    std::string seen;
    while (follower.read_available(seen) > 0) { } // to the end of what the descriptor holds
    EXPECT_NE(seen.find("all-of-it"), std::string::npos) << seen;
    EXPECT_TRUE(follower.removed());
    EXPECT_TRUE(follower.finished());
}

TEST(BufferFollower, NoticesTheEndOfASessionKilledOutright)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "exec sleep 60" }, without_idle_limit());
    qorvel::buffer_follower follower(session.paths());
    ASSERT_EQ(::kill(session.main_pid(), SIGKILL), 0);
    ASSERT_TRUE(session.wait_exit(5s));
    // The application dies of the terminal's hang-up; the files stay.
    std::string seen;
    ASSERT_TRUE(follow_until(
        follower, seen, [&] { return follower.finished(); }, 10s));
    EXPECT_TRUE(follower.application_gone());
    EXPECT_FALSE(follower.removed());
}

TEST(BufferFollower, AMissingSessionIsOneClearLine)
{
    scratch_dir dir("qorvel-client");
    qorvel::session_paths paths(dir / "s");
    std::string message = error_of([&] { qorvel::buffer_follower follower(paths); });
    EXPECT_NE(message.find("no session"), std::string::npos) << message;
}

} // namespace
} // namespace client_test
