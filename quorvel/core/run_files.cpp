#include "run_files.hpp"

#include "spill.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::core {

namespace {

constexpr uint64_t run_magic = 0x3130736e75525651u;  // "QVRuns01"
constexpr std::size_t buffer_bytes = std::size_t{1} << 18;

// A new file written through a buffer; a failed write names the file.
class RunWriter {
public:
    explicit RunWriter(OpenFile file)
        : path_(std::move(file.path)), buffer_(new char[buffer_bytes]), fd_(file.fd.release()) {}
    ~RunWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;

    void put(const void* data, std::size_t size) {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            if (used_ == buffer_bytes) flush();
            std::size_t part = std::min(size, buffer_bytes - used_);
            std::memcpy(buffer_.get() + used_, bytes, part);
            used_ += part;
            bytes += part;
            size -= part;
        }
    }
    void put_u32(uint32_t value) { put(&value, sizeof value); }
    void put_u64(uint64_t value) { put(&value, sizeof value); }
    void put_row(uint32_t row, const uint32_t* matched, std::size_t found) {
        put_u32(row);
        put_u32(static_cast<uint32_t>(found));
        put(matched, found * sizeof(uint32_t));
    }
    // Closes the file, `rows` written over the count of rows after the magic.
    void close(uint64_t rows) {
        flush();
        if (::pwrite(fd_, &rows, sizeof rows, sizeof run_magic) != sizeof rows)
            throw SpillFailure{path_, errno ? errno : EIO};
        close();
    }
    void close() {
        flush();
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw SpillFailure{path_, errno};
    }

private:
    void flush() {
        if (const int error = write_all(fd_, buffer_.get(), used_)) throw SpillFailure{path_, error};
        used_ = 0;
    }

    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    int fd_;
};

}  // namespace

void write_run(const std::vector<Matches>& parts, const std::string& path) {
    write_run(parts, open_new(path));
}

void write_run(const std::vector<Matches>& parts, OpenFile file) {
    struct Entry {
        uint32_t row;
        uint32_t part;
        std::size_t i;
    };
    std::vector<Entry> entries;
    for (std::size_t p = 0; p < parts.size(); ++p)
        for (std::size_t i = 0; i < parts[p].members.size(); ++i)
            entries.push_back({parts[p].members[i], static_cast<uint32_t>(p), i});
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.row < b.row; });
    RunWriter out(std::move(file));
    out.put_u64(run_magic);
    out.put_u64(entries.size());
    for (const Entry& entry : entries) {
        const Matches& part = parts[entry.part];
        out.put_row(entry.row, part.matched.data() + part.offsets[entry.i], part.found(entry.i));
    }
    out.close();
}

RunReader::RunReader(const std::string& path) : RunReader(open_for_reading(path)) {}

RunReader::RunReader(OpenFile file)
    : path_(std::move(file.path)), fd_(std::move(file.fd)), buffer_(new char[buffer_bytes]) {
    uint64_t magic = 0;
    read(&magic, sizeof magic);
    if (magic != run_magic) throw SpillFailure{path_, 0};
    read(&rows_, sizeof rows_);
    left_ = rows_;
}

bool RunReader::next() {
    // The stored count decides where the run ends, not the end of the file, so a file cut short
    // throws instead of passing for a shorter run.
    if (left_ == 0) return false;
    --left_;
    uint32_t found = 0;
    read(&row_, sizeof row_);
    read(&found, sizeof found);
    // The list is overwritten by each call, so a caller must be done with one row before asking
    // for the next.
    matched_.resize(found);
    read(matched_.data(), found * sizeof(uint32_t));
    return true;
}

void RunReader::read(void* data, std::size_t size) {
    char* into = static_cast<char*>(data);
    while (size > 0) {
        if (begin_ == end_) {
            ssize_t got = ::read(fd_.get(), buffer_.get(), buffer_bytes);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw SpillFailure{path_, got < 0 ? errno : 0};  // 0: cut short
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        std::size_t part = std::min(size, end_ - begin_);
        std::memcpy(into, buffer_.get() + begin_, part);
        begin_ += part;
        into += part;
        size -= part;
    }
}

RunMerge::RunMerge(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) add(open_for_reading(path));
}

RunMerge::RunMerge(const SpillFolder& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) add(folder.open(name));
}

void RunMerge::add(OpenFile file) {
    readers_.push_back(std::make_unique<RunReader>(std::move(file)));
}

namespace {

// The heap's top is the reader with the lowest row.
struct LaterRow {
    const std::vector<std::unique_ptr<RunReader>>& readers;
    bool operator()(std::size_t a, std::size_t b) const noexcept {
        return readers[a]->row() > readers[b]->row();
    }
};

}  // namespace

void RunMerge::advance(std::size_t reader) {
    if (!readers_[reader]->next()) return;
    heap_.push_back(reader);
    std::push_heap(heap_.begin(), heap_.end(), LaterRow{readers_});
}

bool RunMerge::next() {
    const LaterRow later{readers_};
    if (!started_) {
        started_ = true;
        for (std::size_t r = 0; r < readers_.size(); ++r) advance(r);
    } else {
        for (std::size_t r : current_) advance(r);
    }
    current_.clear();
    if (heap_.empty()) return false;
    do {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        current_.push_back(heap_.back());
        heap_.pop_back();
    } while (!heap_.empty() && readers_[heap_.front()]->row() == readers_[current_[0]]->row());
    row_ = readers_[current_[0]]->row();
    if (current_.size() == 1) {
        matched_ = &readers_[current_[0]]->matched();
        return true;
    }
    joined_.clear();
    for (std::size_t r : current_) {
        const std::vector<uint32_t>& part = readers_[r]->matched();
        const std::size_t middle = joined_.size();
        joined_.insert(joined_.end(), part.begin(), part.end());
        std::inplace_merge(joined_.begin(), joined_.begin() + static_cast<std::ptrdiff_t>(middle),
                           joined_.end());
    }
    matched_ = &joined_;
    return true;
}

namespace {

void write_merged_runs(RunMerge& runs, OpenFile into) {
    RunWriter out(std::move(into));
    out.put_u64(run_magic);
    out.put_u64(0);  // the rows, once they are known
    uint64_t rows = 0;
    for (; runs.next(); ++rows) out.put_row(runs.row(), runs.matched().data(), runs.matched().size());
    out.close(rows);
}

}  // namespace

void merge_runs(const std::vector<std::string>& paths, const std::string& into) {
    RunMerge runs(paths);
    write_merged_runs(runs, open_new(into));
}

void merge_runs(const SpillFolder& folder, const std::vector<std::string>& names,
                const std::string& into) {
    RunMerge runs(folder, names);
    write_merged_runs(runs, folder.create(into));
}

}  // namespace quorvel::core
