#include "parallel_read.hpp"

#include "bulk_memory.hpp"
#include "byte_input.hpp"
#include "gtf_file.hpp"
#include "errors.hpp"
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

constexpr uint64_t low_half = 0xffffffffu;

// What a unit leaves for the merge, and what the merge learns of it.
struct UnitResult {
    TranscriptTable table;
    GtfPart part;
    std::vector<std::string> sample_names;
    std::vector<uint64_t> hashes;  // by transcript, of its identifier
    // The transcripts by bucket of their hash, ascending within each:
    // those of bucket b are by_bucket[bucket_begin[b] .. bucket_begin[b + 1]).
    std::vector<uint32_t> by_bucket;
    std::vector<uint32_t> bucket_begin;

    // By transcript: the first naming of its identifier in the input, as
    // (unit << 32 | transcript) with units counted from the input's first;
    // and its row among the input's.
    std::vector<uint64_t> first_of;
    std::vector<uint32_t> row_of;
    // Transcripts first named in an earlier unit, ascending, and where the
    // exons of each go among those of its row.
    std::vector<uint32_t> again;
    std::vector<uint64_t> again_offset;
    // The transcripts first named here, ascending (empty when all are):
    // they have the rows row_base, row_base + 1, ... of the input.
    std::vector<uint32_t> own;
    std::size_t own_count = 0;
    std::size_t row_base = 0;
    // Exons that later units add to the own rows, by own index (empty: none).
    std::vector<uint64_t> extra_exons;

    // The table's numbers of the unit's chromosomes and samples; a unit of
    // an input that is one sample has `fixed_sample`.
    std::vector<uint32_t> chrom_of;
    std::vector<uint32_t> sample_of;
    uint32_t fixed_sample = UINT32_MAX;
    // Where the own rows go in the table: the first row, and where its
    // exons and identifier bytes start.
    std::size_t table_row = 0;
    std::size_t exon_cursor = 0;
    std::size_t byte_cursor = 0;

    uint32_t own_transcript(std::size_t k) const noexcept {
        return own.empty() ? static_cast<uint32_t>(k) : own[k];
    }
    uint64_t exons_of(uint32_t t) const noexcept {
        return part.failed_line ? 0 : table.exon_count(t);
    }
    uint64_t own_row_exons(std::size_t k) const noexcept {
        return exons_of(own_transcript(k)) + (extra_exons.empty() ? 0 : extra_exons[k]);
    }
    // The own rows' exons are the unit's, in its order.
    bool exons_in_place() const noexcept { return again.empty() && extra_exons.empty(); }
};

std::size_t bucket_of(uint64_t hash, std::size_t buckets) noexcept {
    return static_cast<std::size_t>((hash >> 7) % buckets);
}

// A plain regular file worth splitting: its size, else 0.
uint64_t splittable_size(const InputProbe& probe, uint64_t range_bytes) {
    if (probe.error() || !probe.regular() || probe.compressed() || probe.size() <= range_bytes)
        return 0;
    return probe.size();
}

void add_ranges(const InputProbe& probe, std::size_t i, uint64_t size, uint64_t range_bytes,
                std::vector<Unit>& units) {
    std::vector<uint64_t> starts;
    try {
        for (uint64_t offset = 0; offset < size; offset += range_bytes) {
            // Within a line that an earlier start was looked for through:
            // the same start, not looked for again along a long line.
            if (!starts.empty() && starts.back() > offset) continue;
            uint64_t start = range_start(probe.fd(), offset, size);
            if (starts.empty() || start > starts.back()) starts.push_back(start);
        }
    } catch (const InputFailure& failure) {
        throw SystemFailure{i, failure.error};
    }
    starts.push_back(size);
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
        if (starts[r] == starts[r + 1]) continue;
        units.push_back({i, true, starts[r], starts[r + 1]});
    }
    if (units.empty() || units.back().input != i) units.push_back({i, true, 0, 0});
}

