// Every input read on several threads at once: several files side by
// side, and a large plain file in byte ranges, put together into the
// table that reading them one after another gives, with the same refusal
// (the first failing line of the first failing input).
#pragma once

#include "byte_input.hpp"
#include "checkpoint.hpp"
#include "engine_run.hpp"
#include "transcript_table.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel::core {

// The bytes of one range when the caller gives none: large enough that
// the ranges' edges cost nothing, small enough to keep threads busy.
inline constexpr uint64_t default_range_bytes = uint64_t{32} << 20;

// Where a range of a plain file starts: after the first newline at or
// after `offset`, or at the file's end (offset 0: the file's start).
// Throws InputFailure.
uint64_t range_start(int fd, uint64_t offset, uint64_t size);

// Throws Refusal, SystemFailure, PatternError, std::bad_alloc, or what
// `watch` throws; `watch` is called every ~50 ms with the share done.
// `range_bytes` 0: default_range_bytes. Every read goes through `probes`
// (one per input, each a regular file).
void read_inputs_parallel(const Job& job, std::vector<InputProbe>& probes, unsigned jobs,
                          uint64_t range_bytes, TranscriptTable& table,
                          const std::function<void(double)>& watch);

}  // namespace quorvel::core
