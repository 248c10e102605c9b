#include "parallel_read.hpp"

#include "byte_input.hpp"
#include "gtf_file.hpp"
#include "refusal.hpp"
#include "samples.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::core {

uint64_t range_start(int fd, uint64_t offset, uint64_t size) {
    if (offset == 0) return 0;
    char block[4096];
    while (offset < size) {
        ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw InputFailure{errno};
        }
        if (got == 0) break;
        if (const void* newline = std::memchr(block, '\n', static_cast<std::size_t>(got)))
            return offset + static_cast<uint64_t>(static_cast<const char*>(newline) - block) + 1;
        offset += static_cast<uint64_t>(got);
    }
    return size;
}

namespace {

// One piece of work: a whole input, or one byte range of a plain file.
struct Unit {
    std::size_t input;
    bool ranged = false;
    uint64_t begin = 0;
    uint64_t end = 0;
};

// What a unit leaves for the merge.
struct UnitResult {
    TranscriptTable table;
    GtfPart part;
    std::vector<std::string> sample_names;
    std::vector<uint64_t> hashes;  // by transcript, of its identifier
    // The transcripts by bucket of their hash, ascending within each:
    // those of bucket b are by_bucket[bucket_begin[b] .. bucket_begin[b + 1]).
    std::vector<uint32_t> by_bucket;
    std::vector<uint32_t> bucket_begin;
};

std::size_t bucket_of(uint64_t hash, std::size_t buckets) noexcept {
    return static_cast<std::size_t>((hash >> 7) % buckets);
}

// A plain regular file worth splitting: its size, else 0.
uint64_t splittable_size(const InputSource& input, uint64_t range_bytes) {
    if (input.path.empty()) return 0;
    int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // the whole-input reader reports why
    struct stat status;
    uint64_t size = 0;
    unsigned char magic[2] = {0, 0};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) > range_bytes &&
        ::pread(fd, magic, 2, 0) == 2 && !(magic[0] == 0x1f && magic[1] == 0x8b))
        size = static_cast<uint64_t>(status.st_size);
    ::close(fd);
    return size;
}

void add_ranges(const Job& job, std::size_t i, uint64_t size, uint64_t range_bytes,
                std::vector<Unit>& units) {
    int fd = ::open(job.inputs[i].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SystemFailure{i, errno};
    std::vector<uint64_t> starts;
    try {
        for (uint64_t offset = 0; offset < size; offset += range_bytes) {
            uint64_t start = range_start(fd, offset, size);
            if (starts.empty() || start > starts.back()) starts.push_back(start);
        }
    } catch (const InputFailure& failure) {
        ::close(fd);
        throw SystemFailure{i, failure.error};
    }
    ::close(fd);
    starts.push_back(size);
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
        if (starts[r] == starts[r + 1]) continue;
        units.push_back({i, true, starts[r], starts[r + 1]});
    }
    if (units.empty() || units.back().input != i) units.push_back({i, true, 0, 0});
}

void read_unit(const Job& job, const Unit& unit, bool from_identifiers, std::size_t buckets,
               UnitResult& result, Checkpoint& checkpoint) {
    const InputSource& spec = job.inputs[unit.input];
    std::unique_ptr<ByteInput> in =
        unit.ranged ? std::make_unique<ByteInput>(spec.path, unit.begin, unit.end)
                    : std::make_unique<ByteInput>(spec.path);
    ChromosomeIds chromosomes(result.table.chrom_names);
    SampleIds sample_ids(result.sample_names);
    std::unique_ptr<SampleNamer> namer;
    if (from_identifiers) namer = std::make_unique<SampleNamer>(job.sample_pattern);
    read_gtf_part(*in, result.table, chromosomes, namer.get(), &sample_ids, result.part,
                  checkpoint);
    result.table.ids.shrink_to_fit();
    std::hash<std::string_view> hash;
    result.hashes.resize(result.table.size());
    for (std::size_t t = 0; t < result.table.size(); ++t) result.hashes[t] = hash(result.table.ids[t]);
    result.bucket_begin.assign(buckets + 1, 0);
    for (uint64_t h : result.hashes) ++result.bucket_begin[bucket_of(h, buckets) + 1];
    std::partial_sum(result.bucket_begin.begin(), result.bucket_begin.end(),
                     result.bucket_begin.begin());
    std::vector<uint32_t> at(result.bucket_begin.begin(), result.bucket_begin.end() - 1);
    result.by_bucket.resize(result.hashes.size());
    for (std::size_t t = 0; t < result.hashes.size(); ++t)
        result.by_bucket[at[bucket_of(result.hashes[t], buckets)]++] = static_cast<uint32_t>(t);
}