void read_unit(const Job& job, std::vector<InputProbe>& probes, const Unit& unit,
               bool from_identifiers, std::size_t buckets, UnitResult& result,
               Checkpoint& checkpoint) {
    InputProbe& probe = probes[unit.input];
    std::unique_ptr<ByteInput> in = unit.ranged
                                        ? std::make_unique<ByteInput>(probe, unit.begin, unit.end)
                                        : std::make_unique<ByteInput>(probe);
    ChromosomeIds chromosomes(result.table.chrom_names);
    SampleIds sample_ids(result.sample_names);
    std::unique_ptr<SampleNamer> namer;
    if (from_identifiers) namer = std::make_unique<SampleNamer>(job.sample_pattern);
    read_gtf_part(*in, result.table, chromosomes, namer.get(), &sample_ids, result.part,
                  checkpoint, line_limit(job.memory));
    result.table.ids.shrink_to_fit();
    const std::size_t transcripts = result.table.size();
    std::hash<std::string_view> hash;
    result.hashes.resize(transcripts);
    for (std::size_t t = 0; t < transcripts; ++t) result.hashes[t] = hash(result.table.ids[t]);
    result.bucket_begin.assign(buckets + 1, 0);
    for (uint64_t h : result.hashes) ++result.bucket_begin[bucket_of(h, buckets) + 1];
    std::partial_sum(result.bucket_begin.begin(), result.bucket_begin.end(),
                     result.bucket_begin.begin());
    std::vector<uint32_t> at(result.bucket_begin.begin(), result.bucket_begin.end() - 1);
    result.by_bucket.resize(transcripts);
    for (std::size_t t = 0; t < transcripts; ++t)
        result.by_bucket[at[bucket_of(result.hashes[t], buckets)]++] = static_cast<uint32_t>(t);
    // Room for the merge, made here on the unit's own thread.
    result.first_of.resize(transcripts);
    result.row_of.resize(transcripts);
}

std::size_t bucket_count(unsigned jobs) { return std::max<std::size_t>(1, std::size_t{jobs} * 4); }

[[noreturn]] void rethrow_for(std::size_t input, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InputFailure& error) {
        throw SystemFailure{input, error.error};
    } catch (const InputRefusal& refusal) {
        throw Refusal{input, 0, refusal.message};
    }
}

// The rows of one input's units [first, last): each transcript's row in
// the order of its first naming line, the exons of a transcript named in
// several units one run after another, and exactly the refusals of
// reading the whole input on one thread. The units keep what the table's
// assembly needs.
class InputMerge {
public:
    InputMerge(std::vector<UnitResult>& results, std::size_t first, std::size_t last,
               std::size_t input, unsigned jobs, const std::function<void()>& watch)
        : results_(results), first_(first), last_(last), input_(input), jobs_(jobs),
          watch_(watch) {}

    // Throws the input's first refusal, if any.
    void plan(const std::vector<std::exception_ptr>& failures) {
        for (std::size_t u = first_; u < last_; ++u)
            if (failures[u]) {
                // Units before it still decide whether an earlier line fails.
                number(u);
                rethrow_for(input_, failures[u]);
            }
        number(last_);
        check_exons();
    }

    // The table's sample of every row; throws the refusal of the first row
    // whose identifier names none.
    void name_samples(const SampleSource& samples) {
        const std::size_t units = last_ - first_;
        if (!samples.namer) {
            for (std::size_t u = first_; u < last_; ++u) results_[u].fixed_sample = samples.fixed;
            return;
        }
        // Each unit's samples in the order of its rows, up to the first
        // row naming none.
        std::vector<std::vector<uint32_t>> order(units);
        std::vector<std::size_t> unnamed(units, SIZE_MAX);
        run_all(units, jobs_,
                [&](std::size_t i, Checkpoint&) {
                    UnitResult& result = results_[first_ + i];
                    std::vector<bool> seen(result.sample_names.size());
                    for (std::size_t k = 0; k < result.own_count; ++k) {
                        uint32_t local = result.part.sample[result.own_transcript(k)];
                        if (local == UINT32_MAX) {
                            unnamed[i] = k;
                            break;
                        }
                        if (!seen[local]) {
                            seen[local] = true;
                            order[i].push_back(local);
                        }
                    }
                },
                watch_);
        for (std::size_t i = 0; i < units; ++i) {
            if (unnamed[i] == SIZE_MAX) continue;
            const UnitResult& result = results_[first_ + i];
            uint32_t t = result.own_transcript(unnamed[i]);
            throw Refusal{input_, lines_before_[i] + result.part.first_line[t],
                          why_no_sample(*samples.namer, result.table.ids[t])};
        }
        for (std::size_t i = 0; i < units; ++i) {
            UnitResult& result = results_[first_ + i];
            result.sample_of.assign(result.sample_names.size(), UINT32_MAX);
            for (uint32_t local : order[i])
                result.sample_of[local] = samples.ids->id_of(result.sample_names[local]);
        }
    }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t first() const noexcept { return first_; }
    std::size_t last() const noexcept { return last_; }
    // Rows whose exons come from several units, ascending.
    const std::vector<uint32_t>& rows_in_pieces() const noexcept { return in_pieces_; }

private:
    // Every transcript of the units [first_, last) numbered by its first
    // naming, then given its row; throws the first refusal among them.
    void number(std::size_t last) {
        first_namings(last);
        place(last);
    }

