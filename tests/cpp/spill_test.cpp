// Counting spilled to disk at its edges: run files written sorted by row
// and merged back by row (one run, several interleaved, empty ones, runs
// merged into runs), files that are not whole, the run's own folder made
// and removed, a spilled run's table against the one made in memory, and
// exons written to disk while reading.
#include "check.hpp"
#include "../../quorvel/core/counting.hpp"
#include "../../quorvel/core/engine_run.hpp"
#include "../../quorvel/core/errors.hpp"
#include "../../quorvel/core/run_files.hpp"
#include "../../quorvel/core/spill.hpp"
#include "../../quorvel/core/spill_folder.hpp"
#include "../../quorvel/core/spill_run.hpp"
#include "../../quorvel/core/table_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using quorvel::check::run;

using namespace quorvel::core;

// Matches of `rows`, row r matching r and r + 1000 (as many as r % 3 + 1).
Matches part_of(const std::vector<uint32_t>& rows) {
    Matches part;
    for (uint32_t row : rows) {
        part.members.push_back(row);
        for (uint32_t k = 0; k <= row % 3; ++k) part.matched.push_back(row + 1000 * k);
        part.offsets.push_back(part.matched.size());
    }
    return part;
}

std::vector<uint32_t> expected_matches(uint32_t row) {
    std::vector<uint32_t> matched;
    for (uint32_t k = 0; k <= row % 3; ++k) matched.push_back(row + 1000 * k);
    return matched;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// Rows 0 .. n - 1 of the merged runs, each with its matches, and nothing more.
bool merges_to(const std::vector<std::string>& paths, uint32_t n) {
    RunMerge merged(paths);
    for (uint32_t row = 0; row < n; ++row)
        if (!merged.next() || merged.row() != row || merged.matched() != expected_matches(row))
            return false;
    return !merged.next();
}

void test_one_run_sorted_by_row() {
    SpillFolder folder("");
    // Parts answering for interleaved rows, each in its own order.
    std::vector<Matches> parts = {part_of({5, 1, 9}), part_of({0, 2}), part_of({8, 3, 4, 7, 6})};
    const std::string path = folder.file("run");
    write_run(parts, path);
    RunReader reader(path);
    EXPECT(reader.rows() == 10);
    for (uint32_t row = 0; row < 10; ++row) {
        EXPECT(reader.next());
        EXPECT(reader.row() == row);
        EXPECT(reader.matched() == expected_matches(row));
    }
    EXPECT(!reader.next());
    EXPECT(!reader.next());
    // A run is a new file: never one written over.
    bool refused = false;
    try {
        write_run(parts, path);
    } catch (const SpillFailure& failure) {
        refused = failure.path == path && failure.error == EEXIST;
    }
    EXPECT(refused);
}

void test_runs_merged_by_row() {
    SpillFolder folder("");
    // Rows dealt to runs unevenly; one run empty, one a single row.
    std::vector<std::vector<uint32_t>> dealt(5);
    for (uint32_t row = 0; row < 3000; ++row)
        dealt[row == 1234 ? 3 : row % 7 < 4 ? 0 : row % 7 < 6 ? 1 : 4].push_back(row);
    std::vector<std::string> paths;
    for (std::size_t r = 0; r < dealt.size(); ++r) {
        paths.push_back(folder.file("run-" + std::to_string(r)));
        write_run({part_of(dealt[r])}, paths.back());
    }
    EXPECT(dealt[2].empty() && dealt[3].size() == 1);
    EXPECT(merges_to(paths, 3000));
    // Merged into one run, then merged again with nothing beside it.
    const std::string merged = folder.file("merged");
    merge_runs(paths, merged);
    EXPECT(merges_to({merged}, 3000));
    EXPECT(merges_to({merged, paths[2]}, 3000));
    EXPECT(merges_to({}, 0));
}

void test_runs_not_whole() {
    SpillFolder folder("");
    const std::string path = folder.file("run");
    write_run({part_of({0, 1, 2, 3})}, path);
    struct stat status;
    ::stat(path.c_str(), &status);
    struct Case {
        off_t size;
        bool at_open;  // fails when opened, else while read
    } cases[] = {{0, true}, {7, true}, {15, true}, {16, false}, {20, false},
                 {status.st_size - 1, false}};
    for (const Case& c : cases) {
        const std::string cut = folder.file("cut-" + std::to_string(c.size));
        std::FILE* in = std::fopen(path.c_str(), "rb");
        std::FILE* out = std::fopen(cut.c_str(), "wb");
        for (off_t i = 0; i < c.size; ++i) std::fputc(std::fgetc(in), out);
        std::fclose(in);
        std::fclose(out);
        bool opened = false, failed = false;
        try {
            RunReader reader(cut);
            opened = true;
            while (reader.next()) {
            }
        } catch (const SpillFailure& failure) {
            failed = failure.error == 0 && failure.path == cut;
        }
        EXPECT(failed);
        EXPECT(opened == !c.at_open);
    }
    // Not a run at all; no file.
    const std::string other = folder.file("other");
    std::FILE* out = std::fopen(other.c_str(), "wb");
    std::fputs("QVPiece2 and more bytes", out);
    std::fclose(out);
    int errors[2] = {-1, -1};
    const std::string paths[2] = {other, folder.file("missing")};
    for (int i = 0; i < 2; ++i) {
        try {
            RunReader reader(paths[i]);
        } catch (const SpillFailure& failure) {
            errors[i] = failure.error;
        }
    }
    EXPECT(errors[0] == 0);
    EXPECT(errors[1] == ENOENT);
}

void test_folder_made_and_removed() {
    char parent_name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(parent_name) != nullptr);
    const std::string parent = parent_name;
    std::string made;
    {
        SpillFolder folder(parent);
        made = folder.path();
        EXPECT(made.compare(0, parent.size() + 9, parent + "/quorvel-") == 0);
        struct stat status;
        EXPECT(::stat(made.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
        EXPECT((status.st_mode & 0777) == 0700);  // the run's alone
        for (const char* name : {"piece-0", "run-0", "run-1"}) {
            std::FILE* out = std::fopen(folder.file(name).c_str(), "wb");
            std::fputs("x", out);
            std::fclose(out);
        }
        EXPECT(names_in(made).size() == 3);
        SpillFolder beside(parent);  // a second run's own
        EXPECT(beside.path() != made);
    }
    EXPECT(!exists(made));
    EXPECT(names_in(parent).empty());
    EXPECT(::rmdir(parent.c_str()) == 0);
    // Inside a folder that is not there.
    std::string failed_parent;
    int error = 0;
    try {
        SpillFolder folder(parent);
    } catch (const SpillFailure& failure) {
        failed_parent = failure.path;
        error = failure.error;
    }
    EXPECT(failed_parent == parent);
    EXPECT(error == ENOENT);
}

// A new parent folder for a test, as mkdtemp makes it.
std::string new_parent() {
    char name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(name) != nullptr);
    return name;
}

void write_text(const std::string& path, const std::string& text) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT(out != nullptr);
    if (!out) return;
    std::fputs(text.c_str(), out);
    std::fclose(out);
}

