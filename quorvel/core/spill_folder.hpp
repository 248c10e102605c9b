// A run's own temporary folder: made private inside a given folder, its
// files made and opened relative to the folder's own descriptor, and
// removed, name by name, however the run ends. A folder whose path no
// longer names it (swapped for a link or another folder while the run
// went on) is left as it is, with a line saying so.
#pragma once

#include "file_io.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// A file open for the run: its descriptor, and its path for messages.
struct OpenFile {
    Descriptor fd;
    std::string path;
};

// A file opened by its path, for core users that are handed paths (a
// cluster's workers): for writing (replacing one there: a task may run
// again), new (never one that is there), or to read. Throw SpillFailure
// naming the path.
OpenFile open_for_writing(const std::string& path);
OpenFile open_new(const std::string& path);
OpenFile open_for_reading(const std::string& path);

// Lines for the person running the command, gathered wherever the run
// ends (unwinding included) and shown once it is over.
class Notices {
public:
    void add(std::string line) noexcept;
    std::vector<std::string> take();

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class SpillFolder {
public:
    // Inside `parent` (empty: $TMPDIR, else /tmp). Throws SpillFailure
    // (naming the parent) when the folder cannot be made. A folder left in
    // place at the end is told to `notices`, or to standard error without.
    explicit SpillFolder(const std::string& parent, Notices* notices = nullptr);
    ~SpillFolder();
    SpillFolder(const SpillFolder&) = delete;
    SpillFolder& operator=(const SpillFolder&) = delete;

    const std::string& path() const noexcept { return path_; }

    // The path of `name` in the folder, for processes that get paths only
    // (a cluster's workers); the name is the run's, removed with it.
    std::string file(std::string_view name) const;

    // A new file of the run (never through a link, never one that is
    // there), for writing; or one of its files, to read. Both relative to
    // the folder's descriptor. Throw SpillFailure naming the file.
    OpenFile create(const std::string& name) const;
    OpenFile open(const std::string& name) const;

    // A file of the run removed now, its bytes needed no more.
    void remove(const std::string& name) const noexcept;

    // Bytes in a file of the run (0 if it cannot be told).
    uint64_t size(const std::string& name) const noexcept;

private:
    void claim(std::string_view name) const;
    void tell(const std::string& line) const noexcept;

    std::string path_;
    std::string name_;          // in the parent
    Descriptor parent_;
    Descriptor folder_;
    Notices* notices_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> names_;  // every file name the run gave out
};

}  // namespace quorvel::core
