// Exons written to disk as they are read, for a run whose table would pass
// its memory bound while it is read: each exon (its row, chromosome, start
// and end) appended to one file in the run's own folder and let go, and
// what each row shows of its exons kept beside the table. The exons' lines
// go to a file of their own in the same order, read only to name an exon
// that overlaps another of its transcript. The pieces of
// counting work are then gathered from that file (spill_run.hpp).
#pragma once

#include "checkpoint.hpp"
#include "exon_overlap.hpp"
#include "spill_folder.hpp"
#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::core {

struct ExonRecord {
    uint32_t row;
    uint32_t chrom;
    uint64_t start;
    uint64_t end;
};

class ExonSpill {
public:
    // Spills once the table read would pass `memory` bytes, its folder made
    // inside `tmp`; `buffer_exons` above 0 spills from the first line on,
    // holding at most that many exons between writes; a folder left in
    // place at the end is told to `notices`.
    ExonSpill(std::string tmp, uint64_t memory, uint64_t buffer_exons,
              Notices* notices = nullptr);
    ~ExonSpill();
    ExonSpill(const ExonSpill&) = delete;
    ExonSpill& operator=(const ExonSpill&) = delete;

    bool started() const noexcept { return folder_ != nullptr; }

    // Whether the exons in the table (and `owners`, one per exon of the
    // input being read) are to go to disk now.
    bool due(const TranscriptTable& table, const std::vector<uint32_t>& owners) const noexcept;

    // The table's exons written and let go: on the first write, those of
    // the rows before `first_row` as the table's exon_begin places them;
    // the others' rows are first_row + their `owners` entry (emptied too),
    // the line of owners[k] line_of(k) (inputs read before the first write
    // are line 0). Throws SpillFailure naming the folder.
    void write(TranscriptTable& table, std::size_t first_row, std::vector<uint32_t>& owners,
               const std::function<uint64_t(std::size_t)>& line_of);

    // The first overlap of exons of one row from `first_row` on (the rows
    // of the input read last), its row in `row`. Exons that came on one
    // chromosome, each before or after all the others of its row, settle
    // their row as they are written; the file is read again only for the
    // rows they do not settle, and only up to the first overlap.
    // Throws SpillFailure.
    ExonOverlap first_overlap(std::size_t first_row, uint32_t& row, Checkpoint& checkpoint);

    // Every exon on disk, the file closed and the table's buffers let go.
    // Throws SpillFailure.
    void finish(TranscriptTable& table);

    // By row: what it shows of its exons (`exons`: how many), and the end
    // of its first exon in genomic order.
    const std::vector<RowSpan>& spans() const noexcept { return spans_; }
    std::vector<RowSpan>& spans() noexcept { return spans_; }
    const std::vector<uint64_t>& first_ends() const noexcept { return first_ends_; }
    void drop_first_ends() { std::vector<uint64_t>().swap(first_ends_); }

    const SpillFolder& folder() const noexcept { return *folder_; }
    // The exon file: its name in the folder, and its path for messages;
    // the name of the file of their lines beside it.
    static constexpr const char* file_name = "exons";
    static constexpr const char* lines_file_name = "exon-lines";
    const std::string& path() const noexcept { return path_; }
    uint64_t exons() const noexcept { return written_; }

    // Bytes held per exon while it is read (the table's 20, 2 for its line
    // and 4 for its owner once exons come out of order), and a row's share
    // of the whole run's memory when nothing is spilled.
    static constexpr uint64_t bytes_per_exon =
        sizeof(uint32_t) * 2 + sizeof(uint64_t) * 2 + sizeof(uint16_t);
    static constexpr uint64_t bytes_per_row = 190;

private:
    void start();
    void append(const TranscriptTable& table, uint32_t row, std::size_t e, uint64_t line);
    void flush();
    void write_out(int fd, const void* data, std::size_t bytes);
    std::size_t buffer_limit() const noexcept;

    std::string tmp_;
    uint64_t memory_;
    uint64_t buffer_exons_;
    Notices* notices_;
    std::unique_ptr<SpillFolder> folder_;
    std::string path_;
    int fd_ = -1;
    int lines_fd_ = -1;
    std::vector<ExonRecord> staged_;
    std::vector<uint64_t> staged_lines_;
    uint64_t written_ = 0;
    std::vector<RowSpan> spans_;
    std::vector<uint64_t> first_ends_;
    std::vector<bool> unsettled_;  // by row: whether its exons may overlap
};

// An exon file read back through a buffer, in the order written.
class ExonFileReader {
public:
    explicit ExonFileReader(OpenFile file);

    // The next records, at most a buffer's; empty at the end. Throws
    // SpillFailure.
    const std::vector<ExonRecord>& next();

private:
    std::string path_;
    Descriptor fd_;
    std::vector<ExonRecord> records_;
};

}  // namespace quorvel::core
