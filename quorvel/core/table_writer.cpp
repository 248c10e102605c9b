#include "table_writer.hpp"

#include "errors.hpp"
#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quorvel::core {

void BufferedWriter::write_out(const char* data, std::size_t size) {
    if (sink_) return static_cast<void>(sink_->append(data, size));
    if (const int error = write_all(fd_, data, size))
        throw SystemFailure{SystemFailure::output_side, error};
}

void put_identifier(BufferedWriter& out, std::string_view id) {
    if (plain_identifier(id)) return out.put(id);
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!escaped_in_ids(u)) {
            out.put(c);
            continue;
        }
        out.put('%');
        out.put(hex[u >> 4]);
        out.put(hex[u & 15]);
    }
}

void write_table(const TranscriptTable& table, const Matches& matches,
                 const TableOptions& options, BufferedWriter& out, Checkpoint& checkpoint) {
    write_header(out, options);
    write_rows(table, matches, options, 0, table.size(), out, checkpoint);
    // The writer has no destructor that flushes, so without this the last partly filled buffer
    // would be lost.
    out.flush();
}

void write_header(BufferedWriter& out, const TableOptions& options) {
    if (!options.heading.empty()) {
        out.put("# ");
        out.put(options.heading);
        out.put('\n');
    }
    bool first_column = true;
    for (std::string_view column : table_columns) {
        if (!first_column) out.put('\t');
        out.put(column);
        first_column = false;
    }
    out.put('\n');
}

namespace {

// IdsPlain: no identifier needs a look (TableOptions::ids_plain), decided
// once per call rather than at every identifier.
template <bool IdsPlain>
inline void put_id(BufferedWriter& out, std::string_view id) {
    if constexpr (IdsPlain)
        out.put(id);
    else
        put_identifier(out, id);
}

template <bool IdsPlain>
inline void put_sample(BufferedWriter& out, std::string_view name, const TableOptions& options) {
    if (options.samples_from_ids)
        put_id<IdsPlain>(out, name);
    else
        out.put(name);
}

template <bool IdsPlain>
inline void put_row(const TranscriptTable& table, std::size_t t, const RowSpan& span,
                    const uint32_t* matched, std::size_t found,
                    const std::vector<uint32_t>& distinct, const TableOptions& options,
                    BufferedWriter& out) {
    out.put(table.chrom_names[span.chrom]);
    out.put('\t');
    out.put_number(span.start);
    out.put('\t');
    out.put_number(span.end);
    out.put('\t');
    put_id<IdsPlain>(out, table.ids[t]);
    out.put('\t');
    out.put_number(span.exons);
    out.put('\t');
    out.put(static_cast<char>(table.strand[t]));
    out.put('\t');
    out.put_number(found);
    out.put('\t');
    for (std::size_t m = 0; m < found; ++m) {
        if (m > 0) out.put('|');
        uint32_t other = matched[m];
        if (options.qualified_ids) {
            out.put(table.sample_names[table.sample[other]]);
            out.put(':');
        }
        put_id<IdsPlain>(out, table.ids[other]);
    }
    out.put('\t');
    for (std::size_t s = 0; s < distinct.size(); ++s) {
        if (s > 0) out.put('|');
        put_sample<IdsPlain>(out, table.sample_names[distinct[s]], options);
    }
    out.put('\t');
    put_sample<IdsPlain>(out, table.sample_names[table.sample[t]], options);
    out.put('\t');
    out.put_number(distinct.size());
    out.put('\n');
}

template <bool IdsPlain>
void put_rows(const TranscriptTable& table, const Matches& matches, const TableOptions& options,
              std::size_t first, std::size_t last, BufferedWriter& out, Checkpoint& checkpoint) {
    RowSamples samples(table.sample_names.size());
    for (std::size_t t = first; t < last; ++t) {
        const uint32_t* matched = matches.matched.data() + matches.offsets[t];
        const std::size_t found = matches.found(t);
        put_row<IdsPlain>(table, t, span_of(table, t), matched, found,
                          samples.of(table, matched, found), options, out);
        if ((t & 4095) == 0) checkpoint.pass(Stage::writing, double(t) / double(table.size()));
    }
}

}  // namespace

void write_rows(const TranscriptTable& table, const Matches& matches, const TableOptions& options,
                std::size_t first, std::size_t last, BufferedWriter& out, Checkpoint& checkpoint) {
    if (options.ids_plain)
        put_rows<true>(table, matches, options, first, last, out, checkpoint);
    else
        put_rows<false>(table, matches, options, first, last, out, checkpoint);
}

void write_row(const TranscriptTable& table, std::size_t t, const RowSpan& span,
               const uint32_t* matched, std::size_t found, const std::vector<uint32_t>& distinct,
               const TableOptions& options, BufferedWriter& out) {
    if (options.ids_plain)
        put_row<true>(table, t, span, matched, found, distinct, options, out);
    else
        put_row<false>(table, t, span, matched, found, distinct, options, out);
}

}  // namespace quorvel::core
