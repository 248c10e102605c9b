// The Transcript record: exons gathered in the order they were added, with
// the bookkeeping the transcript counter fills in.
#pragma once

#include "../frame/ref.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel::records {

struct TranscriptObject {
    PyObject_HEAD
    uint32_t found;
    uint32_t n;
    PyObject* exons;
    uint64_t start;
    uint64_t end;
    uint32_t chrom;
    PyObject* gene_id;
    PyObject* transcript_id;
    // NULL until first needed, standing for the new empty list construction
    // would have made: most transcripts read from a file never get a name.
    PyObject* similar_ls;
    PyObject* sample_ls;
    uint32_t strand;
    uint32_t exon_number;
};

extern PyTypeObject TranscriptType;

inline TranscriptObject* as_transcript(PyObject* o) noexcept {
    return reinterpret_cast<TranscriptObject*>(o);
}
inline bool is_transcript(PyObject* o) noexcept { return PyObject_TypeCheck(o, &TranscriptType); }

// Readies the type and documents its in-place addition; the module binds it
// and installs its pickling refusal.
void ready_transcript_type();

// The text forms, comparison and exports (transcript_text.cpp), for the
// type record.
PyObject* transcript_str(PyObject* self) noexcept;
PyObject* transcript_repr(PyObject* self) noexcept;
PyObject* transcript_richcompare(PyObject* self, PyObject* other, int op) noexcept;
PyObject* transcript_to_bed(PyObject* self, PyObject*) noexcept;
PyObject* transcript_to_list(PyObject* self, PyObject*) noexcept;

// The methods the transcript counter applies, for its planned path, which
// runs them as the method calls would, without making the calls.
PyObject* transcript_set_found(PyObject* self, PyObject* found) noexcept;
PyObject* transcript_add_similar(PyObject* self, PyObject* name) noexcept;
PyObject* transcript_add_sample(PyObject* self, PyObject* name) noexcept;
PyObject* transcript_get_sample(PyObject* self, PyObject*) noexcept;

// The effect of `t += exon` for each exon in turn, for the file reader's
// direct route: `t` an exact Transcript, every exon an exact Exon, no
// profiler active and no Python code able to run meanwhile. An empty exact
// exon list that nothing else holds is replaced by one made at the final
// size. Throws PyError (MemoryError) and then leaves `t` unchanged; a
// transcript the collector cleared fails as `+=` fails, with its entry.
void add_read_exons(TranscriptObject* t, PyObject* const* exons, std::size_t count);

// For the file reader's direct route, which builds many transcripts with no
// Python code able to reach them: the collector leaves the transcript and its
// exon list alone until track_built() hands both back to it. A list that
// add_read_exons() puts in the place of the exon list is left alone too.
void untrack_while_built(TranscriptObject* t) noexcept;
void track_built(TranscriptObject* t) noexcept;

}  // namespace quorvel::records
