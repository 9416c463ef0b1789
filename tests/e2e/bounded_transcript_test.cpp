// QORVEL_BUF_LIMIT: the capture keeps about the limit of <id>_buf on disk by
// punching holes into its front, the file's size and every offset as they
// were; no reader (the relay's fetches, a follower) ever takes a hole's
// zeros for output; a file system without holes is refused at the start.

#include "harness.h"
#include "qorvel/client.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// yes repeats this line: the byte at any offset of the transcript is known.
const std::string LINE = "abcdefghijklmnopqrstuvwxyz0123456789\n";

char expected_at(std::uint64_t offset)
{
    return LINE[offset % LINE.size()];
}

// Whether bytes are a piece of the repeated line (any start): what a batch
// of one run of the transcript must be.
bool is_piece_of_the_line(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    std::size_t start = LINE.find(bytes[0]);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (start == std::string::npos || bytes[i] != LINE[(start + i) % LINE.size()])
            return false;
    return true;
}

struct disk_use {
    std::uint64_t size = 0;
    std::uint64_t allocated = 0;
};

disk_use disk_use_of(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) == -1)
        return {};
    return { static_cast<std::uint64_t>(info.st_size),
        static_cast<std::uint64_t>(info.st_blocks) * 512 };
}

launch_options bounded(const std::string& limit)
{
    return { "export QORVEL_BUF_LIMIT=" + limit + " QORVEL_IDLE_LIMIT=0" };
}

TEST(BoundedTranscript, YesPastAGibibyteKeepsTheLimitAndOneChunkOnDisk)
{
    const std::uint64_t limit = 8 * MiB;
    live_session s({ "yes", LINE.substr(0, LINE.size() - 1) }, bounded("8M"));
    disk_use most;
    disk_use now;
    auto start = steady::now();
    // yes passes a gibibyte in about fifteen seconds here; two
    // loaded cores under the sanitizers took more than thirty.
    wait_until(
        [&] {
            now = disk_use_of(s.paths.buf);
            most.allocated = std::max(most.allocated, now.allocated);
            return now.size > 1024 * MiB || steady::now() - start > 90s;
        },
        95s);
    EXPECT_GT(now.size, 1024 * MiB) << "yes wrote too little to pass a gibibyte";
    EXPECT_LE(most.allocated, limit + qorvel::BUF_CHUNK) << "of " << now.size << " bytes";

    // The relay has not moved since the start: its next batch begins at the
    // first byte kept, and holds none of the zeros before it.
    std::optional<std::string> batch = s.fetch_once();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), qorvel::BATCH_MAX);
    EXPECT_EQ(batch->find('\0'), std::string::npos);
    EXPECT_TRUE(is_piece_of_the_line(*batch));
    s.end_and_check();
}

// The punches fall right where a reader that is far behind reads: a follower
// that reads slowly, and fetches one after another, race them.
TEST(BoundedTranscript, ReadersRacingTheCaptureNeverTakeAHolesZeros)
{
    live_session s({ "yes", LINE.substr(0, LINE.size() - 1) }, bounded("1M"));
    std::atomic<bool> done = false;
    std::string bad_batch;
    int batches = 0;
    std::thread fetcher([&] {
        while (!done) {
            std::optional<std::string> batch = s.fetch_once(5000ms);
            if (!batch)
                break;
            ++batches;
            if (!is_piece_of_the_line(*batch) && bad_batch.empty())
                bad_batch = *batch;
        }
    });

    qorvel::buffer_follower follower(qorvel::session_paths(s.paths.id));
    std::uint64_t checked = 0;
    std::uint64_t first_wrong = UINT64_MAX;
    std::vector<qorvel::skipped_span> spans;
    std::string block;
    auto start = steady::now();
    while (steady::now() - start < 5s && first_wrong == UINT64_MAX) {
        std::uint64_t at = follower.offset();
        block.clear();
        follower.read_available(block, 16 * 1024);
        std::vector<qorvel::skipped_span> skipped = follower.take_skipped();
        // The bytes before a span came before it, those after it after it.
        std::size_t used = 0;
        for (const qorvel::skipped_span& span : skipped) {
            for (; at < span.from && used < block.size(); ++at, ++used)
                if (block[used] != expected_at(at))
                    first_wrong = std::min(first_wrong, at);
            EXPECT_EQ(at, span.from) << "a span that does not follow the bytes before it";
            at = span.to;
            spans.push_back(span);
        }
        for (; used < block.size(); ++at, ++used)
            if (block[used] != expected_at(at))
                first_wrong = std::min(first_wrong, at);
        EXPECT_EQ(at, follower.offset());
        checked += block.size();
        std::this_thread::sleep_for(1ms); // slower than yes: it falls behind
    }
    done = true;
    fetcher.join();

    EXPECT_EQ(first_wrong, UINT64_MAX) << "a byte the capture never wrote, at " << first_wrong;
    EXPECT_EQ(bad_batch.find('\0'), std::string::npos) << "a fetch returned a hole's zeros";
    EXPECT_EQ(bad_batch, "") << "a fetch returned what yes never wrote";
    EXPECT_GT(checked, 1 * MiB);
    EXPECT_GT(batches, 10);
    ASSERT_FALSE(spans.empty()) << "the follower never fell behind the limit: nothing raced";
    for (const qorvel::skipped_span& span : spans)
        EXPECT_EQ(span.to % qorvel::BUF_CHUNK, 0u) << "a dropped span ends at a chunk";
    s.end_and_check();
}

// A file system of its own, mounted for the test and taken away at the end.
class mounted_dir {
public:
    mounted_dir(const std::string& path, const char* type)
        : path_(path)
    {
        ::mkdir(path.c_str(), 0700);
        mounted_ = ::mount(type, path.c_str(), type, 0, "mode=0700") == 0;
    }
    ~mounted_dir()
    {
        if (mounted_) {
            kill_all_in(path_);
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    mounted_dir(const mounted_dir&) = delete;
    mounted_dir& operator=(const mounted_dir&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// ramfs keeps files in the page cache alone and has no holes to punch.
TEST(BoundedTranscript, AFileSystemThatCannotPunchHolesIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a ramfs needs root";
    scratch_dir dir;
    mounted_dir ram(dir / "ram", "ramfs");
    if (!ram.mounted())
        GTEST_SKIP() << "this machine does not let the test mount a ramfs";
    std::string probe = dir / "ram/probe";
    ASSERT_EQ(std::system(("head -c 8192 /dev/zero > " + probe).c_str()), 0);
    ASSERT_NE(
        std::system(("fallocate --punch-hole -o 0 -l 4096 " + probe + " 2>/dev/null").c_str()), 0)
        << "this ramfs punches holes after all: the test shows nothing";
    ::unlink(probe.c_str());

    qorvel_run run(dir / "ram", { "s", "sh", "-c", "echo started > started" }, bounded("8M"));
    expect_failed_start(run, "cannot punch holes, which QORVEL_BUF_LIMIT needs");
    EXPECT_EQ(run.standard_error().rfind("failed - s_buf: ", 0), 0u) << run.standard_error();
    EXPECT_EQ(leftovers(dir / "ram", "s"), "");
    EXPECT_FALSE(exists(dir / "ram/started")) << "the application ran";
}

} // namespace
} // namespace e2e
