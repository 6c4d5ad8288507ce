// A pool of records of one type: allocation and release in O(1) with no
// call to the heap once warm, and a safe test of whether a pointer is one
// of its records, so that a foreign handle is caught rather than read.
#ifndef STANDIN_POOL_H
#define STANDIN_POOL_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <unordered_set>
#include <vector>

template <typename T>
class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool()
    {
        for (void* c : chunks_) {
            T* base = (T*)c;
            for (size_t i = 0; i < PER_CHUNK; ++i)
                base[i].~T();
            ::operator delete(c, std::align_val_t(CHUNK_BYTES));
        }
    }

    T* Allocate()
    {
        if (free_.empty()) {
            // Chunks aligned to their size, so that a pointer's chunk is
            // found by masking.
            void* c = ::operator new(CHUNK_BYTES, std::align_val_t(CHUNK_BYTES));
            chunks_.push_back(c);
            bases_.insert((uintptr_t)c);
            T* base = (T*)c;
            for (size_t i = PER_CHUNK; i-- > 0;) {
                new (base + i) T();
                free_.push_back(base + i);
            }
        }
        T* t = free_.back();
        free_.pop_back();
        return t;
    }

    void Release(T* t) { free_.push_back(t); }

    bool Owns(const void* p) const
    {
        uintptr_t base = (uintptr_t)p & ~(uintptr_t)(CHUNK_BYTES - 1);
        uintptr_t offset = (uintptr_t)p - base;
        if (offset >= PER_CHUNK * sizeof(T) || offset % sizeof(T) != 0)
            return false;
        if (base == lastBase_)
            return true;
        if (bases_.count(base) == 0)
            return false;
        lastBase_ = base;
        return true;
    }

private:
    static const size_t CHUNK_BYTES = 1 << 16;
    static const size_t PER_CHUNK = CHUNK_BYTES / sizeof(T);
    std::vector<void*> chunks_;
    std::unordered_set<uintptr_t> bases_;
    mutable uintptr_t lastBase_ = 0;
    std::vector<T*> free_;
};

#endif