std::size_t bucket_count(unsigned jobs) { return std::max<std::size_t>(1, std::size_t{jobs} * 4); }

// The first unit and transcript naming each transcript of one input: for
// each of the input's units, by transcript, (unit << 32 | transcript).
// Transcripts are spread over buckets by their hash, each bucket sorted
// out on a thread of its own.
std::vector<std::vector<uint64_t>> first_namings(std::vector<UnitResult>& results,
                                                 std::size_t first, std::size_t last,
                                                 unsigned jobs,
                                                 const std::function<void()>& watch) {
    std::vector<std::vector<uint64_t>> first_of(last - first);
    for (std::size_t u = first; u < last; ++u)
        first_of[u - first].assign(results[u].table.size(), UINT64_MAX);
    const std::size_t buckets = bucket_count(jobs);
    struct Key {
        uint64_t hash;
        std::string_view id;
        bool operator==(const Key& other) const noexcept {
            return hash == other.hash && id == other.id;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept { return key.hash; }
    };
    run_all(buckets, jobs,
            [&](std::size_t bucket, Checkpoint& checkpoint) {
                std::unordered_map<Key, uint64_t, KeyHash> seen;
                for (std::size_t u = first; u < last; ++u) {
                    const UnitResult& result = results[u];
                    std::vector<uint64_t>& firsts = first_of[u - first];
                    if (result.bucket_begin.size() != buckets + 1) continue;  // unit not read
                    for (uint32_t i = result.bucket_begin[bucket];
                         i < result.bucket_begin[bucket + 1]; ++i) {
                        uint32_t t = result.by_bucket[i];
                        uint64_t hash = result.hashes[t];
                        uint64_t self = (uint64_t{u - first} << 32) | t;
                        firsts[t] = seen.try_emplace(Key{hash, result.table.ids[t]}, self)
                                        .first->second;
                    }
                    checkpoint.pass(Stage::reading, -1.0);
                }
            },
            watch);
    return first_of;
}

[[noreturn]] void rethrow_for(std::size_t input, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InputFailure& error) {
        throw SystemFailure{input, error.error};
    } catch (const InputRefusal& refusal) {
        throw Refusal{input, 0, refusal.message};
    }
}

// Puts the units [first, last) of input `input` together at the end of `table`.
class InputMerge {
public:
    InputMerge(std::vector<UnitResult>& results, std::size_t first, std::size_t last,
               std::size_t input, TranscriptTable& table, ChromosomeIds& chromosomes,
               SampleIds& sample_ids, const SampleSource& samples)
        : results_(results), first_(first), last_(last), input_(input), table_(table),
          chromosomes_(chromosomes), sample_ids_(sample_ids), samples_(samples) {}

