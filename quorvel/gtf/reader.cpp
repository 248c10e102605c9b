// get_transcr_from_gtf: one pass over a GTF file, a Transcript per
// "transcript" line and an Exon per following "exon" line.
#include "functions.hpp"
#include "reader.hpp"

#include "../frame/calls.hpp"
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
    // New transcripts are kept from the collector until the reading ends.
    bool untracked = false;
};

Ref column(PyObject* columns, int index) {
    return checked(PyObject_GetItem(columns, k.ints[index]));
}

void start_transcript(Call& call, Reading& reading) {
    call.at(239);
    reading.current =
        checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&records::TranscriptType)));
    if (reading.untracked) records::untrack_while_built(records::as_transcript(reading.current.get()));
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

enum class Feature { transcript, exon };

// The steps of one line, whichever way it is read: `line` takes them either
// literally (the str methods, int(), the constructors) or straight from the
// line's characters, and then answers false where the line needs the
// literal way; the literal way never does.
template <class Line>
[[gnu::always_inline]] inline bool take_line(Call& call, Line& line) {
    call.at(234);
    if (line.is_comment()) return true;
    call.at(236);
    if (!line.split()) return false;
    call.at(237);
    if (!line.start_is_integer()) return false;
    call.at(238);
    if (line.feature_is(Feature::transcript)) {
        line.start_transcript();
        return true;
    }
    call.at(242);
    if (line.feature_is(Feature::exon)) return line.add_exon();
    return true;
}

// A line read through the methods and constructors, as documented.
class LiteralLine {
public:
    LiteralLine(Call& call, Reading& reading, PyObject* text) noexcept
        : call_(call), reading_(reading), text_(text) {}

    bool is_comment() {
        return frame::truth(frame::call_method(text_, k.str_startswith, k.str_hash_sign).get());
    }
    bool split() {
        columns_ = frame::call_method(text_, k.str_split, k.str_tab);
        return true;
    }
    bool start_is_integer() {
        checked(PyNumber_Long(column(columns_.get(), 3).get()));  // only checked, not kept
        return true;
    }
    bool feature_is(Feature feature) {
        Ref value = column(columns_.get(), 2);
        PyObject* name = feature == Feature::transcript ? k.str_transcript : k.str_exon;
        Ref equal = checked(PyObject_RichCompare(value.get(), name, Py_EQ));
        return frame::truth(equal.get());
    }
    void start_transcript() { gtf::start_transcript(call_, reading_); }
    bool add_exon() {
        gtf::add_exon(call_, reading_, text_);
        return true;
    }

private:
    Call& call_;
    Reading& reading_;
    PyObject* text_;
    Ref columns_;
};

