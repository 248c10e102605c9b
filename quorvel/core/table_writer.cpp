#include "table_writer.hpp"

#include "refusal.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quorvel::core {

void BufferedWriter::write_out(const char* data, std::size_t size) {
    if (sink_) return static_cast<void>(sink_->append(data, size));
    while (size > 0) {
        ssize_t put = ::write(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw SystemFailure{SystemFailure::output_side, errno};
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void write_table(const TranscriptTable& table, const Matches& matches,
                 const TableOptions& options, BufferedWriter& out, Checkpoint& checkpoint) {
    write_header(out, options);
    write_rows(table, matches, options, 0, table.size(), out, checkpoint);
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

void write_rows(const TranscriptTable& table, const Matches& matches, const TableOptions& options,
                std::size_t first, std::size_t last, BufferedWriter& out, Checkpoint& checkpoint) {
    RowSamples samples(table.sample_names.size());
    for (std::size_t t = first; t < last; ++t) {
        out.put(table.chrom_names[table.chrom(t)]);
        out.put('\t');
        out.put_number(table.start(t));
        out.put('\t');
        out.put_number(table.end(t));
        out.put('\t');
        out.put(table.ids[t]);
        out.put('\t');
        out.put_number(table.exon_count(t));
        out.put('\t');
        out.put(static_cast<char>(table.strand[t]));
        out.put('\t');
        out.put_number(matches.found(t));
        out.put('\t');
        for (std::size_t m = matches.offsets[t]; m < matches.offsets[t + 1]; ++m) {
            if (m > matches.offsets[t]) out.put('|');
            uint32_t other = matches.matched[m];
            if (options.qualified_ids) {
                out.put(table.sample_names[table.sample[other]]);
                out.put(':');
            }
            out.put(table.ids[other]);
        }
        out.put('\t');
        const std::vector<uint32_t>& distinct = samples.of(table, matches, t);
        for (std::size_t s = 0; s < distinct.size(); ++s) {
            if (s > 0) out.put('|');
            out.put(table.sample_names[distinct[s]]);
        }
        out.put('\t');
        out.put(table.sample_names[table.sample[t]]);
        out.put('\t');
        out.put_number(distinct.size());
        out.put('\n');
        if ((t & 4095) == 0) checkpoint.pass(Stage::writing, double(t) / double(table.size()));
    }
}

}  // namespace quorvel::core
