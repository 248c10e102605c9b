#include "thread_pool.hpp"

#include "errors.hpp"
#include "signals_held.hpp"
#include "thread_start.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::core {

void TaskCheckpoint::report(Stage, double) {
    if (stop_.raised.load(std::memory_order_relaxed)) throw Stopped{};
}

namespace {

struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
};

}  // namespace

void run_tasks(std::size_t count, unsigned jobs,
               const std::function<void(std::size_t, Checkpoint&)>& task,
               const std::function<void()>& watch, std::vector<std::exception_ptr>& failures) {
    failures.assign(count, nullptr);
    if (count == 0) return;
    StopFlag stop;
    std::atomic<std::size_t> next{0};
    Progress progress;
    auto worker = [&] {
        prepare_for_exceptions();
        SignalsHeldOff held;
        TaskCheckpoint checkpoint(stop);
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= count || stop.raised.load()) break;
            try {
                task(i, checkpoint);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> lock(progress.mutex);
        --progress.running;
        progress.changed.notify_all();
    };
    std::size_t threads = std::min<std::size_t>(std::max(jobs, 1u), count);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(progress.mutex);
            ++progress.running;
        }
        try {
            pool.emplace_back(worker);
        } catch (...) {  // no more threads to be had: those started do the rest
            std::lock_guard<std::mutex> lock(progress.mutex);
            --progress.running;
            if (pool.empty()) throw;
            break;
        }
    }
    std::exception_ptr stopped;
    {
        std::unique_lock<std::mutex> lock(progress.mutex);
        while (progress.running > 0) {
            progress.changed.wait_for(lock, std::chrono::milliseconds(50));
            if (progress.running == 0 || stopped) continue;
            lock.unlock();
            try {
                watch();
            } catch (...) {
                stopped = std::current_exception();
                stop.raised.store(true);
            }
            lock.lock();
        }
    }
    for (std::thread& thread : pool) thread.join();
    if (stopped) std::rethrow_exception(stopped);
}

void run_all(std::size_t count, unsigned jobs,
             const std::function<void(std::size_t, Checkpoint&)>& task,
             const std::function<void()>& watch) {
    std::vector<std::exception_ptr> failures;
    run_tasks(count, jobs, task, watch, failures);
    for (std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel::core
