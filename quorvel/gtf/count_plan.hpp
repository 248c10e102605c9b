// What counting needs to skip the pairs that cannot match: an index of the
// transcripts and their sample names, made only for input on which the
// all-pairs loop could run no Python code.
#pragma once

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
    // body that runs no Python code. The plan borrows `transcripts`.
    static std::optional<CountPlan> of(PyObject* transcripts, uint64_t n);

    // Borrowed. The first n items cannot change while no Python code runs;
    // counting may only append to the list (when it is a similar_ls).
    PyObject* transcript(std::size_t position) const noexcept {
        return PyList_GET_ITEM(transcripts_, static_cast<Py_ssize_t>(position));
    }
    PyObject* tid(std::size_t position) const noexcept;

    // The positions whose transcript equals the one at `position`, ascending.
    void matches(std::size_t position, std::vector<std::size_t>& out) const;

    // get_sample() of the transcript at `position`, borrowed; what it raises
    // when the pattern does not match.
    PyObject* sample(std::size_t position);

private:
    CountPlan(PyObject* transcripts, std::size_t n, const std::vector<core::MatchKey>& keys);

    PyObject* transcripts_;
    core::MatchIndex index_;
    core::ExonCopies copies_;  // of the positions that are not alone in the index
    std::vector<Ref> samples_;  // filled on first use
};

}  // namespace quorvel::gtf
