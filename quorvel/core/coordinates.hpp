// Coordinate arithmetic without the interpreter.
#pragma once

#include <cstdint>

namespace quorvel::core {

// Distance between two unsigned coordinates, without wrap-around.
constexpr uint64_t distance(uint64_t a, uint64_t b) noexcept {
    return a > b ? a - b : b - a;
}

// Two exon ends count as the same when they lie less than this apart.
inline constexpr uint64_t end_tolerance = 10;

constexpr bool same_exon(int32_t chrom_a, uint64_t start_a, uint64_t end_a, int32_t chrom_b,
                         uint64_t start_b, uint64_t end_b) noexcept {
    return chrom_a == chrom_b && distance(start_a, start_b) < end_tolerance &&
           distance(end_a, end_b) < end_tolerance;
}

}  // namespace quorvel::core