    // The first unit and transcript naming each transcript: transcripts
    // are spread over buckets by their hash, each bucket sorted out in an
    // open-addressing table, in unit order; each thread takes every
    // `tasks`-th bucket and reuses its table.
    void first_namings(std::size_t last) {
        const std::size_t buckets = bucket_count(jobs_);
        const std::size_t tasks = std::min<std::size_t>(buckets, jobs_);
        run_all(tasks, jobs_,
                [&](std::size_t task, Checkpoint& checkpoint) {
                    std::vector<Slot> slots;
                    for (std::size_t bucket = task; bucket < buckets; bucket += tasks)
                        name_bucket(bucket, last, slots, checkpoint);
                },
                watch_);
    }

    struct Slot {
        uint64_t hash;
        uint64_t first;  // UINT64_MAX: free
    };

    void name_bucket(std::size_t bucket, std::size_t last, std::vector<Slot>& slots,
                     Checkpoint& checkpoint) {
        std::size_t count = 0;
        for (std::size_t u = first_; u < last; ++u)
            count += results_[u].bucket_begin[bucket + 1] - results_[u].bucket_begin[bucket];
        if (count == 0) return;
        unsigned shift = 60;  // at most two thirds full
        while ((std::size_t{1} << (64 - shift)) < count + count / 2) --shift;
        const std::size_t size = std::size_t{1} << (64 - shift);
        if (slots.size() < size) slots.resize(size);
        std::fill_n(slots.begin(), size, Slot{0, UINT64_MAX});
        const std::size_t mask = size - 1;
        for (std::size_t u = first_; u < last; ++u) {
            UnitResult& result = results_[u];
            const uint64_t unit = uint64_t{u - first_} << 32;
            for (uint32_t i = result.bucket_begin[bucket]; i < result.bucket_begin[bucket + 1];
                 ++i) {
                const uint32_t t = result.by_bucket[i];
                const uint64_t hash = result.hashes[t];
                for (std::size_t s = (hash * 0x9e3779b97f4a7c15u) >> shift;; s = (s + 1) & mask) {
                    Slot& slot = slots[s];
                    if (slot.first == UINT64_MAX) {
                        slot = {hash, unit | t};
                        result.first_of[t] = unit | t;
                        break;
                    }
                    if (slot.hash == hash && id_of(slot.first) == result.table.ids[t]) {
                        result.first_of[t] = slot.first;
                        break;
                    }
                }
            }
            checkpoint.pass(Stage::reading, -1.0);
        }
    }

    std::string_view id_of(uint64_t naming) const noexcept {
        return results_[first_ + (naming >> 32)].table.ids[naming & low_half];
    }

    UnitResult& owner_of(uint64_t naming) noexcept { return results_[first_ + (naming >> 32)]; }

    // A row's first transcript line (0: none yet).
    uint64_t transcript_line(uint64_t owner, uint32_t row) const {
        const std::size_t i = owner >> 32;
        const GtfPart& part = results_[first_ + i].part;
        const uint32_t t = static_cast<uint32_t>(owner & low_half);
        if (part.transcript_line[t] != 0) return lines_before_[i] + part.transcript_line[t];
        auto later = later_lines_.find(row);
        return later == later_lines_.end() ? 0 : later->second;
    }

