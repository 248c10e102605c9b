// A whole engine run without the interpreter: every input read into one
// transcript table, then counted; the table is written or handed over.
#pragma once

#include "byte_input.hpp"
#include "checkpoint.hpp"
#include "counting.hpp"
#include "exon_spill.hpp"
#include "rule.hpp"
#include "table_writer.hpp"
#include "transcript_table.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::core {

struct InputSource {
    std::string path;    // empty: standard input
    std::string sample;  // empty: the identifiers name the samples
};

// Settings only tests give, to put the edges of ranges, pieces and
// batches on every kind of line and row of small inputs; 0: as the run
// decides.
struct Tuning {
    uint64_t range_bytes = 0;  // bytes per range of a large plain file
    uint64_t shard_rows = 0;   // rows counted together at most
    uint64_t spill_rows = 0;   // with a bound: spill, counting batches of this many rows
    uint64_t spill_exons = 0;  // with a bound: exons to disk while reading, this many at a time

    // Whether ranges or pieces are cut small whatever the input's size.
    bool cuts_small() const noexcept {
        return range_bytes || shard_rows || spill_rows || spill_exons;
    }
};

struct Job {
    std::vector<InputSource> inputs;
    std::string sample_pattern;  // with samples from identifiers; empty: <sample>.<n>.<n>
    Rule rule;
    unsigned jobs = 1;           // threads; 1: everything on the calling thread
    uint64_t memory = 0;         // bytes the run should stay within; 0: no bound
    std::string tmp;             // where a run that spills makes its folder; empty: $TMPDIR or /tmp
    Tuning tuning;
    // What the run leaves to be told once it is over (a folder left in
    // place); shared by the job's copies.
    std::shared_ptr<Notices> notices = std::make_shared<Notices>();
};

// One input without a sample name: its identifiers name the samples.
inline bool samples_from_ids(const Job& job) noexcept {
    return job.inputs.size() == 1 && job.inputs[0].sample.empty();
}

struct Outcome {
    TranscriptTable table;
    Matches matches;  // by row
    // In place of the table's exons when the counting was spilled to disk
    // (by row; empty otherwise).
    std::vector<RowSpan> spans;
    // The exons, when they went to disk while the inputs were read (and
    // the folder they are in); null otherwise.
    std::unique_ptr<ExonSpill> exons_on_disk;
    // Transcripts read per sample, and how many rows have matches in
    // 1, 2, ... samples (index 0 unused).
    std::vector<uint64_t> per_sample;
    std::vector<uint64_t> by_sample_count;
};

// The threads the inputs have work for, at most job.jobs: one per
// bytes_per_thread of them, so that a small input runs as on one thread,
// where more only cost their start and memory of their own.
// As many as asked for an input of unknown size (a pipe) and for a job
// with test settings of ranges or pieces, made to cut small inputs.
unsigned threads_for_input(const Job& job, const std::vector<InputProbe>& probes);
inline constexpr uint64_t bytes_per_thread = uint64_t{8} << 20;

// Throws Refusal, SystemFailure, PatternError, std::bad_alloc, or
// whatever `checkpoint` throws.
Outcome run_job(Job& job, Checkpoint& checkpoint);

// The steps of run_job, for a run whose counting is done elsewhere: the
// inputs read into the outcome's table; the rows to count together at
// most (0: as the threads need); the summary, once the matches are in.
// The inputs are probed first, and job.jobs becomes the threads they have
// work for (threads_for_input), for every stage after.
void read_inputs(Job& job, Outcome& outcome, Checkpoint& checkpoint);
std::size_t piece_rows(const Job& job, const TranscriptTable& table);
void summarise(Outcome& outcome, unsigned jobs = 1);

// Frees what the outcome holds, on up to `jobs` threads where that is quicker.
void release(Outcome& outcome, unsigned jobs);

// The counting and the summary of run_job, on the table read.
void count_read(const Job& job, Outcome& outcome, Checkpoint& checkpoint);

// What the table shows of row t from its exons, spilled or not.
inline RowSpan row_span(const Outcome& outcome, std::size_t t) noexcept {
    return outcome.spans.empty() ? span_of(outcome.table, t) : outcome.spans[t];
}

}  // namespace quorvel::core