std::string text_of(const std::string& path) {
    std::string text;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(in)) != EOF;) text += static_cast<char>(c);
        std::fclose(in);
    }
    return text;
}

int error_of(void (*attempt)(const SpillFolder&), const SpillFolder& folder) {
    try {
        attempt(folder);
    } catch (const SpillFailure& failure) {
        return failure.error;
    }
    return 0;
}

// Files made, read, measured and removed by name through the folder; a
// name there already, or a link, is never written through.
void test_folder_files_by_name() {
    const std::string parent = new_parent();
    const std::string outside = parent + "/outside";
    write_text(outside, "not the run's\n");
    {
        Notices notices;
        SpillFolder folder(parent, &notices);
        OpenFile made = folder.create("piece-0");
        EXPECT(made.path == folder.path() + "/piece-0");
        EXPECT(::write(made.fd.get(), "abc", 3) == 3);
        made.fd.reset();
        EXPECT(folder.size("piece-0") == 3);
        OpenFile read = folder.open("piece-0");
        char got[4] = {};
        EXPECT(::read(read.fd.get(), got, sizeof got) == 3 && std::string(got) == "abc");
        EXPECT(error_of([](const SpillFolder& f) { f.create("piece-0"); }, folder) == EEXIST);
        EXPECT(::symlink(outside.c_str(), (folder.path() + "/run-0").c_str()) == 0);
        EXPECT(error_of([](const SpillFolder& f) { f.create("run-0"); }, folder) == EEXIST);
        EXPECT(error_of([](const SpillFolder& f) { f.open("run-0"); }, folder) == ELOOP);
        EXPECT(error_of([](const SpillFolder& f) { f.open("missing"); }, folder) == ENOENT);
        folder.remove("piece-0");
        EXPECT(names_in(folder.path()) == std::vector<std::string>{"run-0"});
        EXPECT(notices.take().empty());
    }
    // A name given out goes at the end whatever stands under it: the link,
    // not what it points to.
    EXPECT(names_in(parent) == std::vector<std::string>{"outside"});
    EXPECT(text_of(outside) == "not the run's\n");
    EXPECT(::unlink(outside.c_str()) == 0 && ::rmdir(parent.c_str()) == 0);
}