    // A row's first line in the input, and its strand there.
    uint64_t first_line(uint64_t owner) const {
        const std::size_t i = owner >> 32;
        return lines_before_[i] + results_[first_ + i].part.first_line[owner & low_half];
    }
    unsigned char strand_of(uint64_t owner) const {
        return results_[first_ + (owner >> 32)].table.strand[owner & low_half];
    }

    // Where the input is first refused so far, and why.
    struct FirstRefusal {
        uint64_t line = 0;
        std::string why;
        void offer(uint64_t at, const std::function<std::string()>& message) {
            if (line != 0 && line <= at) return;
            line = at;
            why = message();
        }
    };

    // Exons of one transcript overlapping, within a unit or across the
    // units naming it.
    void offer_overlaps(std::size_t units, FirstRefusal& refused) {
        for (std::size_t i = 0; i < units; ++i) {
            const UnitResult& result = results_[first_ + i];
            ExonOverlap overlap = result.part.overlap;
            if (!overlap) continue;
            overlap.line += lines_before_[i];
            overlap.earlier_line += lines_before_[i];
            refused.offer(overlap.line, [&] {
                return overlapping_exons(result.table.ids[result.part.overlap_of], overlap);
            });
        }
        if (in_pieces_.empty()) return;
        // Chromosomes by name: each unit numbers its own.
        std::unordered_map<std::string_view, uint32_t> chrom_key;
        std::unordered_map<uint32_t, std::vector<LinedExon>> gathered;
        std::unordered_map<uint32_t, std::string_view> id_of_row;
        auto gather = [&](std::size_t i, uint32_t t, std::vector<LinedExon>& into) {
            const UnitResult& result = results_[first_ + i];
            const TranscriptTable& table = result.table;
            if (table.exon_begin.size() <= t + 1) return;
            for (std::size_t e = table.exon_begin[t]; e < table.exon_begin[t + 1]; ++e) {
                auto key = chrom_key.try_emplace(table.chrom_names[table.exon_chrom[e]],
                                                 static_cast<uint32_t>(chrom_key.size()));
                into.push_back({key.first->second, table.exon_start[e], table.exon_end[e],
                                lines_before_[i] + result.part.first_line[t] +
                                    result.part.exon_line.distance(e)});
            }
        };
        for (std::size_t i = 0; i < units; ++i) {
            const UnitResult& result = results_[first_ + i];
            for (uint32_t t : result.again) {
                const uint64_t owner = result.first_of[t];
                const uint32_t row = result.row_of[t];
                auto [at, fresh] = gathered.try_emplace(row);
                if (fresh) {
                    gather(owner >> 32, static_cast<uint32_t>(owner & low_half), at->second);
                    id_of_row[row] = result.table.ids[t];
                }
                gather(i, t, at->second);
            }
        }
        for (auto& [row, exons] : gathered) {
            ExonOverlap overlap = first_overlap(exons);
            if (overlap)
                refused.offer(overlap.line,
                              [&] { return overlapping_exons(id_of_row[row], overlap); });
        }
    }

