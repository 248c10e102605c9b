#include "file_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace quorvel::core {

void Descriptor::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* from = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, from, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        from += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

ssize_t read_full(int fd, void* data, std::size_t size) noexcept {
    char* into = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t done = ::read(fd, into + got, size - got);
        if (done < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (done == 0) break;
        got += static_cast<std::size_t>(done);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace quorvel::core
