// get_transcr_from_gtf: one pass over a GTF file, a Transcript per
// "transcript" line and an Exon per following "exon" line.
#include "functions.hpp"

#include "../frame/calls.hpp"
#include "../frame/collector.hpp"
#include "../frame/compat.hpp"
#include "../frame/constants.hpp"
#include "../frame/namespace.hpp"
#include "../frame/ops.hpp"
#include "../frame/ordinary.hpp"
#include "../records/exon.hpp"
#include "../records/exon_build.hpp"
#include "../core/line_structure.hpp"
#include "../records/transcript.hpp"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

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

// Exons read directly and not yet added to the current transcript: they go
// in together, into a list of their final size, before any Python code can
// run (the next block's decoding, a line read the ordinary way) and when the
// transcript ends.
class PendingExons {
public:
    PendingExons() = default;
    PendingExons(const PendingExons&) = delete;
    PendingExons& operator=(const PendingExons&) = delete;
    ~PendingExons() { release(); }

    void push(Ref exon) {
        exons_.push_back(exon.get());
        exon.release();
    }

    void add_to(PyObject* transcript) {
        if (exons_.empty()) return;
        records::add_read_exons(records::as_transcript(transcript), exons_.data(), exons_.size());
        release();
    }

private:
    void release() noexcept {
        for (PyObject* exon : exons_) Py_DECREF(exon);
        exons_.clear();
    }

    std::vector<PyObject*> exons_;
};

struct Block {
    PyObject* text;       // the str the lines are parts of
    records::ExonBuilder& builder;
    PendingExons& pending;
};

void flush(Reading& reading, Block& block) {
    if (reading.current) block.pending.add_to(reading.current.get());
}

template <class Unit>
bool add_exon_directly(Call& call, Reading& reading, Block& block, core::Span<Unit> whole,
                       const core::LineStructure<Unit>& scanned, uint64_t start) {
    if (!reading.current || scanned.columns.count < 9) return false;
    core::Attributes<Unit> attributes(scanned.columns.column[8],
                                         typename core::Attributes<Unit>::WithoutBreaks{});
    auto parsed = core::exon_line_from(scanned.columns, attributes, start);
    if (!parsed) return false;
    Ref exon = records::new_untracked_exon();
    if (!block.builder.fill(records::as_exon(exon.get()), block.text, whole, *parsed))
        return false;
    call.at(243);
    block.pending.push(std::move(exon));
    return true;
}

// One line's records straight from its characters; false when the line
// needs the ordinary route.
template <class Unit>
bool read_line_directly(Call& call, Reading& reading, Block& block, core::Span<Unit> whole,
                        core::Span<Unit> line, const core::LineStructure<Unit>& scanned) {
    if (line.size > 0 && line.data[0] == '#') return true;
    const auto& columns = scanned.columns;
    if (columns.count < 4) return false;
    auto start = core::parse_u64(columns.column[3]);
    if (!start) return false;
    core::Span<Unit> feature = columns.column[2];
    if (feature == "exon")
        return add_exon_directly(call, reading, block, whole, scanned, *start);
    if (feature == "transcript") {
        flush(reading, block);
        start_transcript(call, reading);
        block.builder.new_transcript();
    }
    return true;
}

// Reads every complete line of `whole` from `begin` on (and the last
// partial one when `final`); returns where the unread rest begins.
template <class Unit>
std::size_t read_block(Call& call, Reading& reading, Block& block, core::Span<Unit> whole,
                       std::size_t begin, bool final) {
    core::LineStructure<Unit> scanned;
    while (begin < whole.size) {
        core::scan_line(whole, begin, scanned);
        std::size_t end = scanned.end;
        if (end > whole.size) {
            if (!final) break;
            end = whole.size;
        }
        core::Span<Unit> line = whole.sub(begin, end);
        if (!read_line_directly(call, reading, block, whole, line, scanned)) {
            flush(reading, block);
            Ref text = checked(PyUnicode_Substring(block.text, begin, end));
            read_line(call, reading, text.get());
            block.builder.new_transcript();  // it may have started one
        }
        begin = end;
    }
    flush(reading, block);
    return begin;
}