    // Rows for the transcripts of the units [first_, last), in the order of
    // their first naming line; refuses the first line that reading the
    // whole input would refuse. Each unit's own transcripts are placed on
    // a thread of their own; those named in several units one after another.
    void place(std::size_t last) {
        const std::size_t units = last - first_;
        run_all(units, jobs_,
                [&](std::size_t i, Checkpoint&) {
                    UnitResult& result = results_[first_ + i];
                    const uint64_t unit = uint64_t{i} << 32;
                    const std::size_t transcripts = result.first_of.size();
                    for (std::size_t t = 0; t < transcripts; ++t)
                        if (result.first_of[t] != (unit | t))
                            result.again.push_back(static_cast<uint32_t>(t));
                    result.own_count = transcripts - result.again.size();
                    if (result.again.empty()) return;
                    result.own.reserve(result.own_count);
                    for (std::size_t t = 0; t < transcripts; ++t)
                        if (result.first_of[t] == (unit | t))
                            result.own.push_back(static_cast<uint32_t>(t));
                },
                watch_);
        // Lines are counted over the whole input.
        lines_before_.assign(units + 1, 0);
        rows_ = 0;
        for (std::size_t i = 0; i < units; ++i) {
            UnitResult& result = results_[first_ + i];
            result.row_base = rows_;
            rows_ += result.own_count;
            lines_before_[i + 1] = lines_before_[i] + result.part.lines;
        }
        run_all(units, jobs_,
                [&](std::size_t i, Checkpoint&) {
                    UnitResult& result = results_[first_ + i];
                    for (std::size_t k = 0; k < result.own_count; ++k)
                        result.row_of[result.own_transcript(k)] =
                            static_cast<uint32_t>(result.row_base + k);
                },
                watch_);
        // Namings after the first, in line order: their exons go after
        // the earlier ones', and their strands and transcript lines are
        // checked against the earlier ones'.
        FirstRefusal refused;
        for (std::size_t i = 0; i < units; ++i) {
            UnitResult& result = results_[first_ + i];
            const GtfPart& part = result.part;
            result.again_offset.resize(result.again.size());
            for (std::size_t a = 0; a < result.again.size(); ++a) {
                const uint32_t t = result.again[a];
                const uint64_t owner = result.first_of[t];
                UnitResult& first = owner_of(owner);
                const uint32_t row = first.row_of[owner & low_half];
                result.row_of[t] = row;
                if (first.extra_exons.empty()) first.extra_exons.assign(first.own_count, 0);
                const std::size_t k = row - first.row_base;
                result.again_offset[a] = first.own_row_exons(k);
                first.extra_exons[k] += result.exons_of(t);
                in_pieces_.push_back(row);
                if (result.table.strand[t] != strand_of(owner))
                    refused.offer(lines_before_[i] + part.first_line[t], [&] {
                        return strand_differs(result.table.ids[t], result.table.strand[t],
                                              strand_of(owner), first_line(owner));
                    });
                if (part.transcript_line[t] == 0) continue;
                const uint64_t line = lines_before_[i] + part.transcript_line[t];
                const uint64_t earlier = transcript_line(owner, row);
                if (earlier == 0)
                    later_lines_[row] = line;
                else
                    refused.offer(line, [&] {
                        return second_transcript_line(result.table.ids[t], earlier);
                    });
            }
        }
        std::sort(in_pieces_.begin(), in_pieces_.end());
        in_pieces_.erase(std::unique(in_pieces_.begin(), in_pieces_.end()), in_pieces_.end());
        // The first unit that stopped short, unless a line before it failed.
        for (std::size_t i = 0; i < units; ++i) {
            const UnitResult& result = results_[first_ + i];
            const GtfPart& part = result.part;
            if (!part.failed_line) continue;
            refused.offer(lines_before_[i] + part.failed_line, [&] {
                if (part.conflict_of == UINT32_MAX) return part.failure;
                const uint32_t t = part.conflict_of;
                const uint64_t owner = result.first_of[t];
                if (part.strand_conflict)
                    return strand_differs(result.table.ids[t], part.strand, strand_of(owner),
                                          first_line(owner));
                return second_transcript_line(result.table.ids[t],
                                              transcript_line(owner, result.row_of[t]));
            });
            break;
        }
        offer_overlaps(units, refused);
        if (refused.line != 0) throw Refusal{input_, refused.line, refused.why};
    }

    // What only the whole input tells: a transcript without exons (the
    // first such row is refused).
    void check_exons() {
        const std::size_t units = last_ - first_;
        std::vector<std::size_t> empty(units, SIZE_MAX);
        run_all(units, jobs_,
                [&](std::size_t i, Checkpoint&) {
                    const UnitResult& result = results_[first_ + i];
                    for (std::size_t k = 0; k < result.own_count; ++k)
                        if (result.own_row_exons(k) == 0) {
                            empty[i] = k;
                            break;
                        }
                },
                watch_);
        for (std::size_t i = 0; i < units; ++i) {
            if (empty[i] == SIZE_MAX) continue;
            const UnitResult& result = results_[first_ + i];
            const uint32_t t = result.own_transcript(empty[i]);
            const uint64_t owner = (uint64_t{i} << 32) | t;
            throw Refusal{input_, transcript_line(owner, result.row_of[t]),
                          no_exon_lines(result.table.ids[t])};
        }
    }

