// prepare(), count_piece() and finish(): a run whose pieces of counting
// are handed to other processes (a cluster's workers) as files in a folder
// they all see, and whose results come back the same way.
#include "engine.hpp"
#include "unlocked.hpp"

#include "../core/parallel_write.hpp"
#include "../core/samples.hpp"
#include "../core/shards.hpp"
#include "../core/spill.hpp"
#include "../core/spill_folder.hpp"
#include "../core/table_writer.hpp"

#include <cerrno>
#include <memory>
#include <new>

namespace quorvel::engine {

namespace {

// What prepare() leaves for finish(): the job, its table and the heading,
// and the run's own folder of pieces, if it made one. Made and let go with
// the interpreter's lock held.
struct Prepared {
    core::Job job;
    core::Outcome outcome;
    std::string heading;
    std::unique_ptr<core::SpillFolder> folder;

    ~Prepared() { close_folder(); }
    // The folder removed, and a line shown if it had to be left.
    void close_folder() noexcept {
        const NoticesShown shown(job.notices);
        folder.reset();
    }
};

// PyCapsule_GetPointer compares this name with the capsule's own, so finish() gets an error, not a
// wrong pointer, when it is handed some other capsule.
constexpr const char* capsule_name = "quorvel._engine.prepared";

// Called by the interpreter when the last reference to the capsule goes, so the table that was
// read stays in memory for as long as the caller keeps the first item of prepare()'s result.
void free_prepared(PyObject* capsule) noexcept {
    delete static_cast<Prepared*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// A result in the run's own folder is read by its name there, so that a
// folder swapped for another cannot hand over files of its own.
core::OpenFile result_file(const Prepared& prepared, const std::string& path) {
    if (prepared.folder) {
        const std::string& inside = prepared.folder->path();
        if (path.size() > inside.size() + 1 && path.compare(0, inside.size(), inside) == 0 &&
            path[inside.size()] == '/' && path.find('/', inside.size() + 1) == std::string::npos)
            return prepared.folder->open(path.substr(inside.size() + 1));
    }
    return core::open_for_reading(path);
}

// Copies the bytes by their length, so the result no longer depends on the Python object and can
// be used without the lock. The PyError thrown here carries no message: the interpreter's error is
// set first, and guarded() then returns nullptr.
std::string path_of(PyObject* item) {
    if (!PyBytes_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "paths must be bytes");
        throw PyError{};
    }
    return std::string(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
}

// Runs `body` without the lock, failures of the core turned into errors.
template <class Body>
bool unlocked_work(const core::Job* job, PyObject* progress, Body body) {
    try {
        Unlocked unlocked;
        InterpreterCheckpoint checkpoint(unlocked, progress);
        body(checkpoint);
        return true;
    } catch (...) {
        failed(job);
    }
    return false;
}

PyObject* prepare_checked(PyObject* args) {
    PyObject *inputs, *pattern, *progress, *folder;
    unsigned int jobs = 1;
    unsigned long long max_rows = 0;
    PyObject* rule = nullptr;
    const char* heading = "";
    int own_folder = 0;
    if (!PyArg_ParseTuple(args, "OOOISK|Osp:prepare", &inputs, &pattern, &progress, &jobs,
                          &folder, &max_rows, &rule, &heading, &own_folder))
        return nullptr;
    if (pattern != Py_None && !PyUnicode_Check(pattern)) {
        PyErr_SetString(PyExc_TypeError, "sample_pattern must be a str or None");
        return nullptr;
    }
    if (progress == Py_None) progress = nullptr;
    auto prepared = std::make_unique<Prepared>();
    prepared->job = job_from(inputs, pattern);
    prepared->job.jobs = jobs < 1 ? 1 : jobs;
    prepared->job.tuning.shard_rows = max_rows;
    prepared->job.rule = rule_from(rule);
    prepared->heading = heading_from(heading);
    const std::string given = path_of(folder);
    std::vector<std::string> paths;
    bool done = unlocked_work(&prepared->job, progress, [&](core::Checkpoint& checkpoint) {
        if (own_folder)
            prepared->folder =
                std::make_unique<core::SpillFolder>(given, prepared->job.notices.get());
        core::read_inputs(prepared->job, prepared->outcome, checkpoint);
        const core::TranscriptTable& table = prepared->outcome.table;
        std::vector<core::ShardPiece> pieces = core::plan_pieces(
            table, prepared->job.jobs, core::piece_rows(prepared->job, table), prepared->job.rule);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string name = "piece-" + std::to_string(i);
            if (prepared->folder) {
                core::OpenFile piece = prepared->folder->create(name);
                paths.push_back(piece.path);
                prepared->folder->file(name + ".matches");  // the worker's, removed with it
                core::write_piece(table, pieces[i], prepared->job.rule, std::move(piece));
            } else {
                paths.push_back(given + "/" + name);
                core::write_piece(table, pieces[i], prepared->job.rule, paths.back());
            }
            pieces[i] = core::ShardPiece{};
            checkpoint.pass(core::Stage::counting, -1.0);
        }
    });
    if (!done) return nullptr;
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(paths.size())));
    for (std::size_t i = 0; i < paths.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        check(PyBytes_FromStringAndSize(paths[i].data(),
                                                        static_cast<Py_ssize_t>(paths[i].size()))));
    Ref capsule = checked(PyCapsule_New(prepared.get(), capsule_name, free_prepared));
    prepared.release();
    return PyTuple_Pack(2, capsule.get(), list.get());
}

