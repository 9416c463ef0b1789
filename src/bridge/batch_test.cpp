// The batch rule of the relay, on a real buffer file and a real bell.

#include "bridge/bridge.h"
#include "posix/io.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A short wait for output keeps the empty-batch cases quick; the rule is the
// same as for a fetch's qorvel::FETCH_WAIT_MS.
constexpr int WAIT_MS = 300;

struct buffer_file {
    std::string path;
    unique_fd writer;
    unique_fd reader;
    std::uint64_t offset = 0; // the relay's place in it
    buffer_file()
    {
        char name[] = "/tmp/qorvel-batch-XXXXXX";
        writer.reset(::mkstemp(name));
        path = name;
        reader.reset(::open(name, O_RDONLY | O_CLOEXEC));
    }
    ~buffer_file() { ::unlink(path.c_str()); }
    void append(const std::string& bytes)
    {
        ASSERT_TRUE(qorvel::posix::write_all(writer.get(), bytes.data(), bytes.size()));
    }
};

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return bytes;
}

struct gathered {
    std::string bytes;
    steady::duration took;
};

gathered gather(buffer_file& buf, unique_fd& bell, int wait_ms = WAIT_MS)
{
    char batch[qorvel::BATCH_MAX];
    auto start = steady::now();
    std::size_t count = gather_batch(buf.reader.get(), buf.offset, bell, batch, wait_ms);
    return { std::string(batch, count), steady::now() - start };
}

// Runs every case with the bell and without it (the polling fallback).
class BatchRule : public ::testing::TestWithParam<bool> {
protected:
    output_bell bell;
    void SetUp() override
    {
        if (GetParam())
            bell = make_output_bell();
    }
    // What the capture does after storing a block.
    void store(buffer_file& buf, const std::string& bytes)
    {
        buf.append(bytes);
        ring_bell(bell.ring_end.get());
    }
};

TEST_P(BatchRule, SplitsWaitingOutputIntoFullBatchesAndARest)
{
    buffer_file buf;
    std::string all = pattern(2500, 1);
    store(buf, all);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        gathered g = gather(buf, bell.listen_end);
        sizes.push_back(g.bytes.size());
        joined += g.bytes;
        EXPECT_LT(g.took, 200ms) << "waiting output must come at once";
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 1000, 1000, 500 }));
    EXPECT_TRUE(joined == all);
}

TEST_P(BatchRule, EmptyAfterTheIdleLimitWhenNothingComes)
{
    buffer_file buf;
    gathered g = gather(buf, bell.listen_end);
    EXPECT_EQ(g.bytes, "");
    EXPECT_GE(g.took, std::chrono::milliseconds(WAIT_MS));
    EXPECT_LT(g.took, std::chrono::milliseconds(WAIT_MS) + 1s);
}

TEST_P(BatchRule, OutputArrivingDuringTheWaitIsReturnedAtOnce)
{
    buffer_file buf;
    // Timed from before the writer starts: the output cannot come earlier
    // than 100 ms after this, however late the gathering itself begins.
    auto start = steady::now();
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        store(buf, "late output");
    });
    gathered g = gather(buf, bell.listen_end, 5000);
    auto took = steady::now() - start;
    late.join();
    EXPECT_EQ(g.bytes, "late output");
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s) << "must not wait for the idle limit once output came";
}

TEST_P(BatchRule, EndsAtTheFirstGapAndKeepsTheRestForTheNextBatch)
{
    buffer_file buf;
    store(buf, "first");
    gathered g1 = gather(buf, bell.listen_end);
    store(buf, "second");
    gathered g2 = gather(buf, bell.listen_end);
    EXPECT_EQ(g1.bytes, "first");
    EXPECT_EQ(g2.bytes, "second");
}

TEST_P(BatchRule, ExactlyOneFullBatchLeavesNothingBehind)
{
    buffer_file buf;
    std::string all = pattern(qorvel::BATCH_MAX, 2);
    store(buf, all);
    EXPECT_TRUE(gather(buf, bell.listen_end).bytes == all);
    EXPECT_EQ(gather(buf, bell.listen_end).bytes, "");
}

