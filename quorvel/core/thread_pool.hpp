// Independent tasks on a few threads while the calling thread watches:
// every ~50 ms it calls `watch` (which may stop the work by throwing);
// the tasks see a stop through their own checkpoints.
#pragma once

#include "checkpoint.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace quorvel::core {

// Set once the work is to stop; read by every task's checkpoint.
struct StopFlag {
    std::atomic<bool> raised{false};
};

// The checkpoint of a task on a worker thread: throws Stopped once the
// watching thread has raised the flag.
class TaskCheckpoint final : public Checkpoint {
public:
    explicit TaskCheckpoint(const StopFlag& stop)
        : Checkpoint(std::chrono::milliseconds(5)), stop_(stop) {}

protected:
    void report(Stage, double) override;

private:
    const StopFlag& stop_;
};

// Runs task(0) ... task(count - 1), at most `jobs` at a time, each given
// its checkpoint. A task's exception is kept in `failures[i]` (the others
// go on); an exception of `watch` stops every task and is thrown once all
// threads have ended.
void run_tasks(std::size_t count, unsigned jobs,
               const std::function<void(std::size_t, Checkpoint&)>& task,
               const std::function<void()>& watch, std::vector<std::exception_ptr>& failures);

// The same, when any task's exception is to end the work: the first one
// (by task number) is thrown after all have ended.
void run_all(std::size_t count, unsigned jobs,
             const std::function<void(std::size_t, Checkpoint&)>& task,
             const std::function<void()>& watch);

}  // namespace quorvel::core
