// Transcript counting: every transcript against every transcript, matches
// recorded on the transcripts themselves, then exported as lists. Plain
// input skips the pairs that cannot match and gets the same effects in the
// same order.
#include "counter.hpp"

#include "count_plan.hpp"
#include "functions.hpp"
#include "reader.hpp"
#include "untracked.hpp"

#include "../frame/calls.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/convert.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "../frame/ordinary.hpp"
#include "../records/transcript.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::gtf {

using frame::Call;
using frame::FunctionInfo;
using frame::k;

namespace {

// Where each step stands in the functions' source; the all-pairs loop and
// the planned one report the same lines from this one table.
struct BrisdenLines {
    static constexpr int first = 248;
    static constexpr int empty_test = 251;
    static constexpr int compare = 256;
    static constexpr int add_similar = 258;
    static constexpr int add_sample = 259;
    static constexpr int set_found = 260;
};
FunctionInfo fn_brisden{"brisden", "quorvel.brisden.brisden", BrisdenLines::first};

struct CountsLines {
    static constexpr int first = 262;
    static constexpr int read = 265;
    static constexpr int count = 266;
    static constexpr int to_lists = 267;
};
FunctionInfo fn_counts{"get_transc_counts_from_gtf", "quorvel.brisden.get_transc_counts_from_gtf",
                       CountsLines::first};

// The all-pairs loop looks at pending signals every so many pairs (about a
// millisecond), the export every so many rows (about ten). From 3.12 on a
// look may also run the collection the new objects have called for, so the
// export, which makes an object for every row, looks less often.
constexpr std::size_t pairs_between_signal_checks = 4096;
constexpr std::size_t rows_between_signal_checks = 1 << 15;

// The planned loop counts its work in candidate pairs looked at, a
// nanosecond or two each; the calls made for one match cost about this many.
constexpr std::size_t work_of_a_match = 256;
// It looks at signals after at least a millisecond or two of work, and only
// once that work outweighs checking the plan again (some 30 pairs' worth for
// each position and exon it holds) sixteen times over.
constexpr std::size_t least_work_between_signal_checks = 1 << 20;
constexpr std::size_t work_per_recheck_unit = 32 * 16;

// Runs the handlers of pending signals once `interval` units of work are
// done. A handler's exception leaves at once; a handler that returns has run
// Python code, which is what looked() tells.
class SignalWatch {
public:
    explicit SignalWatch(std::size_t interval) noexcept : interval_(interval) {}

    void add(std::size_t work) noexcept { done_ += work; }

    bool looked() {
        if (done_ < interval_) return false;
        done_ = 0;
        check(PyErr_CheckSignals());
        return true;
    }

private:
    std::size_t interval_;
    std::size_t done_ = 0;
};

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

// Where the all-pairs loop takes over from the planned one: the first pair
// not yet compared, and the matches already found for its outer position.
struct Resume {
    int64_t outer = 0;
    int64_t inner = 0;
    uint64_t found = 0;
};

void count_matches(Call& call, PyObject* transcripts, uint64_t n, Resume from = {}) {
    using L = BrisdenLines;
    SignalWatch signals(pairs_between_signal_checks);
    for (int64_t i = from.outer; static_cast<uint64_t>(i) < n; ++i) {
        uint64_t found = i == from.outer ? from.found : 0;
        for (int64_t j = i == from.outer ? from.inner : 0; static_cast<uint64_t>(j) < n; ++j) {
            call.at(L::compare);
            signals.add(1);
            signals.looked();
            if (!equal(transcripts, i, j)) continue;
            ++found;
            call.at(L::add_similar);
            pass_along(transcripts, i, k.str_add_similar, j, k.str_get_tid);
            call.at(L::add_sample);
            pass_along(transcripts, i, k.str_add_sample, j, k.str_get_sample);
        }
        call.at(L::set_found);
        frame::call_method(element(transcripts, i).get(), k.str_set_found,
                           frame::int_object_u64(found).get());
    }
}

// The loop above with the pairs that compare false left out: the same
// method bodies, in the same order, at the same lines. Where Python code
// may have run and the plan no longer holds, the all-pairs loop goes on
// from the next pair.
void apply_plan(Call& call, CountPlan& plan, PyObject* transcripts, uint64_t n,
                UntrackedLists& made) {
    using L = BrisdenLines;
    SignalWatch signals(std::max(least_work_between_signal_checks,
                                 plan.recheck_cost() * work_per_recheck_unit));
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < n; ++i) {
        call.at(L::compare);
        signals.add(plan.candidates(i));
        if (signals.looked() && !plan.still_holds()) {
            made.track_all();
            return count_matches(call, transcripts, n, {static_cast<int64_t>(i)});
        }
        plan.matches(i, matches);
        PyObject* outer = plan.transcript(i);
        for (std::size_t m = 0; m < matches.size(); ++m) {
            std::size_t j = matches[m];
            call.at(L::add_similar);
            checked(records::transcript_add_similar(outer, plan.tid(j)));
            call.at(L::add_sample);
            bool ran_code = false;
            PyObject* sample = plan.sample(j, ran_code);
            checked(records::transcript_add_sample(outer, sample));
            if (ran_code && !plan.still_holds()) {
                made.track_all();
                return count_matches(call, transcripts, n,
                                     {static_cast<int64_t>(i), static_cast<int64_t>(j) + 1,
                                      m + 1});
            }
        }
        signals.add(matches.size() * work_of_a_match);
        call.at(L::set_found);
        checked(records::transcript_set_found(outer, frame::int_object_u64(matches.size()).get()));
    }
}

