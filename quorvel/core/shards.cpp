#include "shards.hpp"

#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace quorvel::core {

namespace {

struct KeyHash {
    std::size_t operator()(const ShardKey& key) const noexcept {
        uint64_t mixed = (uint64_t{key.exon_count} << 32 | key.chrom) * 0x9e3779b97f4a7c15u;
        return static_cast<std::size_t>(mixed ^ (mixed >> 29) ^ static_cast<uint64_t>(key.strand));
    }
};

}  // namespace

std::vector<std::vector<uint32_t>> make_shards(const TranscriptTable& table, const Rule& rule) {
    std::vector<std::vector<uint32_t>> shards;
    std::unordered_map<ShardKey, uint32_t, KeyHash> shard_of;
    std::optional<ShardKey> last_key;
    uint32_t last_shard = 0;
    for (std::size_t row = 0; row < table.size(); ++row) {
        const ShardKey key = shard_key(table, row, rule);
        if (key != last_key) {
            auto [at, added] = shard_of.try_emplace(key, static_cast<uint32_t>(shards.size()));
            if (added) shards.emplace_back();
            last_key = key;
            last_shard = at->second;
        }
        shards[last_shard].push_back(static_cast<uint32_t>(row));
    }
    return shards;
}

Matches merge_matches(std::size_t rows, std::vector<Matches>& shards, unsigned jobs,
                      const std::function<void()>& watch) {
    Matches all;
    all.offsets.assign(rows + 1, 0);
    for (const Matches& shard : shards)
        for (std::size_t i = 0; i < shard.members.size(); ++i)
            all.offsets[shard.members[i] + 1] = shard.found(i);
    std::partial_sum(all.offsets.begin(), all.offsets.end(), all.offsets.begin());
    all.matched.resize(all.offsets[rows]);
    auto copy = [&](std::size_t s, Checkpoint&) {
        Matches& shard = shards[s];
        for (std::size_t i = 0; i < shard.members.size(); ++i)
            std::copy(shard.matched.begin() + static_cast<std::ptrdiff_t>(shard.offsets[i]),
                      shard.matched.begin() + static_cast<std::ptrdiff_t>(shard.offsets[i + 1]),
                      all.matched.begin() +
                          static_cast<std::ptrdiff_t>(all.offsets[shard.members[i]]));
        shard = Matches{};
    };
    if (jobs > 1) {
        run_all(shards.size(), jobs, copy, watch);
    } else {
        Unwatched unwatched;
        for (std::size_t s = 0; s < shards.size(); ++s) copy(s, unwatched);
    }
    all.members.resize(rows);
    std::iota(all.members.begin(), all.members.end(), 0u);
    return all;
}

std::vector<ShardPiece> cut_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                                  std::size_t max_rows, const Rule& rule) {
    std::vector<ShardPiece> pieces;
    // A shard's rows share the exon count, so its first row tells for all.
    if (max_rows == 0 || members.size() <= max_rows || !may_split(table, members[0], rule)) {
        pieces.push_back({std::move(members)});
        return pieces;
    }
    std::vector<std::pair<uint64_t, uint32_t>> by_position;
    by_position.reserve(members.size());
    for (uint32_t row : members) by_position.emplace_back(split_position(table, row, rule), row);
    members = {};
    std::sort(by_position.begin(), by_position.end());
    const std::size_t n = by_position.size();
    std::size_t first = 0;
    while (first < n) {
        // A piece ends where the position changes, never between equal ones.
        std::size_t last = std::min(n, first + max_rows);
        while (last < n && by_position[last].first == by_position[last - 1].first) ++last;
        ShardPiece piece;
        piece.whole = false;
        piece.from = first == 0 ? 0 : by_position[first].first;
        piece.to = last == n ? UINT64_MAX : by_position[last].first;
        // Rows within the tolerance on either side: the possible matches.
        const uint64_t tolerance = split_tolerance(rule);
        uint64_t low = piece.from > tolerance ? piece.from - tolerance : 0;
        uint64_t high = piece.to > UINT64_MAX - tolerance ? UINT64_MAX : piece.to + tolerance;
        std::size_t begin = first;
        while (begin > 0 && by_position[begin - 1].first >= low) --begin;
        std::size_t end = last;
        while (end < n && by_position[end].first < high) ++end;
        for (std::size_t i = begin; i < end; ++i) piece.counted.push_back(by_position[i].second);
        std::sort(piece.counted.begin(), piece.counted.end());
        pieces.push_back(std::move(piece));
        first = last;
    }
    return pieces;
}

namespace {

// The matches of the rows a piece answers for, alone.
Matches answered(const TranscriptTable& table, const ShardPiece& piece, Matches counted,
                 const Rule& rule) {
    if (piece.whole) return counted;
    Matches kept;
    for (std::size_t i = 0; i < counted.members.size(); ++i) {
        uint32_t row = counted.members[i];
        uint64_t at = split_position(table, row, rule);
        if (at < piece.from || at >= piece.to) continue;
        kept.members.push_back(row);
        kept.matched.insert(kept.matched.end(),
                            counted.matched.begin() + static_cast<std::ptrdiff_t>(counted.offsets[i]),
                            counted.matched.begin() +
                                static_cast<std::ptrdiff_t>(counted.offsets[i + 1]));
        kept.offsets.push_back(kept.matched.size());
    }
    return kept;
}

}  // namespace

Matches count_piece(const TranscriptTable& table, const ShardPiece& piece, Checkpoint& checkpoint,
                    const Rule& rule) {
    return answered(table, piece, count_shard(table, piece.counted, checkpoint, rule), rule);
}

std::vector<ShardPiece> plan_pieces(const TranscriptTable& table, unsigned jobs,
                                    std::size_t max_rows, const Rule& rule) {
    // Without a bound, a key larger than a thread's share is cut too, so
    // that one large key does not keep the others waiting.
    if (max_rows == 0)
        max_rows = std::max<std::size_t>(std::size_t{1} << 16, table.size() / (std::size_t{jobs} * 2));
    std::vector<ShardPiece> pieces;
    for (std::vector<uint32_t>& members : make_shards(table, rule))
        for (ShardPiece& piece : cut_shard(table, std::move(members), max_rows, rule))
            pieces.push_back(std::move(piece));
    // The largest first, so that no thread is left with a large one at the end.
    std::stable_sort(pieces.begin(), pieces.end(), [](const ShardPiece& a, const ShardPiece& b) {
        return a.counted.size() > b.counted.size();
    });
    return pieces;
}

Matches count_sharded(const TranscriptTable& table, unsigned jobs,
                      const std::function<void(double)>& watch, std::size_t max_rows,
                      const Rule& rule) {
    std::vector<ShardPiece> pieces = plan_pieces(table, jobs, max_rows, rule);
    std::vector<Matches> shards(pieces.size());
    std::atomic<std::size_t> counted{0};
    const double rows = table.size() ? double(table.size()) : 1.0;
    run_all(pieces.size(), jobs,
            [&](std::size_t i, Checkpoint& checkpoint) {
                std::size_t size = pieces[i].counted.size();
                shards[i] = count_piece(table, pieces[i], checkpoint, rule);
                pieces[i] = ShardPiece{};
                counted += size;
            },
            [&] { watch(std::min(1.0, double(counted.load()) / rows)); });
    return merge_matches(table.size(), shards, jobs, [&] { watch(1.0); });
}

}  // namespace quorvel::core
