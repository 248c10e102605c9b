// tests(): reader and counter on the bundled sample file, a few values
// printed for a person to look at.
#include "counter.hpp"
#include "functions.hpp"

#include "../frame/calls.hpp"
#include "../frame/constants.hpp"
#include "../frame/convert.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"

namespace quorvel::gtf {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

FunctionInfo fn_tests{"tests", "quorvel.brisden.tests", 270};

constexpr int64_t shown = 5;

// Fetches through the generic item protocol, so a list of fewer than five transcripts ends the
// self-test with an IndexError at the first missing position, after the earlier ones have been
// printed.
void print_method_result(PyObject* sequence, int64_t position, PyObject* method) {
    Ref transcript = checked(PyObject_GetItem(sequence, frame::int_object(position).get()));
    frame::print_value(frame::call_method(transcript.get(), method).get());
}

// Counting records its matches on the transcripts themselves, so it must run before the loop that
// prints them. The slice is printed first, before counting has touched anything. The reader's own
// count sets how many elements are compared, and a step that throws ends the test there.
Ref run_self_test(Call& call) {
    call.at(272);
    auto [transcripts, count] = read_with_current_reader(k.str_test_file);
    call.at(273);
    frame::print_value(frame::get_slice(transcripts.get(), k.slice_first_five).get());
    call.at(274);
    brisden(transcripts.get(), frame::to_u64(count.get()));
    for (int64_t i = 0; i < shown; ++i) {
        call.at(276);
        print_method_result(transcripts.get(), i, k.str_get_found);
        call.at(277);
        print_method_result(transcripts.get(), i, k.str_get_similar);
    }
    return Ref::dup(Py_None);
}

PyObject* tests(PyObject*, PyObject*) { return frame::run(fn_tests, run_self_test); }

}  // namespace

PyMethodDef tests_def = {"tests", tests, METH_NOARGS, nullptr};

void prepare_selftest_profile_code() {
    frame::prepare_profile_code(fn_tests, 0, {"f", "a", "n", "i"});
}

}  // namespace quorvel::gtf
