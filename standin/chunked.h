// An array that grows in large chunks: records keep their address for
// life, as handles need, and cost their own size and nothing more (a deque
// of 64-byte records spends a malloc header on every eight).
#ifndef STANDIN_CHUNKED_H
#define STANDIN_CHUNKED_H

#include <cstddef>
#include <memory>
#include <vector>

template <typename T>
class Chunked {
public:
    static const size_t CHUNK = 8192;

    T& emplace_back()
    {
        if (size_ % CHUNK == 0)
            chunks_.emplace_back(new T[CHUNK]);
        return chunks_.back()[size_++ % CHUNK];
    }
    T& back() { return (*this)[size_ - 1]; }
    T& operator[](size_t i) { return chunks_[i / CHUNK][i % CHUNK]; }
    const T& operator[](size_t i) const { return chunks_[i / CHUNK][i % CHUNK]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    template <typename Owner, typename Value>
    struct Iterator {
        Owner* owner;
        size_t i;
        Value& operator*() const { return (*owner)[i]; }
        Iterator& operator++()
        {
            ++i;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return i != o.i; }
    };
    Iterator<Chunked, T> begin() { return {this, 0}; }
    Iterator<Chunked, T> end() { return {this, size_}; }
    Iterator<const Chunked, const T> begin() const { return {this, 0}; }
    Iterator<const Chunked, const T> end() const { return {this, size_}; }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
};

#endif
