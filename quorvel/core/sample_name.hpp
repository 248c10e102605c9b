// The sample name that the module's own sample pattern, (.*)\.\d+\.\d+,
// takes from the start of a transcript identifier, found over its code
// units without the interpreter.
#pragma once

#include <cstddef>
#include <optional>

namespace quorvel::core {

// Whether ".<digits>.<digit>" starts at `dot`.
template <class Unit, class IsDigit>
constexpr bool opens_version(const Unit* text, std::size_t length, std::size_t dot,
                             IsDigit is_digit) {
    std::size_t after = dot + 1;
    while (after < length && is_digit(text[after])) ++after;
    return after > dot + 1 && after + 1 < length && text[after] == '.' &&
           is_digit(text[after + 1]);
}

// Length of the pattern's group 1 when it matches at the start of `text`,
// nothing when it does not. As the regular expression engine finds it: `.`
// stops at the first line feed, the greedy group ends at the last dot
// before it that opens ".<digits>.<digit>" (the digits cannot hold a line
// feed or a dot, so their end is never in doubt). `is_digit` is the
// engine's \d, any Unicode decimal digit.
template <class Unit, class IsDigit>
constexpr std::optional<std::size_t> sample_name_length(const Unit* text, std::size_t length,
                                                        IsDigit is_digit) {
    std::size_t line_end = 0;
    while (line_end < length && text[line_end] != '\n') ++line_end;
    for (std::size_t dot = line_end; dot-- > 0;)
        if (text[dot] == '.' && opens_version(text, length, dot, is_digit)) return dot;
    return std::nullopt;
}

}  // namespace quorvel::core
