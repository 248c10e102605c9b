#include "shards.hpp"

#include "bulk_memory.hpp"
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

namespace {

// The rows [first, last) by key: each key's rows in a list of its own, the
// keys in the order of their first row.
struct ChunkShards {
    std::vector<ShardKey> keys;
    std::vector<uint32_t> counts;  // by key
    std::vector<uint32_t> key_of;  // by row of the chunk
};

template <class Rows>
ChunkShards chunk_shards(const Rows& rows, std::size_t first, std::size_t last) {
    ChunkShards chunk;
    chunk.key_of.resize(last - first);
    std::unordered_map<ShardKey, uint32_t, KeyHash> key_of;
    std::optional<ShardKey> last_key;
    uint32_t last_index = 0;
    for (std::size_t row = first; row < last; ++row) {
        const ShardKey key = rows.key(row);
        if (key != last_key) {
            auto [at, added] = key_of.try_emplace(key, static_cast<uint32_t>(chunk.keys.size()));
            if (added) {
                chunk.keys.push_back(key);
                chunk.counts.push_back(0);
            }
            last_key = key;
            last_index = at->second;
        }
        chunk.key_of[row - first] = last_index;
        ++chunk.counts[last_index];
    }
    return chunk;
}

// Splits `count` items into pieces for up to `jobs` threads: piece i is
// [i * size, min(count, (i + 1) * size)).
std::size_t piece_size(std::size_t count, unsigned jobs, std::size_t fewest = 4096) {
    const std::size_t pieces = std::max<std::size_t>(1, std::size_t{jobs} * 4);
    return std::max(fewest, (count + pieces - 1) / pieces);
}

template <class Rows>
std::vector<std::vector<uint32_t>> make_shards_of(const Rows& table, unsigned jobs,
                                                  const std::function<void()>& watch) {
    // Each chunk of rows sorted out by key on a thread of its own; the keys
    // then numbered in the order of their first row, and the rows of each
    // chunk put in their place in their key's list.
    const std::size_t rows = table.size();
    const std::size_t size = piece_size(rows, jobs);
    const std::size_t chunks = (rows + size - 1) / size;
    std::vector<ChunkShards> parts(chunks);
    run_all(chunks, jobs,
            [&](std::size_t c, Checkpoint&) {
                parts[c] = chunk_shards(table, c * size, std::min(rows, (c + 1) * size));
            },
            watch);
    std::unordered_map<ShardKey, uint32_t, KeyHash> shard_of;
    std::vector<uint32_t> shard_rows;
    std::vector<std::vector<uint32_t>> shard_index(chunks);  // by chunk and key
    std::vector<std::vector<uint32_t>> at(chunks);            // where its rows go
    for (std::size_t c = 0; c < chunks; ++c) {
        const ChunkShards& part = parts[c];
        for (std::size_t k = 0; k < part.keys.size(); ++k) {
            auto [found, added] =
                shard_of.try_emplace(part.keys[k], static_cast<uint32_t>(shard_rows.size()));
            if (added) shard_rows.push_back(0);
            shard_index[c].push_back(found->second);
            at[c].push_back(shard_rows[found->second]);
            shard_rows[found->second] += part.counts[k];
        }
    }
    std::vector<std::vector<uint32_t>> shards(shard_rows.size());
    const std::size_t shard_tasks = std::min<std::size_t>(shards.size(), std::size_t{jobs} * 4);
    run_all(shard_tasks, jobs,
            [&](std::size_t task, Checkpoint&) {
                for (std::size_t s = task; s < shards.size(); s += shard_tasks)
                    shards[s].resize(shard_rows[s]);
            },
            watch);
    run_all(chunks, jobs,
            [&](std::size_t c, Checkpoint&) {
                const ChunkShards& part = parts[c];
                std::vector<uint32_t>& next = at[c];
                const std::size_t first = c * size;
                for (std::size_t i = 0; i < part.key_of.size(); ++i) {
                    const uint32_t k = part.key_of[i];
                    shards[shard_index[c][k]][next[k]++] = static_cast<uint32_t>(first + i);
                }
            },
            watch);
    return shards;
}

}  // namespace

std::vector<std::vector<uint32_t>> make_shards(const TranscriptTable& table, const Rule& rule,
                                               unsigned jobs, const std::function<void()>& watch) {
    return make_shards_of(TableRows(table, rule), jobs, watch);
}

Matches merge_matches(std::size_t rows, std::vector<Matches>& shards, unsigned jobs,
                      const std::function<void()>& watch) {
    Matches all;
    std::size_t matched = 0;
    for (const Matches& shard : shards) matched += shard.matched.size();
    Growth growth;
    growth.add(all.offsets, rows + 1);
    growth.add(all.matched, matched);
    growth.add(all.members, rows);
    growth.run(jobs, watch);
    // Each row's count of matches, then their offsets by a sum over pieces
    // of rows, each piece summed on a thread of its own.
    run_all(shards.size(), jobs,
            [&](std::size_t s, Checkpoint&) {
                const Matches& shard = shards[s];
                for (std::size_t i = 0; i < shard.members.size(); ++i)
                    all.offsets[shard.members[i] + 1] = shard.found(i);
            },
            watch);
    const std::size_t size = piece_size(rows, jobs);
    const std::size_t pieces = (rows + size - 1) / size;
    std::vector<std::size_t> before(pieces + 1, 0);
    run_all(pieces, jobs,
            [&](std::size_t p, Checkpoint&) {
                const std::size_t last = std::min(rows, (p + 1) * size);
                std::size_t sum = 0;
                for (std::size_t row = p * size; row < last; ++row) sum += all.offsets[row + 1];
                before[p + 1] = sum;
            },
            watch);
    std::partial_sum(before.begin(), before.end(), before.begin());
    run_all(pieces, jobs,
            [&](std::size_t p, Checkpoint&) {
                const std::size_t last = std::min(rows, (p + 1) * size);
                std::size_t sum = before[p];
                for (std::size_t row = p * size; row < last; ++row) {
                    sum += all.offsets[row + 1];
                    all.offsets[row + 1] = sum;
                    all.members[row] = static_cast<uint32_t>(row);
                }
            },
            watch);
    run_all(shards.size(), jobs,
            [&](std::size_t s, Checkpoint&) {
                Matches& shard = shards[s];
                for (std::size_t i = 0; i < shard.members.size(); ++i)
                    std::copy(shard.matched.begin() + static_cast<std::ptrdiff_t>(shard.offsets[i]),
                              shard.matched.begin() + static_cast<std::ptrdiff_t>(shard.offsets[i + 1]),
                              all.matched.begin() +
                                  static_cast<std::ptrdiff_t>(all.offsets[shard.members[i]]));
                shard = Matches{};
            },
            watch);
    return all;
}