    std::vector<UnitResult>& results_;
    std::size_t first_, last_, input_;
    unsigned jobs_;
    const std::function<void()>& watch_;
    std::size_t rows_ = 0;
    // By unit: lines of the input before it.
    std::vector<uint64_t> lines_before_;
    // Rows whose first transcript line is in a later unit than their first
    // naming: that line.
    std::unordered_map<uint32_t, uint64_t> later_lines_;
    std::vector<uint32_t> in_pieces_;
};

// The rows of every input put into the table, on threads: each unit's
// own rows (identifiers, strands, samples, exons) and the exons it adds
// to earlier units' rows; the units are freed as they are done.
class Assembly {
public:
    Assembly(std::vector<UnitResult>& results, const std::vector<InputMerge>& merges,
             TranscriptTable& table, unsigned jobs, const std::function<void()>& watch)
        : results_(results), merges_(merges), table_(table), jobs_(jobs), watch_(watch) {}

    void run(ChromosomeIds& chromosomes) {
        // Chromosome numbers of the whole run, in the order first seen.
        for (const InputMerge& merge : merges_)
            for (std::size_t u = merge.first(); u < merge.last(); ++u) {
                UnitResult& result = results_[u];
                result.chrom_of.clear();
                for (const std::string& name : result.table.chrom_names)
                    result.chrom_of.push_back(chromosomes.id_of(name));
            }
        place_units();
        grow_table();
        run_all(results_.size(), jobs_,
                [&](std::size_t u, Checkpoint&) { if (in_run(u)) mark_rows(results_[u]); },
                watch_);
        run_all(results_.size(), jobs_,
                [&](std::size_t u, Checkpoint&) {
                    if (!in_run(u)) return;
                    copy_rows(u);
                    free_unit(results_[u]);
                },
                watch_);
        order_pieces();
    }

private:
    bool in_run(std::size_t u) const noexcept { return unit_input_[u] != SIZE_MAX; }

    // Freed on this thread, its large arrays' pages given back first (side
    // by side with the other threads, quicker than freeing does it), and
    // nothing allocated in its place.
    static void free_unit(UnitResult& result) {
        Release release;
        release.add(result.table);
        release.add(result.part.first_line);
        release.add(result.part.transcript_line);
        release.add(result.hashes);
        release.add(result.first_of);
        release.run_here();
        UnitResult gone = std::move(result);
    }

    // Where each unit's own rows, their exons and identifiers go.
    void place_units() {
        unit_input_.assign(results_.size(), SIZE_MAX);
        for (std::size_t m = 0; m < merges_.size(); ++m)
            for (std::size_t u = merges_[m].first(); u < merges_[m].last(); ++u) unit_input_[u] = m;
        std::vector<uint64_t> exons(results_.size(), 0), bytes(results_.size(), 0);
        run_all(results_.size(), jobs_,
                [&](std::size_t u, Checkpoint&) {
                    if (!in_run(u)) return;
                    const UnitResult& result = results_[u];
                    if (result.exons_in_place()) {
                        exons[u] = result.table.exon_begin.back();
                    } else {
                        for (std::size_t k = 0; k < result.own_count; ++k)
                            exons[u] += result.own_row_exons(k);
                    }
                    if (result.again.empty()) {
                        bytes[u] = result.table.ids.bytes().size();
                    } else {
                        for (std::size_t k = 0; k < result.own_count; ++k)
                            bytes[u] += result.table.ids[result.own_transcript(k)].size();
                    }
                },
                watch_);
        rows_before_ = table_.size();
        exons_before_ = table_.exon_start.size();
        std::size_t row = rows_before_, exon = exons_before_;
        std::size_t byte = table_.ids.bytes().size();
        for (std::size_t m = 0; m < merges_.size(); ++m) {
            input_row_.push_back(row);
            for (std::size_t u = merges_[m].first(); u < merges_[m].last(); ++u) {
                UnitResult& result = results_[u];
                result.table_row = row + result.row_base;
                result.exon_cursor = exon;
                result.byte_cursor = byte;
                exon += exons[u];
                byte += bytes[u];
            }
            row += merges_[m].rows();
        }
        rows_ = row;
        exons_ = exon;
        bytes_ = byte;
    }

