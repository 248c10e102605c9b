// Bytes of one input, in blocks: a plain file, a gzip file (known by its
// first two bytes, whatever its name) or standard input. Compressed input
// is inflated through zlib's streaming interface, member after member.
#pragma once

#include "errors.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::core {

// One input opened once: its descriptor, what fstat tells of it and its
// first bytes. Every later decision reads the probe and every later read
// goes through its descriptor, so a run sees one file whole, whatever
// becomes of its path (replaced, or the working folder changed) meanwhile.
class InputProbe {
public:
    // Standard input when `path` is empty. `on_interrupt` as for ByteInput,
    // while a FIFO waits for its writer or a pipe for its first bytes.
    // A failure is kept, not thrown (see error()): the run reports it when
    // it comes to this input, after any refusal of an earlier one.
    explicit InputProbe(const std::string& path, const std::function<void()>& on_interrupt = {});
    ~InputProbe();
    InputProbe(InputProbe&& other) noexcept;
    InputProbe(const InputProbe&) = delete;
    InputProbe& operator=(const InputProbe&) = delete;
    InputProbe& operator=(InputProbe&&) = delete;

    int error() const noexcept { return error_; }  // errno of the failed open or read; 0 if none
    int fd() const noexcept { return fd_; }
    // A regular file: its size known, its bytes read at any offset.
    bool regular() const noexcept { return regular_; }
    uint64_t size() const noexcept { return size_; }
    bool compressed() const noexcept { return compressed_; }

private:
    friend class ByteInput;
    void look(const std::function<void()>& on_interrupt);

    bool may_wait_ = true;  // a pipe, FIFO or terminal: a read may block
    int fd_ = -1;
    bool owns_fd_ = false;
    int error_ = 0;
    bool regular_ = false;
    bool compressed_ = false;
    uint64_t size_ = 0;
    std::string head_;  // bytes already read from a pipe, for its reader
};

class ByteInput {
public:
    // The whole input of `probe`, through its descriptor. `on_interrupt` is
    // called when a signal interrupts a read, before the read is retried,
    // and every 100 ms while a pipe gives nothing, so a signal's handler
    // can run (and stop the work by throwing) even when the signal came
    // just before the read began to wait. A pipe's bytes can be read by
    // one ByteInput only; a regular file's by any number at once. Throws
    // InputFailure with the probe's error.
    explicit ByteInput(InputProbe& probe, std::function<void()> on_interrupt = {});
    // Bytes [begin, end) of the regular file of `probe`, taken as they are
    // (no gzip test): one range of a file that several threads read at once.
    ByteInput(const InputProbe& probe, uint64_t begin, uint64_t end,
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
    bool only_padding_left();

    struct Inflater;
    int fd_ = -1;
    bool may_wait_ = true;
    bool positional_ = false;  // a regular file: read at `offset_`, whoever else reads it
    bool compressed_ = false;
    bool raw_end_ = false;
    uint64_t offset_ = 0;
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