    void run(const std::vector<std::exception_ptr>& failures, unsigned jobs,
             const std::function<void()>& watch) {
        for (std::size_t u = first_; u < last_; ++u)
            if (failures[u]) {
                // Units before it still decide whether an earlier line fails.
                first_of_ = first_namings(results_, first_, u, jobs, watch);
                place(first_, u, jobs, watch);
                rethrow_for(input_, failures[u]);
            }
        first_of_ = first_namings(results_, first_, last_, jobs, watch);
        place(first_, last_, jobs, watch);
        check_whole();
        name_samples();
        copy_exons(jobs, watch);
    }

private:
    // Rows for the transcripts of the units [first, last), in the order of
    // their first naming line; refuses the first line that reading the
    // whole input would refuse. Each unit's own transcripts are placed on
    // a thread of their own; those named in several units one after another.
    void place(std::size_t first, std::size_t last, unsigned jobs,
               const std::function<void()>& watch) {
        const std::size_t units = last - first;
        std::vector<std::size_t> row_base(units + 1, 0), unit_offset(units + 1, 0);
        std::vector<uint64_t> lines_before(units + 1, 0);
        for (std::size_t i = 0; i < units; ++i) {
            const UnitResult& result = results_[first + i];
            std::size_t own = 0;
            const std::vector<uint64_t>& firsts = first_of_[i];
            for (std::size_t t = 0; t < firsts.size(); ++t)
                own += firsts[t] == ((uint64_t{i} << 32) | t);
            row_base[i + 1] = row_base[i] + own;
            unit_offset[i + 1] = unit_offset[i] + result.table.size();
            lines_before[i + 1] = lines_before[i] + result.part.lines;
        }
        const std::size_t rows = row_base[units];
        first_line_.resize(rows);
        transcript_line_.resize(rows);
        turns_at_line_.resize(rows);
        owner_.resize(rows);
        exons_.resize(rows);
        segments_.assign(rows, 1);
        exon_offset_.assign(unit_offset[units], 0);
        rows_of_.assign(units, {});
        // A unit's own transcripts: the first naming of their rows.
        run_all(units, jobs,
                [&](std::size_t i, Checkpoint&) {
                    const UnitResult& result = results_[first + i];
                    const GtfPart& part = result.part;
                    const std::vector<uint64_t>& firsts = first_of_[i];
                    std::vector<uint32_t>& rows_of = rows_of_[i];
                    rows_of.resize(firsts.size());
                    std::size_t row = row_base[i];
                    for (std::size_t t = 0; t < firsts.size(); ++t) {
                        uint64_t self = (uint64_t{i} << 32) | t;
                        if (firsts[t] != self) continue;
                        rows_of[t] = static_cast<uint32_t>(row);
                        first_line_[row] = lines_before[i] + part.first_line[t];
                        owner_[row] = self;
                        exons_[row] = part.failed_line ? 0 : result.table.exon_count(t);
                        ++row;
                    }
                },
                watch);
        // Transcripts named again: the rows of their first naming.
        std::vector<std::vector<uint32_t>> again(units);
        run_all(units, jobs,
                [&](std::size_t i, Checkpoint&) {
                    const std::vector<uint64_t>& firsts = first_of_[i];
                    for (std::size_t t = 0; t < firsts.size(); ++t) {
                        uint64_t owner = firsts[t];
                        if (owner == ((uint64_t{i} << 32) | t)) continue;
                        rows_of_[i][t] = rows_of_[owner >> 32][owner & 0xffffffffu];
                        again[i].push_back(static_cast<uint32_t>(t));
                    }
                },
                watch);
        // Turns, counted over the whole input: no turn at a unit's start
        // when it goes on with the transcript the one before ended with.
        std::vector<uint64_t> turn_base(units, 0);
        uint64_t turns_before = 0;
        uint32_t last_row = UINT32_MAX;
        for (std::size_t i = 0; i < units; ++i) {
            const GtfPart& part = results_[first + i].part;
            uint64_t base = turns_before;
            if (part.turns > 0) {
                if (rows_of_[i][0] == last_row) --base;
                turns_before = base + part.turns;
                last_row = rows_of_[i][part.last_named];
            }
            turn_base[i] = base;
        }
        run_all(units, jobs,
                [&](std::size_t i, Checkpoint&) {
                    const GtfPart& part = results_[first + i].part;
                    const std::vector<uint64_t>& firsts = first_of_[i];
                    for (std::size_t t = 0; t < firsts.size(); ++t) {
                        if (firsts[t] != ((uint64_t{i} << 32) | t) || part.transcript_line[t] == 0)
                            continue;
                        uint32_t row = rows_of_[i][t];
                        transcript_line_[row] = lines_before[i] + part.transcript_line[t];
                        turns_at_line_[row] = turn_base[i] + part.turns_at_line[t];
                    }
                },
                watch);
        // Namings after the first, in line order: their exons go after
        // the earlier ones', and their transcript lines are checked.
        uint64_t refused_at = 0;
        std::string why;
        for (std::size_t i = 0; i < units; ++i) {
            const UnitResult& result = results_[first + i];
            const GtfPart& part = result.part;
            for (uint32_t t : again[i]) {
                uint32_t row = rows_of_[i][t];
                ++segments_[row];
                exon_offset_[unit_offset[i] + t] = exons_[row];
                exons_[row] += part.failed_line ? 0 : result.table.exon_count(t);
                if (part.transcript_line[t] == 0) continue;
                uint64_t line = lines_before[i] + part.transcript_line[t];
                uint64_t turns = turn_base[i] + part.turns_at_line[t];
                if (transcript_line_[row] == 0) {
                    transcript_line_[row] = line;
                    turns_at_line_[row] = turns;
                } else if (turns_at_line_[row] != turns && (refused_at == 0 || line < refused_at)) {
                    refused_at = line;
                    why = second_transcript_line(result.table.ids[t], transcript_line_[row]);
                }
            }
        }
        // The first unit that stopped short, unless a line before it failed.
        for (std::size_t i = 0; i < units; ++i) {
            const UnitResult& result = results_[first + i];
            const GtfPart& part = result.part;
            if (!part.failed_line) continue;
            uint64_t line = lines_before[i] + part.failed_line;
            if (refused_at == 0 || line < refused_at) {
                refused_at = line;
                if (part.second_of == UINT32_MAX) {
                    why = part.failure;
                } else {
                    uint32_t row = rows_of_[i][part.second_of];
                    why = second_transcript_line(result.table.ids[part.second_of],
                                                 transcript_line_[row]);
                }
            }
            break;
        }
        if (refused_at != 0) throw Refusal{input_, refused_at, why};
    }

