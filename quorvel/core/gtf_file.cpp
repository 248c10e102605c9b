#include "gtf_file.hpp"

#include "exon_spill.hpp"
#include "gtf_record.hpp"
#include "line_structure.hpp"
#include "errors.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <new>
#include <optional>

#include <sys/mman.h>

namespace quorvel::core {

namespace {

constexpr std::size_t first_line_buffer = std::size_t{1} << 20;

// A line as long as the reader takes, or longer: no line of a GTF file.
struct LineTooLong {};

// Whole lines out of the input's blocks, taken apart into their columns
// from masks made once for each 64 bytes of a block; without their line
// end ("\n" or "\r\n"). The last line may lack one.
class LineReader {
public:
    // Lines of `longest` bytes or more (a power of two, at least the first
    // buffer's) are refused: LineTooLong is thrown.
    LineReader(ByteInput& in, Checkpoint& checkpoint, ReadShare share, std::size_t longest)
        : in_(in),
          checkpoint_(checkpoint),
          share_(share),
          longest_(longest),
          buffer_(new unsigned char[capacity_ + BlockLines::padding]()) {}

    // With `may_read` false, lines already read only: false where the next
    // one needs more of the input, which would move the lines before it.
    bool next(LineStructure<unsigned char>& line, Bytes& text, bool may_read = true) {
        for (;;) {
            if (begin_ < end_) {
                if (lines_.line(begin_, line)) {
                    text = Bytes{buffer_.get() + begin_, line.end - 1 - begin_};
                    begin_ = line.end;
                    // The line break is counted into the last column.
                    if (line.columns.count <= 9) --line.columns.column[line.columns.count - 1].size;
                    return trimmed(line, text);
                }
                if (at_end_) {  // the last line, without a line end
                    Bytes whole{buffer_.get(), end_};
                    scan_line(whole, begin_, line);
                    text = whole.sub(begin_, end_);
                    begin_ = end_;
                    return trimmed(line, text);
                }
            } else if (at_end_) {
                return false;
            }
            if (!may_read) return false;
            fill();
        }
    }

private:
    // A "\r" before the line end belongs to neither the line nor its last column.
    static bool trimmed(LineStructure<unsigned char>& line, Bytes& text) noexcept {
        if (text.size > 0 && text.data[text.size - 1] == '\r') {
            --text.size;
            if (line.columns.count <= 9) --line.columns.column[line.columns.count - 1].size;
        }
        return true;
    }

    // Moves the unfinished line to the front (growing the buffer for one
    // longer than it) and reads on behind it.
    void fill() {
        std::size_t kept = end_ - begin_;
        if (kept == capacity_) {
            // Looked at only when a line fills the buffer: no cost on the way of the others.
            if (capacity_ >= longest_) throw LineTooLong{};
            std::unique_ptr<unsigned char[]> larger(
                new unsigned char[capacity_ * 2 + BlockLines::padding]());
            std::memcpy(larger.get(), buffer_.get() + begin_, kept);
            buffer_ = std::move(larger);
            capacity_ *= 2;
        } else if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
        }
        begin_ = 0;
        end_ = kept;
        std::size_t got = in_.read(buffer_.get() + end_, capacity_ - end_);
        end_ += got;
        at_end_ = got == 0;
        lines_.reset(buffer_.get(), end_);
        double done = share_.total ? double(share_.before + in_.consumed()) / double(share_.total)
                                   : -1.0;
        checkpoint_.pass(Stage::reading, done);
    }

