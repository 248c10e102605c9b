// Sample names: taken from transcript identifiers, by the module's rule
// (<sample>.<n>.<n>) or by a regular expression whose group 1 is the
// sample, and numbered in the order first seen.
#pragma once

#include "errors.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::core {

class SampleNamer {
public:
    // The module's rule when `pattern` is empty; throws PatternError.
    explicit SampleNamer(const std::string& pattern);
    ~SampleNamer();
    SampleNamer(const SampleNamer&) = delete;
    SampleNamer& operator=(const SampleNamer&) = delete;

    // Whether `id` names a sample; if so, `name` is it. Throws
    // SampleMatchFailure when the pattern cannot tell.
    bool name_in(std::string_view id, std::string_view& name);

private:
    struct Regex;
    std::unique_ptr<Regex> regex_;
};

class SampleIds {
public:
    explicit SampleIds(std::vector<std::string>& names) : names_(names) {}
    uint32_t id_of(std::string_view name);

private:
    std::vector<std::string>& names_;
    std::unordered_map<std::string, uint32_t> ids_;
    uint32_t last_ = UINT32_MAX;
};

}  // namespace quorvel::core
