#include "shards.hpp"

#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <unordered_map>

namespace quorvel::core {

std::vector<std::vector<uint32_t>> make_shards(const TranscriptTable& table) {
    std::vector<std::vector<uint32_t>> shards;
    std::unordered_map<uint64_t, uint32_t> shard_of;
    uint64_t last_key = UINT64_MAX;
    uint32_t last_shard = 0;
    for (std::size_t row = 0; row < table.size(); ++row) {
        uint64_t key = shard_key(table, row);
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

Matches merge_matches(std::size_t rows, std::vector<Matches>& shards) {
    Matches all;
    all.offsets.assign(rows + 1, 0);
    for (const Matches& shard : shards)
        for (std::size_t i = 0; i < shard.members.size(); ++i)
            all.offsets[shard.members[i] + 1] = shard.found(i);
    std::partial_sum(all.offsets.begin(), all.offsets.end(), all.offsets.begin());
    all.matched.resize(all.offsets[rows]);
    for (Matches& shard : shards) {
        for (std::size_t i = 0; i < shard.members.size(); ++i)
            std::copy(shard.matched.begin() + static_cast<std::ptrdiff_t>(shard.offsets[i]),
                      shard.matched.begin() + static_cast<std::ptrdiff_t>(shard.offsets[i + 1]),
                      all.matched.begin() +
                          static_cast<std::ptrdiff_t>(all.offsets[shard.members[i]]));
        shard = Matches{};
    }
    all.members.resize(rows);
    std::iota(all.members.begin(), all.members.end(), 0u);
    return all;
}

Matches count_sharded(const TranscriptTable& table, unsigned jobs,
                      const std::function<void(double)>& watch) {
    std::vector<std::vector<uint32_t>> members = make_shards(table);
    // The largest first, so that no thread is left with a large one at the end.
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].size() > members[b].size();
    });
    std::vector<Matches> shards(members.size());
    std::atomic<std::size_t> counted{0};
    const double rows = table.size() ? double(table.size()) : 1.0;
    run_all(order.size(), jobs,
            [&](std::size_t i, Checkpoint& checkpoint) {
                std::size_t s = order[i];
                std::size_t size = members[s].size();
                shards[s] = count_shard(table, std::move(members[s]), checkpoint);
                counted += size;
            },
            [&] { watch(double(counted.load()) / rows); });
    return merge_matches(table.size(), shards);
}

}  // namespace quorvel::core