    ByteInput& in_;
    Checkpoint& checkpoint_;
    ReadShare share_;
    std::size_t longest_;
    std::size_t capacity_ = first_line_buffer;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    BlockLines lines_;
};

// An array of plain values, zeroed, in pages of its own; large ones are
// asked for in huge pages, since a hash table's probes land anywhere in it
// and each small page missed costs a walk of the page tables.
template <class T>
class ZeroedArray {
public:
    explicit ZeroedArray(std::size_t size) : size_(size) {
        std::size_t bytes = size * sizeof(T);
        void* at =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        if (bytes >= huge_page) ::madvise(at, bytes, MADV_HUGEPAGE);
        // Written before any probe reads it: a page first read is the shared
        // zero page, and writing it later flushes the TLB of every thread
        // of the process (with 15 readers, a quarter of their time).
        std::memset(at, 0, bytes);
        data_ = static_cast<T*>(at);
    }
    ~ZeroedArray() { ::munmap(data_, size_ * sizeof(T)); }
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    void swap(ZeroedArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    static constexpr std::size_t huge_page = std::size_t{2} << 20;
    T* data_;
    std::size_t size_;
};

// A quick hash of a short text, eight bytes at a time.
inline uint32_t hash_text(std::string_view text) noexcept {
    uint64_t h = 0x9E3779B97F4A7C15u ^ text.size();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        h = (h ^ word) * 0xBF58476D1CE4E5B9u;
        h ^= h >> 31;
    }
    uint64_t rest = 0;
    if (text.size() >= 8) {
        std::memcpy(&rest, text.data() + text.size() - 8, 8);  // the last eight, overlapping
    } else {
        for (; at < text.size(); ++at) rest = rest << 8 | static_cast<unsigned char>(text[at]);
    }
    h = (h ^ rest) * 0x94D049BB133111EBu;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Whether two texts are equal, compared inline: identifiers are short.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           same_units(reinterpret_cast<const unsigned char*>(a.data()),
                      Bytes{reinterpret_cast<const unsigned char*>(b.data()), b.size()});
}

// Transcript identifiers of one input to their numbers within it, in an
// open-addressing table over the identifiers already stored. Each slot
// keeps its identifier's hash, so a probe reads a stored identifier (far
// away in memory) only when the hashes agree, and growing reads none.
class IdIndex {
public:
    IdIndex(const TextList& ids, std::size_t base) : ids_(ids), base_(base), slots_(1024) {}

    // Asks for the slot where a lookup of `hash` starts, ahead of it.
    void prefetch(uint32_t hash) const noexcept {
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    // The number of `id` (whose hash_text is `hash`), or `fresh` after
    // recording it as that number.
    uint32_t find_or_add(std::string_view id, uint32_t hash, uint32_t fresh) {
        if ((std::size_t{fresh} + 1) * 2 > slots_.size()) grow();
        std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            Slot held = slots_[slot];
            if (held.number == 0) {
                slots_[slot] = {fresh + 1, hash};
                return fresh;
            }
            if (held.hash == hash && same_text(ids_[base_ + held.number - 1], id))
                return held.number - 1;
        }
    }

private:
    struct Slot {
        uint32_t number = 0;  // the identifier's number + 1; 0 when free
        uint32_t hash = 0;
    };

    void grow() {
        ZeroedArray<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i < old.size(); ++i) {
            Slot held = old[i];
            if (held.number == 0) continue;
            std::size_t slot = held.hash & mask;
            while (slots_[slot].number != 0) slot = (slot + 1) & mask;
            slots_[slot] = held;
        }
    }

    const TextList& ids_;
    std::size_t base_;
    ZeroedArray<Slot> slots_;
};

// What reading one input keeps per transcript and per exon until its
// exons are grouped.
struct Pending {
    std::vector<uint64_t> first_line;       // the first line naming it
    std::vector<uint64_t> transcript_line;  // its transcript line, 0 if none yet
    ExonLineStore exon_line;                // by exon of the input
    // While the exons come in transcript order, how many each transcript
    // has tells everything of their owners; from the first one out of
    // order, the owner of each exon of this input.
    bool grouped = true;
    std::vector<uint32_t> exon_count;  // by transcript, while grouped
    uint32_t last_owner = 0;           // of the last exon, while grouped
    std::vector<uint32_t> exon_owner;  // by exon, once not grouped
    std::size_t expected_exons = 0;    // for the room of exon_owner

    void add_transcript() {
        first_line.push_back(0);
        transcript_line.push_back(0);
        if (grouped) exon_count.push_back(0);
    }

    void add_exon(uint32_t owner) {
        if (grouped && owner >= last_owner) {
            ++exon_count[owner];
            last_owner = owner;
            return;
        }
        if (grouped) stop_grouping();
        exon_owner.push_back(owner);
    }