    void grow_table() {
        Growth growth;
        growth.add(table_.exon_chrom, exons_);
        growth.add(table_.exon_start, exons_);
        growth.add(table_.exon_end, exons_);
        growth.add(table_.exon_begin, rows_ + 1);
        growth.add(table_.strand, rows_);
        growth.add(table_.sample, rows_);
        growth.add(table_.ids.ends(), rows_ + 1);
        growth.add(table_.ids.bytes(), bytes_);
        growth.run(jobs_, watch_);
    }

    // Where each own row's exons and identifier end.
    void mark_rows(const UnitResult& result) {
        std::size_t* exon_end = table_.exon_begin.data() + result.table_row + 1;
        std::size_t* id_end = table_.ids.ends().data() + result.table_row + 1;
        if (result.exons_in_place()) {
            const std::vector<std::size_t>& own = result.table.exon_begin;
            for (std::size_t k = 0; k < result.own_count; ++k)
                exon_end[k] = result.exon_cursor + own[k + 1];
        } else {
            std::size_t at = result.exon_cursor;
            for (std::size_t k = 0; k < result.own_count; ++k)
                exon_end[k] = at += result.own_row_exons(k);
        }
        if (result.again.empty()) {
            const std::vector<std::size_t>& own = result.table.ids.ends();
            for (std::size_t k = 0; k < result.own_count; ++k)
                id_end[k] = result.byte_cursor + own[k + 1];
        } else {
            std::size_t at = result.byte_cursor;
            for (std::size_t k = 0; k < result.own_count; ++k)
                id_end[k] = at += result.table.ids[result.own_transcript(k)].size();
        }
    }

    void copy_rows(std::size_t u) {
        const UnitResult& result = results_[u];
        const TranscriptTable& part = result.table;
        const std::size_t row = result.table_row;
        char* bytes = table_.ids.bytes().data();
        if (result.again.empty()) {
            // std::copy_n, not memcpy: a unit without rows has no arrays at all.
            const std::string& own = part.ids.bytes();
            std::copy_n(own.data(), own.size(), bytes + result.byte_cursor);
            std::copy_n(part.strand.data(), result.own_count, table_.strand.data() + row);
        } else {
            for (std::size_t k = 0; k < result.own_count; ++k) {
                const uint32_t t = result.own_transcript(k);
                std::string_view id = part.ids[t];
                std::memcpy(bytes + table_.ids.ends()[row + k], id.data(), id.size());
                table_.strand[row + k] = part.strand[t];
            }
        }
        if (result.fixed_sample != UINT32_MAX) {
            std::fill_n(table_.sample.data() + row, result.own_count, result.fixed_sample);
        } else {
            for (std::size_t k = 0; k < result.own_count; ++k)
                table_.sample[row + k] = result.sample_of[result.part.sample[result.own_transcript(k)]];
        }
        if (result.exons_in_place()) {
            copy_exons(part, 0, part.exon_begin.back(), result.exon_cursor, result.chrom_of);
        } else {
            for (std::size_t k = 0; k < result.own_count; ++k) {
                const uint32_t t = result.own_transcript(k);
                copy_exons(part, part.exon_begin[t], part.exon_begin[t + 1],
                           table_.exon_begin[row + k], result.chrom_of);
            }
        }
        // Exons of rows first named in an earlier unit of the input.
        const std::size_t input_row = input_row_[unit_input_[u]];
        for (std::size_t a = 0; a < result.again.size(); ++a) {
            const uint32_t t = result.again[a];
            copy_exons(part, part.exon_begin[t], part.exon_begin[t + 1],
                       table_.exon_begin[input_row + result.row_of[t]] + result.again_offset[a],
                       result.chrom_of);
        }
    }

