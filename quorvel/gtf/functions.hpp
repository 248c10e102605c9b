// The module-level functions of GTF processing, bound by initialisation.
#pragma once

#include "../frame/ref.hpp"

namespace quorvel::gtf {

extern PyMethodDef get_transcr_from_gtf_def;
extern PyMethodDef get_transc_counts_from_gtf_def;
extern PyMethodDef tests_def;

// Each function's profiler code object, with its argument count and locals;
// defined beside the function.
void prepare_reader_profile_code();
void prepare_counter_profile_code();
void prepare_selftest_profile_code();

inline void prepare_profile_codes() {
    prepare_reader_profile_code();
    prepare_counter_profile_code();
    prepare_selftest_profile_code();
}

}  // namespace quorvel::gtf