    // The owner of each exon from here on (exons written to disk as they
    // are read need theirs).
    void keep_owners() {
        if (grouped) stop_grouping();
    }

    void stop_grouping() {
        grouped = false;
        std::size_t exons = 0;
        for (uint32_t count : exon_count) exons += count;
        exon_owner.reserve(std::max(expected_exons, exons * 2));
        for (uint32_t owner = 0; owner < exon_count.size(); ++owner)
            exon_owner.insert(exon_owner.end(), exon_count[owner], owner);
        exon_count = {};
    }
};

// Room for the exons a plain file of this size holds as a rule, so the
// arrays do not grow by copying while it is read; at least doubled, so
// that many inputs one after another do not copy them each time.
template <class T>
void make_room(std::vector<T>& values, std::size_t more) {
    std::size_t wanted = values.size() + more;
    if (wanted > values.capacity()) values.reserve(std::max(wanted, values.capacity() * 2));
}

void reserve_for(const ByteInput& in, TranscriptTable& table, Pending& pending,
                 bool exons_stay) {
    if (in.compressed() || in.size() == 0) return;
    if (exons_stay) {
        constexpr uint64_t bytes_per_exon = 150;  // an exon line and its share of the others
        std::size_t exons = static_cast<std::size_t>(in.size() / bytes_per_exon);
        make_room(table.exon_chrom, exons);
        make_room(table.exon_start, exons);
        make_room(table.exon_end, exons);
        pending.exon_line.reserve(exons);
        pending.expected_exons = exons;
    }
    // Room for more transcripts than a file of this size holds as a rule
    // (a transcript line and one exon line are some 300 bytes): what is
    // not used is never touched.
    constexpr uint64_t bytes_per_transcript = 500;
    std::size_t transcripts = static_cast<std::size_t>(in.size() / bytes_per_transcript);
    make_room(table.strand, transcripts);
    pending.first_line.reserve(transcripts);
    pending.transcript_line.reserve(transcripts);
    pending.exon_count.reserve(transcripts);
}

