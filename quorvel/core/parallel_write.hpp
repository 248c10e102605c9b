// The table written on several threads: runs of rows made into text side
// by side, written out in row order, the same bytes as write_table's.
#pragma once

#include "table_writer.hpp"

#include <cstddef>
#include <functional>

namespace quorvel::core {

// Each thread makes runs of `run_rows` rows, some three of them ahead of
// the writing. `watch` is called every ~50 ms on the calling thread with
// the share written.
inline constexpr std::size_t default_run_rows = std::size_t{1} << 14;
void write_table_parallel(const TranscriptTable& table, const Matches& matches,
                          const TableOptions& options, BufferedWriter& out, unsigned jobs,
                          const std::function<void(double)>& watch,
                          std::size_t run_rows = default_run_rows);

}  // namespace quorvel::core
