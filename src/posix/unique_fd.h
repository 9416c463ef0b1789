#pragma once

#include <unistd.h>

namespace qorvel::posix {

// Owns one file descriptor (-1: none) and closes it when it goes out of scope. Move-only.
// A child that leaves by _exit runs no destructors, so forked copies are never
// closed behind the parent's back.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept
        : fd_(fd)
    { }
    unique_fd(unique_fd&& other) noexcept
        : fd_(other.release())
    { }
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0 && fd_ != fd)
            ::close(fd_); // nothing useful can be done about a failed close
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace qorvel::posix
