#define PCRE2_CODE_UNIT_WIDTH 8
#include "samples.hpp"

#include "sample_name.hpp"

#include <new>
#include <pcre2.h>

namespace quorvel::core {

// Frees whatever was built if the constructor throws midway; both PCRE2 calls accept null.
struct SampleNamer::Regex {
    pcre2_code* code = nullptr;
    pcre2_match_data* match = nullptr;
    ~Regex() {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "unknown error";
    return reinterpret_cast<const char*>(buffer);
}

}  // namespace

SampleNamer::SampleNamer(const std::string& pattern) {
    if (pattern.empty()) return;
    auto regex = std::make_unique<Regex>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Identifiers are UTF-8 as a rule; bytes that are not match nothing,
    // instead of failing the whole run.
    regex->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!regex->code)
        throw PatternError{pcre2_message(error) + " at position " + std::to_string(offset)};
    uint32_t groups = 0;
    pcre2_pattern_info(regex->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (groups < 1) throw PatternError{"it has no group: put the sample in (...)"};
    pcre2_jit_compile(regex->code, PCRE2_JIT_COMPLETE);  // without JIT it still matches
    regex->match = pcre2_match_data_create_from_pattern(regex->code, nullptr);
    if (!regex->match) throw std::bad_alloc();
    regex_ = std::move(regex);
}

SampleNamer::~SampleNamer() = default;

bool SampleNamer::name_in(std::string_view id, std::string_view& name) {
    if (!regex_) {
        auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
        auto length = sample_name_length(id.data(), id.size(), is_digit);
        if (!length || *length == 0) return false;
        name = id.substr(0, *length);
        return true;
    }
    int status = pcre2_match(regex_->code, reinterpret_cast<PCRE2_SPTR>(id.data()), id.size(), 0,
                             0, regex_->match, nullptr);
    if (status == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    if (status < 0 && status != PCRE2_ERROR_NOMATCH) throw SampleMatchFailure{pcre2_message(status)};
    if (status < 2) return false;  // no match, or group 1 not set
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(regex_->match);
    if (ovector[2] == PCRE2_UNSET || ovector[3] <= ovector[2]) return false;
    name = id.substr(ovector[2], ovector[3] - ovector[2]);
    return true;
}

// An id is the name's index in names_, so the map and the list must grow together. last_ starts
// out of range, which sends the first call to the map.
uint32_t SampleIds::id_of(std::string_view name) {
    if (last_ < names_.size() && names_[last_] == name) return last_;  // as a rule, runs of one sample
    auto [at, added] = ids_.try_emplace(std::string(name), static_cast<uint32_t>(names_.size()));
    if (added) names_.emplace_back(name);
    return last_ = at->second;
}

}  // namespace quorvel::core
