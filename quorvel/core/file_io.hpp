// Descriptors and whole reads and writes through them: the one layer of
// plain file calls that the engine's files (spilled exons, runs, the
// table) go through.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace quorvel::core {

// A descriptor owned: closed once, when it goes.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Writes all `size` bytes to `fd`, in as many calls as it takes (those a
// signal interrupts made again): 0, or the errno of the call that failed.
int write_all(int fd, const void* data, std::size_t size) noexcept;

// Reads into `data` until `size` bytes are there or the file ends (calls a
// signal interrupts made again): the bytes read, or -1 with errno set.
ssize_t read_full(int fd, void* data, std::size_t size) noexcept;

}  // namespace quorvel::core
