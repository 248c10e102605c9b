// The engine's work without the interpreter's lock, and the checkpoint
// that takes it back for a moment to handle signals and report progress.
#pragma once

#include "engine.hpp"

#include "../core/signals_held.hpp"
#include "../core/thread_start.hpp"
#include "../frame/compat.hpp"

#include <optional>
#include <unistd.h>

namespace quorvel::engine {

// Releases the interpreter's lock for its lifetime; takes it back for the
// moments the work reports. On a thread other than the main one, signals
// are held off while the lock is away, so that the main thread, which
// alone runs their handlers, gets them at once (waiting in join(), say)
// instead of this thread, where they would wait for the work to end.
class Unlocked {
public:
    Unlocked() noexcept : off_main_(!compat::runs_signal_handlers()) {
        core::prepare_for_exceptions();
        unlock();
    }
    ~Unlocked() {
        if (state_) lock();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    void lock() noexcept {
        // Taking the lock while the interpreter is being finalized ends this
        // thread from under the C++ frames; the process is ending: wait.
        while (off_main_ && compat::finalizing()) pause();
        PyEval_RestoreThread(state_);
        state_ = nullptr;
        held_.reset();
    }
    void unlock() noexcept {
        if (off_main_) held_.emplace();
        state_ = PyEval_SaveThread();
    }
    // Whether the thread is not the main one, where pending signals are
    // never handled.
    bool off_main() const noexcept { return off_main_; }

private:
    bool off_main_;
    std::optional<core::SignalsHeldOff> held_;
    PyThreadState* state_ = nullptr;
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
        bool go_on = PyErr_CheckSignals() == 0 && !program_interrupted() && tell(stage, done);
        unlocked_.unlock();
        if (!go_on) throw core::Stopped{};
    }

private:
    // Off the main thread Ctrl-C is never seen here; but once the main
    // thread has ended on the KeyboardInterrupt it raised (the interpreter
    // printed it, and now waits for this thread), the program is on its way
    // out and a count here would only hold it there: it stops as the main
    // thread would have. A main thread that caught the interrupt and goes
    // on leaves the count to go on too.
    bool program_interrupted() {
        if (!unlocked_.off_main()) return false;
        PyObject* last = PySys_GetObject("last_type");  // borrowed
        if (!last || !PyErr_GivenExceptionMatches(last, PyExc_KeyboardInterrupt)) return false;
        if (main_thread_alive()) return false;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return true;
    }
    static bool main_thread_alive() {
        Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        Ref main = threading
                       ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                       : Ref();
        Ref alive =
            main ? Ref::steal(PyObject_CallMethod(main.get(), "is_alive", nullptr)) : Ref();
        const int answer = alive ? PyObject_IsTrue(alive.get()) : -1;
        if (answer < 0) PyErr_Clear();  // cannot tell: taken as alive
        return answer != 0;
    }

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
