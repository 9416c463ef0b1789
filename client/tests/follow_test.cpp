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

// A session with a transcript limit, and a follower that starts long after
// the front was dropped: it skips exactly the dropped span, reads every kept
// byte, and the application never saw the limit.
TEST(BufferFollower, FarBehindABoundedTranscriptSkipsExactlyTheDroppedSpan)
{
    constexpr std::uint64_t MiB = 1 << 20;
    constexpr std::uint64_t WRITTEN = 5000000;
    scratch_dir dir("qorvel-client");
    qorvel::start_options options = without_idle_limit();
    options.buf_limit = 1 * MiB;
    started_session session(dir / "s",
        { "sh", "-c",
            "echo \"[${QORVEL_BUF_LIMIT-unset}]\"; yes 0123456789 | head -c "
                + std::to_string(WRITTEN) + "; exec sleep 60" },
        options);
    const std::string said = "[unset]\n";
    const std::uint64_t end = said.size() + WRITTEN;
    ASSERT_TRUE(wait_until(
        [&] {
            qorvel::buffer_follower probe(session.paths());
            return probe.stored_size() == end;
        },
        20s));

    qorvel::buffer_follower follower(session.paths());
    std::string kept;
    while (follower.read_available(kept) > 0) { }
    const std::uint64_t dropped = qorvel::dropped_prefix(end, 1 * MiB);
    ASSERT_EQ(dropped, 3 * MiB);
    EXPECT_EQ(follower.take_skipped(), (std::vector<qorvel::skipped_span> { { 0, dropped } }));
    EXPECT_EQ(follower.skipped_bytes(), dropped);
    EXPECT_EQ(follower.offset(), end);
    ASSERT_EQ(kept.size(), end - dropped);
    const std::string line = "0123456789\n";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
        wrong += kept[i] != line[(dropped + i - said.size()) % line.size()];
    EXPECT_EQ(wrong, 0u) << "bytes that differ from what the application wrote";

    // One that starts in the kept part skips nothing.
    qorvel::buffer_follower near_end(session.paths(), end - 100);
    std::string tail;
    EXPECT_EQ(near_end.read_available(tail), 100u);
    EXPECT_TRUE(near_end.take_skipped().empty());
    EXPECT_EQ(tail, kept.substr(kept.size() - 100));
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
