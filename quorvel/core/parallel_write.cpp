#include "parallel_write.hpp"

#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace quorvel::core {

void write_table_parallel(const TranscriptTable& table, const Matches& matches,
                          TableOptions options, BufferedWriter& out, unsigned jobs,
                          const std::function<void(double)>& watch) {
    write_header(out);
    // Runs of rows small enough that a few at a time stay in memory.
    constexpr std::size_t run_rows = std::size_t{1} << 15;
    const std::size_t runs = (table.size() + run_rows - 1) / run_rows;
    const std::size_t batch = std::max<std::size_t>(1, std::size_t{jobs} * 4);
    std::vector<std::string> texts(batch);
    for (std::size_t first_run = 0; first_run < runs; first_run += batch) {
        std::size_t count = std::min(batch, runs - first_run);
        run_all(count, jobs,
                [&](std::size_t i, Checkpoint& checkpoint) {
                    std::size_t run = first_run + i;
                    std::size_t first = run * run_rows;
                    std::size_t last = std::min(table.size(), first + run_rows);
                    texts[i].clear();
                    BufferedWriter text(texts[i]);
                    write_rows(table, matches, options, first, last, text, checkpoint);
                    text.flush();
                },
                [&] { watch(double(first_run) / double(runs)); });
        for (std::size_t i = 0; i < count; ++i) out.put(texts[i]);
    }
    out.flush();
}

}  // namespace quorvel::core
