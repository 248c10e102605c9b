#include "byte_input.hpp"

#include <algorithm>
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

// One read(); while a pipe has nothing to give, `on_interrupt` is called
// every signal_look_ms. -1 with errno as read() fails, EINTR included.
ssize_t read_waiting(int fd, unsigned char* into, std::size_t capacity, bool may_wait,
                     const std::function<void()>& on_interrupt) {
    if (may_wait && on_interrupt)
        while (!readable_soon(fd)) on_interrupt();
    return ::read(fd, into, capacity);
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

InputProbe::InputProbe(const std::string& path, const std::function<void()>& on_interrupt) {
    if (path.empty()) {
        fd_ = 0;
    } else {
        while ((fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) {
                error_ = errno;
                return;
            }
            if (on_interrupt) on_interrupt();  // a FIFO waits for its writer
        }
        owns_fd_ = true;
    }
    try {
        look(on_interrupt);
    } catch (...) {  // a signal's handler stopped the wait for a pipe's first bytes
        if (owns_fd_) ::close(fd_);
        throw;
    }
}

// What fstat and the first bytes tell; a failure kept in error_.
void InputProbe::look(const std::function<void()>& on_interrupt) {
    struct stat status;
    if (::fstat(fd_, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            error_ = EISDIR;
            return;
        }
        // Standard input is read on from where it stands, even from a file.
        if (S_ISREG(status.st_mode)) may_wait_ = false;
        if (S_ISREG(status.st_mode) && owns_fd_) {
            regular_ = true;
            size_ = static_cast<uint64_t>(status.st_size);
        }
    }
    // Two bytes tell gzip apart; a pipe may hand over less at a time.
    unsigned char magic[2];
    std::size_t got = 0;
    while (got < 2) {
        ssize_t more = regular_ ? ::pread(fd_, magic + got, 2 - got, static_cast<off_t>(got))
                                : read_waiting(fd_, magic + got, 2 - got, may_wait_, on_interrupt);
        if (more < 0 && errno == EINTR) {
            if (on_interrupt) on_interrupt();
            continue;
        }
        if (more < 0) {
            error_ = errno;
            return;
        }
        if (more == 0) break;
        got += static_cast<std::size_t>(more);
    }
    compressed_ = got == 2 && gzip_magic(magic);
    if (!regular_) head_.assign(reinterpret_cast<char*>(magic), got);
}

InputProbe::InputProbe(InputProbe&& other) noexcept
    : may_wait_(other.may_wait_),
      fd_(other.fd_),
      owns_fd_(other.owns_fd_),
      error_(other.error_),
      regular_(other.regular_),
      compressed_(other.compressed_),
      size_(other.size_),
      head_(std::move(other.head_)) {
    other.owns_fd_ = false;
}

InputProbe::~InputProbe() {
    if (owns_fd_) ::close(fd_);
}

ByteInput::ByteInput(InputProbe& probe, std::function<void()> on_interrupt)
    : raw_(new unsigned char[raw_block]), on_interrupt_(std::move(on_interrupt)) {
    if (probe.error_) throw InputFailure{probe.error_};
    fd_ = probe.fd_;
    may_wait_ = probe.may_wait_;
    positional_ = probe.regular_;
    size_ = probe.size_;
    compressed_ = probe.compressed_;
    // What the probe took from a pipe comes first.
    std::memcpy(raw_.get(), probe.head_.data(), probe.head_.size());
    raw_size_ = probe.head_.size();
    consumed_ = raw_size_;
    probe.head_.clear();
    if (compressed_) inflater_ = std::make_unique<Inflater>();
}

ByteInput::ByteInput(const InputProbe& probe, uint64_t begin, uint64_t end,
                     std::function<void()> on_interrupt)
    : raw_(new unsigned char[raw_block]), on_interrupt_(std::move(on_interrupt)) {
    if (probe.error_) throw InputFailure{probe.error_};
    fd_ = probe.fd_;
    may_wait_ = false;
    positional_ = true;
    offset_ = begin;
    size_ = end - begin;
    left_ = end - begin;
}

ByteInput::~ByteInput() = default;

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
        ssize_t got = positional_
                          ? ::pread(fd_, into, capacity, static_cast<off_t>(offset_))
                          : read_waiting(fd_, into, capacity, may_wait_, on_interrupt_);
        if (got >= 0) {
            offset_ += static_cast<uint64_t>(got);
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
    const bool padding = raw_[raw_begin_] == 0;
    if (padding && only_padding_left()) return false;
    if (padding || left < 2 || !gzip_magic(raw_.get() + raw_begin_))
        throw InputRefusal{"unexpected bytes after the end of the compressed data"};
    inflateReset(&inflater_->stream);
    inflater_->member_done = false;
    return true;
}

// Whether only zero bytes are left, as block and tape tools pad a file
// with (gzip itself skips them); consumes those it looks at.
bool ByteInput::only_padding_left() {
    for (;;) {
        const unsigned char* at = raw_.get() + raw_begin_;
        const unsigned char* end = raw_.get() + raw_size_;
        if (std::find_if(at, end, [](unsigned char c) { return c != 0; }) != end) return false;
        raw_begin_ = raw_size_;
        // Padding may be long (a tape, a device): a signal is looked at between blocks.
        if (on_interrupt_) on_interrupt_();
        if (!refill()) return true;
    }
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
