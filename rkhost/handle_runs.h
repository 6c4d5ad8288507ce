// Record handles in the order the host handed them out, kept as runs of
// consecutive values: the host gives a model's records in long runs, so
// that four million handles take a few kilobytes rather than 32 MB. Each
// handle read back is the very value that was added, whatever the host's
// handles are; handles that do not follow each other only make more runs.
#ifndef RKHOST_HANDLE_RUNS_H
#define RKHOST_HANDLE_RUNS_H

#include "rkapi.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class HandleRuns {
public:
    void push_back(RecordHandle handle)
    {
        const uintptr_t h = (uintptr_t)handle;
        ascending_ = ascending_ && (count_ == 0 || h > last_);
        if (count_ == 0 || h != last_ + 1) {
            start_.push_back(count_);
            first_.push_back(h);
        }
        if ((count_ & (BLOCK - 1)) == 0)
            runAt_.push_back((uint32_t)(start_.size() - 1));
        last_ = h;
        ++count_;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Whether each handle is above the one before, as pointers compare.
    bool Ascending() const { return ascending_; }
    // The i-th handle added: its block's first run, then the few runs
    // that start within the block.
    RecordHandle operator[](size_t i) const
    {
        size_t r = runAt_[i / BLOCK];
        while (r + 1 < start_.size() && start_[r + 1] <= i)
            ++r;
        return (RecordHandle)(first_[r] + (i - start_[r]));
    }

private:
    static const size_t BLOCK = 4096;
    std::vector<size_t> start_;     // per run: the index of its first handle
    std::vector<uintptr_t> first_;  // per run: its first handle
    std::vector<uint32_t> runAt_;   // per block of BLOCK handles: the run of its first
    uintptr_t last_ = 0;
    size_t count_ = 0;
    bool ascending_ = true;
};

#endif
