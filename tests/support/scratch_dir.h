#pragma once

// What every test suite that starts real sessions needs first: a directory
// of its own for the session files, a look at what is in it, and a bounded
// wait.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under TMPDIR (or /tmp), named prefix-XXXXXX, removed with
// everything in it.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& prefix = "qorvel-test");
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The names in dir (without . and ..), sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);

// Polls pred every 10 ms until it holds or limit runs out; whether it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

} // namespace test_support
