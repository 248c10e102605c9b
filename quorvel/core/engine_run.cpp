#include "engine_run.hpp"

#include "bulk_memory.hpp"
#include "byte_input.hpp"
#include "gtf_file.hpp"
#include "parallel_read.hpp"
#include "errors.hpp"
#include "samples.hpp"
#include "shards.hpp"
#include "table_writer.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::core {

namespace {

// Every input opened, in order, before any is read.
std::vector<InputProbe> probe_inputs(const Job& job, Checkpoint& checkpoint) {
    std::vector<InputProbe> probes;
    probes.reserve(job.inputs.size());
    for (const InputSource& input : job.inputs)
        probes.emplace_back(input.path, [&checkpoint] { checkpoint.now(Stage::reading, -1.0); });
    return probes;
}

// The bytes of all inputs, or 0 when one has no known size.
uint64_t total_size(const std::vector<InputProbe>& probes) {
    uint64_t total = 0;
    for (const InputProbe& probe : probes) {
        if (probe.error() || !probe.regular()) return 0;
        total += probe.size();
    }
    return total;
}

}  // namespace

unsigned threads_for_input(const Job& job, const std::vector<InputProbe>& probes) {
    if (job.tuning.cuts_small()) return job.jobs;
    const uint64_t bytes = total_size(probes);
    if (bytes == 0) return job.jobs;
    const uint64_t shares = (bytes + bytes_per_thread - 1) / bytes_per_thread;
    return static_cast<unsigned>(std::min<uint64_t>(job.jobs, shares));
}

namespace {

void read_input(const Job& job, std::size_t i, InputProbe& probe, Outcome& outcome,
                ChromosomeIds& chromosomes, SampleSource samples, Checkpoint& checkpoint,
                ReadShare& share) {
    try {
        ByteInput in(probe, [&checkpoint] { checkpoint.now(Stage::reading, -1.0); });
        read_gtf(in, i, outcome.table, chromosomes, samples, checkpoint, share,
                 line_limit(job.memory), outcome.exons_on_disk.get());
        share.before += in.consumed();
    } catch (const InputFailure& failure) {
        throw SystemFailure{i, failure.error};
    } catch (const InputRefusal& refusal) {
        throw Refusal{i, 0, refusal.message};
    }
}

}  // namespace

void summarise(Outcome& outcome, unsigned jobs) {
    const TranscriptTable& table = outcome.table;
    const std::size_t samples = table.sample_names.size();
    // Each piece of rows counted on a thread of its own, then summed.
    const std::size_t rows = table.size();
    const std::size_t pieces =
        jobs > 1 ? std::min<std::size_t>(std::size_t{jobs} * 2, rows / 4096 + 1) : 1;
    std::vector<std::vector<uint64_t>> per_sample(pieces), by_count(pieces);
    auto count = [&](std::size_t p, Checkpoint&) {
        per_sample[p].assign(samples, 0);
        by_count[p].assign(samples + 1, 0);
        RowSamples found(samples);
        for (std::size_t t = rows * p / pieces; t < rows * (p + 1) / pieces; ++t) {
            ++per_sample[p][table.sample[t]];
            ++by_count[p][found.of(table, outcome.matches, t).size()];
        }
    };
    if (pieces > 1) {
        run_all(pieces, jobs, count, [] {});
    } else {
        Unwatched unwatched;
        count(0, unwatched);
    }
    outcome.per_sample.assign(samples, 0);
    outcome.by_sample_count.assign(samples + 1, 0);
    for (std::size_t p = 0; p < pieces; ++p) {
        for (std::size_t s = 0; s < samples; ++s) outcome.per_sample[s] += per_sample[p][s];
        for (std::size_t k = 0; k <= samples; ++k) outcome.by_sample_count[k] += by_count[p][k];
    }
}

void release(Outcome& outcome, unsigned jobs) {
    if (jobs > 1) {
        // Pages given back on several threads, quicker than freeing does it.
        Release release;
        release.add(outcome.table);
        release.add(outcome.matches.offsets);
        release.add(outcome.matches.matched);
        release.add(outcome.matches.members);
        release.run(jobs);
    }
    Outcome gone = std::move(outcome);
}

