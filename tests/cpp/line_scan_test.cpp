// Edge cases of the line scanners that the Python tests cannot reach: code
// unit widths, the limits of the integer fields and empty columns.
#include "check.hpp"
#include "../../quorvel/core/exon_line.hpp"
#include "../../quorvel/core/line_scan.hpp"
#include "../../quorvel/core/line_structure.hpp"

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvel::check::run;

// The same text as code units of width Unit.
template <class Unit>
std::vector<Unit> units(const std::u32string& text) {
    return std::vector<Unit>(text.begin(), text.end());
}

template <class Unit>
quorvel::core::Span<Unit> span(const std::vector<Unit>& v) {
    return {v.data(), v.size()};
}

template <class Unit>
void numbers() {
    using quorvel::core::parse_u32;
    using quorvel::core::parse_u64;
    auto u64 = [](const char32_t* s) { return parse_u64(span(units<Unit>(s))); };
    auto u32 = [](const char32_t* s) { return parse_u32(span(units<Unit>(s))); };
    EXPECT(u64(U"0") == 0u);
    EXPECT(u64(U"007") == 7u);
    EXPECT(u64(U"18446744073709551615") == UINT64_MAX);
    EXPECT(!u64(U"18446744073709551616"));
    EXPECT(!u64(U"99999999999999999999"));
    EXPECT(u32(U"4294967295") == UINT32_MAX);
    EXPECT(!u32(U"4294967296"));
    for (const char32_t* declined : {U"", U" 7", U"7 ", U"+5", U"-1", U"1_000", U"\u0661\u0662"})
        EXPECT(!u64(declined));
    // Eight digits at a time, with the odd unit anywhere among them.
    std::mt19937 random(99);
    for (int round = 0; round < 20000; ++round) {
        std::u32string text(1 + random() % 20, U'0');
        uint64_t expected = 0;
        bool digits = true;
        for (char32_t& unit : text) {
            unit = U'0' + random() % 10;
            if (random() % 40 == 0)  // never NUL, which would end the text
                unit = random() % 2 ? U'0' - 1 - random() % 47 : U'9' + 1 + random() % 190;
            digits = digits && unit >= U'0' && unit <= U'9';
        }
        bool fits = digits;
        for (char32_t unit : text) {
            uint64_t digit = unit - U'0';
            if (!fits) break;
            if (expected > (UINT64_MAX - digit) / 10) fits = false;
            else expected = expected * 10 + digit;
        }
        auto value = u64(text.c_str());
        EXPECT(fits ? value && *value == expected : !value);
    }
}

template <class Unit>
void columns() {
    using quorvel::core::split_columns;
    auto line = units<Unit>(U"a\t\tc\td\te\tf\tg\th\ti\tj\tk");
    auto cols = split_columns(span(line));
    EXPECT(cols.count == 10);  // counting stops past the ninth
    EXPECT(cols.column[0] == "a");
    EXPECT(cols.column[1].size == 0);
    EXPECT(cols.column[8] == "i");
    auto short_line = units<Unit>(U"a\tb\t");
    auto few = split_columns(span(short_line));
    EXPECT(few.count == 3);
    EXPECT(few.column[2].size == 0);
}

template <class Unit>
void attributes() {
    using quorvel::core::Attributes;
    auto value = [](const char32_t* column) {
        auto v = units<Unit>(column);
        auto found = Attributes<Unit>(span(v)).gene_id;
        return found.data ? std::u32string(found.data, found.data + found.size) : U"<none>";
    };
    EXPECT(value(U"gene_id \"G1\"; transcript_id \"T\";") == U"G1");
    EXPECT(value(U"xgene_id \"X\"; gene_id \"G\";") == U"X");  // not anchored to a key's start
    EXPECT(value(U"gene_id \"\";") == U"");
    EXPECT(value(U"gene_id G1;") == U"<none>");
    EXPECT(value(U"gene_id \"open; exon_number \"2\";") == U"open; exon_number ");
    EXPECT(value(U"gene_id \"broken\n gene_id \"later\";") == U"<none>");  // left to the patterns
    EXPECT(value(U"gene_id \"unterminated\n") == U"<none>");
    EXPECT(value(U"gene_id \"closed\"\n") == U"closed");  // a line's own end is no break
    EXPECT(value(U"gene_id \"\u00e9\"") == U"\u00e9");
    if constexpr (sizeof(Unit) == 4)
        EXPECT(value(U"gene_id \"\u4e2d\U0001F600\"") == U"\u4e2d\U0001F600");
    EXPECT(value(U"gene_id") == U"<none>");
}

// A block of random lines built from the characters the scan looks for,
// with column and attribute texts of every length around a chunk's width.
template <class Unit>
std::vector<Unit> random_block(std::mt19937& random, std::size_t lines) {
    static const char32_t pieces[][24] = {
        U"\t", U"\t", U"\t", U"\"", U"\"", U" ", U"gene_id \"", U"transcript_id \"",
        U"exon_number \"", U"\";", U"chr1", U"12345", U"exon", U"\u00e9", U"\u4e2d",
        U"abcdefghijklmnopq"};
    std::vector<Unit> block;
    for (std::size_t line = 0; line < lines; ++line) {
        std::size_t count = random() % 40;
        for (std::size_t i = 0; i < count; ++i) {
            const char32_t* piece = pieces[random() % (sizeof pieces / sizeof pieces[0])];
            for (; *piece; ++piece)
                if (*piece <= std::numeric_limits<Unit>::max())
                    block.push_back(static_cast<Unit>(*piece));
        }
        if (line + 1 < lines || random() % 2) block.push_back(Unit('\n'));
    }
    return block;
}

