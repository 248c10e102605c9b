// The output table: one row per transcript, written as text through one
// buffered writer straight from the transcript table and its matches.
#pragma once

#include "checkpoint.hpp"
#include "counting.hpp"
#include "transcript_table.hpp"

#include <charconv>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// Bytes gathered in a large buffer and written to a file descriptor when
// it fills; throws SystemFailure (output side) when writing fails. Or
// appended to a text in memory: a part of the table made on another thread.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd, std::size_t capacity = std::size_t{1} << 20)
        : fd_(fd), capacity_(capacity), buffer_(new char[capacity]) {}
    explicit BufferedWriter(std::string& sink, std::size_t capacity = std::size_t{1} << 16)
        : fd_(-1), sink_(&sink), capacity_(capacity), buffer_(new char[capacity]) {}

    void put(std::string_view text) {
        if (text.size() > capacity_ - used_) {
            flush();
            if (text.size() > capacity_) return write_out(text.data(), text.size());
        }
        std::memcpy(buffer_.get() + used_, text.data(), text.size());
        used_ += text.size();
    }
    void put(char c) {
        if (used_ == capacity_) flush();
        buffer_[used_++] = c;
    }
    void put_number(uint64_t value) {
        char digits[20];  // 2^64 - 1 has 20
        char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    void flush() {
        write_out(buffer_.get(), used_);
        used_ = 0;
    }

private:
    void write_out(const char* data, std::size_t size);

    int fd_;
    std::string* sink_ = nullptr;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// Whether `c` is written as %XX in an identifier: the separators of
// `similar` ('|' between entries, ':' after the sample), the column
// separator, and '%' itself, so that different identifiers stay different.
constexpr bool escaped_in_ids(unsigned char c) noexcept {
    constexpr uint64_t below_64 = (uint64_t{1} << '\t') | (uint64_t{1} << '%') |
                                  (uint64_t{1} << ':');
    return c == '|' || (c < 64 && ((below_64 >> c) & 1) != 0);
}

// Whether `id` holds none of those bytes, looked at eight at a time.
inline bool plain_identifier(std::string_view id) noexcept {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    auto holds = [](uint64_t word, unsigned char c) {
        uint64_t x = word ^ (ones * c);  // a zero byte where `c` is
        return (x - ones) & ~x & highs;
    };
    const char* at = id.data();
    std::size_t left = id.size();
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        if (holds(word, '|') | holds(word, ':') | holds(word, '%') | holds(word, '\t'))
            return false;
    }
    bool plain = true;
    for (; left > 0; ++at, --left) plain &= !escaped_in_ids(static_cast<unsigned char>(*at));
    return plain;
}

// An identifier as the table writes it: as it is, unless it holds one of
// those bytes, which become %XX.
void put_identifier(BufferedWriter& out, std::string_view id);

// The columns of the table, in order.
inline constexpr std::string_view table_columns[] = {
    "chrom",  "start",   "end",     "transcript_id", "exons",    "strand",
    "found",  "similar", "samples", "sample",        "n_samples"};

// The distinct samples among a row's matches, in the order of the matches.
class RowSamples {
public:
    explicit RowSamples(std::size_t samples) : seen_(samples, 0) {}

    const std::vector<uint32_t>& of(const TranscriptTable& table, const Matches& matches,
                                    std::size_t row) {
        return of(table, matches.matched.data() + matches.offsets[row], matches.found(row));
    }
    const std::vector<uint32_t>& of(const TranscriptTable& table, const uint32_t* matched,
                                    std::size_t found) {
        ++stamp_;
        distinct_.clear();
        for (std::size_t m = 0; m < found; ++m) {
            uint32_t sample = table.sample[matched[m]];
            if (seen_[sample] != stamp_) {
                seen_[sample] = stamp_;
                distinct_.push_back(sample);
            }
        }
        return distinct_;
    }

private:
    std::vector<uint64_t> seen_;
    uint64_t stamp_ = 0;
    std::vector<uint32_t> distinct_;
};

inline RowSpan span_of(const TranscriptTable& table, std::size_t t) noexcept {
    return {table.start(t), table.end(t), table.chrom(t),
            static_cast<uint32_t>(table.exon_count(t))};
}

struct TableOptions {
    bool qualified_ids = false;  // similar entries read sample:transcript_id
    // The first line, after "# ": what made the table (program, version,
    // rule and its parameters), so that it can be read back.
    std::string heading;
    // Sample names taken from the identifiers, written as the identifiers
    // are; names given by the caller cannot hold the separators.
    bool samples_from_ids = false;
    // No identifier holds a byte to escape (plain_identifiers), so none is
    // looked at again as it is written: the usual table costs nothing more.
    bool ids_plain = false;
};

// Whether no identifier of `ids` holds a byte written escaped: one look
// over all their bytes at once.
inline bool plain_identifiers(const TextList& ids) noexcept {
    return plain_identifier(ids.bytes());
}

// The heading's comment line (unless the heading is empty), the header
// and the rows; `matches` is by row (count_all's).
void write_table(const TranscriptTable& table, const Matches& matches,
                 const TableOptions& options, BufferedWriter& out, Checkpoint& checkpoint);

// The heading's comment line and the header line alone, and rows
// [first, last) alone (not flushed).
void write_header(BufferedWriter& out, const TableOptions& options);
void write_rows(const TranscriptTable& table, const Matches& matches, const TableOptions& options,
                std::size_t first, std::size_t last, BufferedWriter& out, Checkpoint& checkpoint);

// Row t alone, from its span and its matches (`found` rows at `matched`)
// with their distinct samples; the table gives the names, identifiers,
// samples and strands. The bytes write_rows gives for the row.
void write_row(const TranscriptTable& table, std::size_t t, const RowSpan& span,
               const uint32_t* matched, std::size_t found, const std::vector<uint32_t>& distinct,
               const TableOptions& options, BufferedWriter& out);

}  // namespace quorvel::core
