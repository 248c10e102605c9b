// Objects made once at initialisation and shared by every call, so no call
// allocates its own constants.
#pragma once

#include "ref.hpp"

namespace quorvel::frame {

// Interned strings: name in code, text.
#define QUORVEL_STRINGS(X)                                                   \
    X(split, "split") X(tab, "\t") X(blank, " ") X(pipe, "|")                \
    X(newline, "\n") X(empty, "") X(search, "search") X(group, "group")      \
    X(match, "match") X(format, "format") X(replace, "replace")              \
    X(join, "join") X(startswith, "startswith") X(hash_sign, "#")            \
    X(transcript, "transcript") X(exon, "exon") X(items, "items")            \
    X(compile, "compile") X(close, "close") X(gtf_line, "gtf_line")          \
    X(GENE_ID_REG, "GENE_ID_REG") X(TRANSCRIPT_ID_REG, "TRANSCRIPT_ID_REG")  \
    X(EXON_NUMBER_REG, "EXON_NUMBER_REG") X(SAMPLE_REG, "SAMPLE_REG")        \
    X(CHR2NUM, "_CHR2NUM") X(NUM2CHR, "_NUM2CHR")                            \
    X(STANRD2NUM, "_STANRD2NUM") X(NUM2STRAND, "_NUM2STRAND")                \
    X(Exon, "Exon") X(Transcript, "Transcript")                              \
    X(get_transcr_from_gtf, "get_transcr_from_gtf")                          \
    X(get_transc_counts_from_gtf, "get_transc_counts_from_gtf")              \
    X(tests, "tests") X(re, "re") X(sys, "sys")                              \
    X(dunder_name, "__name__") X(dunder_main, "__main__")                    \
    X(dunder_builtins, "__builtins__") X(dunder_test, "__test__")            \
    X(dunder_str, "__str__") X(dunder_loader, "__loader__")                  \
    X(dunder_file, "__file__") X(dunder_package, "__package__")              \
    X(dunder_path, "__path__") X(dunder_getstate, "__getstate__")            \
    X(dunder_reduce, "__reduce__") X(dunder_reduce_ex, "__reduce_ex__")      \
    X(dunder_setstate, "__setstate__") X(loader, "loader")                   \
    X(origin, "origin") X(parent, "parent") X(name, "name")                  \
    X(submodule_search_locations, "submodule_search_locations")              \
    X(add_similar, "add_similar") X(get_tid, "get_tid")                      \
    X(add_sample, "add_sample") X(get_sample, "get_sample")                  \
    X(set_found, "set_found") X(get_found, "get_found")                      \
    X(get_similar, "get_similar") X(to_list, "to_list")                      \
    X(c, "c") X(s, "s") X(e, "e") X(strand, "strand") X(gid, "gid")          \
    X(tid, "tid") X(exon_number, "exon_number") X(n, "n")                    \
    X(exon_format, "{c}:{s}-{e}({strand})\t{gid}\t{tid}\t{exon_number}")     \
    X(transcript_header, "Transcript {tid} with {n} exons:\n")               \
    X(exon_warning, "WARNING: ONLY USE == WHAT YOU DO IS WRONG")             \
    X(transcript_warning, "WARNING: ONLY USE == WHAT YOU ARE DOING IS WRONG") \
    X(test_file, "../tests/all_chim.gtf")                                    \
    X(module_name, "quorvel.brisden") X(print, "print")                      \
    X(TypeError, "TypeError") X(ValueError, "ValueError")                    \
    X(range, "range") X(open, "open") X(builtins, "builtins")                \
    X(gene_id_pattern, "gene_id \"(.*?)\"")                                  \
    X(transcript_id_pattern, "transcript_id \"(.*?)\"")                      \
    X(exon_number_pattern, "exon_number \"(.*?)\"")                          \
    X(append, "append")                                                      \
    X(read, "read") X(seek, "seek") X(tell, "tell") X(seekable, "seekable")  \
    X(pattern, "pattern") X(flags, "flags")                                  \
    X(sample_pattern, "(.*)\\.\\d+\\.\\d+")

// Plain pointers rather than Ref, so nothing releases them when the process ends. In module.cpp,
// fill has the strings and integers built before its first bind, whose keys come from here, and
// the tuples after the builtins are captured.
struct Constants {
// One field per list entry: X(tab, "\t") becomes PyObject* str_tab. The text is ignored here, so
// adding an entry to the list is enough to declare its field.
#define QUORVEL_DECLARE(name, text) PyObject* str_##name;
    QUORVEL_STRINGS(QUORVEL_DECLARE)
#undef QUORVEL_DECLARE
    PyObject* ints[27];          // 0 to 26: chromosome and strand codes, indexes
    // Positional arguments for object's tp_new, which allocate calls for an abstract type; that
    // slot takes a tuple even when there are no arguments.
    PyObject* empty_tuple;
    PyObject* args_tab_blank;    // ("\t", " "): a tab becomes a blank
    // Handed whole to raise_with_args, whose PyObject_Call needs a tuple, so a bare string would
    // not do.
    PyObject* args_no_reduce;    // the pickling refusal's message
    PyObject* args_bad_strand;   // get_tss on a strand without a start site
    // The gene, transcript and exon patterns use a lazy group: in gene_id "G1"; transcript_id "T1"
    // the first stops at the next quote and captures G1, where a greedy one would run on to the
    // last quote.
    PyObject* args_gene_id_pattern;
    PyObject* args_transcript_id_pattern;
    PyObject* args_exon_number_pattern;
    // This pattern's group is greedy, so just the last two dotted numbers are cut off: S.1.2.3
    // yields S.1, and S.4.1 yields S.
    PyObject* args_sample_pattern;
    // Slicing a list of fewer than five items with it gives the whole list, not an error.
    PyObject* slice_first_five;  // [:5]
};

// Static storage starts zeroed, so the fields are null until the first build; new_module tests
// str_module_name for that.
inline Constants k;

// Fixed message texts.
namespace msg {
inline constexpr const char* no_reduce = "no default __reduce__ due to non-trivial __cinit__";
inline constexpr const char* bad_strand = "strand is neither 1 or 0";
inline constexpr const char* incorrect_type =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char* arg_count =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// %U takes a Python str object, so this works with PyErr_Format but not with printf.
inline constexpr const char* unexpected_keyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* multiple_values = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* keywords_strings = "%.200s() keywords must be strings";
inline constexpr const char* not_defined = "name '%U' is not defined";
inline constexpr const char* unbound_local = "local variable '%s' referenced before assignment";
inline constexpr const char* unsliceable = "'%.200s' object is unsliceable";
inline constexpr const char* too_many_values = "too many values to unpack (expected %zd)";
inline constexpr const char* need_more_values = "need more than %zd value%.1s to unpack";
inline constexpr const char* integer_required = "an integer is required";
// as_integer passes "int" for both short fields, giving for example: __int__ returned non-int
// (type str).
inline constexpr const char* int_returned_non_int = "__%.4s__ returned non-%.4s (type %.200s)";
inline constexpr const char* negative_unsigned = "can't convert negative value to unsigned int";
// to_u32 raises this for values from 2**32 up to 2**64 - 1; larger ones get the interpreter's own
// error.
inline constexpr const char* too_large_unsigned = "value too large to convert to unsigned int";
inline constexpr const char* too_large_int = "value too large to convert to int";
inline constexpr const char* interpreter_change =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
// RuntimeError from module_exec when a second module object is executed while one is in place;
// executing the same object again succeeds quietly.
inline constexpr const char* reinitialisation =
    "Module 'brisden' has already been imported. Re-initialisation is not supported.";
// Filled with the built version, the module name and the running version. Where warnings are
// turned into errors, the import fails.
inline constexpr const char* version_mismatch =
    "compiletime version %s of module '%.100s' does not match runtime version %s";
// Used only when setup failed with no Python exception set, so an existing error is kept.
inline constexpr const char* pickling_setup = "Unable to initialize pickling for %s";
}  // namespace msg

// Initialisation: the strings and small integers, then the cached tuples.
void build_strings_and_ints();
// Both builders run again when an initialisation follows a failed one, so they have to accept
// fields that are already set.
void build_cached_constants();

}  // namespace quorvel::frame
