#pragma once

#include <unistd.h>

// Owns one file descriptor and closes it when it goes out of scope. Move-only.
// The benchmark helpers keep their own copy so that they never link the
// session's code: they measure it from the outside, as a front-end would.
class owned_fd {
public:
    owned_fd() noexcept = default;
    explicit owned_fd(int fd) noexcept
        : fd_(fd)
    { }
    owned_fd(owned_fd&& other) noexcept
        : fd_(other.release())
    { }
    owned_fd& operator=(owned_fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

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
