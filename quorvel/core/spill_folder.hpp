// A run's own temporary folder: made private inside a given folder, and
// removed with everything the run put in it however the run ends.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::core {

class SpillFolder {
public:
    // Inside `parent` (empty: $TMPDIR, else /tmp). Throws SpillFailure
    // (naming the parent) when the folder cannot be made.
    explicit SpillFolder(const std::string& parent);
    ~SpillFolder();
    SpillFolder(const SpillFolder&) = delete;
    SpillFolder& operator=(const SpillFolder&) = delete;

    const std::string& path() const noexcept { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

}  // namespace quorvel::core
