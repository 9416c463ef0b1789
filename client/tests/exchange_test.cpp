// Fetching, typing and resizing through the library, against the real
// session program.

#include "fixture.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace client_test {
namespace {

using qorvel::fetch_status;

TEST(FetchAndType, TypedLinesReachTheApplicationAndItsOutputComesBack)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "echo ready; read a; echo got-$a" });
    // Waiting for "ready" makes sure that the application runs before anything is typed.
    ASSERT_NE(session.fetch_until("ready").find("ready"), std::string::npos);
    EXPECT_TRUE(qorvel::type_bytes(session.paths(), "typed\r"));
    // The terminal may echo the keys, so "typed" alone would prove nothing; the prefix "got-"
    // comes only from the application.
    std::string output = session.fetch_until("got-typed");
    EXPECT_NE(output.find("got-typed"), std::string::npos) << output;
}

TEST(FetchAndType, BatchesAreAtMostBatchMaxAndJoinToTheWholeOutput)
{
    scratch_dir dir("qorvel-client");
    // 5000 digits and an end mark, in one go.
    started_session session(dir / "s",
        { "sh", "-c",
            "i=0; while [ $i -lt 500 ]; do printf 0123456789; i=$((i+1)); done; echo END" });
    std::string all;
    // The mark is looked for in the joined output, since a batch may end in the middle of it. Any
    // status other than batch ends the test, so the loop cannot run on after the session is gone.
    while (all.find("END") == std::string::npos) {
        qorvel::fetch_result got = qorvel::fetch_batch(session.paths(), 5s);
        ASSERT_EQ(got.status, fetch_status::batch);
        EXPECT_LE(got.bytes.size(), qorvel::BATCH_MAX);
        all += got.bytes;
    }
    std::string digits = all.substr(0, all.find("END"));
    // 500 rounds of ten digits; a lost or repeated batch would change the count.
    EXPECT_EQ(digits.size(), 5000u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

TEST(FetchAndType, GiveUpEndsAWaitingFetchEarly)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "exec sleep 60" });
    auto start = qorvel::steady::now();
    // The application prints nothing, so only the callback, which says yes at once, can end the
    // wait of ten seconds early. The result is the same as for a time that ran out.
    qorvel::fetch_result got = qorvel::fetch_batch(session.paths(), 10s, [] { return true; });
    EXPECT_EQ(got.status, fetch_status::timed_out);
    EXPECT_LT(qorvel::steady::now() - start, 2s); // not the session's ten seconds
}

TEST(FetchAndType, AfterTheEndFetchIsGoneAndTypingIsRefused)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "true" });
    ASSERT_TRUE(session.wait_exit(15s));
    // With the session over, all three calls report it by their result and do not throw.
    EXPECT_EQ(qorvel::fetch_batch(session.paths(), 1s).status, fetch_status::gone);
    EXPECT_FALSE(qorvel::type_bytes(session.paths(), "x"));
    EXPECT_FALSE(qorvel::send_size(session.paths(), { 80, 24 }));
}

TEST(OutputFetch, AnEventLoopGetsTheSameBatches)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "echo from-the-loop; exec sleep 60" });
    qorvel::output_fetch fetch(session.paths());
    std::string all;
    auto deadline = qorvel::steady::now() + 10s;
    while (all.find("from-the-loop") == std::string::npos && qorvel::steady::now() < deadline) {
        // Each start() gets one batch. The descriptor is closed when the batch is complete, so
        // every round has to start again and ask for fd() anew.
        ASSERT_TRUE(fetch.start());
        ASSERT_TRUE(fetch.active());
        pollfd watched { fetch.fd(), POLLIN, 0 };
        ASSERT_EQ(::poll(&watched, 1, 12000), 1);
        qorvel::output_fetch::step step;
        // collect() appends what has come and says more while the batch is unfinished; only then
        // is the same descriptor polled again.
        while ((step = fetch.collect(all)) == qorvel::output_fetch::step::more)
            ASSERT_EQ(::poll(&watched, 1, 12000), 1);
        EXPECT_EQ(step, qorvel::output_fetch::step::complete);
        EXPECT_FALSE(fetch.active()); // closed once the batch was whole
    }
    EXPECT_NE(all.find("from-the-loop"), std::string::npos) << all;
}

TEST(InputWriter, QueuedKeysGoOutInOrder)
{
    scratch_dir dir("qorvel-client");
    started_session session(dir / "s", { "sh", "-c", "read a; read b; echo \"[$a$b]\"" });
    qorvel::input_writer keys(session.paths());
    keys.queue("one\r");
    keys.queue("two\r");
    // flush() may leave a part pending, so the loop goes by has_pending(). The poll only paces the
    // next try, and its result does not matter.
    while (keys.has_pending()) {
        ASSERT_TRUE(keys.flush());
        pollfd watched { keys.fd(), POLLOUT, 0 };
        (void)::poll(&watched, 1, 1000);
    }
    // Both words within one pair of brackets can only come from the application's echo, with the
    // first key line in a and the second in b.
    std::string output = session.fetch_until("[onetwo]");
    EXPECT_NE(output.find("[onetwo]"), std::string::npos) << output;
}

TEST(SendSize, TheApplicationSeesTheNewSize)
{
    scratch_dir dir("qorvel-client");
    started_session session(
        dir / "s", { "sh", "-c", "echo ready; while read a; do stty size; done" });
    ASSERT_NE(session.fetch_until("ready").find("ready"), std::string::npos);
    // Columns come first here, but stty prints rows first, hence "43 132" below.
    ASSERT_TRUE(qorvel::send_size(session.paths(), { 132, 43 }));
    // The size line and the keys take two paths (the main process, the
    // feeder): ask again until the terminal has taken the size.
    std::string output;
    // Each Enter ends one read and makes the application print the size once. An answer with the
    // old size is no failure until 20 have been asked for.
    for (int ask = 0; ask < 20 && output.find("43 132") == std::string::npos; ++ask) {
        ASSERT_TRUE(qorvel::type_bytes(session.paths(), "\r"));
        output += session.fetch_until("43 132", 500ms);
    }
    EXPECT_NE(output.find("43 132"), std::string::npos) << output;
}

TEST(SendSize, ASizeOutOfRangeIsRefusedBeforeAnythingIsSent)
{
    scratch_dir dir("qorvel-client");
    qorvel::session_paths paths(dir / "s");
    // No session exists at this path, so getting the range error and not a plain false shows that
    // the size is checked first.
    EXPECT_NE(error_of([&] {
        (void)qorvel::send_size(paths, { 10001, 24 });
    }).find("bad terminal size"),
        std::string::npos);
    EXPECT_FALSE(qorvel::send_size(paths, { 80, 24 })); // no session: nothing to send to
}

} // namespace
} // namespace client_test