std::string quoted_text(std::string_view text) {
    return quoted(Bytes{reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Reorders the exons of [first, first + count) of `values` by `order`.
template <class T>
void permute(std::vector<T>& values, std::size_t first, const std::vector<uint32_t>& order) {
    std::vector<T> moved(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) moved[i] = values[first + order[i]];
    std::copy(moved.begin(), moved.end(), values.begin() + static_cast<std::ptrdiff_t>(first));
}

// Lines of the exons from the table's exon `base` on, moved with them.
struct ExonLines {
    ExonLineStore* lines = nullptr;
    std::size_t base = 0;
};

void apply_order(TranscriptTable& table, std::size_t first, const std::vector<uint32_t>& order,
                 ExonLines lines) {
    permute(table.exon_chrom, first, order);
    permute(table.exon_start, first, order);
    permute(table.exon_end, first, order);
    if (lines.lines) lines.lines->permute(first - lines.base, order);
}

// The exons of the input in the table written to disk, with their lines.
void spill_exons(TranscriptTable& table, std::size_t first, Pending& pending, ExonSpill& spill) {
    const std::size_t written = pending.exon_owner.size();
    spill.write(table, first, pending.exon_owner, [&](std::size_t k) {
        return pending.first_line[pending.exon_owner[k]] + pending.exon_line.distance(k);
    });
    pending.exon_line.clear_to(written);
}

// The first overlap among the exons [first, last) of the table, of the
// transcript first named at `first_line`; their lines from the exon
// `line_base` on in `lines`.
ExonOverlap first_overlap_of(const TranscriptTable& table, std::size_t first, std::size_t last,
                             const ExonLineStore& lines, std::size_t line_base,
                             uint64_t first_line) {
    std::vector<LinedExon> exons;
    exons.reserve(last - first);
    for (std::size_t e = first; e < last; ++e)
        exons.push_back({table.exon_chrom[e], table.exon_start[e], table.exon_end[e],
                         first_line + lines.distance(e - line_base)});
    return first_overlap(exons);
}

// The exons of each transcript of the input, next to each other, in the
// order of the transcripts; a stable counting sort by owner.
void group_exons(TranscriptTable& table, std::size_t first_exon, std::size_t transcripts,
                 Pending& pending, std::vector<std::size_t>& begins) {
    std::vector<std::size_t> counts(transcripts + 1, 0);
    if (pending.grouped)
        std::copy(pending.exon_count.begin(), pending.exon_count.end(), counts.begin() + 1);
    else
        for (uint32_t owner : pending.exon_owner) ++counts[owner + 1];
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    begins = counts;
    if (pending.grouped) return;
    std::vector<uint32_t> order(pending.exon_owner.size());
    for (std::size_t e = 0; e < order.size(); ++e)
        order[counts[pending.exon_owner[e]]++] = static_cast<uint32_t>(e);
    apply_order(table, first_exon, order, ExonLines{&pending.exon_line, first_exon});
}

// Ascending genomic order within one transcript (exon_before). Files list
// them ascending or, for the minus strand, often descending; anything else
// is sorted. Whether they may overlap (may_overlap), told on the way.
bool order_exons(TranscriptTable& table, std::size_t first, std::size_t last, ExonLines lines) {
    auto before = [&](std::size_t a, std::size_t b) {
        return exon_before(table.exon_start[a], table.exon_end[a], table.exon_chrom[a],
                           table.exon_start[b], table.exon_end[b], table.exon_chrom[b],
                           table.chrom_names);
    };
    bool ascending = true, descending = true;
    bool apart = true;  // on one chromosome, each exon clear of the one before
    for (std::size_t e = first + 1; e < last && (ascending || descending); ++e) {
        if (before(e, e - 1)) ascending = false;
        if (before(e - 1, e)) descending = false;
        apart = apart && table.exon_chrom[e] == table.exon_chrom[first] &&
                (table.exon_start[e] > table.exon_end[e - 1] ||
                 table.exon_end[e] < table.exon_start[e - 1]);
    }
    if (ascending) return !apart;
    if (descending) {
        std::reverse(table.exon_chrom.begin() + first, table.exon_chrom.begin() + last);
        std::reverse(table.exon_start.begin() + first, table.exon_start.begin() + last);
        std::reverse(table.exon_end.begin() + first, table.exon_end.begin() + last);
        if (lines.lines) lines.lines->reverse(first - lines.base, last - lines.base);
        return !apart;
    }
    std::vector<uint32_t> order(last - first);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return before(first + a, first + b); });
    apply_order(table, first, order, lines);
    return may_overlap(table, first, last);
}

void name_samples(TranscriptTable& table, std::size_t first, std::size_t input,
                  const Pending& pending, SampleSource samples) {
    for (std::size_t t = first; t < table.size(); ++t) {
        if (!samples.namer) {
            table.sample.push_back(samples.fixed);
            continue;
        }
        std::string_view name;
        bool named = false;
        try {
            named = samples.namer->name_in(table.ids[t], name);
        } catch (const SampleMatchFailure&) {
        }
        if (!named)
            throw Refusal{input, pending.first_line[t - first],
                          why_no_sample(*samples.namer, table.ids[t])};
        table.sample.push_back(samples.ids->id_of(name));
    }
}


// A line of transcript `local` that an earlier line of it contradicts: a
// second transcript line, or another strand than the first line naming it
// gives (`strand`). Left to the caller to word, as a file read in parts
// knows the earlier line only when the parts are put together.
struct TranscriptConflict {
    uint32_t local;
    uint64_t line;
    bool strand_conflict;
    unsigned char strand;
};

struct ScanEnd {
    uint64_t lines = 0;
    uint32_t last = UINT32_MAX;
};

// Whether a line holds only blanks: no record, as an empty line is none.
bool blank(Bytes line) noexcept {
    for (std::size_t i = 0; i < line.size; ++i)
        if (line.data[i] != ' ' && line.data[i] != '\t') return false;
    return true;
}

std::string too_long(std::size_t longest) {
    return "the line is " + std::to_string(longest >> 20) + " MiB (" + std::to_string(longest) +
           " bytes) or longer: too long for a GTF line";
}

// A record of the lines parsed ahead of their entry into the table.
struct ParsedLine {
    GtfRecord record;
    uint64_t number;  // its line
    bool turn;        // names another transcript than the record before it in the batch
    uint32_t hash;    // of its identifier, where it may start a new transcript
};

// Lines are parsed in batches and then entered, so that the identifier
// index's slot for each new transcript, far away in memory, is fetched
// while the lines after it are parsed.
constexpr std::size_t batch_lines = 64;

// Every line of the input: records parsed, transcripts numbered in the
// order first named, exons appended. Throws Refusal, TranscriptConflict
// or LineTooLong (the lines before it counted in `at`).
ScanEnd scan_lines(ByteInput& in, std::size_t input, TranscriptTable& table,
                   ChromosomeIds& chromosomes, Checkpoint& checkpoint, ReadShare share,
                   std::size_t longest_line, Pending& pending, ScanEnd& at,
                   ExonSpill* spill = nullptr) {
    const std::size_t first = table.size();
    LineReader lines(in, checkpoint, share, longest_line);
    IdIndex index(table.ids, first);
    ParsedLine batch[batch_lines];
    LeadingValueMemo memo;
    std::string why;
    LineStructure<unsigned char> structure;
    Bytes line;
    uint64_t& number = at.lines;
    uint32_t& last = at.last;
    uint64_t last_first_line = 0;  // of transcript `last`, and its strand
    unsigned char last_strand = 0;
    reserve_for(in, table, pending, !(spill && spill->started()));
    for (;;) {
        // The batch's lines stay where they are: only the first may read on.
        std::size_t count = 0;
        bool refused = false, more = true;
        while (count < batch_lines) {
            if (!lines.next(structure, line, count == 0)) {
                more = count > 0;
                break;
            }
            ++number;
            if (line.size == 0 || line.data[0] == '#') continue;
            ParsedLine& parsed = batch[count];
            if (!parse_record(structure.columns, parsed.record, why, memo)) {
                if (blank(line)) continue;  // looked for only here, off the way of records
                refused = true;
                break;
            }
            if (parsed.record.feature == Feature::other) continue;
            parsed.number = number;
            std::string_view id = text_of(parsed.record.transcript_id);
            parsed.turn =
                count == 0 || !same_text(text_of(batch[count - 1].record.transcript_id), id);
            if (parsed.turn) {
                parsed.hash = hash_text(id);
                index.prefetch(parsed.hash);
            }
            ++count;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const ParsedLine& parsed = batch[i];
            const GtfRecord& record = parsed.record;
            std::string_view id = text_of(record.transcript_id);
            if (i == 0 ? last == UINT32_MAX || !same_text(table.ids[first + last], id)
                       : parsed.turn) {
                uint32_t fresh = static_cast<uint32_t>(table.size() - first);
                table.ids.add(id);
                last = index.find_or_add(id, parsed.hash, fresh);
                if (last != fresh) {
                    table.ids.pop_back();
                } else {
                    pending.add_transcript();
                    pending.first_line.back() = parsed.number;
                    table.strand.push_back(record.strand);
                }
                last_first_line = pending.first_line[last];
                last_strand = table.strand[first + last];
            }
            // A transcript lies on one strand, whatever line gives it.
            if (record.strand != last_strand) {
                number = parsed.number;  // the reading stops at this line
                throw TranscriptConflict{last, parsed.number, true, record.strand};
            }
            if (record.feature == Feature::transcript) {
                if (pending.transcript_line[last] != 0) {
                    number = parsed.number;
                    throw TranscriptConflict{last, parsed.number, false, 0};
                }
                pending.transcript_line[last] = parsed.number;
                continue;
            }
            pending.add_exon(last);
            pending.exon_line.push(parsed.number - last_first_line);
            table.exon_chrom.push_back(chromosomes.id_of(text_of(record.chrom)));
            table.exon_start.push_back(record.start);
            table.exon_end.push_back(record.end);
        }
        if (spill && spill->due(table, pending.exon_owner)) {
            pending.keep_owners();
            spill_exons(table, first, pending, *spill);
        }
        if (refused) throw Refusal{input, number, why};
        if (!more) return at;
    }
}

// The input's exons (rows from `first`, exons from `first_exon`) grouped
// by transcript, each transcript's in ascending order with their lines;
// the first overlap of exons of one transcript, whose row within the input
// goes to `overlap_of`. Exons in order on one chromosome, each after the
// one before, are all that most transcripts need looked at.
ExonOverlap finish_exons(TranscriptTable& table, std::size_t first, std::size_t first_exon,
                         Pending& pending, uint32_t& overlap_of) {
    const std::size_t transcripts = table.size() - first;
    std::vector<std::size_t> begins;
    group_exons(table, first_exon, transcripts, pending, begins);
    pending.exon_owner = {};
    pending.exon_count = {};
    const ExonLines lines{&pending.exon_line, first_exon};
    ExonOverlap overlap;
    for (std::size_t t = 0; t < transcripts; ++t) {
        const std::size_t begin = first_exon + begins[t], end = first_exon + begins[t + 1];
        const bool may = order_exons(table, begin, end, lines);
        table.exon_begin.push_back(end);
        if (!may) continue;
        ExonOverlap found = first_overlap_of(table, begin, end, pending.exon_line, first_exon,
                                             pending.first_line[t]);
        if (found.before(overlap)) {
            overlap = found;
            overlap_of = static_cast<uint32_t>(t);
        }
    }
    return overlap;
}

std::string conflict_message(const TranscriptTable& table, std::size_t first,
                             const Pending& pending, const TranscriptConflict& conflict) {
    std::string_view id = table.ids[first + conflict.local];
    if (!conflict.strand_conflict)
        return second_transcript_line(id, pending.transcript_line[conflict.local]);
    return strand_differs(id, conflict.strand, table.strand[first + conflict.local],
                          pending.first_line[conflict.local]);
}

// Refuses the input at the first line known to fail: where reading
// stopped, if it did, or the later line of the first overlap before it.
void refuse_first(std::size_t input, const std::optional<Refusal>& stop,
                  const ExonOverlap& overlap, std::string_view overlap_id) {
    if (overlap && (!stop || overlap.line < stop->line))
        throw Refusal{input, overlap.line, overlapping_exons(overlap_id, overlap)};
    if (stop) throw *stop;
}

}  // namespace

