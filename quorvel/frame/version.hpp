// Interpreter version texts, compared by their major.minor part.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::frame {

// "3.11" of "3.11.7 (main, ...)": everything before the second dot.
inline std::string major_minor(std::string_view version) {
    std::size_t first = version.find('.');
    if (first == std::string_view::npos) return std::string(version);
    std::size_t second = version.find_first_not_of("0123456789", first + 1);
    return std::string(version.substr(0, second));
}

}  // namespace quorvel::frame
