// A run whose counting does not fit its memory bound: the pieces of
// counting work written to a folder of the run's own, the exons let go,
// the pieces counted in batches as large as the bound allows, each batch's
// matches written as one run file, and the table written from the runs
// merged by row, the same bytes as a run in memory.
#pragma once

#include "checkpoint.hpp"
#include "engine_run.hpp"
#include "table_writer.hpp"

#include <cstddef>

namespace quorvel::core {

// Whether a run bounded by job.memory that has read `table` must spill:
// the table, its matches and the work of counting would not fit (or the
// job asks for batches of job.tuning.spill_rows rows).
bool spill_needed(const Job& job, const TranscriptTable& table);
// The same of a run read, whose exons may have gone to disk already.
bool spill_needed(const Job& job, const Outcome& outcome);

// Counts the outcome read as above, in a folder made inside job.tmp and
// removed however this ends. Writes the table to `out` unless it is null,
// keeps every row's matches in outcome.matches when `keep_matches`, fills
// the summary; outcome.spans stand in for the exons, which are gone.
// Throws SpillFailure naming the folder (job.tmp when it cannot be made),
// SystemFailure for the output, or whatever `checkpoint` throws.
void count_spilled(const Job& job, Outcome& outcome, BufferedWriter* out,
                   const TableOptions& options, bool keep_matches, Checkpoint& checkpoint);

// Counts the outcome read within job.memory (not 0) and writes the table
// to `out` unless it is null: as count_spilled when the table and its
// counting do not fit, else from memory, where matches that would pass
// the bound go to run files in a folder of the run's own and the table is
// written from them. Keeps every row's matches in outcome.matches when
// `keep_matches` (always when they stayed in memory); fills the summary.
// Throws as count_spilled.
void count_bounded(const Job& job, Outcome& outcome, BufferedWriter* out,
                   const TableOptions& options, bool keep_matches, Checkpoint& checkpoint);

// Run files of one level are merged into one once there are this many.
inline constexpr std::size_t most_runs = 16;

}  // namespace quorvel::core
