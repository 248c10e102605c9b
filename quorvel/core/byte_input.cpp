#include "byte_input.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace quorvel::core {

namespace {

constexpr std::size_t raw_block = std::size_t{1} << 18;

bool gzip_magic(const unsigned char* bytes) noexcept {
    return bytes[0] == 0x1f && bytes[1] == 0x8b;
}

// How long a read from a pipe waits before the signals are looked at
// again: a signal that comes just before the read blocks interrupts
// nothing, and would otherwise wait for the pipe's next bytes.
constexpr int signal_look_ms = 100;

// Whether `fd` has bytes (or its end, or an error) to read at once or
// within the wait; false when the wait ran out or a signal came. A poll
// that fails otherwise leaves the read to tell why.
bool readable_soon(int fd) noexcept {
    pollfd want{fd, POLLIN, 0};
    const int ready = ::poll(&want, 1, signal_look_ms);
    return ready > 0 || (ready < 0 && errno != EINTR);
}

}  // namespace

struct ByteInput::Inflater {
    z_stream stream{};
    bool member_done = false;

    Inflater() {
        // 15 + 32: the largest window, and the gzip header recognised.
        int status = inflateInit2(&stream, 15 + 32);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) throw InputRefusal{"cannot start decompression"};
    }
    ~Inflater() { inflateEnd(&stream); }
};

ByteInput::ByteInput(const std::string& path, std::function<void()> on_interrupt)
    : raw_(new unsigned char[raw_block]), on_interrupt_(std::move(on_interrupt)) {
    if (path.empty()) {
        fd_ = 0;
    } else {
        while ((fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) throw InputFailure{errno};
            if (on_interrupt_) on_interrupt_();  // a FIFO waits for its writer
        }
        owns_fd_ = true;
    }
    struct stat status;
    if (::fstat(fd_, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            if (owns_fd_) ::close(fd_);
            throw InputFailure{EISDIR};
        }
        if (S_ISREG(status.st_mode)) {
            size_ = static_cast<uint64_t>(status.st_size);
            may_wait_ = false;
        }
    }
    // Two bytes tell gzip apart; a pipe may hand over less at a time.
    try {
        while (raw_size_ < 2 && refill()) {
        }
        if (raw_size_ >= 2 && gzip_magic(raw_.get())) {
            compressed_ = true;
            inflater_ = std::make_unique<Inflater>();
        }
    } catch (...) {
        if (owns_fd_) ::close(fd_);
        throw;
    }
}

ByteInput::ByteInput(const std::string& path, uint64_t begin, uint64_t end,
                     std::function<void()> on_interrupt)
    : raw_(new unsigned char[raw_block]), on_interrupt_(std::move(on_interrupt)) {
    while ((fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno != EINTR) throw InputFailure{errno};
        if (on_interrupt_) on_interrupt_();
    }
    owns_fd_ = true;
    may_wait_ = false;
    if (::lseek(fd_, static_cast<off_t>(begin), SEEK_SET) < 0) {
        int error = errno;
        ::close(fd_);
        throw InputFailure{error};
    }
    size_ = end - begin;
    left_ = end - begin;
}

ByteInput::~ByteInput() {
    if (owns_fd_) ::close(fd_);
}

// Appends what the file gives to the raw bytes not yet used; false at its end.
bool ByteInput::refill() {
    if (raw_end_) return false;
    if (raw_begin_ > 0) {
        std::memmove(raw_.get(), raw_.get() + raw_begin_, raw_size_ - raw_begin_);
        raw_size_ -= raw_begin_;
        raw_begin_ = 0;
    }
    std::size_t got = read_fd(raw_.get() + raw_size_, raw_block - raw_size_);
    if (got == 0) {
        raw_end_ = true;
        return false;
    }
    raw_size_ += got;
    return true;
}

std::size_t ByteInput::read_fd(unsigned char* into, std::size_t capacity) {
    if (capacity > left_) capacity = static_cast<std::size_t>(left_);
    if (capacity == 0) return 0;
    for (;;) {
        if (may_wait_ && on_interrupt_ && !readable_soon(fd_)) {
            on_interrupt_();
            continue;
        }
        ssize_t got = ::read(fd_, into, capacity);
        if (got >= 0) {
            consumed_ += static_cast<uint64_t>(got);
            if (left_ != UINT64_MAX) left_ -= static_cast<uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) throw InputFailure{errno};
        if (on_interrupt_) on_interrupt_();
    }
}

std::size_t ByteInput::read(unsigned char* into, std::size_t capacity) {
    return compressed_ ? inflate_into(into, capacity) : read_raw(into, capacity);
}

std::size_t ByteInput::read_raw(unsigned char* into, std::size_t capacity) {
    if (raw_begin_ < raw_size_) {  // what was read to look for the gzip bytes
        std::size_t n = raw_size_ - raw_begin_;
        if (n > capacity) n = capacity;
        std::memcpy(into, raw_.get() + raw_begin_, n);
        raw_begin_ += n;
        return n;
    }
    if (raw_end_) return 0;
    std::size_t got = read_fd(into, capacity);
    if (got == 0) raw_end_ = true;
    return got;
}

// After a member's end: whether another one follows (gzip files may be
// several concatenated members, as bgzip and `cat a.gz b.gz` write them).
bool ByteInput::next_member() {
    while (raw_size_ - raw_begin_ < 2 && refill()) {
    }
    std::size_t left = raw_size_ - raw_begin_;
    if (left == 0) return false;
    if (left < 2 || !gzip_magic(raw_.get() + raw_begin_))
        throw InputRefusal{"unexpected bytes after the end of the compressed data"};
    inflateReset(&inflater_->stream);
    inflater_->member_done = false;
    return true;
}

std::size_t ByteInput::inflate_into(unsigned char* into, std::size_t capacity) {
    z_stream& z = inflater_->stream;
    z.next_out = into;
    z.avail_out = static_cast<uInt>(capacity);
    while (z.avail_out == capacity) {
        if (inflater_->member_done && !next_member()) return 0;
        if (raw_begin_ == raw_size_ && !refill())
            throw InputRefusal{"the compressed data ends early (cut-off file?)"};
        z.next_in = raw_.get() + raw_begin_;
        z.avail_in = static_cast<uInt>(raw_size_ - raw_begin_);
        int status = ::inflate(&z, Z_NO_FLUSH);
        raw_begin_ = raw_size_ - z.avail_in;
        if (status == Z_STREAM_END) {
            inflater_->member_done = true;
        } else if (status == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            throw InputRefusal{std::string("the compressed data is corrupt (") +
                               (z.msg ? z.msg : "inflate failed") + ")"};
        }
    }
    return capacity - z.avail_out;
}

}  // namespace quorvel::core