PyObject* count_piece_checked(PyObject* args) {
    PyObject *in, *out;
    if (!PyArg_ParseTuple(args, "SS:count_piece", &in, &out)) return nullptr;
    // Both paths are copied while the lock is still held, so the counting touches no Python
    // object.
    std::string in_path = path_of(in), out_path = path_of(out);
    if (!unlocked_work(nullptr, nullptr, [&](core::Checkpoint& checkpoint) {
            core::count_piece_file(in_path, out_path, checkpoint);
        }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* finish_checked(PyObject* args) {
    PyObject *capsule, *results;
    int fd;
    int want_rows;
    if (!PyArg_ParseTuple(args, "OOip:finish", &capsule, &results, &fd, &want_rows)) return nullptr;
    auto* prepared = static_cast<Prepared*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!prepared) return nullptr;
    Ref sequence = checked(PySequence_Fast(results, "result paths must be a sequence"));
    std::vector<std::string> paths;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i)
        paths.push_back(path_of(PySequence_Fast_GET_ITEM(sequence.get(), i)));
    core::Outcome& outcome = prepared->outcome;
    const core::Job& job = prepared->job;
    bool done = unlocked_work(&job, nullptr, [&](core::Checkpoint& checkpoint) {
        std::vector<core::Matches> shards;
        for (const std::string& path : paths)
            shards.push_back(core::read_matches(result_file(*prepared, path)));
        std::size_t answered = 0;
        for (const core::Matches& shard : shards) answered += shard.members.size();
        if (answered != outcome.table.size())
            throw core::SpillFailure{paths.empty() ? std::string() : paths.front(), 0};
        outcome.matches = core::merge_matches(outcome.table.size(), shards);
        core::summarise(outcome);
        if (fd >= 0) {
            core::BufferedWriter out(fd);
            const core::TableOptions options{job.inputs.size() > 1, prepared->heading,
                                              core::samples_from_ids(job),
                                              core::plain_identifiers(outcome.table.ids)};
            core::write_table_parallel(outcome.table, outcome.matches, options, out, job.jobs,
                                       [&](double share) {
                                           checkpoint.pass(core::Stage::writing, share);
                                       });
        }
    });
    if (!done) return nullptr;
    Ref rows = want_rows ? build_rows(outcome, job.inputs.size() > 1) : Ref::dup(Py_None);
    check(rows);
    Ref summary = summary_of(outcome);
    check(summary);
    return Py_BuildValue("(OOO)", rows.get(), PyTuple_GET_ITEM(summary.get(), 0),
                         PyTuple_GET_ITEM(summary.get(), 1));
}

PyObject* close_checked(PyObject* args) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:close", &capsule)) return nullptr;
    auto* prepared = static_cast<Prepared*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!prepared) return nullptr;
    prepared->close_folder();
    Py_RETURN_NONE;
}

}  // namespace

PyObject* prepare(PyObject* module, PyObject* args) {
    return guarded<prepare_checked>(module, args);
}
PyObject* count_piece(PyObject* module, PyObject* args) {
    return guarded<count_piece_checked>(module, args);
}
PyObject* finish(PyObject* module, PyObject* args) {
    return guarded<finish_checked>(module, args);
}
PyObject* close(PyObject* module, PyObject* args) {
    return guarded<close_checked>(module, args);
}

}  // namespace quorvel::engine
