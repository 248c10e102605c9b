// One line of a text block taken apart in a single pass: where it ends and
// where its columns lie. Thirty-two or sixteen code units at a time for
// 1-byte text (nearly every GTF file), unit by unit for the wider kinds.
#pragma once

#include "line_scan.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::core {

template <class Unit>
struct LineStructure {
    std::size_t end = 0;  // one past the line's '\n', or the block's size + 1 when none follows
    Columns<Unit> columns;
};

namespace detail {

// The tabs ending the first nine columns, fed in line order.
class TabCollector {
public:
    bool columns_done() const noexcept { return count_ == 9; }

    void unit(bool tab, std::size_t position) noexcept {
        if (tab && !columns_done()) tabs_[count_++] = position;
    }

    // Bit i of the mask stands for the unit at `base + i`.
    void chunk(uint32_t tab_bits, std::size_t base) noexcept {
        for (; tab_bits && !columns_done(); tab_bits &= tab_bits - 1)
            tabs_[count_++] = base + static_cast<unsigned>(__builtin_ctz(tab_bits));
    }

    template <class Unit>
    void finish(Columns<Unit>& columns, Span<Unit> line) const noexcept {
        std::size_t begin = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            columns.column[i] = line.sub(begin, tabs_[i]);
            begin = tabs_[i] + 1;
        }
        columns.count = count_ + 1;
        if (count_ < 9) columns.column[count_] = line.sub(begin, line.size);
    }

private:
    std::size_t tabs_[9];
    std::size_t count_ = 0;
};

#if defined(__SSE2__)
inline uint32_t bits_equal(__m128i chunk, __m128i unit) noexcept {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, unit)));
}

// Feeds the tabs of one chunk before its first line break; returns one past
// that break, or 0 when the chunk holds none (no line ends at 0).
inline std::size_t take_chunk(uint32_t breaks, uint32_t tabs, std::size_t at,
                              std::size_t begin, TabCollector& collector) noexcept {
    uint32_t before_break = breaks ? (breaks & (0 - breaks)) - 1 : ~uint32_t{0};
    if (!collector.columns_done()) collector.chunk(tabs & before_break, at - begin);
    return breaks ? at + static_cast<unsigned>(__builtin_ctz(breaks)) + 1 : 0;
}

inline std::size_t scan_bytes(const unsigned char* data, std::size_t size, std::size_t begin,
                              TabCollector& collector) noexcept {
    const __m128i line_break = _mm_set1_epi8('\n');
    const __m128i tab = _mm_set1_epi8('\t');
    std::size_t at = begin;
    // Thirty-two units a step while they last, then sixteen, then the rest
    // padded with zeros, which match nothing.
    for (; at + 32 <= size; at += 32) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16));
        uint32_t breaks = bits_equal(low, line_break) | bits_equal(high, line_break) << 16;
        uint32_t tabs = bits_equal(low, tab) | bits_equal(high, tab) << 16;
        if (std::size_t end = take_chunk(breaks, tabs, at, begin, collector)) return end;
    }
    for (; at < size; at += 16) {
        __m128i chunk;
        if (at + 16 <= size) {
            chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        } else {
            alignas(16) unsigned char tail[16] = {};
            std::memcpy(tail, data + at, size - at);
            chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
        }
        std::size_t end = take_chunk(bits_equal(chunk, line_break), bits_equal(chunk, tab), at,
                                     begin, collector);
        if (end) return end;
    }
    return size + 1;
}
#endif

template <class Unit>
std::size_t scan_units(const Unit* data, std::size_t size, std::size_t begin,
                       TabCollector& collector) noexcept {
    for (std::size_t at = begin; at < size; ++at) {
        Unit unit = data[at];
        if (unit == Unit('\n')) return at + 1;
        collector.unit(unit == Unit('\t'), at - begin);
    }
    return size + 1;
}

}  // namespace detail

