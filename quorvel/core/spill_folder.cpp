#include "spill_folder.hpp"

#include "spill.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace quorvel::core {

namespace {

std::string default_parent() {
    const char* given = std::getenv("TMPDIR");
    return given && *given ? given : "/tmp";
}

}  // namespace

SpillFolder::SpillFolder(const std::string& given) {
    const std::string parent = given.empty() ? default_parent() : given;
    std::string pattern = parent + "/quorvel-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw SpillFailure{parent, errno};
    path_ = name.data();
}

// Only the run writes in its folder, and only plain files; their names
// are gathered first, as a folder read while it changes may skip some.
SpillFolder::~SpillFolder() {
    if (DIR* folder = ::opendir(path_.c_str())) {
        std::vector<std::string> names;
        try {
            while (const dirent* entry = ::readdir(folder))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
        } catch (...) {  // no memory for more names: those gathered go at least
        }
        for (const std::string& name : names) ::unlinkat(::dirfd(folder), name.c_str(), 0);
        ::closedir(folder);
    }
    ::rmdir(path_.c_str());
}

std::string SpillFolder::file(std::string_view name) const {
    std::string path = path_;
    path += '/';
    path += name;
    return path;
}

}  // namespace quorvel::core
