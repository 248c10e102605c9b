// The table written on several threads: runs of rows made into text side
// by side, written out in row order, the same bytes as write_table's.
#pragma once

#include "table_writer.hpp"

#include <functional>

namespace quorvel::core {

// `watch` is called every ~50 ms on the calling thread with the share written.
void write_table_parallel(const TranscriptTable& table, const Matches& matches,
                          const TableOptions& options, BufferedWriter& out, unsigned jobs,
                          const std::function<void(double)>& watch);

}  // namespace quorvel::core
