// The counting routine and the reader call that the counter and the
// self-test share.
#pragma once

#include "untracked.hpp"

#include "../frame/ref.hpp"

#include <cstdint>
#include <utility>

namespace quorvel::gtf {

// The (transcripts, count) pair from whatever `get_transcr_from_gtf` the
// module namespace holds now, unpacked into exactly two values.
std::pair<Ref, Ref> read_with_current_reader(PyObject* path);

// Compares the first `n` elements of `transcripts` pairwise and records the
// matches on each; throws when any step fails, keeping what was recorded.
void brisden(PyObject* transcripts, uint64_t n);

// As above, the lists that counting makes left untracked in `made`.
void brisden(PyObject* transcripts, uint64_t n, UntrackedLists& made);

}  // namespace quorvel::gtf