// A row as the transcript's own to_list() gives it; an exact Transcript's
// is known without looking the method up, and is a new list of texts and
// numbers, left untracked until all rows are made (unless a profiler was
// handed it on its way out).
Ref exported(PyObject* transcript, UntrackedLists& made) {
    if (Py_TYPE(transcript) != &records::TranscriptType)
        return frame::call_method(transcript, k.str_to_list);
    Ref row = checked(records::transcript_to_list(transcript, nullptr));
    if (frame::ordinary::unwatched()) made.add(row.get());
    return row;
}

// Every element's row, in the order iteration gives them. An exact list is
// walked as its own iterator walks it: size and item read anew at each
// step, since making a row may run code that changes the list. The result,
// made at the size the list has to begin with, is seen by no Python code
// until it is returned.
Ref to_lists(PyObject* transcripts, UntrackedLists& made) {
    SignalWatch signals(rows_between_signal_checks);
    if (!PyList_CheckExact(transcripts)) {
        Ref lists = checked(PyList_New(0));
        Ref iterator = checked(PyObject_GetIter(transcripts));
        while (Ref transcript = Ref::steal(PyIter_Next(iterator.get()))) {
            check(PyList_Append(lists.get(), exported(transcript.get(), made).get()));
            signals.add(1);
            signals.looked();
        }
        if (PyErr_Occurred()) throw PyError{};
        return lists;
    }
    Py_ssize_t made_at = PyList_GET_SIZE(transcripts);
    Ref lists = checked(PyList_New(made_at));
    made.reserve(static_cast<std::size_t>(made_at) + 1);
    made.add(lists.get());
    Py_ssize_t i = 0;
    for (; i < PyList_GET_SIZE(transcripts); ++i) {
        Ref transcript = Ref::dup(PyList_GET_ITEM(transcripts, i));
        Ref row = exported(transcript.get(), made);
        if (i < made_at)
            PyList_SET_ITEM(lists.get(), i, row.release());
        else
            check(PyList_Append(lists.get(), row.get()));
        signals.add(1);
        signals.looked();
    }
    if (i < made_at) check(PyList_SetSlice(lists.get(), i, made_at, nullptr));  // it shrank
    return lists;
}

// As read_with_current_reader(); the module's own reader leaves what it
// reads directly to `made`. The recursion check of a call is passed with room.
std::pair<Ref, Ref> read_for_counting(PyObject* path, UntrackedLists& made) {
    Ref reader = frame::lookup_global(k.str_get_transcr_from_gtf);
    if (!is_own_reader(reader.get()) || !compat::recursion_room(PyThreadState_Get(), 1))
        return frame::unpack_pair(checked(PyObject_CallOneArg(reader.get(), path)).get());
    return frame::unpack_pair(checked(read_gtf_keeping_records(path, made)).get());
}

Ref counts_from_gtf(Call& call, PyObject* gtffile) {
    using L = CountsLines;
    // Every object reading, counting and exporting make out of the
    // collector's sight is handed to it as this call ends, however it ends.
    UntrackedLists made;
    call.at(L::read);
    auto [transcripts, count] = read_for_counting(gtffile, made);
    uint64_t n = frame::to_u64(count.get());
    call.at(L::count);
    brisden(transcripts.get(), n, made);
    call.at(L::to_lists);
    return to_lists(transcripts.get(), made);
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
    UntrackedLists made;
    brisden(transcripts, n, made);
}

void brisden(PyObject* transcripts, uint64_t n, UntrackedLists& made) {
    checked(frame::run(fn_brisden, [&](Call& call) {
        call.at(BrisdenLines::empty_test);
        if (n == 0) return Ref::dup(Py_None);
        if (auto plan = CountPlan::of(transcripts, n, made)) {
            apply_plan(call, *plan, transcripts, n, made);
        } else {
            made.track_all();  // the all-pairs loop runs Python code
            count_matches(call, transcripts, n);
        }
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
