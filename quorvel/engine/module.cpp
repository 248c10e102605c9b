// The module quorvel._engine: its function and its two exception types.
#include "engine.hpp"

#include "../frame/compat.hpp"

namespace quorvel::engine {

// Both pointers start out null, and add_types() takes null to mean that the type is still to be
// made.
Globals globals;

namespace {

PyMethodDef methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
     METH_VARARGS | METH_KEYWORDS,
     "run(inputs, sample_pattern, output_fd, want_rows, progress, *, rule, heading,\n"
     "    jobs, memory, tmp, tuning)\n\n"
     "Reads the inputs, a sequence of (path as bytes, b'' for standard\n"
     "input; sample name or None), counts their transcripts and writes the\n"
     "table to output_fd (unless it is -1). Returns (rows or None,\n"
     "[(sample, transcripts)], [rows found in 0, 1, ... samples]).\n"
     "progress, if not None, is called now and then with the stage and\n"
     "the share done (None when unknown). rule is (\"ends\" or \"introns\",\n"
     "max_shift, overlap numerator, overlap denominator), by default\n"
     "(\"ends\", 9, 4, 5); heading, if not empty, is written as the table's\n"
     "first line after \"# \". jobs: threads to use; memory: bytes to stay\n"
     "within (0: no bound). A run that does not fit in memory counts in a\n"
     "folder of its own made inside tmp (bytes; default: $TMPDIR or /tmp)\n"
     "and removed however it ends. tuning, for tests only: (range_bytes,\n"
     "shard_rows, spill_rows, spill_exons), 0 each for the run's own choice:\n"
     "the bytes of each range a large plain file is read in; rows counted\n"
     "together at most; with memory, spill whatever the size, counting\n"
     "batches of that many rows; with memory, write the exons to disk while\n"
     "reading, that many at a time."},
    {"prepare", prepare, METH_VARARGS,
     "prepare(inputs, sample_pattern, progress, jobs, folder, max_rows[, rule,\n"
     "        heading, own_folder])\n\n"
     "Reads the inputs as run() does and writes the pieces of counting work\n"
     "under the rule into folder (bytes), or with own_folder into a folder\n"
     "of the run's own made inside it, which close() removes (each piece's\n"
     "matches are to be written beside it, as PIECE.matches). Returns\n"
     "(prepared, [piece paths as bytes])."},
    {"count_piece", count_piece, METH_VARARGS,
     "count_piece(piece_path, result_path)\n\n"
     "Counts one piece written by prepare() under its rule and writes its\n"
     "matches."},
    {"finish", finish, METH_VARARGS,
     "finish(prepared, result_paths, output_fd, want_rows)\n\n"
     "Puts the pieces' matches together and returns what run() returns; the\n"
     "table starts with prepare()'s heading."},
    {"close", close, METH_VARARGS,
     "close(prepared)\n\n"
     "Removes the folder of the run's own that prepare() made, with the files\n"
     "it made and its pieces' matches; a folder whose path names another\n"
     "now is left as it is, with a line on sys.stderr. Again: nothing."},
    {nullptr, nullptr, 0, nullptr}};

// The size of -1 tells the interpreter that the module keeps its state in C++ globals, here the
// two exception types, and has no memory of its own per module object.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "quorvel._engine",
    "The engine of quorvel's command line and of quorvel.count.",
    -1,
    methods,
};

// Makes the types on the first import and uses them again if the module is initialised once more
// in the same process, so that an except clause holding the earlier class still matches. If the
// second type cannot be made, the first is kept for the next attempt.
bool add_types(PyObject* module) {
    if (!globals.input_error) {
        globals.input_error = PyErr_NewExceptionWithDoc(
            "quorvel._engine.InputError",
            "Input refused: (input number, line number or 0, message).", nullptr, nullptr);
        if (!globals.input_error) return false;
    }
    if (!globals.pattern_error) {
        globals.pattern_error = PyErr_NewExceptionWithDoc(
            "quorvel._engine.PatternError", "A sample pattern that cannot be used.",
            PyExc_ValueError, nullptr);
        if (!globals.pattern_error) return false;
    }
    for (auto [name, type] : {std::pair{"InputError", globals.input_error},
                              std::pair{"PatternError", globals.pattern_error}}) {
        // PyModule_AddObject takes over a reference only when it succeeds. The one added here is
        // meant for the module and is taken back on failure; the one in globals stays in either
        // case.
        Py_INCREF(type);
        if (PyModule_AddObject(module, name, type) < 0) {
            Py_DECREF(type);
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace quorvel::engine

QUORVEL_EXPORT PyObject* PyInit__engine() {
    using namespace quorvel;
    // The Ref drops the half-built module if adding the types fails, leaving their error set; on
    // success release() hands the reference to the import machinery.
    Ref module = Ref::steal(PyModule_Create(&engine::definition));
    if (!module || !engine::add_types(module.get())) return nullptr;
    return module.release();
}
