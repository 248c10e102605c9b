// Every value the core throws, in one place: how its work stops short,
// thrown to whoever started it (the engine maps each to one Python error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::core {

// Input refused, with the number of the input (in the order given) and of
// its line, 0 when no single line is to blame.
struct Refusal {
    std::size_t input;
    uint64_t line;
    std::string message;
};

// A system call failed on input `input`, or on the output when `input` is
// `output_side`.
struct SystemFailure {
    static constexpr std::size_t output_side = SIZE_MAX;
    std::size_t input;
    int error;
};

// Thrown by a checkpoint that was told to stop; whoever asked knows why.
struct Stopped {};

// Reading one input failed (errno); the run names the input.
struct InputFailure {
    int error;
};

// The bytes themselves cannot be read (corrupt or cut-off compressed data).
struct InputRefusal {
    std::string message;
};

// A file of the run's own (in its folder, or a piece handed to a worker)
// that cannot be written or read back as one of ours.
struct SpillFailure {
    std::string path;
    int error;  // errno, or 0 when the bytes are not ours
};

// The sample pattern cannot be used (PCRE2's words).
struct PatternError {
    std::string message;
};

// The pattern gave up on an identifier (PCRE2's match, depth or heap
// limit): whether it names a sample is not known, which is not "none".
struct SampleMatchFailure {
    std::string reason;  // PCRE2's own words, e.g. "match limit exceeded"
};

}  // namespace quorvel::core