// The folder's path taken over while the run goes on (renamed away, a link
// to a folder of decoys or another folder put in its place): the run's
// files still go to its own folder, only they are removed, the decoys and
// whatever stands in its place are left, and one line says so.
void test_folder_swapped_while_running() {
    enum class Swap { link, folder, nothing };
    for (Swap swap : {Swap::link, Swap::folder, Swap::nothing}) {
        const std::string parent = new_parent();
        const std::string decoys = parent + "/decoys", away = parent + "/away";
        EXPECT(::mkdir(decoys.c_str(), 0700) == 0);
        const std::vector<std::string> decoy_names = {"exons", "piece-0", "run-1", "keep"};
        for (const std::string& name : decoy_names) write_text(decoys + "/" + name, name);
        Notices notices;
        std::string path;
        {
            SpillFolder folder(parent, &notices);
            path = folder.path();
            folder.create("exons");
            EXPECT(::rename(path.c_str(), away.c_str()) == 0);
            if (swap == Swap::link) EXPECT(::symlink(decoys.c_str(), path.c_str()) == 0);
            if (swap == Swap::folder) {
                EXPECT(::mkdir(path.c_str(), 0700) == 0);
                write_text(path + "/piece-0", "in its place");
            }
            folder.create("run-0");
            write_run({part_of({0, 1})}, folder.create("run-1"));
            EXPECT(RunReader(folder.open("run-1")).rows() == 2);
            EXPECT(names_in(away).size() == 3);
        }
        for (const std::string& name : decoy_names) EXPECT(text_of(decoys + "/" + name) == name);
        EXPECT(names_in(away).empty());  // the run's own, emptied and left
        const std::vector<std::string> lines = notices.take();
        EXPECT(lines == std::vector<std::string>{
                            path + ": no longer the folder this run made; left as it is"});
        if (swap == Swap::folder) {
            EXPECT(text_of(path + "/piece-0") == "in its place");
            ::unlink((path + "/piece-0").c_str());
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
        for (const std::string& name : decoy_names) ::unlink((decoys + "/" + name).c_str());
        EXPECT(::rmdir(decoys.c_str()) == 0 && ::rmdir(away.c_str()) == 0);
        EXPECT(::rmdir(parent.c_str()) == 0);
    }
}

// A file the run did not make keeps its folder, which is left with a line
// saying why.
void test_folder_with_a_stranger_left() {
    const std::string parent = new_parent();
    Notices notices;
    std::string path;
    {
        SpillFolder folder(parent, &notices);
        path = folder.path();
        folder.create("piece-0");
        write_text(path + "/stranger", "x");
    }
    EXPECT(names_in(path) == std::vector<std::string>{"stranger"});
    EXPECT(notices.take() ==
           std::vector<std::string>{path + ": left in place: " + std::strerror(ENOTEMPTY)});
    EXPECT(::unlink((path + "/stranger").c_str()) == 0 && ::rmdir(path.c_str()) == 0);
    EXPECT(::rmdir(parent.c_str()) == 0);
}

TranscriptTable crowded_table() {
    TranscriptTable table;
    table.chrom_names = {"c0", "c1"};
    table.sample_names = {"a", "b", "c"};
    const unsigned char strand_of[] = {'+', '-', '.', '?'};
    unsigned seed = 17;
    for (int t = 0; t < 900; ++t) {
        seed = seed * 1103515245u + 12345u;
        table.ids.add(std::to_string(t));
        table.sample.push_back((seed >> 12) % 3);
        table.strand.push_back(strand_of[(seed >> 24) % 4]);
        const uint32_t chrom = (seed >> 20) % 2;
        std::size_t exons = 1 + (seed >> 16) % 3;
        uint64_t at = 100 + (seed >> 8) % 60;
        for (std::size_t e = 0; e < exons; ++e, at += 100 + (seed >> (e + 3)) % 5) {
            table.exon_chrom.push_back(chrom);
            table.exon_start.push_back(at);
            table.exon_end.push_back(at + 40 + (seed >> (e + 5)) % 9);
        }
        table.exon_begin.push_back(table.exon_start.size());
    }
    return table;
}

// The table and summary that a spilled run writes, and the matches it
// keeps, are those of the run in memory, for pieces and batches of every
// size, threads and rules; nothing is left in the folder's parent.
void test_spilled_run_equals_memory() {
    char parent_name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(parent_name) != nullptr);
    const Rule rules[] = {{RuleKind::ends, 9, 4, 5}, {RuleKind::ends, 0, 4, 5},
                          {RuleKind::introns, 3, 4, 5}, {RuleKind::introns, 0, 1, 2}};
    for (const Rule& rule : rules) {
        Outcome memory;
        memory.table = crowded_table();
        Unwatched unwatched;
        memory.matches = count_all(memory.table, unwatched, rule);
        summarise(memory);
        const TableOptions options{true, "quorvel test"};
        std::string expected;
        {
            BufferedWriter out(expected);
            write_table(memory.table, memory.matches, options, out, unwatched);
        }
        struct Spill {
            uint64_t memory, shard_rows, spill_rows;
            unsigned jobs;
        } spills[] = {{1, 0, 0, 1},    {1, 5, 0, 3},    {1 << 30, 0, 1000, 2},
                      {1 << 30, 7, 40, 4}, {1 << 30, 1, 1, 2}, {1 << 30, 3, 2, 1}};
        for (const Spill& spill : spills) {
            Job job;
            job.rule = rule;
            job.memory = spill.memory;
            job.tuning.shard_rows = spill.shard_rows;
            job.tuning.spill_rows = spill.spill_rows;
            job.jobs = spill.jobs;
            job.tmp = parent_name;
            Outcome spilled;
            spilled.table = crowded_table();
            EXPECT(spill_needed(job, spilled.table));
            std::string written;
            {
                BufferedWriter out(written);
                count_spilled(job, spilled, &out, options, true, unwatched);
            }
            EXPECT(written == expected);
            EXPECT(spilled.matches.offsets == memory.matches.offsets);
            EXPECT(spilled.matches.matched == memory.matches.matched);
            EXPECT(spilled.matches.members == memory.matches.members);
            EXPECT(spilled.per_sample == memory.per_sample);
            EXPECT(spilled.by_sample_count == memory.by_sample_count);
            EXPECT(spilled.table.exon_start.empty() && spilled.spans.size() == 900);
            EXPECT(names_in(parent_name).empty());
        }
    }
    // Within the bound, or without one, nothing spills.
    Job job;
    TranscriptTable table = crowded_table();
    EXPECT(!spill_needed(job, table));
    job.memory = uint64_t{1} << 30;
    EXPECT(!spill_needed(job, table));
    EXPECT(::rmdir(parent_name) == 0);
}

