// Runs of matches on disk: one batch of counted pieces written as one file
// sorted by row, and several such files read back merged by row, so that
// the table can be written in row order without every match in memory. A
// row may have its matches in several runs (a piece too large to hold
// hands them on part by part); merged, they read as one ascending list.
#pragma once

#include "counting.hpp"
#include "spill_folder.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::core {

// The rows answered in `parts` (rows that no two parts share) with their
// matches, sorted by row, written to `file` (closed at the end) or to a
// new file at `path`. Throws SpillFailure.
void write_run(const std::vector<Matches>& parts, OpenFile file);
void write_run(const std::vector<Matches>& parts, const std::string& path);

// One run file read row by row through a buffer.
class RunReader {
public:
    explicit RunReader(const std::string& path);
    explicit RunReader(OpenFile file);
    RunReader(const RunReader&) = delete;
    RunReader& operator=(const RunReader&) = delete;

    // Moves to the next row; false after the last. Throws SpillFailure.
    bool next();
    uint32_t row() const noexcept { return row_; }
    const std::vector<uint32_t>& matched() const noexcept { return matched_; }
    uint64_t rows() const noexcept { return rows_; }

private:
    void read(void* data, std::size_t size);

    std::string path_;
    Descriptor fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    uint64_t rows_ = 0, left_ = 0;
    uint32_t row_ = 0;
    std::vector<uint32_t> matched_;
};

// Several run files read as one, by ascending row, each row once: at
// `paths`, or the files `names` of the run's folder.
class RunMerge {
public:
    explicit RunMerge(const std::vector<std::string>& paths);
    RunMerge(const SpillFolder& folder, const std::vector<std::string>& names);
    bool next();
    uint32_t row() const noexcept { return row_; }
    const std::vector<uint32_t>& matched() const noexcept { return *matched_; }

private:
    void add(OpenFile file);
    void advance(std::size_t reader);

    std::vector<std::unique_ptr<RunReader>> readers_;
    std::vector<std::size_t> heap_;  // readers with a row, the lowest row on top
    std::vector<std::size_t> current_;  // the readers at the row last given
    bool started_ = false;
    uint32_t row_ = 0;
    const std::vector<uint32_t>* matched_ = nullptr;
    std::vector<uint32_t> joined_;  // a row's matches from several runs
};

// The runs at `paths` merged into one new run at `into`; or the same of
// files of the run's folder, by name.
void merge_runs(const std::vector<std::string>& paths, const std::string& into);
void merge_runs(const SpillFolder& folder, const std::vector<std::string>& names,
                const std::string& into);

}  // namespace quorvel::core