namespace {

// Bytes the table holds, about.
uint64_t table_bytes(const TranscriptTable& table) {
    return table.exon_start.capacity() * (sizeof(uint32_t) + 2 * sizeof(uint64_t)) +
           table.size() * (sizeof(std::size_t) * 2 + sizeof(uint32_t) + 1 + 24);
}

// Reading on threads holds each range's transcripts and the table they
// make at once: about half the input's bytes for plain GTF (gzip: four
// times its compressed bytes); within the bound or not at all.
bool parallel_read_fits(const Job& job, const std::vector<InputProbe>& probes) {
    if (job.memory == 0) return true;
    uint64_t need = 0;
    for (const InputProbe& probe : probes) {
        if (probe.error() || !probe.regular()) return false;  // the reader says why
        need += (probe.compressed() ? 4 : 1) * probe.size() / 2;
    }
    return need < job.memory;
}

}  // namespace

// As many rows as the threads can count at once within what the bound
// leaves beside the table (some 100 bytes a row: keys, index and matches).
std::size_t piece_rows(const Job& job, const TranscriptTable& table) {
    if (job.tuning.shard_rows) return static_cast<std::size_t>(job.tuning.shard_rows);
    if (job.memory == 0) return 0;
    constexpr uint64_t bytes_per_row = 100;
    constexpr uint64_t fewest = 4096;
    uint64_t held = table_bytes(table);
    uint64_t left = job.memory > held ? job.memory - held : 0;
    return static_cast<std::size_t>(std::max(fewest, left / (bytes_per_row * job.jobs)));
}

namespace {

void read_all(const Job& job, std::vector<InputProbe>& probes, Outcome& outcome,
              Checkpoint& checkpoint) {
    TranscriptTable& table = outcome.table;
    ChromosomeIds chromosomes(table.chrom_names);
    SampleIds sample_ids(table.sample_names);
    const bool from_identifiers = job.inputs.size() == 1 && job.inputs[0].sample.empty();
    SampleNamer namer(from_identifiers ? job.sample_pattern : std::string());
    ReadShare share{0, total_size(probes)};
    // A bound the table would pass while it is read: its exons go to disk.
    if (job.memory)
        outcome.exons_on_disk = std::make_unique<ExonSpill>(
            job.tmp, job.memory, job.tuning.spill_exons, job.notices.get());
    for (std::size_t i = 0; i < job.inputs.size(); ++i) {
        SampleSource samples =
            SampleSource::of(from_identifiers, namer, sample_ids, job.inputs[i].sample);
        read_input(job, i, probes[i], outcome, chromosomes, samples, checkpoint, share);
    }
    table.ids.shrink_to_fit();
    if (outcome.exons_on_disk && !outcome.exons_on_disk->started()) outcome.exons_on_disk.reset();
    if (outcome.exons_on_disk) outcome.exons_on_disk->finish(table);
}

}  // namespace

void read_inputs(Job& job, Outcome& outcome, Checkpoint& checkpoint) {
    // A pipe (standard input, a FIFO) is read on the calling thread: a read
    // that waits there is interrupted by Ctrl-C, one on a worker is not.
    std::vector<InputProbe> probes = probe_inputs(job, checkpoint);
    job.jobs = threads_for_input(job, probes);
    if (job.jobs > 1 && total_size(probes) > 0 && parallel_read_fits(job, probes) &&
        !job.tuning.spill_exons)
        read_inputs_parallel(job, probes, job.jobs, job.tuning.range_bytes, outcome.table,
                             [&](double done) { checkpoint.pass(Stage::reading, done); });
    else
        read_all(job, probes, outcome, checkpoint);
}

Outcome run_job(Job& job, Checkpoint& checkpoint) {
    Outcome outcome;
    read_inputs(job, outcome, checkpoint);
    count_read(job, outcome, checkpoint);
    return outcome;
}

void count_read(const Job& job, Outcome& outcome, Checkpoint& checkpoint) {
    checkpoint.now(Stage::counting, 0.0);  // told at once: the reading is over
    if (job.jobs > 1 || job.memory || job.tuning.shard_rows)
        outcome.matches = count_sharded(
            outcome.table, job.jobs, [&](double done) { checkpoint.pass(Stage::counting, done); },
            piece_rows(job, outcome.table), job.rule);
    else
        outcome.matches = count_all(outcome.table, checkpoint, job.rule);
    summarise(outcome, job.jobs);
}

}  // namespace quorvel::core
