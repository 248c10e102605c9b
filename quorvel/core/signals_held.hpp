// Asynchronous signals (Ctrl-C, SIGTERM, ...) held off the calling thread,
// so that the kernel hands them to a thread that can act on them: worker
// threads never run a signal handler's work, and a handler that lands on
// one leaves the thread that waits for the work asleep.
#pragma once

#include <csignal>
#include <pthread.h>

namespace quorvel::core {

class SignalsHeldOff {
public:
    SignalsHeldOff() noexcept {
        sigset_t held;
        sigfillset(&held);
        // Those the thread's own faults and writes raise stay as they were.
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE,
                          SIGXFSZ})
            sigdelset(&held, fault);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeldOff() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeldOff(const SignalsHeldOff&) = delete;
    SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

private:
    sigset_t before_;
};

}  // namespace quorvel::core
