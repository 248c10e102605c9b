// What counting needs to skip the pairs that cannot match: an index of the
// transcripts and their sample names, made only for input on which the
// all-pairs loop could run no Python code.
#pragma once

#include "untracked.hpp"

#include "../core/match_index.hpp"

#include "../frame/ref.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::gtf {

class CountPlan {
public:
    // A plan for the first `n` of `transcripts`, or nothing unless every
    // step of the all-pairs loop over them would be a comparison or a method
    // body that runs no Python code and makes no object the cycle collector
    // tracks (so no collection can start and run code either). The
    // bookkeeping lists are made here, before anything is planned, for that
    // reason, and left untracked in `made`. The plan holds the list and its
    // first n items.
    static std::optional<CountPlan> of(PyObject* transcripts, uint64_t n, UntrackedLists& made);

    PyObject* transcript(std::size_t position) const noexcept {
        return items_[position].get();
    }
    PyObject* tid(std::size_t position) const noexcept;

    // The positions whose transcript equals the one at `position`, ascending.
    void matches(std::size_t position, std::vector<std::size_t>& out) const;

    // How many positions matches() looks at for `position`.
    std::size_t candidates(std::size_t position) const noexcept {
        return index_.candidates(position);
    }

    // get_sample() of the transcript at `position`, borrowed; what it raises
    // when the pattern does not match. Sets `ran_code` when it had to call
    // the method, whose pattern may have made objects and so run code.
    PyObject* sample(std::size_t position, bool& ran_code);

    // After Python code may have run (a signal handler, a collection):
    // whether the list, its first n items and everything the plan read from
    // them are as they were, so that the plan still gives what the all-pairs
    // loop would. Runs no Python code.
    bool still_holds() const;

    // About how many positions' worth of work still_holds() does.
    std::size_t recheck_cost() const noexcept { return items_.size() + copies_.size(); }

private:
    CountPlan(PyObject* transcripts, std::vector<Ref> items, std::vector<core::MatchKey> keys);

    Ref list_;
    std::vector<Ref> items_;
    std::vector<core::MatchKey> keys_;
    core::MatchIndex index_;
    core::ExonCopies copies_;  // of the positions that are not alone in the index
    std::vector<Ref> samples_;  // filled on first use
};

}  // namespace quorvel::gtf
