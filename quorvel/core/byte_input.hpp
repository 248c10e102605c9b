// Bytes of one input, in blocks: a plain file, a gzip file (known by its
// first two bytes, whatever its name) or standard input. Compressed input
// is inflated through zlib's streaming interface, member after member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::core {

// An operating-system call failed; `error` is its errno.
struct InputFailure {
    int error;
};

// The bytes themselves cannot be read (corrupt or cut-off compressed data).
struct InputRefusal {
    std::string message;
};

class ByteInput {
public:
    // Standard input when `path` is empty. `on_interrupt` is called when a
    // signal interrupts a read, before the read is retried, and every
    // 100 ms while a pipe gives nothing, so a signal's handler can run
    // (and stop the work by throwing) even when the signal came just
    // before the read began to wait.
    explicit ByteInput(const std::string& path, std::function<void()> on_interrupt = {});
    // Bytes [begin, end) of a plain file, taken as they are (no gzip test):
    // one range of a file that several threads read at once.
    ByteInput(const std::string& path, uint64_t begin, uint64_t end,
              std::function<void()> on_interrupt = {});
    ~ByteInput();
    ByteInput(const ByteInput&) = delete;
    ByteInput& operator=(const ByteInput&) = delete;

    // Fills up to `capacity` bytes of text; 0 only at the end of the input.
    std::size_t read(unsigned char* into, std::size_t capacity);

    bool compressed() const noexcept { return compressed_; }
    // Bytes taken from the file so far (compressed bytes for gzip), and the
    // file's size, 0 when unknown (a pipe): together, the share read.
    uint64_t consumed() const noexcept { return consumed_; }
    uint64_t size() const noexcept { return size_; }

private:
    std::size_t read_raw(unsigned char* into, std::size_t capacity);
    std::size_t read_fd(unsigned char* into, std::size_t capacity);
    bool refill();
    std::size_t inflate_into(unsigned char* into, std::size_t capacity);
    bool next_member();

    struct Inflater;
    int fd_ = -1;
    bool owns_fd_ = false;
    bool may_wait_ = true;  // a pipe, FIFO or terminal: a read may block
    bool compressed_ = false;
    bool raw_end_ = false;
    uint64_t consumed_ = 0;
    uint64_t size_ = 0;
    uint64_t left_ = UINT64_MAX;  // bytes of the range not yet read
    std::unique_ptr<unsigned char[]> raw_;
    std::size_t raw_begin_ = 0;
    std::size_t raw_size_ = 0;
    std::unique_ptr<Inflater> inflater_;
    std::function<void()> on_interrupt_;
};

}  // namespace quorvel::core