// A failure inside the folder names the folder, which is gone.
void test_spilled_failure_names_the_folder() {
    char parent_name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(parent_name) != nullptr);
    const std::string parent = parent_name;
    // A checkpoint that takes the run's files away once the counting is
    // over, before the runs are merged.
    class Removing final : public Checkpoint {
    public:
        explicit Removing(const std::string& parent) : parent_(parent) {}

    protected:
        void report(Stage stage, double) override {
            if (stage != Stage::writing || ++reports_ != 1) return;
            for (const std::string& name : names_in(parent_)) {
                const std::string folder = parent_ + "/" + name;
                for (const std::string& inner : names_in(folder))
                    ::unlink((folder + "/" + inner).c_str());
            }
        }

    private:
        std::string parent_;
        int reports_ = 0;
    };
    Job job;
    job.memory = 1;
    job.tmp = parent;
    job.tuning.shard_rows = 5;
    Outcome outcome;
    outcome.table = crowded_table();
    Removing removing(parent);
    std::string path;
    int error = 0;
    try {
        count_spilled(job, outcome, nullptr, TableOptions{}, false, removing);
    } catch (const SpillFailure& failure) {
        path = failure.path;
        error = failure.error;
    }
    // The runs cannot be read back; the failure names the folder.
    EXPECT(path.compare(0, parent.size() + 9, parent + "/quorvel-") == 0);
    EXPECT(path.find('/', parent.size() + 1) == std::string::npos);
    EXPECT(error == ENOENT);
    EXPECT(names_in(parent).empty());
    EXPECT(::rmdir(parent_name) == 0);
}

}  // namespace

