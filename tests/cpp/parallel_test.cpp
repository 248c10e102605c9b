// The parallel parts of the engine's core at their edges: where a byte
// range starts, shards counted apart against the whole under every rule
// (keys cut by position at their tolerance), the task runner.
#include "check.hpp"
#include "../../quorvel/core/bulk_memory.hpp"
#include "../../quorvel/core/counting.hpp"
#include "../../quorvel/core/engine_run.hpp"
#include "../../quorvel/core/parallel_read.hpp"
#include "../../quorvel/core/errors.hpp"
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

using quorvel::check::run;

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
                         const std::vector<uint32_t>& chroms,
                         const std::vector<unsigned char>& strands = {}) {
    TranscriptTable table;
    table.chrom_names = {"c0", "c1"};
    table.sample_names = {"s"};
    for (std::size_t t = 0; t < transcripts.size(); ++t) {
        std::string id = std::to_string(t);
        table.ids.add(id);
        table.sample.push_back(0);
        table.strand.push_back(strands.empty() ? '+' : strands[t]);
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
    const Rule ends;
    std::vector<std::vector<uint32_t>> shards = make_shards(table, ends);
    EXPECT(shards.size() == 6);  // 1 to 3 exons on two chromosomes
    for (const std::vector<uint32_t>& shard : shards)
        for (uint32_t row : shard)
            EXPECT(shard_key(table, row, ends) == shard_key(table, shard[0], ends));
}

// Crowded transcripts on mixed strands whose exon ends drift: under every
// rule and shift, shards cut into pieces of a few rows (and whole) count
// what the whole table counts.
void test_rules_sharded_and_cut() {
    std::vector<std::vector<uint64_t>> transcripts;
    std::vector<uint32_t> chroms;
    std::vector<unsigned char> strands;
    const unsigned char strand_of[] = {'+', '-', '.', '?'};
    unsigned seed = 11;
    for (int t = 0; t < 1500; ++t) {
        seed = seed * 1103515245u + 12345u;
        std::size_t exons = 1 + (seed >> 16) % 3;
        std::vector<uint64_t> starts;
        uint64_t at = 100 + (seed >> 8) % 60;
        for (std::size_t e = 0; e < exons; ++e, at += 100 + (seed >> (e + 3)) % 5) starts.push_back(at);
        transcripts.push_back(starts);
        chroms.push_back((seed >> 20) % 2);
        strands.push_back(strand_of[(seed >> 24) % 4]);
    }
    TranscriptTable table = table_of(transcripts, chroms, strands);
    Unwatched unwatched;
    const Rule rules[] = {{RuleKind::ends, 0, 4, 5},    {RuleKind::ends, 9, 4, 5},
                          {RuleKind::ends, 30, 4, 5},   {RuleKind::introns, 0, 4, 5},
                          {RuleKind::introns, 3, 4, 5}, {RuleKind::introns, 2, 1, 2}};
    for (const Rule& rule : rules) {
        Matches whole = count_all(table, unwatched, rule);
        for (std::size_t max_rows : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            Matches sharded = count_sharded(table, 3, [](double) {}, max_rows, rule);
            EXPECT(sharded.offsets == whole.offsets);
            EXPECT(sharded.matched == whole.matched);
        }
        for (const std::vector<uint32_t>& shard : make_shards(table, rule))
            for (uint32_t row : shard)
                EXPECT(shard_key(table, row, rule) == shard_key(table, shard[0], rule));
    }
}

// A key cut between two rows exactly max_shift apart at the position the
// rule bounds (the first exon's start under ends, its end under introns):
// each piece holds the other row, and the pair is found both ways; one
// base further they are cut apart and match no more.
void test_cut_at_the_tolerance() {
    struct Case {
        Rule rule;
        uint64_t second_start, second_first_end;
        bool match;
    } cases[] = {
        {{RuleKind::ends, 9, 4, 5}, 109, 159, true},
        {{RuleKind::ends, 9, 4, 5}, 110, 160, false},
        {{RuleKind::ends, 0, 4, 5}, 101, 151, false},
        // Under introns the outer start is free: only the first exon's end counts.
        {{RuleKind::introns, 4, 4, 5}, 10, 154, true},
        {{RuleKind::introns, 4, 4, 5}, 10, 155, false},
    };
    for (const Case& c : cases) {
        TranscriptTable table;
        table.chrom_names = {"c"};
        table.sample_names = {"s"};
        const uint64_t firsts[][2] = {{100, 150}, {c.second_start, c.second_first_end}};
        for (int t = 0; t < 2; ++t) {
            table.ids.add(std::to_string(t));
            table.sample.push_back(0);
            table.strand.push_back('+');
            const uint64_t shift = c.second_first_end - 150;  // the same on every later exon
            const uint64_t exons[][2] = {{firsts[t][0], firsts[t][1]},
                                         {300 + (t ? shift : 0), 400 + (t ? shift : 0)}};
            for (const auto& exon : exons) {
                table.exon_chrom.push_back(0);
                table.exon_start.push_back(exon[0]);
                table.exon_end.push_back(exon[1]);
            }
            table.exon_begin.push_back(table.exon_start.size());
        }
        std::vector<ShardPiece> pieces = cut_shard(table, {0, 1}, 1, c.rule);
        EXPECT(pieces.size() == 2);
        for (const ShardPiece& piece : pieces)
            if (c.match) EXPECT(piece.counted.size() == 2);
        Matches sharded = count_sharded(table, 2, [](double) {}, 1, c.rule);
        EXPECT(sharded.found(0) == (c.match ? 2u : 1u));
        EXPECT(sharded.found(1) == (c.match ? 2u : 1u));
    }
    // Single-exon keys under introns are never cut: overlap by a share of
    // the longer one bounds no distance of positions.
    TranscriptTable single = table_of({{100}, {5000}, {9000}}, {0, 0, 0});
    const Rule introns{RuleKind::introns, 0, 4, 5};
    EXPECT(cut_shard(single, {0, 1, 2}, 1, introns).size() == 1);
    EXPECT(cut_shard(single, {0, 1, 2}, 1, Rule{}).size() == 3);
    // Rows at the top position: answered by the last piece, and within the
    // tolerance of the piece before.
    TranscriptTable top = table_of({{1}, {2}, {3}}, {0, 0, 0});
    top.exon_start = {UINT64_MAX - 20, UINT64_MAX - 5, UINT64_MAX};
    top.exon_end = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    EXPECT(cut_shard(top, {0, 1, 2}, 1, Rule{}).size() == 3);
    Matches cut = count_sharded(top, 2, [](double) {}, 1, Rule{});
    EXPECT(cut.found(0) == 1 && cut.found(1) == 2 && cut.found(2) == 2);
}

// A table large enough to be cut into pieces of rows on threads: its keys,
// matches and summary as one thread finds them.
void test_pieces_of_rows_on_threads() {
    std::vector<std::vector<uint64_t>> transcripts;
    std::vector<uint32_t> chroms;
    std::vector<unsigned char> strands;
    unsigned seed = 23;
    for (int t = 0; t < 30000; ++t) {
        seed = seed * 1103515245u + 12345u;
        std::size_t exons = 1 + (seed >> 16) % 4;
        std::vector<uint64_t> starts;
        uint64_t at = 100 + (seed >> 8) % 3000;
        for (std::size_t e = 0; e < exons; ++e, at += 100 + (seed >> (e + 3)) % 5) starts.push_back(at);
        transcripts.push_back(starts);
        chroms.push_back((seed >> 20) % 2);
        strands.push_back((seed >> 24) % 2 ? '+' : '-');
    }
    Outcome one;
    one.table = table_of(transcripts, chroms, strands);
    one.table.sample_names = {"a", "b", "c"};
    for (std::size_t t = 0; t < one.table.size(); ++t) one.table.sample[t] = (t * 7) % 3;
    Unwatched unwatched;
    for (const Rule& rule : {Rule{}, Rule{RuleKind::introns, 0, 4, 5}}) {
        const std::vector<std::vector<uint32_t>> shards = make_shards(one.table, rule);
        for (unsigned jobs : {2u, 7u}) EXPECT(make_shards(one.table, rule, jobs) == shards);
        one.matches = count_all(one.table, unwatched, rule);
        summarise(one);
        for (unsigned jobs : {2u, 7u}) {
            Outcome many;
            many.table = one.table;
            many.matches = count_sharded(many.table, jobs, [](double) {}, 0, rule);
            EXPECT(many.matches.offsets == one.matches.offsets);
            EXPECT(many.matches.matched == one.matches.matched);
            EXPECT(many.matches.members == one.matches.members);
            summarise(many, jobs);
            EXPECT(many.per_sample == one.per_sample);
            EXPECT(many.by_sample_count == one.by_sample_count);
        }
    }
}

// Growing keeps what was there and adds zeros; giving pages back touches
// nothing outside the arrays given (here small arrays allocated between
// them), whatever their sizes and alignments.
void test_growth_and_release() {
    std::vector<std::vector<uint64_t>> large;
    std::vector<std::vector<uint32_t>> small;
    std::string text(1000, 'x');
    for (std::size_t i = 0; i < 12; ++i) {
        small.emplace_back(3 + i % 5, static_cast<uint32_t>(i * 7 + 1));
        large.emplace_back(1 + i * 40000 + i % 3, uint64_t{i} + 1);
    }
    Growth growth;
    for (std::size_t i = 0; i < large.size(); ++i) growth.add(large[i], large[i].size() * 2 + 13);
    growth.add(text, 3 << 20);
    growth.run(4, [] {});
    for (std::size_t i = 0; i < large.size(); ++i) {
        const std::size_t before = (large[i].size() - 13) / 2;
        bool kept = true, zeros = true;
        for (std::size_t k = 0; k < large[i].size(); ++k) {
            if (k < before && large[i][k] != i + 1) kept = false;
            if (k >= before && large[i][k] != 0) zeros = false;
        }
        EXPECT(kept && zeros);
    }
    EXPECT(text.size() == (3u << 20) && text.compare(0, 1000, std::string(1000, 'x')) == 0 &&
           text.find_first_not_of('\0', 1000) == std::string::npos);
    for (bool here : {false, true}) {
        Release release;
        for (std::size_t i = here; i < large.size(); i += 2) release.add(large[i]);
        release.add(text);
        if (here)
            release.run_here();
        else
            release.run(3);
    }
    for (std::size_t i = 0; i < small.size(); ++i)
        EXPECT(small[i] == std::vector<uint32_t>(3 + i % 5, static_cast<uint32_t>(i * 7 + 1)));
    large.clear();
    text = std::string();
    std::vector<uint64_t> again(1 << 20, 5);  // the allocator still works
    EXPECT(again[12345] == 5);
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
    run(test_rules_sharded_and_cut);
    run(test_cut_at_the_tolerance);
    run(test_pieces_of_rows_on_threads);
    run(test_growth_and_release);
    run(test_tasks);
    return quorvel::check::report();
}
