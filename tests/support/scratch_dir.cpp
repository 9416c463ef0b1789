/*
 * Gives a test its own temporary directory, removed when the object dies, plus a sorted listing
 * and a polling wait.
 */
#include "scratch_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

scratch_dir::scratch_dir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern
        = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        std::abort(); // no test can run without it
    // Absolute and free of symlinks, so later changes of working directory don't affect the
    // removal.
    path_ = fs::canonical(name.data()).string();
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored; // a test that fails halfway must still be able to end
    fs::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ignored;
    // If opening fails, the iterator equals end and the loop is skipped.
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        // Checked after pred, so even a zero limit tries pred once; a slow pred can overrun the
        // limit.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace test_support
