#include "spill_run.hpp"

#include "exon_spill.hpp"
#include "gtf_file.hpp"
#include "parallel_write.hpp"
#include "run_files.hpp"
#include "shards.hpp"
#include "spill.hpp"
#include "spill_folder.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>

namespace quorvel::core {

namespace {

constexpr uint64_t counting_bytes_per_row = 100;  // keys, index and matches, as piece_rows
constexpr uint64_t bytes_per_exon = sizeof(uint32_t) + 2 * sizeof(uint64_t);
constexpr std::size_t fewest_rows = 4096;
constexpr uint64_t most_passes = 16;  // over the exons spilled while reading

// What the rows hold once their exons are gone: span, identifier (its
// bytes as read, and where it ends), sample, strand and first exon's end.
uint64_t slim_bytes(const TranscriptTable& table) {
    return table.ids.bytes().capacity() +
           table.size() * (sizeof(RowSpan) + 2 * sizeof(std::size_t) + sizeof(uint32_t) + 1);
}

uint64_t whole_bytes(const TranscriptTable& table) {
    return slim_bytes(table) + table.exon_start.size() * bytes_per_exon +
           table.size() * sizeof(std::size_t);
}

// What the bound leaves for counting once the exons are on disk.
uint64_t counting_budget(const Job& job, const TranscriptTable& table) {
    const uint64_t held = slim_bytes(table);
    return job.memory > held ? job.memory - held : 0;
}

// Rows per piece: as many as the threads can count at once within the budget.
std::size_t spilled_piece_rows(const Job& job, const TranscriptTable& table, uint64_t exons) {
    if (job.tuning.shard_rows) return static_cast<std::size_t>(job.tuning.shard_rows);
    // An input without transcripts still spills when told to from its first line.
    const uint64_t exons_per_row = table.size() ? exons * bytes_per_exon / table.size() : 0;
    const uint64_t per_row = counting_bytes_per_row + sizeof(uint32_t) * 2 + 1 + exons_per_row;
    // Half the budget for the pieces counted at once, the rest for their
    // matches (MatchStore).
    return static_cast<std::size_t>(
        std::max<uint64_t>(fewest_rows, counting_budget(job, table) / (2 * per_row * job.jobs)));
}

// Memory the threads freed given back to the system: each thread's
// allocations come from an arena of its own, which keeps what was freed
// in it, so under a bound each thread's largest piece would stay resident
// beside the others'.
void give_back_freed() noexcept { ::malloc_trim(0); }

struct SpilledPiece {
    std::string name;  // in the folder
    std::size_t rows;  // counted
    uint64_t cost;     // bytes counting it holds, about
};

// Where each piece goes in the folder, and the rows it counts.
std::vector<SpilledPiece> named_pieces(const std::vector<ShardPiece>& pieces) {
    std::vector<SpilledPiece> spilled(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        spilled[i] = {"piece-" + std::to_string(i), pieces[i].counted.size(), 0};
    return spilled;
}

// The pieces [first, end) written by `write(i)` on up to job.jobs threads,
// each let go once on disk and its cost of counting noted.
template <class Write>
void write_some(const Job& job, const SpillFolder& folder, std::vector<ShardPiece>& pieces,
                std::vector<SpilledPiece>& spilled, std::size_t first, std::size_t end,
                Checkpoint& checkpoint, Write write) {
    run_all(end - first, job.jobs,
            [&](std::size_t i, Checkpoint&) {
                SpilledPiece& piece = spilled[first + i];
                write(first + i);
                pieces[first + i] = ShardPiece{};
                piece.cost = folder.size(piece.name) + piece.rows * counting_bytes_per_row;
            },
            [&] { checkpoint.pass(Stage::counting, 0.0); });
}

// Every piece written to the folder; none kept in memory.
std::vector<SpilledPiece> write_pieces(const Job& job, const TranscriptTable& table,
                                       const SpillFolder& folder, Checkpoint& checkpoint) {
    std::vector<ShardPiece> pieces = plan_pieces(
        table, job.jobs, spilled_piece_rows(job, table, table.exon_start.size()), job.rule);
    std::vector<SpilledPiece> spilled = named_pieces(pieces);
    write_some(job, folder, pieces, spilled, 0, pieces.size(), checkpoint, [&](std::size_t i) {
        write_piece(table, pieces[i], job.rule, folder.create(spilled[i].name));
    });
    return spilled;
}

// The rows of the pieces [first, end) of a batch, each once, with their
// exons read back from disk into a table of their own; `batch_row` (by
// run row, UINT32_MAX for none) says where each went.
TranscriptTable gather_batch(const TranscriptTable& table, const ExonSpill& spill,
                             const std::vector<ShardPiece>& pieces, std::size_t first,
                             std::size_t end, std::vector<uint32_t>& batch_row,
                             std::vector<uint32_t>& rows, unsigned jobs,
                             Checkpoint& checkpoint) {
    const std::vector<RowSpan>& spans = spill.spans();
    TranscriptTable batch;
    batch.chrom_names = table.chrom_names;  // exons of equal ends are ordered by name
    rows.clear();
    for (std::size_t p = first; p < end; ++p)
        for (uint32_t row : pieces[p].counted)
            if (batch_row[row] == UINT32_MAX) {
                batch_row[row] = static_cast<uint32_t>(rows.size());
                rows.push_back(row);
                batch.exon_begin.push_back(batch.exon_begin.back() + spans[row].exons);
                batch.strand.push_back(table.strand[row]);
            }
    const std::size_t exons = batch.exon_begin.back();
    batch.exon_chrom.resize(exons);
    batch.exon_start.resize(exons);
    batch.exon_end.resize(exons);
    std::vector<std::size_t> at(batch.exon_begin.begin(), batch.exon_begin.end() - 1);
    ExonFileReader reader(spill.folder().open(ExonSpill::file_name));
    for (const std::vector<ExonRecord>* records = &reader.next(); !records->empty();
         records = &reader.next()) {
        checkpoint.pass(Stage::counting, 0.0);
        for (const ExonRecord& record : *records) {
            const uint32_t local = batch_row[record.row];
            if (local == UINT32_MAX) continue;
            const std::size_t e = at[local]++;
            if (e >= batch.exon_begin[local + 1]) throw SpillFailure{spill.path(), 0};
            batch.exon_chrom[e] = record.chrom;
            batch.exon_start[e] = record.start;
            batch.exon_end[e] = record.end;
        }
    }
    for (std::size_t local = 0; local < rows.size(); ++local)
        if (at[local] != batch.exon_begin[local + 1]) throw SpillFailure{spill.path(), 0};
    // In the order reading in memory gives them; on threads, a share of rows each.
    const std::size_t tasks = std::min<std::size_t>(std::size_t{jobs} * 4, rows.size() / 1024 + 1);
    run_all(tasks, jobs,
            [&](std::size_t task, Checkpoint&) {
                for (std::size_t local = rows.size() * task / tasks;
                     local < rows.size() * (task + 1) / tasks; ++local)
                    order_transcript_exons(batch, batch.exon_begin[local],
                                           batch.exon_begin[local + 1]);
            },
            [] {});
    return batch;
}

// The pieces written from the exons that went to disk while reading:
// as many pieces at a time as their rows' exons fit half the budget (at
// least one, at most 16 batches), each gathered in one pass over the
// exon file.
std::vector<SpilledPiece> write_pieces_from_disk(const Job& job, const Outcome& outcome,
                                                 const SpillFolder& folder,
                                                 Checkpoint& checkpoint) {
    const TranscriptTable& table = outcome.table;
    const ExonSpill& spill = *outcome.exons_on_disk;
    std::vector<ShardPiece> pieces =
        plan_pieces(SpannedRows(spill.spans(), table.strand, spill.first_ends(), job.rule),
                    job.jobs, spilled_piece_rows(job, table, spill.exons()));
    std::vector<SpilledPiece> spilled = named_pieces(pieces);
    // Half the counting budget a batch; but no batch below a sixteenth of
    // the exons, or a bound that the rows alone pass would read the whole
    // exon file again for every piece.
    const uint64_t budget = std::max<uint64_t>(
        {counting_budget(job, table) / 2, spill.exons() * bytes_per_exon / most_passes, 1});
    const std::vector<RowSpan>& spans = spill.spans();
    std::vector<uint32_t> batch_row(table.size(), UINT32_MAX), rows;
    for (std::size_t first = 0; first < pieces.size();) {
        std::size_t end = first;
        uint64_t bytes = 0;
        do {
            for (uint32_t row : pieces[end].counted)
                bytes += spans[row].exons * bytes_per_exon + sizeof(std::size_t) * 2;
            ++end;
        } while (end < pieces.size() && bytes < budget);
        TranscriptTable batch =
            gather_batch(table, spill, pieces, first, end, batch_row, rows, job.jobs, checkpoint);
        write_some(job, folder, pieces, spilled, first, end, checkpoint, [&](std::size_t i) {
            write_piece(batch, pieces[i], job.rule, folder.create(spilled[i].name), batch_row);
        });
        for (uint32_t row : rows) batch_row[row] = UINT32_MAX;
        batch = TranscriptTable{};
        give_back_freed();
        first = end;
    }
    return spilled;
}

// The exons let go, what the table shows of them kept; the ends first,
// so that the spans never sit beside every exon array.
void drop_exons(Outcome& outcome) {
    TranscriptTable& table = outcome.table;
    std::vector<uint64_t> ends(table.size());
    for (std::size_t t = 0; t < table.size(); ++t) ends[t] = table.end(t);
    std::vector<uint64_t>().swap(table.exon_end);
    outcome.spans.resize(table.size());
    for (std::size_t t = 0; t < table.size(); ++t)
        outcome.spans[t] = {table.start(t), ends[t], table.chrom(t),
                            static_cast<uint32_t>(table.exon_count(t))};
    std::vector<uint64_t>().swap(ends);
    std::vector<uint32_t>().swap(table.exon_chrom);
    std::vector<uint64_t>().swap(table.exon_start);
    std::vector<std::size_t>().swap(table.exon_begin);
}

// The pieces [first, end) of the next batch: as many as fit the budget
// (or the job's spill_rows), at least one.
std::size_t batch_end(const Job& job, const std::vector<SpilledPiece>& pieces, std::size_t first,
                      uint64_t budget) {
    std::size_t end = first + 1;
    if (job.tuning.spill_rows) {
        std::size_t rows = pieces[first].rows;
        while (end < pieces.size() && rows + pieces[end].rows <= job.tuning.spill_rows)
            rows += pieces[end++].rows;
    } else {
        uint64_t cost = pieces[first].cost;
        while (end < pieces.size() && cost + pieces[end].cost <= budget)
            cost += pieces[end++].cost;
    }
    return end;
}

// The run files so far, each at a level: a batch's run is at 0, and
// most_runs runs of one level are merged into one of the next, so that
// few files are open at once and each match is copied a few times at most.
class Runs {
public:
    explicit Runs(const SpillFolder& folder) : folder_(folder) {}

    void add(const std::vector<Matches>& batch) {
        runs_.push_back({next_name(), 0});
        write_run(batch, folder_.create(runs_.back().name));
        while (runs_.size() >= most_runs) {
            const std::size_t first = runs_.size() - most_runs;
            const unsigned level = runs_.back().level;
            if (runs_[first].level != level) break;
            std::vector<std::string> merged;
            for (std::size_t r = first; r < runs_.size(); ++r) merged.push_back(runs_[r].name);
            Run into{next_name(), level + 1};
            merge_runs(folder_, merged, into.name);
            for (const std::string& name : merged) folder_.remove(name);
            runs_.resize(first);
            runs_.push_back(std::move(into));
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const Run& run : runs_) names.push_back(run.name);
        return names;
    }

private:
    struct Run {
        std::string name;
        unsigned level;
    };
    std::string next_name() { return "run-" + std::to_string(made_++); }

    const SpillFolder& folder_;
    std::vector<Run> runs_;  // levels never rise along it
    std::size_t made_ = 0;
};

uint64_t held_bytes(const Matches& matches) {
    return matches.members.capacity() * sizeof(uint32_t) +
           matches.offsets.capacity() * sizeof(std::size_t) +
           matches.matched.capacity() * sizeof(uint32_t);
}

// Bytes a pair held while counting costs once laid out as matches: the
// pair, its finder's run, both sides' matches.
constexpr uint64_t bytes_per_pair = 4 + 16 + 2 * 4;
constexpr std::size_t fewest_pairs = std::size_t{1} << 16;

// The matches counted on their way to the table, from up to `jobs`
// threads: each piece's kept in memory while all of them fit `budget`,
// written as one run file once they would not; parts of a piece too large
// to hold (PairBound) written at once. The folder is made when a first
// run is written, unless it is given.
class MatchStore {
public:
    MatchStore(const Job& job, std::size_t pieces, uint64_t budget, const SpillFolder* folder)
        : tmp_(job.tmp), notices_(job.notices.get()), budget_(budget), held_(pieces),
          folder_(folder) {
        // As many pairs on all threads at once as matches held.
        const uint64_t per_thread = budget / (bytes_per_pair * job.jobs);
        bound_.most_pairs = static_cast<std::size_t>(std::max<uint64_t>(fewest_pairs, per_thread));
        bound_.hand_on = [this](Matches&& part) { write_now(std::move(part)); };
    }

    const PairBound& bound() const noexcept { return bound_; }

    // The matches of piece i, held or (with those held before) written out.
    void hold(std::size_t i, Matches&& found) {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += held_bytes(found);
        held_[i] = std::move(found);
        if (bytes_ > budget_) write_held_locked();
    }
    void write_held() {
        std::lock_guard<std::mutex> lock(mutex_);
        write_held_locked();
    }
    bool written() const noexcept { return runs_.has_value(); }
    std::vector<Matches>& held() noexcept { return held_; }
    std::vector<std::string> names() const {
        return runs_ ? runs_->names() : std::vector<std::string>();
    }
    // The folder the runs go in, once there is one.
    const SpillFolder* folder() const noexcept { return folder_; }

private:
    void write_now(Matches&& part) {
        std::vector<Matches> one(1);
        one[0] = std::move(part);
        std::lock_guard<std::mutex> lock(mutex_);
        this->runs().add(one);
    }
    void write_held_locked() {
        if (bytes_ == 0) return;
        runs().add(held_);
        for (Matches& matches : held_) matches = Matches{};
        bytes_ = 0;
    }
    Runs& runs() {
        if (!runs_) {
            if (!folder_) {
                own_ = std::make_unique<SpillFolder>(tmp_, notices_);
                folder_ = own_.get();
            }
            runs_.emplace(*folder_);
        }
        return *runs_;
    }

    std::string tmp_;
    Notices* notices_;
    uint64_t budget_;
    std::vector<Matches> held_;  // by piece
    uint64_t bytes_ = 0;         // held
    PairBound bound_;
    const SpillFolder* folder_;
    std::unique_ptr<SpillFolder> own_;
    std::optional<Runs> runs_;
    std::mutex mutex_;
};

void count_batches(const Job& job, const TranscriptTable& table,
                   const std::vector<SpilledPiece>& pieces, MatchStore& store,
                   Checkpoint& checkpoint) {
    const uint64_t budget = counting_budget(job, table);
    const double rows = table.size() ? double(table.size()) : 1.0;
    std::atomic<std::size_t> counted{0};
    for (std::size_t first = 0; first < pieces.size();) {
        const std::size_t end = batch_end(job, pieces, first, budget);
        run_all(end - first, job.jobs,
                [&](std::size_t i, Checkpoint& task) {
                    const SpilledPiece& piece = pieces[first + i];
                    Matches found =
                        count_piece_file(store.folder()->open(piece.name), task, &store.bound());
                    store.folder()->remove(piece.name);  // counted: its bytes are not needed again
                    counted += piece.rows;
                    store.hold(first + i, std::move(found));
                },
                [&] { checkpoint.pass(Stage::counting, std::min(1.0, double(counted) / rows)); });
        store.write_held();
        give_back_freed();
        first = end;
    }
}

// The runs merged by row: the table written, the matches kept if asked,
// the summary made.
void write_merged(Outcome& outcome, const SpillFolder& folder,
                  const std::vector<std::string>& names, BufferedWriter* out,
                  const TableOptions& options, bool keep_matches, Checkpoint& checkpoint) {
    const TranscriptTable& table = outcome.table;
    const std::size_t rows = table.size();
    outcome.per_sample.assign(table.sample_names.size(), 0);
    for (uint32_t sample : table.sample) ++outcome.per_sample[sample];
    outcome.by_sample_count.assign(table.sample_names.size() + 1, 0);
    Matches& kept = outcome.matches;
    kept = Matches{};
    if (keep_matches) kept.offsets.reserve(rows + 1);
    if (out) write_header(*out, options);
    RunMerge merged(folder, names);
    RowSamples samples(table.sample_names.size());
    for (std::size_t t = 0; t < rows; ++t) {
        // Each row is answered for by exactly one piece.
        if (!merged.next() || merged.row() != t) throw SpillFailure{folder.path(), 0};
        const std::vector<uint32_t>& matched = merged.matched();
        for (uint32_t other : matched)
            if (other >= rows) throw SpillFailure{folder.path(), 0};
        const std::vector<uint32_t>& distinct = samples.of(table, matched.data(), matched.size());
        ++outcome.by_sample_count[distinct.size()];
        if (out)
            write_row(table, t, row_span(outcome, t), matched.data(), matched.size(), distinct,
                      options, *out);
        if (keep_matches) {
            kept.matched.insert(kept.matched.end(), matched.begin(), matched.end());
            kept.offsets.push_back(kept.matched.size());
        }
        if ((t & 4095) == 0) checkpoint.pass(Stage::writing, double(t) / double(rows));
    }
    if (merged.next()) throw SpillFailure{folder.path(), 0};
    if (keep_matches) {
        kept.members.resize(rows);
        std::iota(kept.members.begin(), kept.members.end(), 0u);
    }
    if (out) out->flush();
}

}  // namespace

bool spill_needed(const Job& job, const Outcome& outcome) {
    return outcome.exons_on_disk || spill_needed(job, outcome.table);
}

bool spill_needed(const Job& job, const TranscriptTable& table) {
    if (job.memory == 0 || table.size() == 0) return false;
    if (job.tuning.spill_rows) return true;
    return whole_bytes(table) + table.size() * counting_bytes_per_row > job.memory;
}

void count_spilled(const Job& job, Outcome& outcome, BufferedWriter* out,
                   const TableOptions& options, bool keep_matches, Checkpoint& checkpoint) {
    // The folder the exons went to while reading, or one of its own.
    std::unique_ptr<SpillFolder> own;
    if (!outcome.exons_on_disk) own = std::make_unique<SpillFolder>(job.tmp, job.notices.get());
    const SpillFolder& folder = own ? *own : outcome.exons_on_disk->folder();
    try {
        checkpoint.now(Stage::counting, 0.0);  // told at once: the reading is over
        std::vector<SpilledPiece> pieces;
        if (outcome.exons_on_disk) {
            pieces = write_pieces_from_disk(job, outcome, folder, checkpoint);
            folder.remove(ExonSpill::file_name);
            folder.remove(ExonSpill::lines_file_name);
            outcome.spans = std::move(outcome.exons_on_disk->spans());
            outcome.exons_on_disk->drop_first_ends();
        } else {
            pieces = write_pieces(job, outcome.table, folder, checkpoint);
            drop_exons(outcome);
        }
        MatchStore store(job, pieces.size(), counting_budget(job, outcome.table) / 4, &folder);
        count_batches(job, outcome.table, pieces, store, checkpoint);
        checkpoint.now(Stage::writing, 0.0);  // told at once: the counting is over
        write_merged(outcome, folder, store.names(), out, options, keep_matches, checkpoint);
    } catch (SpillFailure& failure) {
        failure.path = folder.path();  // whichever file it was, the folder is what to look at
        throw;
    }
}

namespace {

// Bytes the table's text holds for an average row: its columns, and the
// identifier and sample of each match.
uint64_t row_text_bytes(const TranscriptTable& table, const Matches& matches) {
    const uint64_t rows = std::max<uint64_t>(table.size(), 1);
    const uint64_t id = table.ids.bytes().size() / rows + 1;
    uint64_t sample = 0;
    for (const std::string& name : table.sample_names) sample += name.size() + 2;
    sample = sample / std::max<uint64_t>(table.sample_names.size(), 1);
    const uint64_t found = matches.matched.size() / rows + 1;
    return 96 + 2 * id + found * (id + sample + 1);
}

// Threads making the table's text, and rows in each of their runs, as the
// bound leaves room for: each thread holds some three runs as text
// (write_table_parallel), shorter runs first, then fewer threads.
struct TextWork {
    unsigned threads;
    std::size_t run_rows;
};

TextWork text_work(const Job& job, const TranscriptTable& table, const Matches& matches,
                   uint64_t left) {
    constexpr uint64_t runs_held = 3, shortest_run = 1024;
    const uint64_t per_run_row = runs_held * row_text_bytes(table, matches);
    // Rows held as text on all threads at once; a text grown row by row
    // may hold up to twice its bytes.
    const uint64_t rows = left / (2 * per_run_row);
    const uint64_t run_rows = std::clamp<uint64_t>(rows / std::max(job.jobs, 1u), shortest_run,
                                                   default_run_rows);
    const uint64_t threads = std::clamp<uint64_t>(rows / run_rows, 1, std::max(job.jobs, 1u));
    return {static_cast<unsigned>(threads), static_cast<std::size_t>(run_rows)};
}

// What the bound leaves beside the table read, in memory whole.
uint64_t left_beside(const Job& job, const TranscriptTable& table) {
    const uint64_t held = whole_bytes(table);
    return job.memory > held ? job.memory - held : 0;
}

// The table counted from memory, piece by piece on up to job.jobs
// threads, its matches held while they fit a third of what the bound
// leaves (as much again for the pairs being counted, and for merging the
// matches by row); matches that would not are
// written to run files and the table written from them. True when they
// all stayed in memory, in outcome.matches, and the table is not written.
bool count_in_memory(const Job& job, Outcome& outcome, BufferedWriter* out,
                     const TableOptions& options, bool keep_matches, Checkpoint& checkpoint) {
    const TranscriptTable& table = outcome.table;
    std::vector<ShardPiece> pieces = plan_pieces(table, job.jobs, piece_rows(job, table), job.rule,
                                                 [&] { checkpoint.pass(Stage::counting, 0.0); });
    const uint64_t left = left_beside(job, table);
    MatchStore store(job, pieces.size(), std::max<uint64_t>(left / 3, uint64_t{1} << 20), nullptr);
    try {
        const double rows = table.size() ? double(table.size()) : 1.0;
        std::atomic<std::size_t> counted{0};
        run_all(pieces.size(), job.jobs,
                [&](std::size_t i, Checkpoint& task) {
                    const std::size_t size = pieces[i].counted.size();
                    Matches found = count_piece(table, pieces[i], task, job.rule, &store.bound());
                    pieces[i] = ShardPiece{};
                    counted += size;
                    store.hold(i, std::move(found));
                },
                [&] { checkpoint.pass(Stage::counting, std::min(1.0, double(counted) / rows)); });
        pieces = {};
        if (!store.written()) {
            outcome.matches = merge_matches(table.size(), store.held(), job.jobs,
                                            [&] { checkpoint.pass(Stage::counting, 1.0); });
            give_back_freed();  // the pieces' matches, made on the threads
            return true;
        }
        store.write_held();
        checkpoint.now(Stage::writing, 0.0);  // told at once: the counting is over
        write_merged(outcome, *store.folder(), store.names(), out, options, keep_matches,
                     checkpoint);
        return false;
    } catch (SpillFailure& failure) {
        // A folder that could not be made is named by its parent already.
        if (store.folder()) failure.path = store.folder()->path();
        throw;
    }
}

}  // namespace

namespace {

// Threads that count at once within `budget`: each holds at least a piece
// of fewest_rows rows and its buffers, so a small budget has fewer. Test
// settings that cut pieces and batches small keep the threads asked for.
unsigned counting_threads(const Job& job, uint64_t budget) {
    if (job.tuning.shard_rows || job.tuning.spill_rows) return job.jobs;
    constexpr uint64_t per_thread = uint64_t{2} << 20;
    return static_cast<unsigned>(std::clamp<uint64_t>(budget / per_thread, 1, job.jobs));
}

}  // namespace

void count_bounded(const Job& asked, Outcome& outcome, BufferedWriter* out,
                   const TableOptions& options, bool keep_matches, Checkpoint& checkpoint) {
    const bool spill = spill_needed(asked, outcome);
    Job job = asked;
    job.jobs = counting_threads(asked, spill ? counting_budget(asked, outcome.table)
                                             : left_beside(asked, outcome.table));
    if (spill) return count_spilled(job, outcome, out, options, keep_matches, checkpoint);
    checkpoint.now(Stage::counting, 0.0);  // told at once: the reading is over
    if (!count_in_memory(job, outcome, out, options, keep_matches, checkpoint)) return;
    summarise(outcome, job.jobs);
    if (!out) return;
    checkpoint.now(Stage::writing, 0.0);  // told at once: the counting is over
    const uint64_t beside = whole_bytes(outcome.table) + held_bytes(outcome.matches);
    const TextWork text = text_work(job, outcome.table, outcome.matches,
                                    job.memory > beside ? job.memory - beside : 0);
    if (text.threads > 1)
        write_table_parallel(outcome.table, outcome.matches, options, *out, text.threads,
                             [&](double done) { checkpoint.pass(Stage::writing, done); },
                             text.run_rows);
    else
        write_table(outcome.table, outcome.matches, options, *out, checkpoint);
}

}  // namespace quorvel::core
