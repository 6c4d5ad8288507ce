// Benchmark workloads: a planar textured grid of k by k quads, each quad a
// polygon owning its four vertex records, u,v an affine function of
// position, texture index 0; and the same job on plain arrays.
#ifndef BENCH_WORKLOAD_H
#define BENCH_WORKLOAD_H

#include "rkstandin.h"

#include <cstddef>
#include <string>
#include <vector>

// Every corner of the positions in even rows (half of them), or of all;
// the stripes again in a shuffled order; or the corners of one position in
// 32, scattered across the model.
enum class Pick { Stripes, All, Shuffled, Scattered };

inline unsigned Mix(unsigned x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

inline bool Picked(Pick pick, int i, int j)
{
    if (pick == Pick::Scattered)
        return Mix((unsigned)i * 40503u + (unsigned)j * 2654435761u) % 32 == 0;
    return pick == Pick::All || j % 2 == 0;
}

// The same order of the selected records for the host and the floor.
void ShuffleSelection(std::vector<size_t>& order);

struct HostGrid {
    RecordHandle db = nullptr;
    size_t records = 0;
    size_t selected = 0;
};
HostGrid BuildHostGrid(int k, Pick pick);

// The same grid as plain arrays, and the tool's job written on them
// directly: sum, compare and move with each polygon's affine texture map
// formed once, then the clean-up pass.
struct PlainGrid {
    std::vector<double> xyz;      // per record
    std::vector<float> uv;        // per record
    std::vector<int> polygonOf;   // per record
    std::vector<int> firstOf;     // per polygon: its first record
    std::vector<int> selection;   // records
};
PlainGrid BuildPlainGrid(int k, Pick pick);
int AverageOnPlainArrays(PlainGrid& g, std::vector<double>& cacheMatrices, std::vector<char>& cached);

// The plain swap of the undo state's arrays with the model's.
struct PlainUndo {
    std::vector<int> vertices;
    std::vector<double> xyz;
    std::vector<float> uv;
};
PlainUndo CapturePlain(const PlainGrid& g);
void SwapPlain(PlainUndo& u, PlainGrid& g);

std::string ModuleBesideProgram(const std::string& target);

#endif
