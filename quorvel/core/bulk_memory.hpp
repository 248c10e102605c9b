// Large arrays grown and given back at the pace of several threads.
// Fresh memory costs a page fault per page on first touch, one thread at a
// time if nothing is done: so the new room is faulted in on several
// threads before a vector's one-thread resize writes its zeros into it.
// Freeing large memory gives its pages back on one thread too (0.05 to
// 0.08 s for 400 MB here), where several threads dropping the pages of
// parts of it side by side take 0.02 s. (Huge pages would fault and free
// less, but where the host takes back free memory, as virtual machines'
// balloons do, they come slowest of all: 0.4 s for 400 MB on 15 threads.)
#pragma once

#include "thread_pool.hpp"
#include "transcript_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvel::core {

// Vectors (and texts) grown to new sizes together: their new room faulted
// in on up to `jobs` threads, then each resized on a thread of its own.
class Growth {
public:
    template <class T>
    void add(std::vector<T>& values, std::size_t size) {
        if (size <= values.size()) return values.resize(size);
        values.reserve(size);
        room(values.data() + values.size(), (size - values.size()) * sizeof(T));
        resizes_.push_back([&values, size] { values.resize(size); });
    }
    void add(std::string& text, std::size_t size) {
        if (size <= text.size()) return text.resize(size);
        text.reserve(size);
        room(text.data() + text.size(), size - text.size());
        resizes_.push_back([&text, size] { text.resize(size); });
    }

    void run(unsigned jobs, const std::function<void()>& watch) {
        run_all(pieces_.size(), jobs,
                [&](std::size_t i, Checkpoint&) { fault_in(pieces_[i].first, pieces_[i].second); },
                watch);
        run_all(resizes_.size(), jobs, [&](std::size_t i, Checkpoint&) { resizes_[i](); }, watch);
    }

private:
    // The room cut into pieces of a few megabytes, each faulted in on its own.
    void room(void* data, std::size_t bytes) {
        constexpr uintptr_t piece = uintptr_t{8} << 20;
        const uintptr_t at = reinterpret_cast<uintptr_t>(data);
        const uintptr_t end = at + bytes;
        for (uintptr_t from = at; from < end;) {
            uintptr_t to = std::min(end, (from + piece) & ~(piece - 1));
            pieces_.emplace_back(from, to);
            from = to;
        }
    }

    // The pages of [from, to) faulted in by writing zeros to them: the
    // room holds no values yet, and the resize writes its own.
    static void fault_in(uintptr_t from, uintptr_t to) noexcept {
        std::memset(reinterpret_cast<void*>(from), 0, to - from);
    }

    std::vector<std::pair<uintptr_t, uintptr_t>> pieces_;
    std::vector<std::function<void()>> resizes_;
};

// Memory about to be freed, its pages given back first on up to `jobs`
// threads; what it held reads as zeros after.
class Release {
public:
    template <class T>
    void add(const std::vector<T>& values) {
        room(values.data(), values.capacity() * sizeof(T));
    }
    void add(const std::string& text) { room(text.data(), text.capacity()); }
    void add(const TranscriptTable& table) {
        add(table.exon_chrom);
        add(table.exon_start);
        add(table.exon_end);
        add(table.exon_begin);
        add(table.sample);
        add(table.ids.bytes());
        add(table.ids.ends());
    }

    void run(unsigned jobs) {
        run_all(pieces_.size(), jobs,
                [&](std::size_t i, Checkpoint&) { drop(pieces_[i].first, pieces_[i].second); },
                [] {});
    }
    // On the calling thread, which others do the same beside.
    void run_here() noexcept {
        for (const auto& [from, to] : pieces_) drop(from, to);
    }

private:
    void room(const void* data, std::size_t bytes) {
        // Whole pages only: the allocator's own words lie just outside.
        static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        constexpr uintptr_t piece = uintptr_t{8} << 20;
        const uintptr_t at = reinterpret_cast<uintptr_t>(data);
        uintptr_t from = (at + page - 1) & ~(page - 1);
        const uintptr_t end = (at + bytes) & ~(page - 1);
        while (from < end) {
            uintptr_t to = std::min(end, (from + piece) & ~(piece - 1));
            pieces_.emplace_back(from, to);
            from = to;
        }
    }

    static void drop(uintptr_t from, uintptr_t to) noexcept {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }

    std::vector<std::pair<uintptr_t, uintptr_t>> pieces_;
};

}  // namespace quorvel::core
