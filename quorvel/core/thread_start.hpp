// What a thread of the engine does first.
#pragma once

#include <exception>

namespace quorvel::core {

// Accessed as initial-exec, which makes the linker mark the module's
// thread-local storage static: each thread then gets all of it (the C++
// runtime's exception state among it) when the thread is made, where a
// failure is an error the pool handles, instead of on first use, where
// allocating it with no memory left ends the whole process ("cannot
// allocate memory for thread-local data").
inline thread_local bool started __attribute__((tls_model("initial-exec"))) = false;

// The thread's exception-handling state in place before any work.
inline void prepare_for_exceptions() noexcept {
    started = true;
    static_cast<void>(std::uncaught_exceptions());
}

}  // namespace quorvel::core
