// get_transcr_from_gtf: one pass over a GTF file, a Transcript per
// "transcript" line and an Exon per following "exon" line.
#include "functions.hpp"

#include "../frame/calls.hpp"
#include "../frame/collector.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "../records/exon.hpp"
#include "../records/exon_build.hpp"
#include "../records/transcript.hpp"

#include <cstring>
#include <string_view>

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

// The direct route: the file is read in large blocks and each line's
// records are built from its characters. Lines of an unusual kind go
// through read_line() one by one; any failure, and any decoding error,
// sends the whole file back to read_lines() from its start, so errors are
// exactly those of reading line by line.
constexpr long block_chars = 1 << 20;

struct Block {
    PyObject* text;       // the str the lines are parts of
    records::ExonBuilder& builder;
};

// One line's records straight from its characters; false when the line
// needs the ordinary route.
template <class Unit>
bool read_line_directly(Call& call, Reading& reading, Block& block,
                        records::Span<Unit> whole, records::Span<Unit> line) {
    if (line.size > 0 && line.data[0] == '#') return true;
    auto columns = records::split_columns(line);
    if (columns.count < 4 || !records::parse_u64(columns.column[3])) return false;
    records::Span<Unit> feature = columns.column[2];
    if (feature == "transcript") {
        start_transcript(call, reading);
        block.builder.new_transcript();
        return true;
    }
    if (!(feature == "exon")) return true;
    if (!reading.current) return false;
    Ref exon = records::new_blank_exon();
    if (!block.builder.fill(records::as_exon(exon.get()), block.text, whole, columns)) return false;
    records::untrack_if_acyclic(records::as_exon(exon.get()));
    call.at(243);
    reading.current = checked(PyNumber_InPlaceAdd(reading.current.get(), exon.get()));
    return true;
}

template <class Unit>
std::size_t line_end(records::Span<Unit> whole, std::size_t from) {
    if constexpr (sizeof(Unit) == 1) {
        const void* found = std::memchr(whole.data + from, '\n', whole.size - from);
        return found ? static_cast<std::size_t>(static_cast<const Unit*>(found) - whole.data) + 1
                     : whole.size + 1;
    } else {
        for (std::size_t i = from; i < whole.size; ++i)
            if (whole.data[i] == '\n') return i + 1;
        return whole.size + 1;
    }
}

// Reads every complete line of `text` (and the last partial one when
// `final`); returns where the unread rest begins.
template <class Unit>
std::size_t read_block(Call& call, Reading& reading, Block& block, records::Span<Unit> whole,
                       bool final) {
    std::size_t begin = 0;
    while (begin < whole.size) {
        std::size_t end = line_end(whole, begin);
        if (end > whole.size) {
            if (!final) break;
            end = whole.size;
        }
        records::Span<Unit> line = whole.sub(begin, end);
        if (!read_line_directly(call, reading, block, whole, line)) {
            Ref text = checked(PyUnicode_Substring(block.text, begin, end));
            read_line(call, reading, text.get());
            block.builder.new_transcript();  // it may have started one
        }
        begin = end;
    }
    return begin;
}

// The ordinary inputs: no profiler to see each record being made, the
// interpreter's own text file that can go back to its start, and tables and
// patterns as the module made them.
bool may_read_directly(PyObject* file) {
    if (compat::profiler_active(PyThreadState_Get())) return false;
    if (std::string_view(Py_TYPE(file)->tp_name) != "_io.TextIOWrapper") return false;
    auto tables = records::LineTables::current();
    if (!tables || !tables->plain_contents()) return false;
    return frame::truth(frame::call_method(file, k.str_seekable).get());
}

// False when the file must be read again from `start` line by line.
bool read_directly(Call& call, PyObject* file, Reading& reading) {
    frame::DeferredCollection deferred;
    Ref size = checked(PyLong_FromLong(block_chars));
    Ref rest = Ref::dup(k.str_empty);
    for (;;) {
        call.at(233);
        Ref chunk = Ref::steal(PyObject_CallMethodObjArgs(file, k.str_read, size.get(), nullptr));
        if (!chunk) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw PyError{};
            PyErr_Clear();
            return false;
        }
        // Looked at after reading: a decoder written in Python may have
        // rebound them while the block was decoded.
        auto tables = records::LineTables::current();
        if (!tables || !tables->plain_contents()) return false;
        if (!PyUnicode_CheckExact(chunk.get())) return false;
        bool final = PyUnicode_GET_LENGTH(chunk.get()) == 0;
        Ref text = PyUnicode_GET_LENGTH(rest.get()) == 0
                       ? std::move(chunk)
                       : checked(PyUnicode_Concat(rest.get(), chunk.get()));
        records::ExonBuilder builder(*tables, true);
        Block block{text.get(), builder};
        std::size_t unread = records::with_units(text.get(), [&](auto whole) {
            return read_block(call, reading, block, whole, final);
        });
        if (final) return true;
        rest = checked(PyUnicode_Substring(text.get(), static_cast<Py_ssize_t>(unread),
                                           PyUnicode_GET_LENGTH(text.get())));
    }
}

// Failures of the direct route that reading line by line would report,
// perhaps differently or at another line: those start it over.
bool worth_reading_again() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

void read_file(Call& call, PyObject* file, Reading& reading) {
    if (may_read_directly(file)) {
        Ref start = frame::call_method(file, k.str_tell);
        try {
            if (read_directly(call, file, reading)) return;
        } catch (const PyError&) {
            if (!worth_reading_again()) throw;
        }
        reading = Reading{};
        frame::call_method(file, k.str_seek, start.get());
    }
    read_lines(call, file, reading);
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
        read_file(call, file.get(), reading);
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
