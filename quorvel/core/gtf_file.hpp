// One GTF input read into the transcript table: its lines parsed, its
// exons grouped by the transcript that their transcript_id names, wherever
// they stand, and put in ascending genomic order.
#pragma once

#include "byte_input.hpp"
#include "checkpoint.hpp"
#include "exon_overlap.hpp"
#include "line_scan.hpp"
#include "samples.hpp"
#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::core {

// Chromosome names numbered in the order first seen, over all inputs.
class ChromosomeIds {
public:
    explicit ChromosomeIds(std::vector<std::string>& names) : names_(names) {}
    // Lines name the chromosome of the line before as a rule: that one is
    // compared inline, eight bytes at a time.
    uint32_t id_of(std::string_view name) {
        if (last_ < names_.size() && same(names_[last_], name)) return last_;
        return id_of_another(name);
    }

private:
    static bool same(const std::string& known, std::string_view name) noexcept {
        return known.size() == name.size() &&
               same_units(reinterpret_cast<const unsigned char*>(known.data()),
                          Span<unsigned char>{reinterpret_cast<const unsigned char*>(name.data()),
                                              name.size()});
    }

    uint32_t id_of_another(std::string_view name) {
        // Seen before, as a rule: found again by its length and its first
        // and last bytes in a small table, without a search.
        uint32_t& recent = recent_[slot_of(name)];
        if (recent != 0 && recent - 1 < names_.size() && same(names_[recent - 1], name))
            return last_ = recent - 1;
        uint32_t id = search(name);
        recent = id + 1;
        return last_ = id;
    }

    uint32_t search(std::string_view name) {
        // Most files have few chromosomes: looked through before hashing.
        for (uint32_t i = 0; i < names_.size() && i < few; ++i)
            if (same(names_[i], name)) return i;
        auto [at, added] =
            ids_.try_emplace(std::string(name), static_cast<uint32_t>(names_.size()));
        if (added) names_.emplace_back(name);
        return at->second;
    }

    static std::size_t slot_of(std::string_view name) noexcept {
        uint64_t key = name.size();
        if (name.size() >= 4) {
            uint32_t first, last;
            std::memcpy(&first, name.data(), 4);
            std::memcpy(&last, name.data() + name.size() - 4, 4);
            key ^= uint64_t{first} << 8 ^ uint64_t{last} << 32;
        } else {
            for (char c : name) key = key << 8 ^ static_cast<unsigned char>(c);
        }
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - recent_bits));
    }

    static constexpr uint32_t few = 32;
    static constexpr unsigned recent_bits = 6;
    uint32_t recent_[std::size_t{1} << recent_bits] = {};  // an id + 1, or 0
    std::vector<std::string>& names_;
    std::unordered_map<std::string, uint32_t> ids_;
    uint32_t last_ = UINT32_MAX;
};

// Where each transcript's sample comes from: the whole input is one sample,
// or each identifier names its own.
struct SampleSource {
    SampleNamer* namer = nullptr;  // null: every transcript is sample `fixed`
    SampleIds* ids = nullptr;
    uint32_t fixed = 0;

    // The identifiers name the samples through `namer`, or the whole input
    // is the sample named `given`.
    static SampleSource of(bool from_identifiers, SampleNamer& namer, SampleIds& ids,
                           std::string_view given) {
        if (from_identifiers) return {&namer, &ids, 0};
        return {nullptr, nullptr, ids.id_of(given)};
    }
};

// The share of all input read, for progress: bytes of earlier inputs plus
// this one's, over the total (0 when a size is unknown).
struct ReadShare {
    uint64_t before = 0;
    uint64_t total = 0;
};

class ExonSpill;

// Bytes of the longest line read when memory is not bounded, far above any
// GTF line's: a file of one endless line (a device, a corrupt file) is
// refused there instead of taking the memory.
inline constexpr std::size_t longest_line_taken = std::size_t{16} << 20;

// The longest line read within `memory` bytes (0: no bound): a 64th of
// the bound, a power of two from 1 MiB to longest_line_taken, so that the
// run keeps near its bound while one line is held whole (at up to 1.5
// times its size, while the reader's buffer grows).
std::size_t line_limit(uint64_t memory);