namespace {

template <class Rows>
std::vector<ShardPiece> cut_shard_of(const Rows& rows, std::vector<uint32_t> members,
                                     std::size_t max_rows) {
    std::vector<ShardPiece> pieces;
    // A shard's rows share the exon count, so its first row tells for all.
    if (max_rows == 0 || members.size() <= max_rows || !rows.splits(members[0])) {
        pieces.push_back({std::move(members)});
        return pieces;
    }
    std::vector<std::pair<uint64_t, uint32_t>> by_position;
    by_position.reserve(members.size());
    for (uint32_t row : members) by_position.emplace_back(rows.position(row), row);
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
        // The next piece's position is above this one's, so at least 1.
        piece.to = last == n ? UINT64_MAX : by_position[last].first - 1;
        // Rows within the tolerance on either side: the possible matches
        // (as distances, which cannot pass the top of the positions).
        const uint64_t tolerance = split_tolerance(rows.rule());
        std::size_t begin = first;
        while (begin > 0 && piece.from - by_position[begin - 1].first <= tolerance) --begin;
        std::size_t end = last;
        while (end < n && by_position[end].first - piece.to <= tolerance) ++end;
        for (std::size_t i = begin; i < end; ++i) piece.counted.push_back(by_position[i].second);
        std::sort(piece.counted.begin(), piece.counted.end());
        pieces.push_back(std::move(piece));
        first = last;
    }
    return pieces;
}

}  // namespace

std::vector<ShardPiece> cut_shard(const TranscriptTable& table, std::vector<uint32_t> members,
                                  std::size_t max_rows, const Rule& rule) {
    return cut_shard_of(TableRows(table, rule), std::move(members), max_rows);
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
        if (at < piece.from || at > piece.to) continue;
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
                    const Rule& rule, const PairBound* bound) {
    if (!bound)
        return answered(table, piece, count_shard(table, piece.counted, checkpoint, rule), rule);
    const PairBound answering{bound->most_pairs, [&](Matches&& part) {
                                  Matches kept = answered(table, piece, std::move(part), rule);
                                  if (!kept.members.empty()) bound->hand_on(std::move(kept));
                              }};
    return answered(table, piece, count_shard(table, piece.counted, checkpoint, rule, &answering),
                    rule);
}

namespace {

template <class Rows>
std::vector<ShardPiece> plan_pieces_of(const Rows& table, unsigned jobs, std::size_t max_rows,
                                       const std::function<void()>& watch) {
    // Without a bound, a key larger than a thread's share is cut too, so
    // that one large key does not keep the others waiting.
    if (max_rows == 0)
        max_rows = std::max<std::size_t>(std::size_t{1} << 16, table.size() / (std::size_t{jobs} * 2));
    std::vector<std::vector<uint32_t>> shards = make_shards_of(table, jobs, watch);
    std::vector<std::vector<ShardPiece>> cut(shards.size());
    // The largest shards first, each cut on a thread of its own.
    std::vector<uint32_t> by_size(shards.size());
    std::iota(by_size.begin(), by_size.end(), 0u);
    std::stable_sort(by_size.begin(), by_size.end(), [&](uint32_t a, uint32_t b) {
        return shards[a].size() > shards[b].size();
    });
    run_all(shards.size(), jobs,
            [&](std::size_t i, Checkpoint&) {
                const uint32_t s = by_size[i];
                cut[s] = cut_shard_of(table, std::move(shards[s]), max_rows);
            },
            watch);
    std::vector<ShardPiece> pieces;
    for (std::vector<ShardPiece>& some : cut)
        for (ShardPiece& piece : some) pieces.push_back(std::move(piece));
    // The largest first, so that no thread is left with a large one at the end.
    std::stable_sort(pieces.begin(), pieces.end(), [](const ShardPiece& a, const ShardPiece& b) {
        return a.counted.size() > b.counted.size();
    });
    return pieces;
}

}  // namespace

std::vector<ShardPiece> plan_pieces(const TranscriptTable& table, unsigned jobs,
                                    std::size_t max_rows, const Rule& rule,
                                    const std::function<void()>& watch) {
    return plan_pieces_of(TableRows(table, rule), jobs, max_rows, watch);
}

std::vector<ShardPiece> plan_pieces(const SpannedRows& rows, unsigned jobs, std::size_t max_rows,
                                    const std::function<void()>& watch) {
    return plan_pieces_of(rows, jobs, max_rows, watch);
}

Matches count_sharded(const TranscriptTable& table, unsigned jobs,
                      const std::function<void(double)>& watch, std::size_t max_rows,
                      const Rule& rule) {
    std::vector<ShardPiece> pieces = plan_pieces(table, jobs, max_rows, rule, [&] { watch(0.0); });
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