// A GTF file of `text`, removed with the object.
struct GtfFile {
    explicit GtfFile(const std::string& text) {
        char name[] = "/tmp/quorvel-spill-gtf-XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT(fd >= 0);
        EXPECT(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
        ::close(fd);
        path = name;
    }
    ~GtfFile() { ::unlink(path.c_str()); }
    std::string path;
};

// Transcripts of one sample, with copies of another's (so that rows
// match), their exon lines mixed: some listed descending, some interleaved
// with the next transcript's, some tied in start and end on two
// chromosomes. `seed` makes each sample's own.
std::string mixed_sample(unsigned seed, int transcripts) {
    std::string text;
    std::string held;  // an exon line put after the next transcript's lines
    auto line = [](const std::string& chrom, uint64_t start, uint64_t end, char strand,
                   const std::string& id) {
        return chrom + "\tsrc\texon\t" + std::to_string(start) + "\t" + std::to_string(end) +
               "\t.\t" + strand + "\t.\tgene_id \"g\"; transcript_id \"" + id + "\";\n";
    };
    for (int t = 0; t < transcripts; ++t) {
        unsigned shape = (t * 7 + 3) % 11;  // the same shapes in every sample
        seed = seed * 1103515245u + 12345u;
        const std::string id = "t" + std::to_string(seed % 100000) + "_" + std::to_string(t);
        const std::string chrom = shape % 3 ? "chr1" : "chrUn_x";
        const char strand = "+-.?"[shape % 4];
        const int exons = 1 + shape % 4;
        uint64_t at = 1000 + shape * 300 + (seed >> 16) % 3;
        std::vector<std::string> lines;
        for (int e = 0; e < exons; ++e, at += 200)
            lines.push_back(line(chrom, at, at + 50 + e, strand, id));
        if (shape == 5) lines.push_back(line("chr2", at - 200, at - 200 + 50 + exons - 1, strand, id));
        if (strand == '-') std::reverse(lines.begin(), lines.end());
        if (t % 5 == 0)
            text += "chr1\tsrc\ttranscript\t1\t9\t.\t" + std::string(1, strand) +
                    "\t.\ttranscript_id \"" + id + "\";\n";
        for (std::size_t e = 0; e < lines.size(); ++e) {
            if (t % 4 == 1 && e == 0) {
                text += held;
                held = lines[e];
                continue;
            }
            text += lines[e];
        }
    }
    return text + held;
}

// The table of a job and its matches, read and counted in memory.
std::string table_in_memory(Job job, Matches& matches) {
    Unwatched unwatched;
    Outcome outcome = run_job(job, unwatched);
    std::string written;
    BufferedWriter out(written);
    write_table(outcome.table, outcome.matches, TableOptions{true, "t"}, out, unwatched);
    matches = std::move(outcome.matches);
    return written;
}

// Exons written to disk while reading (from the first line, a few at a
// time, or once the table would pass the bound) give the table and the
// matches of reading in memory, for several inputs, rules and threads;
// the folder is gone afterwards.
void test_exons_spilled_while_reading() {
    char parent_name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(parent_name) != nullptr);
    GtfFile first(mixed_sample(5, 400)), second(mixed_sample(9, 300)), third(mixed_sample(2, 50));
    const Rule rules[] = {{RuleKind::ends, 9, 4, 5}, {RuleKind::introns, 3, 4, 5}};
    for (const Rule& rule : rules) {
        Job plain;
        plain.rule = rule;
        plain.inputs = {{first.path, "a"}, {second.path, "b"}, {third.path, "c"}};
        Matches expected_matches;
        const std::string expected = table_in_memory(plain, expected_matches);
        struct Case {
            uint64_t memory, spill_exons, shard_rows;
            unsigned jobs;
        } cases[] = {{1 << 30, 1, 0, 1}, {1 << 30, 3, 5, 4}, {1 << 30, 1000, 0, 2},
                     {1, 0, 0, 3},       {60000, 0, 0, 1},   {130000, 0, 0, 1}};
        for (const Case& c : cases) {
            Job job = plain;
            job.memory = c.memory;
            job.tuning.spill_exons = c.spill_exons;
            job.tuning.shard_rows = c.shard_rows;
            job.jobs = c.jobs;
            job.tmp = parent_name;
            Unwatched unwatched;
            std::string written;
            {
                Outcome outcome;
                read_inputs(job, outcome, unwatched);
                EXPECT(outcome.exons_on_disk != nullptr);
                EXPECT(outcome.table.exon_start.empty());
                EXPECT(names_in(parent_name).size() == 1);
                EXPECT(spill_needed(job, outcome));
                BufferedWriter out(written);
                count_spilled(job, outcome, &out, TableOptions{true, "t"}, true, unwatched);
                EXPECT(outcome.matches.matched == expected_matches.matched);
                EXPECT(outcome.matches.offsets == expected_matches.offsets);
            }
            EXPECT(written == expected);
            EXPECT(names_in(parent_name).empty());
        }
    }
    EXPECT(::rmdir(parent_name) == 0);
}

