// The Exon record: one exon parsed from one GTF line, read-only afterwards.
#pragma once

#include "../frame/ref.hpp"

#include <cstdint>

namespace quorvel::records {

struct ExonObject {
    PyObject_HEAD
    uint64_t start;
    uint64_t end;
    int32_t chrom;
    PyObject* gene_id;
    PyObject* transcript_id;
    uint32_t strand;
    uint32_t exon_number;
};

extern PyTypeObject ExonType;

inline ExonObject* as_exon(PyObject* o) noexcept { return reinterpret_cast<ExonObject*>(o); }
inline bool is_exon(PyObject* o) noexcept { return PyObject_TypeCheck(o, &ExonType); }

// A new Exon of the module's own type, not yet filled, that the collector
// does not track: for builders that give it str identifiers, which can never
// make it part of a cycle. Its identifiers are empty until filled, so one
// left unfilled may only be released.
Ref new_untracked_exon();

// Readies the type; the module binds it and installs its pickling refusal.
void ready_exon_type();

// Table lookups shared by the text forms of both records: the chromosome
// name and the strand sign of a code, through the module's current tables.
Ref chromosome_name(long long code);
Ref strand_sign(long long code);

}  // namespace quorvel::records
