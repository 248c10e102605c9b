// One GTF input read into the transcript table: its lines parsed, its
// exons grouped by the transcript that their transcript_id names, wherever
// they stand, and put in ascending genomic order.
#pragma once

#include "byte_input.hpp"
#include "checkpoint.hpp"
#include "samples.hpp"
#include "transcript_table.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorvel::core {

// Chromosome names numbered in the order first seen, over all inputs.
class ChromosomeIds {
public:
    explicit ChromosomeIds(std::vector<std::string>& names) : names_(names) {}
    uint32_t id_of(std::string_view name) {
        if (last_ < names_.size() && names_[last_] == name) return last_;
        // Most files have few chromosomes: looked through before hashing.
        for (uint32_t i = 0; i < names_.size() && i < few; ++i)
            if (names_[i] == name) return last_ = i;
        auto [at, added] =
            ids_.try_emplace(std::string(name), static_cast<uint32_t>(names_.size()));
        if (added) names_.emplace_back(name);
        return last_ = at->second;
    }

private:
    static constexpr uint32_t few = 32;
    std::vector<std::string>& names_;
    std::unordered_map<std::string, uint32_t> ids_;
    uint32_t last_ = UINT32_MAX;
};

// Where each transcript's sample comes from: the whole input is one sample,
// or each identifier names its own.
struct SampleSource {
    SampleNamer* namer = nullptr;  // null: every transcript is sample `fixed`
    SampleIds* ids = nullptr;
    uint32_t fixed = 0;
};

// The share of all input read, for progress: bytes of earlier inputs plus
// this one's, over the total (0 when a size is unknown).
struct ReadShare {
    uint64_t before = 0;
    uint64_t total = 0;
};

// Appends the input's transcripts to `table`; throws Refusal (with
// `input`), InputFailure, InputRefusal or whatever `checkpoint` throws.
void read_gtf(ByteInput& in, std::size_t input, TranscriptTable& table,
              ChromosomeIds& chromosomes, SampleSource samples, Checkpoint& checkpoint,
              ReadShare share);

}  // namespace quorvel::core