std::size_t line_limit(uint64_t memory) {
    std::size_t longest = longest_line_taken;
    while (memory && longest > first_line_buffer && longest > memory / 64) longest /= 2;
    return longest;
}

std::string second_transcript_line(std::string_view id, uint64_t earlier) {
    return "transcript_id " + quoted_text(id) + " has a second transcript line; its first is line " +
           std::to_string(earlier);
}

std::string strand_differs(std::string_view id, unsigned char strand, unsigned char earlier_strand,
                           uint64_t earlier) {
    return "strand \"" + std::string(1, static_cast<char>(strand)) + "\" differs from strand \"" +
           std::string(1, static_cast<char>(earlier_strand)) + "\" of line " +
           std::to_string(earlier) + " in transcript " + quoted_text(id);
}

std::string no_exon_lines(std::string_view id) {
    return "transcript " + quoted_text(id) + " has no exon lines";
}

std::string names_no_sample(std::string_view id) {
    return "transcript_id " + quoted_text(id) +
           " names no sample; give each sample's file separately "
           "(or NAME=PATH), or give --sample-pattern REGEX whose group 1 "
           "is the sample";
}

std::string why_no_sample(SampleNamer& namer, std::string_view id) {
    try {
        std::string_view name;
        namer.name_in(id, name);
    } catch (const SampleMatchFailure& failure) {
        return "transcript_id " + quoted_text(id) + ": the sample pattern gave up on it (PCRE2: " +
               failure.reason + "); a pattern that backtracks less can name its sample";
    }
    return names_no_sample(id);
}