    void copy_exons(const TranscriptTable& part, std::size_t from, std::size_t to,
                    std::size_t at, const std::vector<uint32_t>& chrom_of) {
        if (from == to) return;
        const std::size_t n = to - from;
        std::memcpy(table_.exon_start.data() + at, part.exon_start.data() + from,
                    n * sizeof(uint64_t));
        std::memcpy(table_.exon_end.data() + at, part.exon_end.data() + from, n * sizeof(uint64_t));
        uint32_t* chrom = table_.exon_chrom.data() + at;
        for (std::size_t e = from; e < to; ++e) *chrom++ = chrom_of[part.exon_chrom[e]];
    }

    // A transcript named in several units: its exons in order once more.
    void order_pieces() {
        std::vector<std::pair<std::size_t, uint32_t>> rows;  // (input, row)
        for (std::size_t m = 0; m < merges_.size(); ++m)
            for (uint32_t row : merges_[m].rows_in_pieces()) rows.emplace_back(m, row);
        const std::size_t tasks = std::min<std::size_t>(rows.size(), std::size_t{jobs_} * 4);
        run_all(tasks, jobs_,
                [&](std::size_t task, Checkpoint&) {
                    for (std::size_t i = task; i < rows.size(); i += tasks) {
                        const std::size_t row = input_row_[rows[i].first] + rows[i].second;
                        order_transcript_exons(table_, table_.exon_begin[row],
                                               table_.exon_begin[row + 1]);
                    }
                },
                watch_);
    }

    std::vector<UnitResult>& results_;
    const std::vector<InputMerge>& merges_;
    TranscriptTable& table_;
    unsigned jobs_;
    const std::function<void()>& watch_;
    std::vector<std::size_t> unit_input_;  // by unit: its merge, SIZE_MAX if none
    std::vector<std::size_t> input_row_;   // by merge: the table row of its input's first
    std::size_t rows_before_ = 0, exons_before_ = 0;
    std::size_t rows_ = 0, exons_ = 0, bytes_ = 0;  // the table's, when done
};

}  // namespace

void read_inputs_parallel(const Job& job, std::vector<InputProbe>& probes, unsigned jobs,
                          uint64_t range_bytes, TranscriptTable& table,
                          const std::function<void(double)>& watch_share) {
    if (range_bytes == 0) range_bytes = default_range_bytes;
    const bool from_identifiers = job.inputs.size() == 1 && job.inputs[0].sample.empty();
    SampleNamer namer(from_identifiers ? job.sample_pattern : std::string());  // a bad pattern fails first
    std::vector<Unit> units;
    std::vector<std::size_t> first_unit;
    bool sizes_known = true;  // a pipe has no share read to tell
    for (const InputProbe& probe : probes)
        if (!probe.regular()) sizes_known = false;
    for (std::size_t i = 0; i < job.inputs.size(); ++i) {
        first_unit.push_back(units.size());
        uint64_t size = splittable_size(probes[i], range_bytes);
        if (size > 0)
            add_ranges(probes[i], i, size, range_bytes, units);
        else
            units.push_back({i});
    }
    first_unit.push_back(units.size());
    std::vector<UnitResult> results(units.size());
    std::vector<std::exception_ptr> failures;
    std::atomic<std::size_t> units_read{0};
    run_tasks(units.size(), jobs,
              [&](std::size_t u, Checkpoint& checkpoint) {
                  read_unit(job, probes, units[u], from_identifiers, bucket_count(jobs),
                            results[u], checkpoint);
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
    // Each input's rows and refusals, in input order; then the table at once.
    ChromosomeIds chromosomes(table.chrom_names);
    SampleIds sample_ids(table.sample_names);
    std::vector<InputMerge> merges;
    merges.reserve(job.inputs.size());
    for (std::size_t i = 0; i < job.inputs.size(); ++i) {
        SampleSource samples =
            SampleSource::of(from_identifiers, namer, sample_ids, job.inputs[i].sample);
        merges.emplace_back(results, first_unit[i], first_unit[i + 1], i, jobs, watch);
        merges.back().plan(failures);
        merges.back().name_samples(samples);
    }
    Assembly(results, merges, table, jobs, watch).run(chromosomes);
}

}  // namespace quorvel::core
