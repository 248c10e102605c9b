// Pieces of counting work as files, for workers that share no memory with
// the run (a cluster's): a piece's rule, its rows with their strands and
// exons, and its matches.
#pragma once

#include "errors.hpp"

#include "counting.hpp"
#include "rule.hpp"
#include "shards.hpp"
#include "spill_folder.hpp"
#include "transcript_table.hpp"

#include <string>

namespace quorvel::core {

// Writes the rows of `piece` (with their strands and exons) and the rule
// they are counted under to `file` (closed at the end), or to a new file
// at `path`.
void write_piece(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                 OpenFile file);
void write_piece(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                 const std::string& path);
// The same, the piece's rows (the run's) being the rows `table_row[row]`
// of `table`.
void write_piece(const TranscriptTable& table, const ShardPiece& piece, const Rule& rule,
                 OpenFile file, const std::vector<uint32_t>& table_row);

// Counts the piece in `in` under its rule and writes the matches of the rows it answers
// for, in the run's row numbers, to `out`.
void count_piece_file(const std::string& in, const std::string& out, Checkpoint& checkpoint);

// The same matches, returned (the piece read from `in` or `file`; with a
// bound, those not handed on already: count_shard).
Matches count_piece_file(const std::string& in, Checkpoint& checkpoint,
                         const PairBound* bound = nullptr);
Matches count_piece_file(OpenFile file, Checkpoint& checkpoint, const PairBound* bound = nullptr);

// The matches written by count_piece_file.
Matches read_matches(const std::string& path);
Matches read_matches(OpenFile file);

}  // namespace quorvel::core