void order_transcript_exons(TranscriptTable& table, std::size_t first, std::size_t last) {
    order_exons(table, first, last, ExonLines{});
}


namespace {

// The input's last exons written to disk; refused as reading in memory
// would refuse it, its rows' samples named.
void finish_spilled(std::size_t input, TranscriptTable& table, std::size_t first,
                    Pending& pending, SampleSource samples, ExonSpill& spill,
                    const std::optional<Refusal>& stop, Checkpoint& checkpoint) {
    pending.keep_owners();
    spill_exons(table, first, pending, spill);
    uint32_t overlap_row = 0;
    ExonOverlap overlap = spill.first_overlap(first, overlap_row, checkpoint);
    refuse_first(input, stop, overlap, overlap ? table.ids[overlap_row] : std::string_view());
    const std::vector<RowSpan>& spans = spill.spans();
    for (std::size_t t = first; t < table.size(); ++t)
        if (spans[t].exons == 0)
            throw Refusal{input, pending.transcript_line[t - first], no_exon_lines(table.ids[t])};
    name_samples(table, first, input, pending, samples);
}

}  // namespace

void read_gtf(ByteInput& in, std::size_t input, TranscriptTable& table,
              ChromosomeIds& chromosomes, SampleSource samples, Checkpoint& checkpoint,
              ReadShare share, std::size_t longest_line, ExonSpill* spill) {
    const std::size_t first = table.size();
    const std::size_t first_exon = table.exon_start.size();
    Pending pending;
    if (spill && spill->started()) pending.keep_owners();
    ScanEnd at;
    // A refused line still leaves the exons before it to be looked at: an
    // overlap among them is known earlier.
    std::optional<Refusal> stop;
    try {
        scan_lines(in, input, table, chromosomes, checkpoint, share, longest_line, pending, at,
                   spill);
    } catch (const Refusal& refusal) {
        stop = refusal;
    } catch (const TranscriptConflict& conflict) {
        stop = Refusal{input, conflict.line, conflict_message(table, first, pending, conflict)};
    } catch (const LineTooLong&) {
        stop = Refusal{input, at.lines + 1, too_long(longest_line)};
    }
    if (spill && spill->started())
        return finish_spilled(input, table, first, pending, samples, *spill, stop, checkpoint);
    uint32_t overlap_of = 0;
    ExonOverlap overlap = finish_exons(table, first, first_exon, pending, overlap_of);
    refuse_first(input, stop, overlap,
                 overlap ? table.ids[first + overlap_of] : std::string_view());
    pending.exon_line = {};
    for (std::size_t t = first; t < table.size(); ++t)
        if (table.exon_count(t) == 0)
            throw Refusal{input, pending.transcript_line[t - first], no_exon_lines(table.ids[t])};
    name_samples(table, first, input, pending, samples);
}

