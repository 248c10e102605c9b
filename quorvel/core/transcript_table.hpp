// The transcripts of every input, side by side in flat arrays: one entry
// per transcript in row order (inputs in the order given, each in the
// order of the first line naming the transcript), and their exons in
// ascending genomic order, each transcript's a run of the exon arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// Texts appended one after another, each found again by its number.
class TextList {
public:
    TextList() { ends_.push_back(0); }
    std::size_t size() const noexcept { return ends_.size() - 1; }
    std::size_t add(std::string_view text) {
        bytes_.append(text);
        ends_.push_back(bytes_.size());
        return ends_.size() - 2;
    }
    std::string_view operator[](std::size_t i) const noexcept {
        return std::string_view(bytes_).substr(ends_[i], ends_[i + 1] - ends_[i]);
    }
    void pop_back() {
        ends_.pop_back();
        bytes_.resize(ends_.back());
    }
    void reserve(std::size_t texts, std::size_t bytes) {
        ends_.reserve(ends_.size() + texts);
        bytes_.reserve(bytes_.size() + bytes);
    }
    void shrink_to_fit() {
        bytes_.shrink_to_fit();
        ends_.shrink_to_fit();
    }

    // For a list filled on several threads: its bytes and the ends of its
    // texts (text i is [ends[i], ends[i + 1]) of the bytes, ends[0] = 0),
    // grown together (bulk_memory.hpp) and then written in place.
    std::string& bytes() noexcept { return bytes_; }
    std::vector<std::size_t>& ends() noexcept { return ends_; }
    const std::string& bytes() const noexcept { return bytes_; }
    const std::vector<std::size_t>& ends() const noexcept { return ends_; }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// What the table shows of a row from its exons; kept on its own when the
// exons are let go (a run that spills its counting to disk).
struct RowSpan {
    uint64_t start;
    uint64_t end;
    uint32_t chrom;
    uint32_t exons;
};

// Ascending genomic order of the exons within one transcript: by start,
// then end, then chromosome name (not number: ranges read apart number
// the chromosomes in the order each of them meets them).
inline bool exon_before(uint64_t start_a, uint64_t end_a, uint32_t chrom_a, uint64_t start_b,
                        uint64_t end_b, uint32_t chrom_b,
                        const std::vector<std::string>& chrom_names) noexcept {
    if (start_a != start_b) return start_a < start_b;
    if (end_a != end_b) return end_a < end_b;
    return chrom_a != chrom_b && chrom_names[chrom_a] < chrom_names[chrom_b];
}

struct TranscriptTable {
    // By transcript.
    TextList ids;
    std::vector<uint32_t> sample;
    std::vector<unsigned char> strand;
    std::vector<std::size_t> exon_begin{0};  // exons of t: [exon_begin[t], exon_begin[t + 1])

    // By exon.
    std::vector<uint32_t> exon_chrom;
    std::vector<uint64_t> exon_start;
    std::vector<uint64_t> exon_end;

    // Names behind the numbers.
    std::vector<std::string> chrom_names;
    std::vector<std::string> sample_names;

    std::size_t size() const noexcept { return ids.size(); }
    std::size_t exon_count(std::size_t t) const noexcept {
        return exon_begin[t + 1] - exon_begin[t];
    }
    // A transcript's span and chromosome are its exons': the first exon's
    // chromosome, the smallest start, the largest end.
    uint32_t chrom(std::size_t t) const noexcept { return exon_chrom[exon_begin[t]]; }
    uint64_t start(std::size_t t) const noexcept { return exon_start[exon_begin[t]]; }
    uint64_t end(std::size_t t) const noexcept {
        uint64_t last = 0;
        for (std::size_t e = exon_begin[t]; e < exon_begin[t + 1]; ++e)
            if (exon_end[e] > last) last = exon_end[e];
        return last;
    }
};

}  // namespace quorvel::core
