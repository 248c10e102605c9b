#include "engine_run.hpp"

#include "byte_input.hpp"
#include "gtf_file.hpp"
#include "parallel_read.hpp"
#include "refusal.hpp"
#include "samples.hpp"
#include "shards.hpp"
#include "table_writer.hpp"

#include <sys/stat.h>

namespace quorvel::core {

namespace {

// The bytes of all inputs, or 0 when one has no known size.
uint64_t total_size(const Job& job) {
    uint64_t total = 0;
    for (const InputSpec& input : job.inputs) {
        struct stat status;
        if (input.path.empty() || ::stat(input.path.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            return 0;
        total += static_cast<uint64_t>(status.st_size);
    }
    return total;
}

void read_input(const Job& job, std::size_t i, Outcome& outcome, ChromosomeIds& chromosomes,
                SampleSource samples, Checkpoint& checkpoint, ReadShare& share) {
    try {
        ByteInput in(job.inputs[i].path, [&checkpoint] { checkpoint.now(Stage::reading, -1.0); });
        read_gtf(in, i, outcome.table, chromosomes, samples, checkpoint, share);
        share.before += in.consumed();
    } catch (const InputFailure& failure) {
        throw SystemFailure{i, failure.error};
    } catch (const InputRefusal& refusal) {
        throw Refusal{i, 0, refusal.message};
    }
}

void summarise(Outcome& outcome) {
    const TranscriptTable& table = outcome.table;
    outcome.per_sample.assign(table.sample_names.size(), 0);
    for (uint32_t sample : table.sample) ++outcome.per_sample[sample];
    outcome.by_sample_count.assign(table.sample_names.size() + 1, 0);
    RowSamples samples(table.sample_names.size());
    for (std::size_t t = 0; t < table.size(); ++t)
        ++outcome.by_sample_count[samples.of(table, outcome.matches, t).size()];
}

// The same on several threads; the calling thread only watches.
Outcome run_job_parallel(const Job& job, Checkpoint& checkpoint) {
    Outcome outcome;
    read_inputs_parallel(job, job.jobs, job.range_bytes, outcome.table,
                         [&](double done) { checkpoint.pass(Stage::reading, done); });
    outcome.matches = count_sharded(outcome.table, job.jobs,
                                    [&](double done) { checkpoint.pass(Stage::counting, done); });
    summarise(outcome);
    return outcome;
}

}  // namespace

Outcome run_job(const Job& job, Checkpoint& checkpoint) {
    if (job.jobs > 1) return run_job_parallel(job, checkpoint);
    Outcome outcome;
    TranscriptTable& table = outcome.table;
    ChromosomeIds chromosomes(table.chrom_names);
    SampleIds sample_ids(table.sample_names);
    const bool from_identifiers = job.inputs.size() == 1 && job.inputs[0].sample.empty();
    SampleNamer namer(from_identifiers ? job.sample_pattern : std::string());
    ReadShare share{0, total_size(job)};
    for (std::size_t i = 0; i < job.inputs.size(); ++i) {
        SampleSource samples;
        if (from_identifiers) {
            samples.namer = &namer;
            samples.ids = &sample_ids;
        } else {
            samples.fixed = sample_ids.id_of(job.inputs[i].sample);
        }
        read_input(job, i, outcome, chromosomes, samples, checkpoint, share);
    }
    table.ids.shrink_to_fit();
    outcome.matches = count_all(table, checkpoint);
    summarise(outcome);
    return outcome;
}

}  // namespace quorvel::core