void read_line(Call& call, Reading& reading, PyObject* text) {
    LiteralLine line(call, reading, text);
    take_line(call, line);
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

// The direct route: the file is read in blocks and each line's records are
// built from its characters. Lines of an unusual kind are read the literal
// way one by one. A decoding error, or a failure of a line read the literal
// way, sends the whole file back to read_lines() from its start, where the
// error is raised exactly as line by line (an earlier line may fail first,
// or a decoding error come before a failing line). Nothing else is a reason
// to read again: any other exception, such as a signal handler's, goes to
// the caller at once.
struct Declined {};  // thrown with no error set

// Each block costs a decoder call and its own table lookups: large ones.
constexpr long block_chars = 1 << 20;

// Exons read directly and not yet added to the current transcript: they go
// in together, into a list of their final size, before any Python code can
// run (the next block's decoding, a line read the literal way) and when the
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

// A line read straight from its characters.
template <class Unit>
class DirectLine {
public:
    DirectLine(Call& call, Reading& reading, Block& block, core::Span<Unit> whole,
               core::Span<Unit> line, const core::LineStructure<Unit>& scanned) noexcept
        : call_(call), reading_(reading), block_(block), whole_(whole), line_(line),
          columns_(scanned.columns) {}

    bool is_comment() const { return line_.size > 0 && line_.data[0] == '#'; }
    bool split() const { return columns_.count >= 4; }
    [[gnu::always_inline]] bool start_is_integer() {
        auto start = core::parse_u64(columns_.column[3]);
        if (!start) return false;
        start_ = *start;
        return true;
    }
    bool feature_is(Feature feature) const {
        return columns_.column[2] == (feature == Feature::transcript ? "transcript" : "exon");
    }
    void start_transcript() {
        flush(reading_, block_);
        gtf::start_transcript(call_, reading_);
        block_.builder.new_transcript();
    }
    [[gnu::always_inline]] bool add_exon() {
        if (!reading_.current || columns_.count < 9) return false;
        core::Attributes<Unit> attributes(columns_.column[8],
                                          typename core::Attributes<Unit>::WithoutBreaks{});
        auto parsed = core::exon_line_from(columns_, attributes, start_);
        if (!parsed) return false;
        Ref exon = records::new_untracked_exon();
        if (!block_.builder.fill(records::as_exon(exon.get()), block_.text, whole_, *parsed))
            return false;
        call_.at(243);
        block_.pending.push(std::move(exon));
        return true;
    }

private:
    Call& call_;
    Reading& reading_;
    Block& block_;
    core::Span<Unit> whole_;
    core::Span<Unit> line_;
    const core::Columns<Unit>& columns_;
    uint64_t start_ = 0;
};

// Failures of a line read the literal way that reading line by line would
// report too, perhaps after another: those start the file over. Memory
// running out is no reason to try again.
void read_line_literally(Call& call, Reading& reading, PyObject* text) {
    try {
        read_line(call, reading, text);
    } catch (const PyError&) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
            throw;
        PyErr_Clear();
        throw Declined{};
    }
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
        DirectLine<Unit> line(call, reading, block, whole, whole.sub(begin, end), scanned);
        if (!take_line(call, line)) {
            flush(reading, block);
            Ref text = checked(PyUnicode_Substring(block.text, begin, end));
            read_line_literally(call, reading, text.get());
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

Ref substring(PyObject* text, std::size_t from, std::size_t to) {
    return checked(PyUnicode_Substring(text, static_cast<Py_ssize_t>(from),
                                       static_cast<Py_ssize_t>(to)));
}

// The start of a line that a later block ends: the pieces of it each block
// brought, joined once the line is complete, so that a line of any length
// costs time in proportion to it.
class LineStart {
public:
    bool empty() const noexcept { return pieces_.empty(); }
    void add(Ref piece) {
        if (PyUnicode_GET_LENGTH(piece.get()) > 0) pieces_.push_back(std::move(piece));
    }

    // The whole line, ending with `last`; the pieces are given up.
    Ref join(Ref last) {
        add(std::move(last));
        std::vector<Ref> pieces = std::move(pieces_);
        if (pieces.size() == 1) return std::move(pieces[0]);
        if (pieces.size() == 2) return checked(PyUnicode_Concat(pieces[0].get(), pieces[1].get()));
        Ref all = checked(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
        for (std::size_t i = 0; i < pieces.size(); ++i)
            PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), pieces[i].release());
        return checked(PyUnicode_Join(k.str_empty, all.get()));
    }

private:
    std::vector<Ref> pieces_;
};

// Reads the line that `start` holds the beginning of and `chunk` ends;
// returns where the chunk's own lines begin. When the chunk ends no line
// (a line longer than a block), all of it goes to `start` and nothing is
// returned.
std::optional<std::size_t> read_spanning_line(Call& call, Reading& reading,
                                              const records::LineTables& tables,
                                              LineStart& start, PyObject* chunk, bool final) {
    std::size_t end = final ? 0 : records::with_units(chunk, [](auto whole) {
        return first_line_end(whole);
    });
    if (!final && end == 0) {
        start.add(Ref::dup(chunk));
        return std::nullopt;
    }
    Ref line = start.join(end > 0 ? substring(chunk, 0, end) : Ref::dup(chunk));
    read_text(call, reading, tables, line.get(), 0, true);
    return end;
}

// Hands every record built to the collector, however the reading ended, or,
// when the reading ends well and a keeper is given, leaves that to it.
class TrackWhenDone {
public:
    TrackWhenDone(Reading& reading, UntrackedLists* keeper) noexcept
        : reading_(reading), keeper_(keeper) {
        PyObject_GC_UnTrack(reading.transcripts.get());
        reading.untracked = true;
    }
    TrackWhenDone(const TrackWhenDone&) = delete;
    TrackWhenDone& operator=(const TrackWhenDone&) = delete;
    ~TrackWhenDone() {
        reading_.untracked = false;
        if (handed_over_) return;
        PyObject* list = reading_.transcripts.get();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            records::track_built(records::as_transcript(PyList_GET_ITEM(list, i)));
        // Not in the list only when appending it failed.
        if (reading_.current) records::track_built(records::as_transcript(reading_.current.get()));
        if (!PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
    }

    // Every transcript read is in the list.
    void finished() {
        if (!keeper_) return;
        keeper_->add_read(reading_.transcripts.get());
        handed_over_ = true;
    }

private:
    Reading& reading_;
    UntrackedLists* keeper_;
    bool handed_over_ = false;
};

// Throws Declined when the file must be read again from its start line by
// line.
void read_directly(Call& call, PyObject* file, Reading& reading, UntrackedLists* keeper) {
    TrackWhenDone tracked(reading, keeper);
    Ref size = checked(PyLong_FromLong(block_chars));
    LineStart start;
    for (;;) {
        call.at(233);
        check(PyErr_CheckSignals());
        Ref chunk = Ref::steal(PyObject_CallMethodObjArgs(file, k.str_read, size.get(), nullptr));
        if (!chunk) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw PyError{};
            PyErr_Clear();
            throw Declined{};
        }
        // Looked at after reading and after the signal handlers: Python code
        // there may have rebound them, or set a profiler.
        auto tables = records::LineTables::current();
        if (!tables || !tables->plain_contents() || !frame::ordinary::unwatched() ||
            !PyUnicode_CheckExact(chunk.get()))
            throw Declined{};
        bool final = PyUnicode_GET_LENGTH(chunk.get()) == 0;
        std::size_t begin = 0;
        if (!start.empty()) {
            auto own_lines = read_spanning_line(call, reading, *tables, start, chunk.get(), final);
            if (!own_lines) continue;
            begin = *own_lines;
        }
        if (final) {
            tracked.finished();
            return;
        }
        std::size_t unread = read_text(call, reading, *tables, chunk.get(), begin, false);
        start.add(substring(chunk.get(), unread, PyUnicode_GET_LENGTH(chunk.get())));
    }
}

void read_file(Call& call, PyObject* file, Reading& reading, UntrackedLists* keeper) {
    if (may_read_directly(file)) {
        Ref start = frame::call_method(file, k.str_tell);
        try {
            read_directly(call, file, reading, keeper);
            return;
        } catch (const Declined&) {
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

Ref read_transcripts(Call& call, PyObject* filename, UntrackedLists* keeper) {
    call.at(230);
    Reading reading;
    call.at(232);
    Ref file = checked(PyObject_CallOneArg(frame::builtins.open, filename));
    try {
        read_file(call, file.get(), reading, keeper);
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
    return frame::run(fn_reader,
                      [&](Call& call) { return read_transcripts(call, filename, nullptr); });
}

}  // namespace

bool is_own_reader(PyObject* function) noexcept {
    return Py_TYPE(function) == &PyCFunction_Type &&
           PyCFunction_GET_FUNCTION(function) == get_transcr_from_gtf;
}

PyObject* read_gtf_keeping_records(PyObject* filename, UntrackedLists& keeper) noexcept {
    return frame::run(fn_reader,
                      [&](Call& call) { return read_transcripts(call, filename, &keeper); });
}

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
