// The module-level functions of GTF processing, bound by initialisation.
#pragma once

#include "../frame/ref.hpp"

namespace quorvel::gtf {

extern PyMethodDef get_transcr_from_gtf_def;
extern PyMethodDef get_transc_counts_from_gtf_def;
extern PyMethodDef tests_def;

// Profiler code objects of the three functions, with their signatures.
void prepare_profile_codes();

}  // namespace quorvel::gtf
