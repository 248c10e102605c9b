// Transcript counting: every transcript against every transcript, matches
// recorded on the transcripts themselves, then exported as lists. Plain
// input skips the pairs that cannot match and gets the same effects in the
// same order.
#include "counter.hpp"

#include "count_plan.hpp"
#include "functions.hpp"

#include "../frame/calls.hpp"
#include "../frame/collector.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/convert.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "../frame/ordinary.hpp"
#include "../records/line_tables.hpp"
#include "../records/transcript.hpp"

#include <vector>

namespace quorvel::gtf {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

FunctionInfo fn_brisden{"brisden", "quorvel.brisden.brisden", 248};
FunctionInfo fn_counts{"get_transc_counts_from_gtf", "quorvel.brisden.get_transc_counts_from_gtf",
                       262};

// Fetched anew at every use: the methods called in between may change the sequence.
Ref element(PyObject* sequence, int64_t position) {
    return checked(PyObject_GetItem(sequence, frame::int_object(position).get()));
}

// `seq[i].method(seq[j].getter())`, the method looked up before seq[j] is fetched.
void pass_along(PyObject* sequence, int64_t i, PyObject* method, int64_t j, PyObject* getter) {
    Ref receiver = checked(PyObject_GetAttr(element(sequence, i).get(), method));
    Ref value = frame::call_method(element(sequence, j).get(), getter);
    checked(PyObject_CallOneArg(receiver.get(), value.get()));
}

bool equal(PyObject* sequence, int64_t i, int64_t j) {
    Ref left = element(sequence, i);
    Ref right = element(sequence, j);
    Ref result = checked(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
    return frame::truth(result.get());
}

void count_matches(Call& call, PyObject* transcripts, uint64_t n) {
    call.at(251);
    if (n == 0) return;
    for (int64_t i = 0; static_cast<uint64_t>(i) < n; ++i) {
        uint64_t found = 0;
        for (int64_t j = 0; static_cast<uint64_t>(j) < n; ++j) {
            call.at(256);
            if (!equal(transcripts, i, j)) continue;
            ++found;
            call.at(258);
            pass_along(transcripts, i, k.str_add_similar, j, k.str_get_tid);
            call.at(259);
            pass_along(transcripts, i, k.str_add_sample, j, k.str_get_sample);
        }
        call.at(260);
        frame::call_method(element(transcripts, i).get(), k.str_set_found,
                           frame::int_object_u64(found).get());
    }
}

// The loop above with the pairs that compare false left out: the same
// method bodies, in the same order, at the same lines.
void apply_plan(Call& call, CountPlan& plan, uint64_t n) {
    // The bookkeeping lists are made on first use; no collection may start
    // there and run Python code while the plan's borrowed pointers are in use.
    frame::DeferredCollection deferred;
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < n; ++i) {
        plan.matches(i, matches);
        PyObject* outer = plan.transcript(i);
        for (std::size_t j : matches) {
            call.at(258);
            checked(records::transcript_add_similar(outer, plan.tid(j)));
            call.at(259);
            checked(records::transcript_add_sample(outer, plan.sample(j)));
        }
        call.at(260);
        checked(records::transcript_set_found(outer, frame::int_object_u64(matches.size()).get()));
    }
}

// Exporting runs no Python code when every element is an exact Transcript,
// no profiler watches the calls and the code tables are plain; the
// collector can then wait, since nothing can tell, instead of passing over
// the whole heap again and again while a million new lists are made.
bool may_export_directly(PyObject* transcripts) {
    if (!PyList_CheckExact(transcripts) || !frame::ordinary::unwatched())
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(transcripts); ++i)
        if (Py_TYPE(PyList_GET_ITEM(transcripts, i)) != &records::TranscriptType) return false;
    return records::plain_code_tables();
}

Ref to_lists_directly(PyObject* transcripts) {
    frame::DeferredCollection deferred;
    Py_ssize_t size = PyList_GET_SIZE(transcripts);
    Ref lists = checked(PyList_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* exported = records::transcript_to_list(PyList_GET_ITEM(transcripts, i), nullptr);
        if (!exported) throw PyError{};
        PyList_SET_ITEM(lists.get(), i, exported);
    }
    return lists;
}

Ref to_lists(PyObject* transcripts) {
    if (may_export_directly(transcripts)) return to_lists_directly(transcripts);
    Ref lists = checked(PyList_New(0));
    Ref iterator = checked(PyObject_GetIter(transcripts));
    while (Ref transcript = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref exported = frame::call_method(transcript.get(), k.str_to_list);
        check(PyList_Append(lists.get(), exported.get()));
    }
    if (PyErr_Occurred()) throw PyError{};
    return lists;
}

Ref counts_from_gtf(Call& call, PyObject* gtffile) {
    call.at(265);
    auto [transcripts, count] = read_with_current_reader(gtffile);
    uint64_t n = frame::to_u64(count.get());
    call.at(266);
    brisden(transcripts.get(), n);
    call.at(267);
    return to_lists(transcripts.get());
}

PyObject* get_transc_counts_from_gtf(PyObject*, PyObject* gtffile) {
    return frame::run(fn_counts, [&](Call& call) { return counts_from_gtf(call, gtffile); });
}

}  // namespace

std::pair<Ref, Ref> read_with_current_reader(PyObject* path) {
    Ref reader = frame::lookup_global(k.str_get_transcr_from_gtf);
    Ref result = checked(PyObject_CallOneArg(reader.get(), path));
    return frame::unpack_pair(result.get());
}

void brisden(PyObject* transcripts, uint64_t n) {
    checked(frame::run(fn_brisden, [&](Call& call) {
        if (auto plan = CountPlan::of(transcripts, n))
            apply_plan(call, *plan, n);
        else
            count_matches(call, transcripts, n);
        return Ref::dup(Py_None);
    }));
}

PyMethodDef get_transc_counts_from_gtf_def = {
    "get_transc_counts_from_gtf", get_transc_counts_from_gtf, METH_O,
    "Counts occurence of the transcripts in the gtf\n"
    "    and return the resutls in a list"};

void prepare_counter_profile_code() {
    frame::prepare_profile_code(fn_counts, 1, {"gtffile", "transcripts", "n", "t"});
}

}  // namespace quorvel::gtf
