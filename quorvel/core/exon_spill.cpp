#include "exon_spill.hpp"

#include "spill.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <unistd.h>

namespace quorvel::core {

namespace {

constexpr std::size_t staged_records = std::size_t{1} << 16;  // 1.5 MB a write
constexpr std::size_t fewest_buffered = 4096;

// clear() would keep the capacity; swapping with an empty vector gives the memory back.
template <class T>
void let_go(std::vector<T>& values) {
    std::vector<T>().swap(values);
}

// The lines file read back beside the exon file, as many at a time.
class LineFileReader {
public:
    explicit LineFileReader(OpenFile file) : path_(std::move(file.path)), fd_(std::move(file.fd)) {}
    LineFileReader(const LineFileReader&) = delete;
    LineFileReader& operator=(const LineFileReader&) = delete;

    // The next `count` lines; throws SpillFailure if the file has fewer.
    const uint64_t* next(std::size_t count) {
        lines_.resize(count);
        const std::size_t wanted = count * sizeof(uint64_t);
        const ssize_t got = read_full(fd_.get(), lines_.data(), wanted);
        if (got < 0) throw SpillFailure{path_, errno};
        if (static_cast<std::size_t>(got) != wanted) throw SpillFailure{path_, 0};  // cut short
        return lines_.data();
    }

private:
    std::string path_;
    Descriptor fd_;
    std::vector<uint64_t> lines_;
};

}  // namespace

ExonSpill::ExonSpill(std::string tmp, uint64_t memory, uint64_t buffer_exons, Notices* notices)
    : tmp_(std::move(tmp)), memory_(memory), buffer_exons_(buffer_exons), notices_(notices) {}

ExonSpill::~ExonSpill() {
    if (fd_ >= 0) ::close(fd_);
    if (lines_fd_ >= 0) ::close(lines_fd_);
}

// With a bound of 1 GiB, an eighth is 134217728 bytes, or 5592405 exons at 24 bytes each. The
// floor of 4096 exons takes over for bounds below 786432 bytes.
std::size_t ExonSpill::buffer_limit() const noexcept {
    if (buffer_exons_) return static_cast<std::size_t>(buffer_exons_);
    // An eighth of the bound: the rows take most of the rest.
    return std::max<std::size_t>(fewest_buffered,
                                 static_cast<std::size_t>(memory_ / 8 / bytes_per_exon));
}

bool ExonSpill::due(const TranscriptTable& table,
                    const std::vector<uint32_t>& owners) const noexcept {
    const uint64_t exons = table.exon_start.size();
    if (started()) return exons >= buffer_limit();
    // A set buffer size starts the spill whatever the bound; once started, the same number is the
    // limit tested above.
    if (buffer_exons_) return true;  // from the first line on
    // What the whole run would need, were nothing spilled.
    const uint64_t need = exons * bytes_per_exon + owners.size() * sizeof(uint32_t) +
                          uint64_t{table.size()} * bytes_per_row;
    return need > memory_;
}

void ExonSpill::start() {
    folder_ = std::make_unique<SpillFolder>(tmp_, notices_);
    try {
        OpenFile file = folder_->create(file_name);
        path_ = std::move(file.path);
        fd_ = file.fd.release();
        OpenFile lines = folder_->create(lines_file_name);
        lines_fd_ = lines.fd.release();
    } catch (SpillFailure& failure) {
        failure.path = folder_->path();
        throw;
    }
    staged_.reserve(staged_records);
    staged_lines_.reserve(staged_records);
}

// The row's first exon in genomic order, as reading in memory orders them.
void ExonSpill::append(const TranscriptTable& table, uint32_t row, std::size_t e,
                       uint64_t line) {
    const ExonRecord record{row, table.exon_chrom[e], table.exon_start[e], table.exon_end[e]};
    RowSpan& span = spans_[row];
    uint64_t& first_end = first_ends_[row];
    // Past either end of its row's span, on the span's chromosome, an exon
    // overlaps none before it (they then lie on that chromosome alone).
    if (span.exons > 0 && !unsettled_[row] &&
        (record.chrom != span.chrom || (record.start <= span.end && record.end >= span.start)))
        unsettled_[row] = true;
    if (span.exons == 0 || exon_before(record.start, record.end, record.chrom, span.start,
                                       first_end, span.chrom, table.chrom_names)) {
        span.start = record.start;
        span.chrom = record.chrom;
        first_end = record.end;
    }
    span.end = span.exons == 0 ? record.end : std::max(span.end, record.end);
    ++span.exons;
    staged_.push_back(record);
    staged_lines_.push_back(line);
    if (staged_.size() == staged_records) flush();
}

void ExonSpill::write_out(int fd, const void* bytes, std::size_t size) {
    if (const int error = write_all(fd, bytes, size)) throw SpillFailure{folder_->path(), error};
}

void ExonSpill::flush() {
    write_out(fd_, staged_.data(), staged_.size() * sizeof(ExonRecord));
    write_out(lines_fd_, staged_lines_.data(), staged_lines_.size() * sizeof(uint64_t));
    written_ += staged_.size();
    staged_.clear();
    staged_lines_.clear();
}

void ExonSpill::write(TranscriptTable& table, std::size_t first_row,
                      std::vector<uint32_t>& owners,
                      const std::function<uint64_t(std::size_t)>& line_of) {
    const bool first_write = !started();
    if (first_write) start();
    spans_.resize(table.size(), RowSpan{0, 0, 0, 0});
    first_ends_.resize(table.size(), 0);
    unsettled_.resize(table.size(), false);
    // Before the first write the earlier inputs' exons are grouped by row.
    std::size_t e = 0;
    if (first_write)
        for (std::size_t row = 0; row + 1 < table.exon_begin.size(); ++row)
            for (; e < table.exon_begin[row + 1]; ++e)
                append(table, static_cast<uint32_t>(row), e, 0);
    for (std::size_t k = 0; k < owners.size(); ++k)
        append(table, static_cast<uint32_t>(first_row + owners[k]), e++, line_of(k));
    flush();
    // The buffers start again small: the pages of large ones would stay.
    const std::size_t room = buffer_limit() + 4096;
    if (first_write || table.exon_start.capacity() > 2 * room) {
        let_go(table.exon_chrom);
        let_go(table.exon_start);
        let_go(table.exon_end);
        let_go(owners);
        table.exon_chrom.reserve(room);
        table.exon_start.reserve(room);
        table.exon_end.reserve(room);
        owners.reserve(room);
    } else {
        table.exon_chrom.clear();
        table.exon_start.clear();
        table.exon_end.clear();
        owners.clear();
    }
    let_go(table.exon_begin);
}

void ExonSpill::finish(TranscriptTable& table) {
    if (!started()) return;
    flush();
    let_go(staged_);
    let_go(staged_lines_);
    let_go(table.exon_chrom);
    let_go(table.exon_start);
    let_go(table.exon_end);
    const int fd = fd_, lines_fd = lines_fd_;
    fd_ = lines_fd_ = -1;
    const bool closed = ::close(lines_fd) == 0;
    if (::close(fd) != 0 || !closed) throw SpillFailure{folder_->path(), errno};
}

ExonOverlap ExonSpill::first_overlap(std::size_t first_row, uint32_t& row,
                                     Checkpoint& checkpoint) {
    if (!started() || first_row >= unsettled_.size() ||
        std::find(unsettled_.begin() + static_cast<std::ptrdiff_t>(first_row), unsettled_.end(),
                  true) == unsettled_.end())
        return {};
    flush();
    // The file holds the input's exons in line order: the first exon that
    // overlaps an earlier one of its row is the first overlap.
    std::unordered_map<uint32_t, DisjointExons> taken;
    ExonFileReader reader(folder_->open(file_name));
    LineFileReader lines(folder_->open(lines_file_name));
    for (const std::vector<ExonRecord>* records = &reader.next(); !records->empty();
         records = &reader.next()) {
        checkpoint.pass(Stage::reading, -1.0);
        const uint64_t* line = lines.next(records->size());
        for (const ExonRecord& record : *records) {
            const uint64_t at = *line++;
            if (record.row < first_row || !unsettled_[record.row]) continue;
            ExonOverlap found =
                taken[record.row].add(LinedExon{record.chrom, record.start, record.end, at});
            if (found) {
                row = record.row;
                return found;
            }
        }
    }
    return {};
}

ExonFileReader::ExonFileReader(OpenFile file)
    : path_(std::move(file.path)), fd_(std::move(file.fd)) {
    records_.reserve(staged_records);
}

const std::vector<ExonRecord>& ExonFileReader::next() {
    records_.resize(staged_records);
    const ssize_t read = read_full(fd_.get(), records_.data(), staged_records * sizeof(ExonRecord));
    if (read < 0) throw SpillFailure{path_, errno};
    const std::size_t got = static_cast<std::size_t>(read);
    if (got % sizeof(ExonRecord) != 0) throw SpillFailure{path_, 0};
    records_.resize(got / sizeof(ExonRecord));
    return records_;
}

}  // namespace quorvel::core
