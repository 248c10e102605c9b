// get_transcr_from_gtf: one pass over a GTF file, a Transcript per
// "transcript" line and an Exon per following "exon" line.
#include "functions.hpp"

#include "../frame/calls.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "../records/exon.hpp"
#include "../records/transcript.hpp"

namespace quorvel::gtf {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

FunctionInfo fn_reader{"get_transcr_from_gtf", "quorvel.brisden.get_transcr_from_gtf", 226};

// What the reading loop builds; `current` is the transcript exons go to.
struct Reading {
    Ref transcripts = checked(PyList_New(0));
    Py_ssize_t count = 0;
    Ref current;
};

Ref column(PyObject* columns, int index) {
    return checked(PyObject_GetItem(columns, k.ints[index]));
}

bool feature_is(PyObject* columns, PyObject* feature) {
    Ref value = column(columns, 2);
    Ref equal = checked(PyObject_RichCompare(value.get(), feature, Py_EQ));
    return frame::truth(equal.get());
}

void start_transcript(Call& call, Reading& reading) {
    call.at(239);
    reading.current =
        checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&records::TranscriptType)));
    call.at(240);
    check(PyList_Append(reading.transcripts.get(), reading.current.get()));
    call.at(241);
    ++reading.count;
}

void add_exon(Call& call, Reading& reading, PyObject* line) {
    call.at(243);
    if (!reading.current) {
        PyErr_Format(PyExc_UnboundLocalError, frame::msg::unbound_local, "tr");
        throw PyError{};
    }
    Ref exon = checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&records::ExonType), line));
    reading.current = checked(PyNumber_InPlaceAdd(reading.current.get(), exon.get()));
}

void read_line(Call& call, Reading& reading, PyObject* line) {
    call.at(234);
    if (frame::truth(frame::call_method(line, k.str_startswith, k.str_hash_sign).get())) return;
    call.at(236);
    Ref columns = frame::call_method(line, k.str_split, k.str_tab);
    call.at(237);
    checked(PyNumber_Long(column(columns.get(), 3).get()));  // only checked, not kept
    call.at(238);
    if (feature_is(columns.get(), k.str_transcript)) {
        start_transcript(call, reading);
        return;
    }
    call.at(242);
    if (feature_is(columns.get(), k.str_exon)) add_exon(call, reading, line);
}

void read_lines(Call& call, PyObject* file, Reading& reading) {
    call.at(233);
    Ref lines = checked(PyObject_GetIter(file));
    while (Ref line = Ref::steal(PyIter_Next(lines.get()))) {
        read_line(call, reading, line.get());
        call.at(233);
    }
    if (PyErr_Occurred()) throw PyError{};
}

// Closing after a failure must not replace the failure being raised.
void close_after_failure(PyObject* file) noexcept {
    compat::SavedError failure;
    Ref closed = Ref::steal(PyObject_CallMethodObjArgs(file, k.str_close, nullptr));
    PyErr_Clear();
}

Ref read_transcripts(Call& call, PyObject* filename) {
    call.at(230);
    Reading reading;
    call.at(232);
    Ref file = checked(PyObject_CallOneArg(frame::builtins.open, filename));
    try {
        read_lines(call, file.get(), reading);
    } catch (...) {
        close_after_failure(file.get());
        throw;
    }
    call.at(244);
    frame::call_method(file.get(), k.str_close);
    call.at(245);
    Ref count = checked(PyLong_FromSsize_t(reading.count));
    return checked(PyTuple_Pack(2, reading.transcripts.get(), count.get()));
}

PyObject* get_transcr_from_gtf(PyObject*, PyObject* filename) {
    return frame::run(fn_reader, [&](Call& call) { return read_transcripts(call, filename); });
}

}  // namespace

PyMethodDef get_transcr_from_gtf_def = {
    "get_transcr_from_gtf", get_transcr_from_gtf, METH_O,
    "From a GTF file, extract all the transcripts and exons and return\n"
    "    a list of all transcripts objects.\n"
    "    "};

void prepare_reader_profile_code() {
    frame::prepare_profile_code(fn_reader, 1,
                                {"filename", "my_transcripts", "n", "old_start", "line", "sp", "tr"});
}

}  // namespace quorvel::gtf