// A refusal after the exons began to go to disk is that of reading in
// memory, and leaves no folder.
void test_refusal_while_spilling() {
    char parent_name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(parent_name) != nullptr);
    const std::string lonely =
        "chr1\tsrc\ttranscript\t1\t9\t.\t+\t.\ttranscript_id \"lonely\";\n";
    const std::string bad = "chr1\tsrc\texon\t9\t1\t.\t+\t.\ttranscript_id \"bad\";\n";
    GtfFile first(mixed_sample(5, 100));
    GtfFile second(mixed_sample(7, 60) + lonely + mixed_sample(8, 10));
    GtfFile third(mixed_sample(3, 80) + bad);
    for (const GtfFile* late : {&second, &third}) {
        Job plain;
        plain.inputs = {{first.path, "a"}, {late->path, "b"}};
        auto refusal_of = [](Job job) {
            Unwatched unwatched;
            try {
                Outcome outcome;
                read_inputs(job, outcome, unwatched);
            } catch (const Refusal& refusal) {
                return std::to_string(refusal.input) + ":" + std::to_string(refusal.line) + ": " +
                       refusal.message;
            }
            return std::string("read");
        };
        const std::string expected = refusal_of(plain);
        EXPECT(expected.compare(0, 2, "1:") == 0);
        for (uint64_t spill_exons : {uint64_t{1}, uint64_t{50}}) {
            Job job = plain;
            job.memory = 1 << 30;
            job.tuning.spill_exons = spill_exons;
            job.tmp = parent_name;
            EXPECT(refusal_of(job) == expected);
            EXPECT(names_in(parent_name).empty());
        }
    }
    EXPECT(::rmdir(parent_name) == 0);
}

