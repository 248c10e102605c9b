// The parallel parts of the engine's core at their edges: where a byte
// range starts, shards counted apart against the whole, the task runner.
#include "../../quorvel/core/counting.hpp"
#include "../../quorvel/core/parallel_read.hpp"
#include "../../quorvel/core/refusal.hpp"
#include "../../quorvel/core/shards.hpp"
#include "../../quorvel/core/thread_pool.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int passed = 0;
int failed = 0;
bool current_ok = true;

void expect(bool ok, const char* what, int line) {
    if (ok) return;
    current_ok = false;
    std::printf("FAIL line %d: %s\n", line, what);
}

void run(void (*test)()) {
    current_ok = true;
    test();
    ++(current_ok ? passed : failed);
}
#define EXPECT(cond) expect((cond), #cond, __LINE__)

using namespace quorvel::core;

// A temporary file holding `text`, open for reading.
struct TempFile {
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/quorvel-parallel-XXXXXX";
        fd = ::mkstemp(name);
        path = name;
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    int fd;
    std::string path;
};

void test_range_start() {
    const std::string text = "ab\ncd\n\nefgh";  // newlines at 2, 5, 6; no last newline
    TempFile file(text);
    const uint64_t size = text.size();
    struct Case {
        uint64_t offset, start;
    } cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 6}, {5, 6}, {6, 7}, {7, size}, {10, size},
                 {size, size}};
    for (const Case& c : cases) EXPECT(range_start(file.fd, c.offset, size) == c.start);
    // A line longer than one read block.
    std::string long_line(10000, 'x');
    TempFile longer(long_line + "\nz\n");
    EXPECT(range_start(longer.fd, 1, long_line.size() + 3) == long_line.size() + 1);
}

TranscriptTable table_of(const std::vector<std::vector<uint64_t>>& transcripts,
                         const std::vector<uint32_t>& chroms) {
    TranscriptTable table;
    table.chrom_names = {"c0", "c1"};
    table.sample_names = {"s"};
    for (std::size_t t = 0; t < transcripts.size(); ++t) {
        std::string id = std::to_string(t);
        table.ids.add(id);
        table.sample.push_back(0);
        table.strand.push_back('+');
        for (uint64_t start : transcripts[t]) {
            table.exon_chrom.push_back(chroms[t]);
            table.exon_start.push_back(start);
            table.exon_end.push_back(start + 50);
        }
        table.exon_begin.push_back(table.exon_start.size());
    }
    return table;
}

void test_shards_equal_the_whole() {
    std::vector<std::vector<uint64_t>> transcripts;
    std::vector<uint32_t> chroms;
    unsigned seed = 5;
    for (int t = 0; t < 3000; ++t) {
        seed = seed * 1103515245u + 12345u;
        std::size_t exons = 1 + (seed >> 16) % 3;
        std::vector<uint64_t> starts;
        uint64_t at = 100 + (seed >> 8) % 400;
        for (std::size_t e = 0; e < exons; ++e, at += 100 + (seed >> (e + 3)) % 7) starts.push_back(at);
        transcripts.push_back(starts);
        chroms.push_back((seed >> 20) % 2);
    }
    TranscriptTable table = table_of(transcripts, chroms);
    Unwatched unwatched;
    Matches whole = count_all(table, unwatched);
    for (unsigned jobs : {1u, 2u, 7u}) {
        Matches sharded = count_sharded(table, jobs, [](double) {});
        EXPECT(sharded.offsets == whole.offsets);
        EXPECT(sharded.matched == whole.matched);
    }
    std::vector<std::vector<uint32_t>> shards = make_shards(table);
    EXPECT(shards.size() == 6);  // 1 to 3 exons on two chromosomes
    for (const std::vector<uint32_t>& shard : shards)
        for (uint32_t row : shard) EXPECT(shard_key(table, row) == shard_key(table, shard[0]));
}

void test_tasks() {
    std::atomic<int> ran{0};
    std::vector<std::exception_ptr> failures;
    run_tasks(50, 4,
              [&](std::size_t i, Checkpoint&) {
                  ++ran;
                  if (i == 7 || i == 30) throw std::runtime_error("task");
              },
              [] {}, failures);
    EXPECT(ran == 50);
    EXPECT(failures.size() == 50 && failures[7] && failures[30] && !failures[8]);
    // A watcher that stops the work: every task sees it at its checkpoint.
    std::atomic<int> stopped{0};
    bool thrown = false;
    try {
        run_tasks(8, 4,
                  [&](std::size_t, Checkpoint& checkpoint) {
                      try {
                          for (;;) {
                              checkpoint.pass(Stage::counting, -1.0);
                              ::usleep(1000);
                          }
                      } catch (const Stopped&) {
                          ++stopped;
                          throw;
                      }
                  },
                  [] { throw std::logic_error("stop"); }, failures);
    } catch (const std::logic_error&) {
        thrown = true;
    }
    EXPECT(thrown);
    EXPECT(stopped >= 1 && stopped <= 4);
    run_tasks(0, 3, [](std::size_t, Checkpoint&) {}, [] {}, failures);
    EXPECT(failures.empty());
}

}  // namespace

int main() {
    run(test_range_start);
    run(test_shards_equal_the_whole);
    run(test_tasks);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
