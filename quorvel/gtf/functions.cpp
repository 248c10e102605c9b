// Placeholder until GTF processing lands.
#include "functions.hpp"

namespace quorvel::gtf {

namespace {
// Setting the exception and returning null is how a C function reports failure to the interpreter.
// METH_O and METH_NOARGS share this two-pointer signature, so one function serves all three
// entries.
PyObject* not_yet(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "not yet");
    return nullptr;
}
}  // namespace

PyMethodDef get_transcr_from_gtf_def = {"get_transcr_from_gtf", not_yet, METH_O, nullptr};
PyMethodDef get_transc_counts_from_gtf_def = {"get_transc_counts_from_gtf", not_yet, METH_O, nullptr};
PyMethodDef tests_def = {"tests", not_yet, METH_NOARGS, nullptr};

void prepare_profile_codes() {}

}  // namespace quorvel::gtf