// A row's matches in several runs read back as one ascending list, merged
// runs counting each row once.
void test_row_in_several_runs() {
    SpillFolder folder("");
    // Row r matches r + 1000 k for k of 0 .. r % 3, the k-th match in run k % 2
    // (run 2 holds every tenth row's first match again: its own row 10^5 + r).
    std::vector<Matches> runs(3);
    std::vector<std::vector<uint32_t>> expected(60);
    for (uint32_t row = 0; row < 60; ++row) {
        for (uint32_t k = 0; k <= row % 3; ++k) {
            Matches& run = runs[k % 2];
            if (run.members.empty() || run.members.back() != row) {
                run.members.push_back(row);
                run.offsets.push_back(run.offsets.back());
            }
            run.matched.push_back(row + 1000 * k);
            ++run.offsets.back();
            expected[row].push_back(row + 1000 * k);
        }
        if (row % 10 == 0) {
            runs[2].members.push_back(row);
            runs[2].matched.push_back(100000 + row);
            runs[2].offsets.push_back(runs[2].matched.size());
            expected[row].push_back(100000 + row);
        }
    }
    std::vector<std::string> paths;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        paths.push_back(folder.file("run-" + std::to_string(r)));
        write_run({runs[r]}, paths.back());
    }
    auto merges_to_expected = [&](const std::vector<std::string>& from) {
        RunMerge merged(from);
        for (uint32_t row = 0; row < 60; ++row)
            if (!merged.next() || merged.row() != row || merged.matched() != expected[row])
                return false;
        return !merged.next();
    };
    EXPECT(merges_to_expected(paths));
    const std::string into = folder.file("merged");
    merge_runs(paths, into);
    EXPECT(RunReader(into).rows() == 60);
    EXPECT(merges_to_expected({into}));
}

// Rows that all match each other, and others beside them.
TranscriptTable one_position_table(int crowd) {
    TranscriptTable table;
    table.chrom_names = {"c0"};
    table.sample_names = {"a", "b"};
    for (int t = 0; t < crowd + 40; ++t) {
        table.ids.add(std::to_string(t));
        table.sample.push_back(t % 2);
        table.strand.push_back('+');
        // The crowd's outer ends a few bases apart, their intron the same.
        const uint64_t at = t < crowd ? 1000 : 5000 + 37 * t;
        const uint64_t starts[] = {at + (t < crowd ? t % 5 : 0), at + 500};
        const uint64_t ends[] = {at + 200, at + 600 + (t < crowd ? t % 3 : 0)};
        for (uint64_t e = 0; e < 2; ++e) {
            table.exon_chrom.push_back(0);
            table.exon_start.push_back(starts[e]);
            table.exon_end.push_back(ends[e]);
        }
        table.exon_begin.push_back(table.exon_start.size());
    }
    return table;
}

