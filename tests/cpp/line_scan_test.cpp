// Edge cases of the line scanners that the Python tests cannot reach: code
// unit widths, the limits of the integer fields and empty columns.
#include "../../quorvel/records/line_scan.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A test is one function; it fails when any of its expectations does.
int passed = 0;
int failed = 0;
bool current_ok = true;

void expect(bool ok, const char* what, int line) {
    if (ok) return;
    current_ok = false;
    std::printf("FAIL line %d: %s\n", line, what);
}

void run(void (*test)()) {
    current_ok = true;
    test();
    ++(current_ok ? passed : failed);
}
#define EXPECT(cond) expect((cond), #cond, __LINE__)

// The same text as code units of width Unit.
template <class Unit>
std::vector<Unit> units(const std::u32string& text) {
    return std::vector<Unit>(text.begin(), text.end());
}

template <class Unit>
quorvel::records::Span<Unit> span(const std::vector<Unit>& v) {
    return {v.data(), v.size()};
}

template <class Unit>
void numbers() {
    using quorvel::records::parse_u32;
    using quorvel::records::parse_u64;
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
}

template <class Unit>
void columns() {
    using quorvel::records::split_columns;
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
    using quorvel::records::quoted_value;
    auto value = [](const char32_t* column) {
        auto v = units<Unit>(column);
        auto found = quoted_value(span(v), "gene_id");
        return found ? std::u32string(found->data, found->data + found->size) : U"<none>";
    };
    EXPECT(value(U"gene_id \"G1\"; transcript_id \"T\";") == U"G1");
    EXPECT(value(U"xgene_id \"X\"; gene_id \"G\";") == U"X");  // not anchored to a key's start
    EXPECT(value(U"gene_id \"\";") == U"");
    EXPECT(value(U"gene_id G1;") == U"<none>");
    EXPECT(value(U"gene_id \"open; exon_number \"2\";") == U"open; exon_number ");
    EXPECT(value(U"gene_id \"broken\n gene_id \"later\";") == U"later");
    EXPECT(value(U"gene_id \"unterminated\n") == U"<none>");
    EXPECT(value(U"gene_id \"\u00e9\"") == U"\u00e9");
    if constexpr (sizeof(Unit) == 4)
        EXPECT(value(U"gene_id \"\u4e2d\U0001F600\"") == U"\u4e2d\U0001F600");
    EXPECT(value(U"gene_id") == U"<none>");
}

template <class Unit>
void all() {
    run(numbers<Unit>);
    run(columns<Unit>);
    run(attributes<Unit>);
}

}  // namespace

int main() {
    all<uint8_t>();
    all<uint16_t>();
    all<uint32_t>();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