// The ordinary inputs: no profiler to see each record being made, the
// interpreter's own text file that can go back to its start, and tables and
// patterns as the module made them.
bool may_read_directly(PyObject* file) {
    if (!frame::ordinary::unwatched() || !frame::ordinary::is_text_file(file)) return false;
    auto tables = records::LineTables::current();
    if (!tables || !tables->plain_contents()) return false;
    return frame::truth(frame::call_method(file, k.str_seekable).get());
}

// Reads the lines of `text` from `begin` on; returns where the unread
// rest begins.
std::size_t read_text(Call& call, Reading& reading, const records::LineTables& tables,
                      PyObject* text, std::size_t begin, bool final) {
    records::ExonBuilder builder(tables, true);
    PendingExons pending;
    Block block{text, builder, pending};
    return records::with_units(text, [&](auto whole) {
        return read_block(call, reading, block, whole, begin, final);
    });
}

// Where the first line of `text` ends (one past its '\n'), or 0 if it does not.
template <class Unit>
std::size_t first_line_end(core::Span<Unit> whole) {
    std::size_t end = core::find_unit(whole, 0, Unit('\n'));
    return end == whole.size ? 0 : end + 1;
}

Ref tail(PyObject* text, std::size_t from) {
    return checked(PyUnicode_Substring(text, static_cast<Py_ssize_t>(from),
                                       PyUnicode_GET_LENGTH(text)));
}

// Reads the line that `rest` starts and `chunk` ends, joining only that
// line rather than the whole block; returns where the chunk's own lines
// begin. When the chunk ends no line (a line longer than a block), `rest`
// grows by all of it and nothing is returned.
std::optional<std::size_t> read_spanning_line(Call& call, Reading& reading,
                                              const records::LineTables& tables, Ref& rest,
                                              PyObject* chunk, bool final) {
    std::size_t end = final ? 0 : records::with_units(chunk, [](auto whole) {
        return first_line_end(whole);
    });
    Ref head = end > 0 ? checked(PyUnicode_Substring(chunk, 0, static_cast<Py_ssize_t>(end)))
                       : Ref::dup(chunk);
    Ref joined = checked(PyUnicode_Concat(rest.get(), head.get()));
    if (!final && end == 0) {
        rest = std::move(joined);
        return std::nullopt;
    }
    read_text(call, reading, tables, joined.get(), 0, true);
    return end;
}

// False when the file must be read again from `start` line by line.
bool read_directly(Call& call, PyObject* file, Reading& reading) {
    frame::DeferredCollection deferred;
    Ref size = checked(PyLong_FromLong(block_chars));
    Ref rest = Ref::dup(k.str_empty);  // the start of a line the next block ends
    for (;;) {
        call.at(233);
        Ref chunk = Ref::steal(PyObject_CallMethodObjArgs(file, k.str_read, size.get(), nullptr));
        if (!chunk) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw PyError{};
            PyErr_Clear();
            return false;
        }
        // Looked at after reading: a decoder written in Python may have
        // rebound them, or set a profiler, while the block was decoded.
        auto tables = records::LineTables::current();
        if (!tables || !tables->plain_contents()) return false;
        if (!frame::ordinary::unwatched()) return false;
        if (!PyUnicode_CheckExact(chunk.get())) return false;
        bool final = PyUnicode_GET_LENGTH(chunk.get()) == 0;
        std::size_t begin = 0;
        if (PyUnicode_GET_LENGTH(rest.get()) > 0) {
            auto own_lines = read_spanning_line(call, reading, *tables, rest, chunk.get(), final);
            if (!own_lines) continue;
            begin = *own_lines;
        }
        if (final) return true;
        std::size_t unread = read_text(call, reading, *tables, chunk.get(), begin, false);
        rest = tail(chunk.get(), unread);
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
