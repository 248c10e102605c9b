// How the engine's work stops short, as plain values thrown to whoever
// started it: refused input, a failed system call, or a stop asked for.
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

}  // namespace quorvel::core
