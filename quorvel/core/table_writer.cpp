#include "table_writer.hpp"

#include "refusal.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quorvel::core {

void BufferedWriter::write_out(const char* data, std::size_t size) {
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
    RowSamples samples(table.sample_names.size());
    for (std::size_t t = 0; t < table.size(); ++t) {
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
    out.flush();
}

}  // namespace quorvel::core
