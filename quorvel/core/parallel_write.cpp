#include "parallel_write.hpp"

#include "bulk_memory.hpp"
#include "signals_held.hpp"
#include "thread_start.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::core {

namespace {

// Runs of rows made into text on worker threads, a bounded number ahead
// of the calling thread, which writes them out in order as they are ready.
class RunPipeline {
public:
    RunPipeline(const TranscriptTable& table, const Matches& matches, const TableOptions& options,
                unsigned jobs, std::size_t run_rows)
        : table_(table), matches_(matches), options_(options), run_rows_(run_rows),
          runs_((table.size() + run_rows - 1) / run_rows), jobs_(jobs), window_(std::size_t{jobs} * 3),
          texts_(runs_.size()) {
        std::size_t threads = std::min<std::size_t>(std::max(jobs, 1u), runs_.size());
        try {
            for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
        } catch (...) {
            if (threads_.empty()) {
                stop();
                throw;
            }
        }
    }
    ~RunPipeline() { stop(); }

    void write(BufferedWriter& out, const std::function<void(double)>& watch) {
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                while (!runs_[i].ready) {
                    changed_.wait_for(lock, std::chrono::milliseconds(50));
                    if (runs_[i].ready) break;
                    // The callback runs without the lock, so a slow one does not hold up workers.
                    // If it throws, the destructor stops and joins them.
                    lock.unlock();
                    watch(double(i) / double(runs_.size()));
                    lock.lock();
                }
            }
            // Failures surface in row order: the runs before the failed one have already been put
            // to the output.
            if (runs_[i].failure) std::rethrow_exception(runs_[i].failure);
            out.put(texts_[i]);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Raising this count moves the window on by one run, which may let a waiting
                // worker claim its next.
                written_ = i + 1;
                spare_.push_back(std::move(texts_[i]));
            }
            changed_.notify_all();
        }
        // Every run is written: the texts kept go, their pages given back
        // on several threads, quicker than freeing does it.
        std::vector<std::string> spare;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            spare.swap(spare_);
        }
        Release release;
        for (const std::string& text : spare) release.add(text);
        release.run(jobs_);
    }

private:

    struct Run {
        bool ready = false;
        std::exception_ptr failure;
    };

    void work() {
        prepare_for_exceptions();
        SignalsHeldOff held;
        TaskCheckpoint checkpoint(stop_flag_);
        for (;;) {
            std::size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] {
                    return stopping_ || next_ >= runs_.size() || next_ < written_ + window_;
                });
                if (stopping_ || next_ >= runs_.size()) return;
                i = next_++;
                if (!spare_.empty()) {
                    texts_[i] = std::move(spare_.back());
                    spare_.pop_back();
                    texts_[i].clear();
                }
            }
            try {
                std::size_t first = i * run_rows_;
                std::size_t last = std::min(table_.size(), first + run_rows_);
                BufferedWriter text(texts_[i]);
                write_rows(table_, matches_, options_, first, last, text, checkpoint);
                text.flush();
            } catch (...) {
                runs_[i].failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                runs_[i].ready = true;
            }
            changed_.notify_all();
        }
    }

    void stop() noexcept {
        {
            // Set under the mutex so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        stop_flag_.raised.store(true);
        changed_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }

    const TranscriptTable& table_;
    const Matches& matches_;
    const TableOptions& options_;
    std::size_t run_rows_;
    std::vector<Run> runs_;
    unsigned jobs_;
    std::size_t window_;
    std::vector<std::string> texts_;
    // Texts written out, kept for later runs: fresh memory for each would
    // cost a page fault per page and a free.
    std::vector<std::string> spare_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t written_ = 0;
    bool stopping_ = false;
    StopFlag stop_flag_;
};

}  // namespace

void write_table_parallel(const TranscriptTable& table, const Matches& matches,
                          const TableOptions& options, BufferedWriter& out, unsigned jobs,
                          const std::function<void(double)>& watch, std::size_t run_rows) {
    write_header(out, options);
    {
        RunPipeline pipeline(table, matches, options, jobs, std::max<std::size_t>(run_rows, 1));
        pipeline.write(out, watch);
    }
    out.flush();
}

}  // namespace quorvel::core
