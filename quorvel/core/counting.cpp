#include "counting.hpp"

#include "coordinates.hpp"
#include "match_index.hpp"

#include <numeric>

namespace quorvel::core {

namespace {

bool same_transcript(const TranscriptTable& table, std::size_t p, std::size_t q) noexcept {
    std::size_t a = table.exon_begin[p], b = table.exon_begin[q];
    for (std::size_t n = table.exon_count(p); n > 0; --n, ++a, ++b)
        if (!same_exon(static_cast<int32_t>(table.exon_chrom[a]), table.exon_start[a],
                       table.exon_end[a], static_cast<int32_t>(table.exon_chrom[b]),
                       table.exon_start[b], table.exon_end[b]))
            return false;
    return true;
}

}  // namespace

Matches count_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                    Checkpoint& checkpoint) {
    Matches result;
    std::vector<MatchKey> keys;
    keys.reserve(members.size());
    for (uint32_t t : members) {
        std::size_t e = table.exon_begin[t];
        keys.push_back({static_cast<uint32_t>(table.exon_count(t)),
                        static_cast<int32_t>(table.exon_chrom[e]), table.exon_start[e],
                        table.exon_end[e]});
    }
    MatchIndex index(keys);
    keys = {};
    result.offsets.reserve(members.size() + 1);
    result.matched.reserve(members.size());
    std::vector<std::size_t> found;
    auto equal = [&](std::size_t p, std::size_t q) {
        return same_transcript(table, members[p], members[q]);
    };
    for (std::size_t p = 0; p < members.size(); ++p) {
        index.matches(p, equal, found);
        for (std::size_t q : found) result.matched.push_back(members[q]);
        result.offsets.push_back(result.matched.size());
        if ((p & 4095) == 0) checkpoint.pass(Stage::counting, double(p) / double(members.size()));
    }
    result.members = std::move(members);
    return result;
}

Matches count_all(const TranscriptTable& table, Checkpoint& checkpoint) {
    std::vector<uint32_t> rows(table.size());
    std::iota(rows.begin(), rows.end(), 0u);
    return count_shard(table, std::move(rows), checkpoint);
}

}  // namespace quorvel::core