void read_gtf_part(ByteInput& in, TranscriptTable& table, ChromosomeIds& chromosomes,
                   SampleNamer* namer, SampleIds* sample_ids, GtfPart& part,
                   Checkpoint& checkpoint, std::size_t longest_line) {
    Pending pending;
    ScanEnd at;
    try {
        scan_lines(in, 0, table, chromosomes, checkpoint, ReadShare{}, longest_line, pending, at);
    } catch (const Refusal& refusal) {
        part.failed_line = refusal.line;
        part.failure = refusal.message;
    } catch (const TranscriptConflict& conflict) {
        part.failed_line = conflict.line;
        part.conflict_of = conflict.local;
        part.strand_conflict = conflict.strand_conflict;
        part.strand = conflict.strand;
    } catch (const LineTooLong&) {
        part.failed_line = at.lines + 1;
        part.failure = too_long(longest_line);
    }
    part.lines = at.lines;
    // Exons before a failed line too: an overlap among them fails earlier.
    part.overlap = finish_exons(table, 0, 0, pending, part.overlap_of);
    part.first_line = std::move(pending.first_line);
    part.transcript_line = std::move(pending.transcript_line);
    part.exon_line = std::move(pending.exon_line);
    if (part.failed_line != 0) return;  // the file's run ends here: nothing more is needed
    if (!namer) return;
    part.sample.reserve(table.size());
    for (std::size_t t = 0; t < table.size(); ++t) {
        std::string_view name;
        bool named = false;
        try {
            named = namer->name_in(table.ids[t], name);
        } catch (const SampleMatchFailure&) {  // the merge asks again, for the refusal's words
        }
        part.sample.push_back(named ? sample_ids->id_of(name) : UINT32_MAX);
    }
}

}  // namespace quorvel::core
