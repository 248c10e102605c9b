#include "spill.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <stdio.h>

namespace quorvel::core {

namespace {

// The first value of each file tells the two kinds apart, so that one is not read as the other.
constexpr uint64_t piece_magic = 0x3265636569505651u;    // "QVPiece2"
constexpr uint64_t matches_magic = 0x31686374614d5651u;  // "QVMatch1"

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The stream takes the descriptor over.
File stream_of(OpenFile& opened, const char* mode) {
    File file(::fdopen(opened.fd.get(), mode));
    if (!file) throw SpillFailure{opened.path, errno};
    opened.fd.release();
    return file;
}

// Small values gathered in a buffer of its own, so that writing a piece
// value by value needs no copy of its rows' exons.
class Writer {
public:
    explicit Writer(OpenFile opened)
        : path_(opened.path), file_(stream_of(opened, "wb")), buffer_(new char[buffer_bytes]) {}
    template <class T>
    void value(T v) {
        if (buffer_bytes - used_ < sizeof v) flush();
        std::memcpy(buffer_.get() + used_, &v, sizeof v);
        used_ += sizeof v;
    }
    template <class T>
    void values(const std::vector<T>& vs) {
        value<uint64_t>(vs.size());
        flush();
        bytes(vs.data(), vs.size() * sizeof(T));
    }
    void close() {
        flush();
        std::FILE* file = file_.release();
        if (std::fclose(file) != 0) throw SpillFailure{path_, errno};
    }

private:
    static constexpr std::size_t buffer_bytes = std::size_t{1} << 16;
    void flush() {
        bytes(buffer_.get(), used_);
        used_ = 0;
    }
    void bytes(const void* data, std::size_t size) {
        if (size && std::fwrite(data, 1, size, file_.get()) != size) throw SpillFailure{path_, errno};
    }
    std::string path_;
    File file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

class Reader {
public:
    explicit Reader(OpenFile opened) : path_(opened.path), file_(stream_of(opened, "rb")) {}
    template <class T>
    T value() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    template <class T>
    std::vector<T> values() {
        uint64_t size = value<uint64_t>();
        if (size > (uint64_t{1} << 40) / sizeof(T)) throw SpillFailure{path_, 0};
        std::vector<T> vs(static_cast<std::size_t>(size));
        bytes(vs.data(), vs.size() * sizeof(T));
        return vs;
    }

private:
    void bytes(void* data, std::size_t size) {
        // A file that ends early sets no stream error and is reported with code 0.
        if (size && std::fread(data, 1, size, file_.get()) != size)
            throw SpillFailure{path_, std::ferror(file_.get()) ? errno : 0};
    }
    std::string path_;
    File file_;
};

}  // namespace

namespace {

// The piece's rows are `row_of(r)` of the table for each counted row r.
template <class RowOf>
void write_piece_of(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                    OpenFile file, RowOf row_of) {
    uint64_t exons = 0;
    for (uint32_t row : piece.counted) exons += table.exon_count(row_of(row));
    Writer out(std::move(file));
    out.value(piece_magic);
    out.value<uint8_t>(static_cast<uint8_t>(rule.kind));
    out.value<uint64_t>(rule.max_shift);
    out.value<uint64_t>(rule.overlap_numerator);
    out.value<uint64_t>(rule.overlap_denominator);
    out.value<uint64_t>(piece.from);
    out.value<uint64_t>(piece.to);
    out.value<uint8_t>(piece.whole);
    out.values(piece.counted);
    // The rows' exon counts, strands and exons, each an array as values() writes it.
    out.value<uint64_t>(piece.counted.size());
    for (uint32_t row : piece.counted)
        out.value(static_cast<uint32_t>(table.exon_count(row_of(row))));
    out.value<uint64_t>(piece.counted.size());
    for (uint32_t row : piece.counted) out.value(table.strand[row_of(row)]);
    auto each_exon = [&](const auto& column) {
        out.value<uint64_t>(exons);
        for (uint32_t row : piece.counted)
            for (std::size_t e = table.exon_begin[row_of(row)]; e < table.exon_begin[row_of(row) + 1];
                 ++e)
                out.value(column[e]);
    };
    each_exon(table.exon_chrom);
    each_exon(table.exon_start);
    each_exon(table.exon_end);
    out.close();
}

}  // namespace

void write_piece(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                 OpenFile file) {
    write_piece_of(table, piece, rule, std::move(file), [](uint32_t row) { return row; });
}

void write_piece(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                 OpenFile file, const std::vector<uint32_t>& table_row) {
    write_piece_of(table, piece, rule, std::move(file),
                   [&](uint32_t row) { return table_row[row]; });
}

void write_piece(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                 const std::string& path) {
    write_piece(table, piece, rule, open_for_writing(path));
}

namespace {

// Matches of a piece's own rows numbered as the run's rows.
void renumber(Matches& found, const std::vector<uint32_t>& rows) {
    for (uint32_t& member : found.members) member = rows[member];
    for (uint32_t& matched : found.matched) matched = rows[matched];
}

}  // namespace

Matches count_piece_file(const std::string& in, Checkpoint& checkpoint, const PairBound* bound) {
    return count_piece_file(open_for_reading(in), checkpoint, bound);
}

Matches count_piece_file(OpenFile file, Checkpoint& checkpoint, const PairBound* bound) {
    const std::string in = file.path;
    Reader reader(std::move(file));
    if (reader.value<uint64_t>() != piece_magic) throw SpillFailure{in, 0};
    Rule rule;
    const auto kind = reader.value<uint8_t>();
    if (kind > static_cast<uint8_t>(RuleKind::introns)) throw SpillFailure{in, 0};
    rule.kind = static_cast<RuleKind>(kind);
    rule.max_shift = reader.value<uint64_t>();
    rule.overlap_numerator = reader.value<uint64_t>();
    rule.overlap_denominator = reader.value<uint64_t>();
    if (!valid(rule)) throw SpillFailure{in, 0};
    ShardPiece piece;
    piece.from = reader.value<uint64_t>();
    piece.to = reader.value<uint64_t>();
    piece.whole = reader.value<uint8_t>() != 0;
    std::vector<uint32_t> rows = reader.values<uint32_t>();
    std::vector<uint32_t> exon_counts = reader.values<uint32_t>();
    // The piece's rows as a table of their own, numbered from 0.
    TranscriptTable table;
    table.strand = reader.values<unsigned char>();
    table.exon_chrom = reader.values<uint32_t>();
    table.exon_start = reader.values<uint64_t>();
    table.exon_end = reader.values<uint64_t>();
    if (exon_counts.size() != rows.size() || table.strand.size() != rows.size() ||
        table.exon_start.size() != table.exon_chrom.size() ||
        table.exon_end.size() != table.exon_chrom.size())
        throw SpillFailure{in, 0};
    for (uint32_t count : exon_counts) {
        if (count == 0) throw SpillFailure{in, 0};
        table.exon_begin.push_back(table.exon_begin.back() + count);
        table.ids.add("");
    }
    if (table.exon_begin.back() != table.exon_start.size()) throw SpillFailure{in, 0};
    piece.counted.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) piece.counted[i] = static_cast<uint32_t>(i);
    std::optional<PairBound> renumbering;
    if (bound)
        renumbering.emplace(PairBound{bound->most_pairs, [&](Matches&& part) {
                                          renumber(part, rows);
                                          bound->hand_on(std::move(part));
                                      }});
    Matches found =
        count_piece(table, piece, checkpoint, rule, renumbering ? &*renumbering : nullptr);
    renumber(found, rows);
    return found;
}

void count_piece_file(const std::string& in, const std::string& out, Checkpoint& checkpoint) {
    Matches found = count_piece_file(in, checkpoint);
    Writer writer(open_for_writing(out));
    writer.value(matches_magic);
    writer.values(found.members);
    writer.values(found.offsets);
    writer.values(found.matched);
    writer.close();
}

Matches read_matches(const std::string& path) { return read_matches(open_for_reading(path)); }

Matches read_matches(OpenFile file) {
    const std::string path = file.path;
    Reader reader(std::move(file));
    if (reader.value<uint64_t>() != matches_magic) throw SpillFailure{path, 0};
    Matches found;
    found.members = reader.values<uint32_t>();
    found.offsets = reader.values<std::size_t>();
    found.matched = reader.values<uint32_t>();
    if (found.offsets.size() != found.members.size() + 1 || found.offsets.back() != found.matched.size())
        throw SpillFailure{path, 0};
    return found;
}

}  // namespace quorvel::core
