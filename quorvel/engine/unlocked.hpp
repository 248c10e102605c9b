// The engine's work without the interpreter's lock, and the checkpoint
// that takes it back for a moment to handle signals and report progress.
#pragma once

#include "engine.hpp"

namespace quorvel::engine {

// Releases the interpreter's lock for its lifetime; takes it back for the
// moments the work reports.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() {
        if (state_) PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    void lock() noexcept {
        PyEval_RestoreThread(state_);
        state_ = nullptr;
    }
    void unlock() noexcept { state_ = PyEval_SaveThread(); }

private:
    PyThreadState* state_;
};

// Every ~50 ms: pending signals (Ctrl-C) are handled, and the progress
// callable, if any, is told how far the work is. Either may stop it.
class InterpreterCheckpoint final : public core::Checkpoint {
public:
    InterpreterCheckpoint(Unlocked& unlocked, PyObject* progress)
        : unlocked_(unlocked), progress_(progress) {}

protected:
    void report(core::Stage stage, double done) override {
        unlocked_.lock();
        bool go_on = PyErr_CheckSignals() == 0 && tell(stage, done);
        unlocked_.unlock();
        if (!go_on) throw core::Stopped{};
    }

private:
    bool tell(core::Stage stage, double done) {
        if (!progress_) return true;
        Ref share = done < 0 ? Ref::dup(Py_None) : Ref::steal(PyFloat_FromDouble(done));
        if (!share) return false;
        Ref result = Ref::steal(
            PyObject_CallFunction(progress_, "sO", core::stage_name(stage), share.get()));
        return static_cast<bool>(result);
    }

    Unlocked& unlocked_;
    PyObject* progress_;
};

}  // namespace quorvel::engine