// A relay more than the limit behind: its next batch starts at the first
// byte the bounded transcript kept, never at the zeros of the hole.
TEST_P(BatchRule, StartsAtTheFirstKeptByteAfterADroppedFront)
{
    buffer_file buf;
    std::string all = pattern(2 * qorvel::BUF_CHUNK + 100, 3);
    store(buf, all);
    if (::fallocate(buf.writer.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
            static_cast<off_t>(qorvel::BUF_CHUNK))
        == -1)
        GTEST_SKIP() << "the temporary directory's file system punches no holes";
    gathered g = gather(buf, bell.listen_end);
    EXPECT_TRUE(g.bytes == all.substr(qorvel::BUF_CHUNK, qorvel::BATCH_MAX));
    EXPECT_EQ(buf.offset, qorvel::BUF_CHUNK + qorvel::BATCH_MAX);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutBell, BatchRule, ::testing::Bool(),
    [](const auto& param_info) { return param_info.param ? "bell" : "polling"; });

TEST(Bell, AGoneRingerFallsBackToPolling)
{
    buffer_file buf;
    output_bell bell = make_output_bell();
    bell.ring_end.reset(); // the capture has ended
    gathered g = gather(buf, bell.listen_end);
    EXPECT_FALSE(bell.listen_end) << "the bell should have been dropped";
    EXPECT_EQ(g.bytes, "");
    EXPECT_GE(g.took, std::chrono::milliseconds(WAIT_MS));
    EXPECT_LT(g.took, std::chrono::milliseconds(WAIT_MS) + 1s);
}

// The relay's side of a wait: the first call only makes the bell listen (the
// relay looks at the buffer once more), the second one sleeps on it.
void listen_then_await(output_bell& bell, int ms)
{
    await_bell(bell.listen_end, ms);
    await_bell(bell.listen_end, ms);
}

TEST(Bell, ARingerThatNeverStopsDoesNotBlockIt)
{
    output_bell bell = make_output_bell();
    await_bell(bell.listen_end, 1000); // listening from now on
    for (int i = 0; i < 200000; ++i) // far more than the pipe holds
        ring_bell(bell.ring_end.get());
    auto start = steady::now();
    await_bell(bell.listen_end, 1000);
    EXPECT_LT(steady::now() - start, 500ms);
    start = steady::now();
    listen_then_await(bell, 100); // emptied: waits again
    EXPECT_GE(steady::now() - start, 90ms);
}

TEST(Bell, RingsNobodyListensToAreLeftOut)
{
    output_bell bell = make_output_bell();
    for (int i = 0; i < 1000; ++i)
        ring_bell(bell.ring_end.get());
    auto start = steady::now();
    listen_then_await(bell, 100);
    EXPECT_GE(steady::now() - start, 90ms) << "nothing should have been waiting in the bell";
}

TEST(Bell, ARingAfterListeningBeganWakesTheWait)
{
    output_bell bell = make_output_bell();
    await_bell(bell.listen_end, 5000); // listening; the buffer looked at once more
    std::thread ringer([&] {
        std::this_thread::sleep_for(50ms);
        ring_bell(bell.ring_end.get());
    });
    auto start = steady::now();
    await_bell(bell.listen_end, 5000);
    ringer.join();
    EXPECT_LT(steady::now() - start, 2s);
}

} // namespace

namespace {

// The relay set the bell to listen, then found output after all: the blocks
// stored while it delivers that batch must not each ring.
TEST(Bell, ABatchFoundRightAfterListeningBeganStopsTheRings)
{
    output_bell bell = make_output_bell();
    buffer_file buf;
    await_bell(bell.listen_end, 1000); // an empty read made the relay listen
    buf.append("came just then");
    char batch[qorvel::BATCH_MAX];
    ASSERT_EQ(gather_batch(buf.reader.get(), buf.offset, bell.listen_end, batch, 1000), 14u);
    for (int i = 0; i < 1000; ++i) // the capture goes on storing blocks
        ring_bell(bell.ring_end.get());
    auto start = steady::now();
    listen_then_await(bell, 100);
    EXPECT_GE(steady::now() - start, 90ms) << "the rings after the batch should have been left out";
}

} // namespace