// The scan of each line agrees with splitting the line, wherever the line
// starts in its block, and the attribute walk that skips the line-break
// test agrees with the one that makes it.
template <class Unit>
void line_structure() {
    using namespace quorvel::core;
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        auto block = random_block<Unit>(random, 1 + random() % 12);
        Span<Unit> whole = span(block);
        std::size_t begin = 0;
        LineStructure<Unit> scanned;  // reused, as the reader does
        while (begin < whole.size) {
            scan_line(whole, begin, scanned);
            std::size_t newline = find_unit(whole, begin, Unit('\n'));
            std::size_t end = newline == whole.size ? whole.size + 1 : newline + 1;
            EXPECT(scanned.end == end);
            Span<Unit> line = whole.sub(begin, end > whole.size ? whole.size : end);
            auto expected = split_columns(line);
            EXPECT(scanned.columns.count == expected.count);
            for (std::size_t c = 0; c < 9 && c < expected.count; ++c)
                EXPECT(scanned.columns.column[c].data == expected.column[c].data &&
                       scanned.columns.column[c].size == expected.column[c].size);
            if (expected.count >= 9) {
                Span<Unit> attributes = expected.column[8];
                Attributes<Unit> walked(attributes, typename Attributes<Unit>::WithoutBreaks{});
                Attributes<Unit> searched(attributes);
                EXPECT(walked.gene_id.data == searched.gene_id.data &&
                       walked.gene_id.size == searched.gene_id.size);
                EXPECT(walked.transcript_id.data == searched.transcript_id.data &&
                       walked.transcript_id.size == searched.transcript_id.size);
                EXPECT(walked.exon_number.data == searched.exon_number.data &&
                       walked.exon_number.size == searched.exon_number.size);
            }
            begin = line.data - whole.data + line.size;
        }
    }
}

// Lines taken apart from a block's masks agree with scan_line, wherever
// they start and end among the block's 64-byte words, with line breaks and
// tabs in the padding past the block's end, and once the same memory holds
// other bytes.
void block_lines() {
    using namespace quorvel::core;
    std::mt19937 random(4242);
    BlockLines lines;
    std::vector<unsigned char> memory;
    for (int round = 0; round < 400; ++round) {
        auto block = random_block<unsigned char>(random, 1 + random() % 12);
        if (round % 4 == 0)  // long lines with their tabs far apart
            for (std::size_t i = 0; i < block.size(); ++i)
                if (block[i] == ' ') block[i] = random() % 3 ? '\t' : 'x';
        memory.assign(block.begin(), block.end());
        for (std::size_t i = 0; i < BlockLines::padding; ++i)
            memory.push_back("\n\tx"[random() % 3]);
        Span<unsigned char> whole{memory.data(), block.size()};
        lines.reset(whole.data, whole.size);
        std::size_t begin = 0;
        LineStructure<unsigned char> taken, scanned;
        while (begin < whole.size) {
            scan_line(whole, begin, scanned);
            if (scanned.end > whole.size) {
                EXPECT(!lines.line(begin, taken));
                break;
            }
            EXPECT(lines.line(begin, taken));
            EXPECT(taken.end == scanned.end && taken.columns.count == scanned.columns.count);
            for (std::size_t c = 0; c < 9 && c < scanned.columns.count; ++c)
                EXPECT(taken.columns.column[c].data == scanned.columns.column[c].data &&
                       taken.columns.column[c].size == scanned.columns.column[c].size);
            begin = scanned.end;
        }
    }
}

// The search agrees with looking at each unit, from every start, whatever
// the distance to the unit found or to the end.
template <class Unit>
void finding() {
    using namespace quorvel::core;
    std::mt19937 random(777);
    for (int round = 0; round < 200; ++round) {
        std::vector<Unit> text(random() % 70);
        for (Unit& unit : text) unit = random() % 9 == 0 ? Unit('"') : Unit('a' + random() % 3);
        Span<Unit> whole = span(text);
        for (std::size_t from = 0; from <= whole.size; ++from) {
            std::size_t expected = from;
            while (expected < whole.size && whole.data[expected] != Unit('"')) ++expected;
            EXPECT(find_unit(whole, from, Unit('"')) == expected);
        }
    }
}

// Equal texts of every length compare equal; a difference at any one unit,
// in any byte of it, is seen.
template <class Unit>
void comparing() {
    using namespace quorvel::core;
    for (std::size_t size = 0; size <= 20; ++size) {
        std::vector<Unit> text(size), other(size);
        for (std::size_t i = 0; i < size; ++i) text[i] = other[i] = static_cast<Unit>(0x41 + i);
        EXPECT(same_units(text.data(), span(other)));
        for (std::size_t i = 0; i < size; ++i) {
            for (unsigned shift = 0; shift < 8 * sizeof(Unit); shift += 8) {
                other[i] = static_cast<Unit>(text[i] ^ (Unit(1) << shift));
                EXPECT(!same_units(text.data(), span(other)));
                other[i] = text[i];
            }
        }
    }
}

template <class Unit>
void all() {
    run(numbers<Unit>);
    run(columns<Unit>);
    run(attributes<Unit>);
    run(line_structure<Unit>);
    run(finding<Unit>);
    run(comparing<Unit>);
}

}  // namespace

int main() {
    all<uint8_t>();
    run(block_lines);
    all<uint16_t>();
    all<uint32_t>();
    return quorvel::check::report();
}