// The line of `whole` that starts at `begin`: up to and including its
// '\n', or to the end of `whole` when none follows. Only the line's columns
// are written, the rest of `out.columns` is left as it was: callers reuse
// one structure for all lines, since clearing it each time costs more than
// taking the line apart.
template <class Unit>
void scan_line(Span<Unit> whole, std::size_t begin, LineStructure<Unit>& out) noexcept {
    detail::TabCollector collector;
#if defined(__SSE2__)
    if constexpr (sizeof(Unit) == 1)
        out.end = detail::scan_bytes(reinterpret_cast<const unsigned char*>(whole.data),
                                     whole.size, begin, collector);
    else
        out.end = detail::scan_units(whole.data, whole.size, begin, collector);
#else
    out.end = detail::scan_units(whole.data, whole.size, begin, collector);
#endif
    std::size_t stop = out.end > whole.size ? whole.size : out.end;
    collector.finish(out.columns, whole.sub(begin, stop));
}

// The lines of one block of bytes taken apart as scan_line does, from
// masks of its line breaks and tabs made once for each 64 bytes of the
// block, however many lines share them. The block must be readable for
// `padding` bytes past its end (their values do not matter).
class BlockLines {
public:
    static constexpr std::size_t padding = 64;

    // A new block, or the same memory holding other bytes.
    void reset(const unsigned char* data, std::size_t size) noexcept {
        data_ = data;
        size_ = size;
        word_ = SIZE_MAX;
    }

    // The line starting at `begin` (within the block), as scan_line gives
    // it; false when no '\n' follows in the block (`out` then holds no line).
    bool line(std::size_t begin, LineStructure<unsigned char>& out) noexcept {
        std::size_t word = begin & ~std::size_t{63};
        if (word != word_) load(word);
        unsigned offset = static_cast<unsigned>(begin - word);
        uint64_t breaks = breaks_ & (~uint64_t{0} << offset);
        uint64_t tabs = tabs_ & (~uint64_t{0} << offset);
        // Each tab closes a column at once, until nine are closed.
        Span<unsigned char>* column = out.columns.column;
        std::size_t count = 0, start = begin;
        auto take = [&](uint64_t bits) {
            for (; bits && count < 9; bits &= bits - 1, ++count) {
                std::size_t tab = word + static_cast<unsigned>(__builtin_ctzll(bits));
                column[count] = {data_ + start, tab - start};
                start = tab + 1;
            }
        };
        while (!breaks) {
            take(tabs);
            word += 64;
            if (word >= size_) return false;
            load(word);
            breaks = breaks_;
            tabs = tabs_;
        }
        unsigned at = static_cast<unsigned>(__builtin_ctzll(breaks));
        take(tabs & ((uint64_t{1} << at) - 1));
        out.end = word + at + 1;
        out.columns.count = count + 1;
        if (count < 9) column[count] = {data_ + start, out.end - start};
        return true;
    }

private:
    // The masks of the 64 bytes at `word`, none past the block's end.
    void load(std::size_t word) noexcept {
        const unsigned char* at = data_ + word;
#if defined(__SSE2__)
        const __m128i line_break = _mm_set1_epi8('\n');
        const __m128i tab = _mm_set1_epi8('\t');
        uint64_t breaks = 0, tabs = 0;
        for (unsigned part = 0; part < 4; ++part) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
            breaks |= uint64_t{detail::bits_equal(chunk, line_break)} << (16 * part);
            tabs |= uint64_t{detail::bits_equal(chunk, tab)} << (16 * part);
        }
#else
        uint64_t breaks = 0, tabs = 0;
        for (unsigned i = 0; i < 64; ++i) {
            breaks |= uint64_t{at[i] == '\n'} << i;
            tabs |= uint64_t{at[i] == '\t'} << i;
        }
#endif
        if (size_ - word < 64) {
            uint64_t inside = (uint64_t{1} << (size_ - word)) - 1;
            breaks &= inside;
            tabs &= inside;
        }
        word_ = word;
        breaks_ = breaks;
        tabs_ = tabs;
    }

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t word_ = SIZE_MAX;  // where the masks below start
    uint64_t breaks_ = 0;
    uint64_t tabs_ = 0;
};

}  // namespace quorvel::core
