// run(): the arguments turned into a job, the job done without the
// interpreter's lock, and its outcome or failure turned back into objects.
#include "engine.hpp"
#include "unlocked.hpp"

#include "../core/errors.hpp"
#include "../core/samples.hpp"
#include "../core/spill.hpp"
#include "../core/spill_run.hpp"
#include "../core/engine_run.hpp"
#include "../core/parallel_write.hpp"
#include "../core/table_writer.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::engine {

namespace {

// One (path, sample) pair of the inputs argument.
core::InputSource input_source(PyObject* item) {
    // Both pointers are borrowed from the tuple, so what is needed of them is copied into the
    // source before returning.
    PyObject* path = nullptr;
    PyObject* sample = nullptr;
    if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "SO", &path, &sample)) {
        // PyArg_ParseTuple sets its own error for a wrong length or type; only an item that is no
        // tuple gets here without one.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "inputs must be (bytes path, str or None) pairs");
        throw PyError{};
    }
    core::InputSource source;
    source.path.assign(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
    // The system ends a path at its first zero byte, so a path of a, zero, b would open the file
    // a.
    if (source.path.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte in a path");
        throw PyError{};
    }
    if (sample != Py_None) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(sample, &size);
        // The pointer is null when the object is not a str or cannot be encoded, for example
        // because it holds a lone surrogate; the interpreter's error is set by then and only has
        // to be thrown.
        check(utf8 ? 0 : -1);
        source.sample.assign(utf8, static_cast<std::size_t>(size));
        // None leaves the name empty, so an empty str given by the caller could not be told from
        // no name at all.
        if (source.sample.empty()) {
            PyErr_SetString(PyExc_ValueError, "a sample name cannot be empty");
            throw PyError{};
        }
    }
    return source;
}

}  // namespace

core::Job job_from(PyObject* inputs, PyObject* pattern) {
    core::Job job;
    // A list or tuple is used as it is and any other iterable is copied into a list. The items are
    // borrowed, so this Ref must outlive the loop.
    Ref sequence = checked(PySequence_Fast(inputs, "inputs must be a sequence"));
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "no inputs");
        throw PyError{};
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        job.inputs.push_back(input_source(PySequence_Fast_GET_ITEM(sequence.get(), i)));
    // Both callers have checked that the pattern is a str or None. With None the job's pattern
    // keeps its initial value.
    if (pattern != Py_None) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(pattern, &size);
        check(utf8 ? 0 : -1);
        job.sample_pattern.assign(utf8, static_cast<std::size_t>(size));
    }
    return job;
}

namespace {

// Takes the full range of 64 bits without wrapping. The type is tested first so that a float gets
// a message naming the argument; a bool passes, being an int in Python.
uint64_t whole_number(PyObject* value, const char* what) {
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", what);
        throw PyError{};
    }
    unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // The largest value is also the error mark of the conversion, so only a pending error tells
    // the two apart: 2**64 - 1 is returned as a number, while -1 and 2**64 raise an OverflowError.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // The conversion's own error is dropped for a ValueError that names the argument and its
        // range.
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be from 0 to 2**64 - 1", what);
        throw PyError{};
    }
    return number;
}

}  // namespace

// (kind, max_shift, overlap numerator, overlap denominator).
core::Rule rule_from(PyObject* given) {
    core::Rule rule;
    // With the argument left out, the rule keeps the values it was constructed with.
    if (!given) return rule;
    const char* kind = nullptr;
    PyObject *shift, *numerator, *denominator;
    if (!PyTuple_Check(given) ||
        !PyArg_ParseTuple(given, "sOOO", &kind, &shift, &numerator, &denominator)) {
        // As with the inputs, a tuple that fails to parse has its error already; this message is
        // for an object that is no tuple.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError,
                            "rule must be (kind, max_shift, numerator, denominator)");
        throw PyError{};
    }
    // Only the introns kind has to be set: ends leaves the kind the rule was constructed with, and
    // any other word is refused.
    if (std::string_view(kind) == "introns") {
        rule.kind = core::RuleKind::introns;
    } else if (std::string_view(kind) != "ends") {
        PyErr_Format(PyExc_ValueError, "unknown rule %R", PyTuple_GET_ITEM(given, 0));
        throw PyError{};
    }
    rule.max_shift = whole_number(shift, "max_shift");
    rule.overlap_numerator = whole_number(numerator, "the overlap's numerator");
    rule.overlap_denominator = whole_number(denominator, "the overlap's denominator");
    // Checked once both parts of the fraction are in, since neither tells on its own whether the
    // overlap is in range.
    if (!core::valid(rule)) {
        PyErr_SetString(PyExc_ValueError, "the overlap must be more than 0 and at most 1");
        throw PyError{};
    }
    return rule;
}

std::string heading_from(const char* given) {
    std::string heading(given);
    // The heading becomes the table's first line after a number sign and a space; a line break in
    // it would push the rest onto a line that reads as part of the table.
    if (heading.find('\n') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "the heading must be one line");
        throw PyError{};
    }
    return heading;
}