    // What only the whole input tells: a transcript without exons.
    void check_whole() {
        for (std::size_t row = 0; row < exons_.size(); ++row)
            if (exons_[row] == 0) {
                uint64_t owner = owner_[row];
                const UnitResult& result = results_[first_ + (owner >> 32)];
                throw Refusal{input_, transcript_line_[row],
                              no_exon_lines(result.table.ids[owner & 0xffffffffu])};
            }
    }

    // The rows' identifiers, strands and exons into the table, the exons
    // of each unit copied on a thread of their own, which then frees the unit.
    void copy_exons(unsigned jobs, const std::function<void()>& watch) {
        const std::size_t rows = exons_.size();
        const std::size_t first_exon = table_.exon_start.size();
        std::vector<std::size_t> begin(rows + 1, 0);
        for (std::size_t row = 0; row < rows; ++row) begin[row + 1] = begin[row] + exons_[row];
        const std::size_t total = first_exon + begin[rows];
        // Side by side: filling large arrays takes a while.
        run_all(3, jobs,
                [&](std::size_t i, Checkpoint&) {
                    if (i == 0) table_.exon_chrom.resize(total);
                    if (i == 1) table_.exon_start.resize(total);
                    if (i == 2) table_.exon_end.resize(total);
                },
                watch);
        std::size_t id_bytes = 0;
        for (std::size_t u = first_; u < last_; ++u) {
            const TextList& ids = results_[u].table.ids;
            if (ids.size()) id_bytes += ids[ids.size() - 1].data() + ids[ids.size() - 1].size() - ids[0].data();
        }
        table_.ids.reserve(rows, id_bytes);
        table_.strand.reserve(table_.strand.size() + rows);
        table_.exon_begin.reserve(table_.exon_begin.size() + rows);
        for (std::size_t row = 0; row < rows; ++row) {
            uint64_t owner = owner_[row];
            const UnitResult& result = results_[first_ + (owner >> 32)];
            std::size_t t = owner & 0xffffffffu;
            table_.ids.add(result.table.ids[t]);
            table_.strand.push_back(result.table.strand[t]);
            table_.exon_begin.push_back(first_exon + begin[row + 1]);
        }
        // Chromosome numbers of the whole run, in the order first seen.
        std::vector<std::vector<uint32_t>> chrom_of(last_ - first_);
        for (std::size_t u = first_; u < last_; ++u)
            for (const std::string& name : results_[u].table.chrom_names)
                chrom_of[u - first_].push_back(chromosomes_.id_of(name));
        std::vector<std::size_t> unit_offset(last_ - first_ + 1, 0);
        for (std::size_t u = first_; u < last_; ++u)
            unit_offset[u - first_ + 1] = unit_offset[u - first_] + results_[u].table.size();
        run_all(last_ - first_, jobs,
                [&](std::size_t i, Checkpoint&) {
                    TranscriptTable& part = results_[first_ + i].table;
                    const std::vector<uint32_t>& rows_of = rows_of_[i];
                    const std::vector<uint32_t>& chroms = chrom_of[i];
                    for (std::size_t t = 0; t < part.size(); ++t) {
                        std::size_t to =
                            first_exon + begin[rows_of[t]] + exon_offset_[unit_offset[i] + t];
                        for (std::size_t e = part.exon_begin[t]; e < part.exon_begin[t + 1];
                             ++e, ++to) {
                            table_.exon_chrom[to] = chroms[part.exon_chrom[e]];
                            table_.exon_start[to] = part.exon_start[e];
                            table_.exon_end[to] = part.exon_end[e];
                        }
                    }
                    results_[first_ + i] = UnitResult{};  // freed on this thread
                },
                watch);
        // A transcript named in several units: its exons in order once more.
        for (std::size_t row = 0; row < rows; ++row)
            if (segments_[row] > 1)
                order_transcript_exons(table_, first_exon + begin[row], first_exon + begin[row + 1]);
    }