// The lines of exons, each kept as its distance from the first line naming
// its transcript (to name an exon that overlaps another): two bytes as a
// rule, the rest beside them only once a transcript spans more lines.
class ExonLineStore {
public:
    void push(uint64_t distance) {
        low_.push_back(static_cast<uint16_t>(distance));
        if ((distance >> 16) != 0 || !high_.empty()) push_high(distance >> 16);
    }
    uint64_t distance(std::size_t i) const noexcept {
        return low_[i] | (high_.empty() ? 0 : high_[i] << 16);
    }
    std::size_t size() const noexcept { return low_.size(); }
    void reserve(std::size_t more) {
        if (low_.size() + more > low_.capacity())
            low_.reserve(std::max(low_.size() + more, low_.capacity() * 2));
    }
    void clear() noexcept {
        low_.clear();
        high_.clear();
    }
    // Emptied, its room let go where it is far more than `room` (once the
    // exons go to disk a buffer at a time).
    void clear_to(std::size_t room) {
        if (low_.capacity() <= 2 * room + 4096) return clear();
        std::vector<uint16_t>().swap(low_);
        std::vector<uint64_t>().swap(high_);
        low_.reserve(room);
    }
    // Entries [first, first + order.size()) put in `order` (new place to old).
    void permute(std::size_t first, const std::vector<uint32_t>& order) {
        permute_values(low_.data(), first, order);
        if (!high_.empty()) permute_values(high_.data(), first, order);
    }
    void reverse(std::size_t first, std::size_t last) {
        std::reverse(low_.begin() + static_cast<std::ptrdiff_t>(first),
                     low_.begin() + static_cast<std::ptrdiff_t>(last));
        if (!high_.empty())
            std::reverse(high_.begin() + static_cast<std::ptrdiff_t>(first),
                         high_.begin() + static_cast<std::ptrdiff_t>(last));
    }

private:
    void push_high(uint64_t high) {
        if (high_.empty()) high_.assign(low_.size() - 1, 0);
        high_.push_back(high);
    }
    template <class T>
    static void permute_values(T* values, std::size_t first, const std::vector<uint32_t>& order) {
        std::vector<T> moved(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) moved[i] = values[first + order[i]];
        std::copy(moved.begin(), moved.end(), values + first);
    }

    std::vector<uint16_t> low_;
    std::vector<uint64_t> high_;  // empty while every distance fits the low two bytes
};

// Appends the input's transcripts to `table`; throws Refusal (with
// `input`), InputFailure, InputRefusal or whatever `checkpoint` throws.
// A line of `longest_line` bytes or more (a line_limit) is refused.
// With `spill`, the exons go to disk once it says so (and from the start
// of the input when it already has), and the table keeps none.
void read_gtf(ByteInput& in, std::size_t input, TranscriptTable& table,
              ChromosomeIds& chromosomes, SampleSource samples, Checkpoint& checkpoint,
              ReadShare share, std::size_t longest_line, ExonSpill* spill = nullptr);

// One byte range of a plain file read apart from the others, for a merge
// that makes of the ranges what reading the whole file makes. Numbers of
// lines and transcripts count from the range's start; the table holds the
// range's transcripts, their exons grouped and ordered (up to the line
// that failed, if one did).
struct GtfPart {
    std::vector<uint64_t> first_line;       // by transcript: the first line naming it
    std::vector<uint64_t> transcript_line;  // its transcript line, 0 if none
    ExonLineStore exon_line;                // by exon of the table
    std::vector<uint32_t> sample;           // from the identifiers; UINT32_MAX: names none
    uint64_t lines = 0;                     // lines read
    // Where the range stopped short, 0 if it did not: a refused line
    // (`failure` says why), or a line of `conflict_of` that its earlier
    // lines contradict (a second transcript line, or `strand` where they
    // have another), for the merge to name the earlier line in the file.
    uint64_t failed_line = 0;
    std::string failure;
    uint32_t conflict_of = UINT32_MAX;
    bool strand_conflict = false;
    unsigned char strand = 0;
    // The range's first overlap of exons of one transcript (`overlap_of`).
    ExonOverlap overlap;
    uint32_t overlap_of = UINT32_MAX;
};

// Reads one range into an empty `table`; samples named by `namer` (into
// `sample_ids`) unless it is null. Throws InputFailure or whatever
// `checkpoint` throws; refused lines end up in `part`.
void read_gtf_part(ByteInput& in, TranscriptTable& table, ChromosomeIds& chromosomes,
                   SampleNamer* namer, SampleIds* sample_ids, GtfPart& part,
                   Checkpoint& checkpoint, std::size_t longest_line);

// Exons [first, last) of the table in ascending genomic order.
void order_transcript_exons(TranscriptTable& table, std::size_t first, std::size_t last);

// The refusals that a whole file can give beyond those of single lines.
std::string second_transcript_line(std::string_view id, uint64_t earlier);
std::string strand_differs(std::string_view id, unsigned char strand, unsigned char earlier_strand,
                           uint64_t earlier);
std::string no_exon_lines(std::string_view id);
std::string names_no_sample(std::string_view id);
// Why `id` gave no sample: it names none, or the pattern gave up on it.
std::string why_no_sample(SampleNamer& namer, std::string_view id);

}  // namespace quorvel::core