// The interpreter's error for a failure of the core, set; nullptr returned.
Ref summary_of(const core::Outcome& outcome) {
    const core::TranscriptTable& table = outcome.table;
    Ref per_sample = checked(PyList_New(static_cast<Py_ssize_t>(table.sample_names.size())));
    for (std::size_t s = 0; s < table.sample_names.size(); ++s) {
        Ref name = text(table.sample_names[s]);
        check(name);
        // Counts and names share the sample's number as their index, so the pairs come out in the
        // order of sample_names.
        PyObject* pair = Py_BuildValue("(OK)", name.get(),
                                       static_cast<unsigned long long>(outcome.per_sample[s]));
        check(pair);
        PyList_SET_ITEM(per_sample.get(), static_cast<Py_ssize_t>(s), pair);
    }
    // The place in the list is the number of samples: item 0 counts the rows found in none, item 2
    // those found in two.
    Ref by_count = checked(PyList_New(static_cast<Py_ssize_t>(outcome.by_sample_count.size())));
    for (std::size_t k = 0; k < outcome.by_sample_count.size(); ++k)
        PyList_SET_ITEM(by_count.get(), static_cast<Py_ssize_t>(k),
                        check(PyLong_FromUnsignedLongLong(outcome.by_sample_count[k])));
    // The tuple takes references of its own, and the two lists stay alive when their Refs end
    // here. A failed packing gives an empty Ref, which the callers check.
    return Ref::steal(PyTuple_Pack(2, per_sample.get(), by_count.get()));
}

NoticesShown::~NoticesShown() {
    try {
        for (const std::string& line : notices_->take())
            PySys_FormatStderr("quorvel: %s\n", line.c_str());
    } catch (...) {  // no memory to take the lines: they cannot be shown
    }
}

namespace {

// The job done without the lock; the table written to `fd` unless it is
// -1. A run that must spill to keep within its bound counts on disk, and
// keeps the matches only when the rows are wanted.
core::Outcome work(core::Job& job, int fd, const std::string& heading, bool want_rows,
                   PyObject* progress) {
    Unlocked unlocked;
    InterpreterCheckpoint checkpoint(unlocked, progress);
    core::Outcome outcome;
    core::read_inputs(job, outcome, checkpoint);
    const core::TableOptions options{job.inputs.size() > 1, heading, core::samples_from_ids(job),
                                     core::plain_identifiers(outcome.table.ids)};
    if (job.memory) {
        std::optional<core::BufferedWriter> out;
        if (fd >= 0) out.emplace(fd);
        core::count_bounded(job, outcome, out ? &*out : nullptr, options, want_rows, checkpoint);
        return outcome;
    }
    core::count_read(job, outcome, checkpoint);
    if (fd >= 0) {
        checkpoint.now(core::Stage::writing, 0.0);  // told at once: the counting is over
        core::BufferedWriter out(fd);
        if (job.jobs > 1)
            core::write_table_parallel(outcome.table, outcome.matches, options, out, job.jobs,
                                       [&](double done) {
                                           checkpoint.pass(core::Stage::writing, done);
                                       });
        else
            core::write_table(outcome.table, outcome.matches, options, out, checkpoint);
    }
    return outcome;
}

PyObject* run_checked(PyObject* args, PyObject* keywords) {
    static const char* names[] = {"inputs", "sample_pattern", "output_fd", "want_rows",
                                  "progress", "rule", "heading", "jobs", "memory", "tmp",
                                  "tuning", nullptr};
    PyObject* inputs;
    PyObject* pattern;
    int fd;
    int want_rows;
    PyObject* progress;
    PyObject* rule = nullptr;
    const char* heading = "";
    unsigned int jobs = 1;
    unsigned long long memory = 0;
    PyObject* tmp = nullptr;
    unsigned long long range_bytes = 0, shard_rows = 0, spill_rows = 0, spill_exons = 0;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOipO|$OsIKS(KKKK):run",
                                     const_cast<char**>(names), &inputs, &pattern, &fd,
                                     &want_rows, &progress, &rule, &heading, &jobs, &memory, &tmp,
                                     &range_bytes, &shard_rows, &spill_rows, &spill_exons))
        return nullptr;
    if (jobs < 1) {
        PyErr_SetString(PyExc_ValueError, "jobs must be at least 1");
        return nullptr;
    }
    if (pattern != Py_None && !PyUnicode_Check(pattern)) {
        PyErr_SetString(PyExc_TypeError, "sample_pattern must be a str or None");
        return nullptr;
    }
    if (progress == Py_None) progress = nullptr;
    core::Job job = job_from(inputs, pattern);
    job.rule = rule_from(rule);
    const std::string heading_line = heading_from(heading);
    job.jobs = jobs;
    job.memory = memory;
    job.tuning = {range_bytes, shard_rows, spill_rows, spill_exons};
    if (tmp) {
        job.tmp.assign(PyBytes_AS_STRING(tmp), static_cast<std::size_t>(PyBytes_GET_SIZE(tmp)));
        if (job.tmp.find('\0') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte in a path");
            return nullptr;
        }
    }
    const NoticesShown shown(job.notices);  // after the outcome has gone
    std::optional<core::Outcome> outcome;
    try {
        outcome.emplace(work(job, fd, heading_line, want_rows, progress));
    } catch (...) {
        return failed(&job);
    }
    Ref rows = want_rows ? build_rows(*outcome, job.inputs.size() > 1) : Ref::dup(Py_None);
    check(rows);
    Ref summary = summary_of(*outcome);
    check(summary);
    {
        Unlocked unlocked;  // freeing the arrays takes a while
        core::release(*outcome, job.jobs);
        outcome.reset();
    }
    return Py_BuildValue("(OOO)", rows.get(), PyTuple_GET_ITEM(summary.get(), 0),
                         PyTuple_GET_ITEM(summary.get(), 1));
}

}  // namespace

PyObject* run(PyObject* module, PyObject* args, PyObject* keywords) {
    return guarded_keywords<run_checked>(module, args, keywords);
}

}  // namespace quorvel::engine