    void name_samples() {
        if (!samples_.namer) {
            table_.sample.insert(table_.sample.end(), owner_.size(), samples_.fixed);
            return;
        }
        std::vector<std::vector<uint32_t>> global(last_ - first_);
        for (std::size_t u = first_; u < last_; ++u)
            global[u - first_].assign(results_[u].sample_names.size(), UINT32_MAX);
        for (std::size_t row = 0; row < owner_.size(); ++row) {
            uint64_t owner = owner_[row];
            std::size_t u = owner >> 32;
            const UnitResult& result = results_[first_ + u];
            uint32_t local = result.part.sample[owner & 0xffffffffu];
            if (local == UINT32_MAX)
                throw Refusal{input_, first_line_[row],
                              names_no_sample(result.table.ids[owner & 0xffffffffu])};
            uint32_t& id = global[u][local];
            if (id == UINT32_MAX) id = sample_ids_.id_of(result.sample_names[local]);
            table_.sample.push_back(id);
        }
    }

    std::vector<UnitResult>& results_;
    std::size_t first_, last_, input_;
    TranscriptTable& table_;
    ChromosomeIds& chromosomes_;
    SampleIds& sample_ids_;
    const SampleSource& samples_;
    std::vector<std::vector<uint64_t>> first_of_;
    std::vector<std::vector<uint32_t>> rows_of_;  // by unit and transcript: the row
    // By row of this input.
    std::vector<uint64_t> first_line_, transcript_line_, turns_at_line_, owner_;
    std::vector<std::size_t> exons_;
    std::vector<uint32_t> segments_;
    // By unit transcript, in unit order: where its exons go within its row's.
    std::vector<std::size_t> exon_offset_;
};

}  // namespace

void read_inputs_parallel(const Job& job, unsigned jobs, uint64_t range_bytes,
                          TranscriptTable& table, const std::function<void(double)>& watch_share) {
    if (range_bytes == 0) range_bytes = default_range_bytes;
    const bool from_identifiers = job.inputs.size() == 1 && job.inputs[0].sample.empty();
    SampleNamer namer(from_identifiers ? job.sample_pattern : std::string());  // a bad pattern fails first
    std::vector<Unit> units;
    std::vector<std::size_t> first_unit;
    bool sizes_known = true;  // a pipe has no share read to tell
    for (const InputSource& input : job.inputs) {
        struct stat status;
        if (input.path.empty() || ::stat(input.path.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            sizes_known = false;
    }
    for (std::size_t i = 0; i < job.inputs.size(); ++i) {
        first_unit.push_back(units.size());
        uint64_t size = splittable_size(job.inputs[i], range_bytes);
        if (size > 0)
            add_ranges(job, i, size, range_bytes, units);
        else
            units.push_back({i});
    }
    first_unit.push_back(units.size());
    std::vector<UnitResult> results(units.size());
    std::vector<std::exception_ptr> failures;
    std::atomic<std::size_t> units_read{0};
    run_tasks(units.size(), jobs,
              [&](std::size_t u, Checkpoint& checkpoint) {
                  read_unit(job, units[u], from_identifiers, bucket_count(jobs), results[u],
                            checkpoint);
                  ++units_read;
              },
              [&] {
                  watch_share(sizes_known ? double(units_read.load()) / double(units.size())
                                          : -1.0);
              },
              failures);
    std::function<void()> watch = [&] { watch_share(1.0); };
    for (std::exception_ptr& failure : failures) {
        if (!failure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const Stopped&) {
            throw;
        } catch (...) {
        }
    }
    ChromosomeIds chromosomes(table.chrom_names);
    SampleIds sample_ids(table.sample_names);
    for (std::size_t i = 0; i < job.inputs.size(); ++i) {
        SampleSource samples =
            SampleSource::of(from_identifiers, namer, sample_ids, job.inputs[i].sample);
        InputMerge merge(results, first_unit[i], first_unit[i + 1], i, table, chromosomes,
                         sample_ids, samples);
        merge.run(failures, jobs, watch);
        for (std::size_t u = first_unit[i]; u < first_unit[i + 1]; ++u) results[u] = UnitResult{};
    }
    table.ids.shrink_to_fit();
}

}  // namespace quorvel::core
