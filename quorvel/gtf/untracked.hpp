// Objects made in bulk, kept out of the cycle collector's sight while they
// are made. A million new tracked objects would each count towards the next
// collection, and the collections would pass over the whole heap again and
// again; left untracked, they cost the collector nothing until they are all
// handed to it in one pass, on every way out. Switching the collector off
// instead would be seen by any Python code and every other thread.
#pragma once

#include "../frame/compat.hpp"
#include "../records/transcript.hpp"

#include <vector>

namespace quorvel::gtf {

class UntrackedLists {
public:
    UntrackedLists() = default;
    UntrackedLists(UntrackedLists&&) = default;
    UntrackedLists& operator=(UntrackedLists&&) = delete;
    ~UntrackedLists() { track_all(); }

    void reserve(std::size_t more) { held_.reserve(held_.size() + more); }

    // Only for a new list, held from now until it is tracked again, which
    // must happen before the call that made it returns: until then no cycle
    // through it is collected.
    void add(PyObject* list) {
        held_.push_back(Ref::dup(list));
        PyObject_GC_UnTrack(list);
    }

    // A list of transcripts that the reader built untracked, exon lists
    // included, and that no Python code has seen yet; held as above.
    void add_read(PyObject* transcripts) { read_.push_back(Ref::dup(transcripts)); }

    // Before any Python code that could reach what is held runs.
    void track_all() noexcept {
        for (Ref& list : read_) {
            PyObject* items = list.get();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i)
                records::track_built(records::as_transcript(PyList_GET_ITEM(items, i)));
            if (!PyObject_GC_IsTracked(items)) PyObject_GC_Track(items);
        }
        read_.clear();
        for (Ref& list : held_) {  // one pass: each list is touched once more
            if (!PyObject_GC_IsTracked(list.get())) PyObject_GC_Track(list.get());
            list = Ref();
        }
        held_.clear();
    }

private:
    std::vector<Ref> held_;
    std::vector<Ref> read_;
};

}  // namespace quorvel::gtf