// Counting under a bound of pairs hands on parts, none with a row's match
// to itself or a row without a match; with what it returns, they are
// every row's matches.
void test_pairs_handed_on() {
    for (const Rule& rule : {Rule{RuleKind::ends, 9, 4, 5}, Rule{RuleKind::introns, 0, 4, 5}}) {
        const TranscriptTable table = one_position_table(200);
        Unwatched unwatched;
        const Matches expected = count_all(table, unwatched, rule);
        for (std::size_t most_pairs : {std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
            std::vector<std::vector<uint32_t>> found(table.size());
            std::size_t parts = 0;
            bool clean = true;
            const PairBound bound{most_pairs, [&](Matches&& part) {
                                      ++parts;
                                      for (std::size_t i = 0; i < part.members.size(); ++i) {
                                          const uint32_t row = part.members[i];
                                          clean = clean && part.found(i) > 0;
                                          for (std::size_t k = part.offsets[i];
                                               k < part.offsets[i + 1]; ++k) {
                                              clean = clean && part.matched[k] != row;
                                              found[row].push_back(part.matched[k]);
                                          }
                                      }
                                  }};
            std::vector<uint32_t> rows(table.size());
            for (uint32_t t = 0; t < rows.size(); ++t) rows[t] = t;
            const Matches rest = count_shard(table, rows, unwatched, rule, &bound);
            EXPECT(rest.members == rows);
            bool same = true;
            for (std::size_t t = 0; t < table.size(); ++t) {
                found[t].insert(found[t].end(), rest.matched.begin() + rest.offsets[t],
                                rest.matched.begin() + rest.offsets[t + 1]);
                std::sort(found[t].begin(), found[t].end());
                same = same && std::equal(found[t].begin(), found[t].end(),
                                          expected.matched.begin() + expected.offsets[t],
                                          expected.matched.begin() + expected.offsets[t + 1]) &&
                       found[t].size() == expected.found(t);
            }
            EXPECT(same);
            EXPECT(clean);
            // 200 rows matching each other make 19 900 pairs.
            EXPECT(parts == 19900 / most_pairs);
        }
    }
}

// The table written within a bound its matches pass (counted in memory,
// matches to run files) and within one that the table passes too is
// that of a run without a bound.
void test_matches_past_the_bound() {
    char parent_name[] = "/tmp/quorvel-spill-test-XXXXXX";
    EXPECT(::mkdtemp(parent_name) != nullptr);
    const Rule rule{RuleKind::ends, 9, 4, 5};
    Outcome memory;
    memory.table = one_position_table(1500);
    Unwatched unwatched;
    memory.matches = count_all(memory.table, unwatched, rule);
    summarise(memory);
    const TableOptions options{true, "quorvel test"};
    std::string expected;
    {
        BufferedWriter out(expected);
        write_table(memory.table, memory.matches, options, out, unwatched);
    }
    for (uint64_t bound : {uint64_t{1}, uint64_t{4} << 20, uint64_t{1} << 30}) {
        for (unsigned jobs : {1u, 3u}) {
            Job job;
            job.rule = rule;
            job.memory = bound;
            job.jobs = jobs;
            job.tmp = parent_name;
            Outcome bounded;
            bounded.table = one_position_table(1500);
            std::string written;
            {
                BufferedWriter out(written);
                count_bounded(job, bounded, &out, options, true, unwatched);
            }
            EXPECT(written == expected);
            EXPECT(bounded.matches.offsets == memory.matches.offsets);
            EXPECT(bounded.matches.matched == memory.matches.matched);
            EXPECT(bounded.by_sample_count == memory.by_sample_count);
            EXPECT(names_in(parent_name).empty());
        }
    }
    EXPECT(::rmdir(parent_name) == 0);
}

// One thread per share of the inputs' bytes, at most as many as asked;
// as many as asked for an input that is no file (a pipe, a device) and for
// test settings that cut small inputs.
void test_threads_for_input() {
    GtfFile small(mixed_sample(5, 50));
    GtfFile large("");
    EXPECT(::truncate(large.path.c_str(), off_t{25} << 20) == 0);  // sparse: 4 shares
    struct Case {
        std::vector<InputSource> inputs;
        unsigned asked;
        uint64_t range_bytes, shard_rows;
        unsigned threads;
    } cases[] = {
        {{{small.path, "a"}}, 16, 0, 0, 1},
        {{{small.path, "a"}, {small.path, "b"}}, 16, 0, 0, 1},
        {{{large.path, "a"}}, 16, 0, 0, 4},
        {{{large.path, "a"}}, 3, 0, 0, 3},
        {{{large.path, "a"}, {large.path, "b"}}, 16, 0, 0, 7},
        {{{large.path, "a"}, {small.path, "b"}}, 16, 0, 0, 4},
        {{{"/dev/null", "a"}}, 16, 0, 0, 16},
        {{{small.path, "a"}}, 8, 1000, 0, 8},
        {{{small.path, "a"}}, 8, 0, 5, 8},
    };
    for (const Case& c : cases) {
        Job job;
        job.inputs = c.inputs;
        job.jobs = c.asked;
        job.tuning.range_bytes = c.range_bytes;
        job.tuning.shard_rows = c.shard_rows;
        std::vector<InputProbe> probes;
        for (const InputSource& input : job.inputs) probes.emplace_back(input.path);
        EXPECT(threads_for_input(job, probes) == c.threads);
    }
}

int main() {
    run(test_one_run_sorted_by_row);
    run(test_runs_merged_by_row);
    run(test_runs_not_whole);
    run(test_folder_made_and_removed);
    run(test_folder_files_by_name);
    run(test_folder_swapped_while_running);
    run(test_folder_with_a_stranger_left);
    run(test_spilled_run_equals_memory);
    run(test_spilled_failure_names_the_folder);
    run(test_exons_spilled_while_reading);
    run(test_refusal_while_spilling);
    run(test_row_in_several_runs);
    run(test_pairs_handed_on);
    run(test_matches_past_the_bound);
    run(test_threads_for_input);
    return quorvel::check::report();
}
