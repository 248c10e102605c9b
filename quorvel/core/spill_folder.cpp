#include "spill_folder.hpp"

#include "spill.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::core {

OpenFile open_for_writing(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw SpillFailure{path, errno};
    return {std::move(fd), path};
}

OpenFile open_new(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw SpillFailure{path, errno};
    return {std::move(fd), path};
}

OpenFile open_for_reading(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw SpillFailure{path, errno};
    return {std::move(fd), path};
}

void Notices::add(std::string line) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    } catch (...) {  // no memory for the line: it cannot be kept
    }
}

std::vector<std::string> Notices::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
}

namespace {

std::string default_parent() {
    const char* given = std::getenv("TMPDIR");
    return given && *given ? given : "/tmp";
}

// A folder as mkdtemp makes it for this process.
bool made_here(const struct stat& status) noexcept {
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 07777) == 0700;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The parent is held open so that the folder is checked and removed by
// its name there; the folder is held open so that nothing put in its
// place can take the run's files or be emptied by it.
SpillFolder::SpillFolder(const std::string& given, Notices* notices) : notices_(notices) {
    const std::string parent = given.empty() ? default_parent() : given;
    // O_PATH: a parent the run may write in but not list will do.
    parent_ = Descriptor(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent_) throw SpillFailure{parent, errno};
    std::string pattern = parent + "/quorvel-XXXXXX";
    std::vector<char> made(pattern.begin(), pattern.end());
    made.push_back('\0');
    if (!::mkdtemp(made.data())) throw SpillFailure{parent, errno};
    path_ = made.data();
    name_ = path_.substr(path_.size() - std::strlen("quorvel-XXXXXX"));
    folder_ = Descriptor(
        ::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!folder_) {
        // Out of descriptors, say: the empty folder just made goes again,
        // but nothing else that may stand under its name by now.
        const int error = errno;
        if (::fstatat(parent_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            made_here(status))
            ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
        throw SpillFailure{path_, error};
    }
    // Swapped between its making and its opening: not the run's to use.
    if (::fstat(folder_.get(), &status) != 0 || !made_here(status))
        throw SpillFailure{path_, EPERM};
}

SpillFolder::~SpillFolder() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        names.swap(names_);
    }
    for (const std::string& name : names) ::unlinkat(folder_.get(), name.c_str(), 0);
    struct stat held, named;
    const bool same = ::fstat(folder_.get(), &held) == 0 &&
                      ::fstatat(parent_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      same_file(held, named);
    if (!same) {
        tell(path_ + ": no longer the folder this run made; left as it is");
        return;
    }
    if (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0)
        tell(path_ + ": left in place: " + std::strerror(errno));
}

void SpillFolder::tell(const std::string& line) const noexcept {
    if (notices_) {
        notices_->add(line);
        return;
    }
    try {
        const std::string shown = "quorvel: " + line + "\n";
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, shown.data(), shown.size());
    } catch (...) {  // no memory for the line
    }
}

void SpillFolder::claim(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.emplace_back(name);
}

std::string SpillFolder::file(std::string_view name) const {
    claim(name);
    std::string path = path_;
    path += '/';
    path += name;
    return path;
}

OpenFile SpillFolder::create(const std::string& name) const {
    claim(name);
    Descriptor fd(::openat(folder_.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw SpillFailure{path_ + "/" + name, errno};
    return {std::move(fd), path_ + "/" + name};
}

OpenFile SpillFolder::open(const std::string& name) const {
    Descriptor fd(::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw SpillFailure{path_ + "/" + name, errno};
    return {std::move(fd), path_ + "/" + name};
}

void SpillFolder::remove(const std::string& name) const noexcept {
    ::unlinkat(folder_.get(), name.c_str(), 0);
}

uint64_t SpillFolder::size(const std::string& name) const noexcept {
    struct stat status;
    return ::fstatat(folder_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
               ? static_cast<uint64_t>(status.st_size)
               : 0;
}

}  // namespace quorvel::core
