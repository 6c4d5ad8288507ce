// The benchmark suite: the tool's run, undo and redo, each host call, the
// stand-in's memory, and rkhost on a 1,000,000-face model; every figure
// beside the same job on plain arrays, measured in the same run.
#include "obj_model.h"
#include "workload.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

struct Plugin {
    PluginHandle plugin = nullptr;
    ToolHandle tool = nullptr;
};

Plugin& LoadedPlugin()
{
    static Plugin p;
    if (p.plugin == nullptr) {
        char error[512];
        p.plugin = rksLoadPlugin(ModuleBesideProgram("average_vertices.so").c_str(), error, sizeof error);
        if (p.plugin == nullptr || !rksInitPlugin(p.plugin)) {
            std::fprintf(stderr, "%s\n", error);
            std::exit(2);
        }
        p.tool = rksFindTool(p.plugin, "Average Vertices");
    }
    return p;
}

// One grid at a time stays built: the largest takes a while.
HostGrid& Grid(int k, Pick pick)
{
    static std::pair<int, int> key = {0, 0};
    static HostGrid grid;
    if (key != std::make_pair(k, (int)pick)) {
        if (grid.db != nullptr)
            rksCloseDatabase(grid.db);
        grid = BuildHostGrid(k, pick);
        key = {k, (int)pick};
    }
    return grid;
}

// The floor for a workload: the best of five runs of the plain job.
double FloorSeconds(int k, Pick pick)
{
    static std::map<std::pair<int, int>, double> known;
    auto key = std::make_pair(k, (int)pick);
    auto it = known.find(key);
    if (it != known.end())
        return it->second;
    double best = 1e30;
    std::vector<double> matrices;
    std::vector<char> cached;
    for (int r = 0; r < 5; ++r) {
        PlainGrid g = BuildPlainGrid(k, pick);
        auto a = Clock::now();
        int moved = AverageOnPlainArrays(g, matrices, cached);
        auto b = Clock::now();
        benchmark::DoNotOptimize(moved);
        best = std::min(best, Seconds(a, b));
    }
    known[key] = best;
    return best;
}

double SwapFloorSeconds(int k)
{
    static std::map<int, double> known;
    auto it = known.find(k);
    if (it != known.end())
        return it->second;
    PlainGrid g = BuildPlainGrid(k, Pick::Stripes);
    PlainUndo u = CapturePlain(g);
    double best = 1e30;
    for (int r = 0; r < 5; ++r) {
        auto a = Clock::now();
        SwapPlain(u, g);
        auto b = Clock::now();
        benchmark::ClobberMemory();
        best = std::min(best, Seconds(a, b));
    }
    return known[k] = best;
}

void Report(benchmark::State& state, double seconds, double floor, const char* ratio, size_t records, size_t selected)
{
    state.counters["records"] = (double)records;
    state.counters["selected"] = (double)selected;
    state.counters["ns_per_selected"] = seconds * 1e9 / (double)selected;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters[ratio] = seconds / floor;
}

// The tool's run, from the host's start of the callback to its return.
void BM_ToolRun(benchmark::State& state)
{
    int k = (int)state.range(0);
    Pick pick = (Pick)state.range(1);
    Plugin& p = LoadedPlugin();
    HostGrid& g = Grid(k, pick);
    double total = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        rksStartTool(p.tool, g.db, nullptr);
        auto b = Clock::now();
        state.SetIterationTime(Seconds(a, b));
        total += Seconds(a, b);
        rksUndo(g.db);
        rksDiscardUndo(g.db);
        rksClearMessages();
    }
    if (rksBreachCount() > 0)
        state.SkipWithError(rksBreach(0));
    Report(state, total / (double)state.iterations(), FloorSeconds(k, pick), "x_floor", g.records, g.selected);
}

void BM_Floor(benchmark::State& state)
{
    int k = (int)state.range(0);
    Pick pick = (Pick)state.range(1);
    std::vector<double> matrices;
    std::vector<char> cached;
    PlainGrid original = BuildPlainGrid(k, pick);
    for (auto _ : state) {
        state.PauseTiming();
        PlainGrid g = original;
        state.ResumeTiming();
        benchmark::DoNotOptimize(AverageOnPlainArrays(g, matrices, cached));
    }
    state.counters["selected"] = (double)original.selection.size();
}

// Undo or redo of one run, beside a plain swap of the same arrays.
void UndoOrRedo(benchmark::State& state, bool undo)
{
    int k = (int)state.range(0);
    Plugin& p = LoadedPlugin();
    HostGrid& g = Grid(k, Pick::Stripes);
    rksStartTool(p.tool, g.db, nullptr);
    rksClearMessages();
    double total = 0;
    for (auto _ : state) {
        if (!undo)
            rksUndo(g.db);
        auto a = Clock::now();
        undo ? rksUndo(g.db) : rksRedo(g.db);
        auto b = Clock::now();
        state.SetIterationTime(Seconds(a, b));
        total += Seconds(a, b);
        if (undo)
            rksRedo(g.db);
    }
    rksUndo(g.db);
    rksDiscardUndo(g.db);
    if (rksBreachCount() > 0)
        state.SkipWithError(rksBreach(0));
    Report(state, total / (double)state.iterations(), SwapFloorSeconds(k), "x_swap", g.records, g.selected);
}
void BM_Undo(benchmark::State& state) { UndoOrRedo(state, true); }
void BM_Redo(benchmark::State& state) { UndoOrRedo(state, false); }

// Each host call the plug-in makes, at a small and a large database: the
// time per call must not grow with the records.
enum HostCall { SELECTION_COUNT, NEXT_RECORD, PARENT, CHILD, NEXT_SIBLING, ATT_GET, ATT_SET, PROPERTY_CYCLE };
const char* const CALL_NAMES[] = {"rkGetRecListCount", "rkGetNextRecInList", "rkGetParent", "rkGetChild",
                                  "rkGetNext", "rkGetAttList", "rkSetAttList", "rkRecPut+Get+DeleteProperty"};

void BM_HostCall(benchmark::State& state)
{
    HostCall call = (HostCall)state.range(0);
    int k = (int)state.range(1);
    Plugin& p = LoadedPlugin();
    HostGrid& g = Grid(k, Pick::All);
    state.SetLabel(CALL_NAMES[call]);
    RecordList list = rkGetSelectList(g.db);
    // A record from the middle of the model.
    RecordHandle poly = rksPolygon(g.db, rksPolygonCount(g.db) / 2);
    RecordHandle vtx = rkGetChild(poly);
    int marker = 0;
    size_t calls = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            switch (call) {
            case SELECTION_COUNT: benchmark::DoNotOptimize(rkGetRecListCount(list)); break;
            case NEXT_RECORD:
                if (rkGetNextRecInList(list, nullptr) == nullptr)
                    rkResetRecList(list);
                break;
            case PARENT: benchmark::DoNotOptimize(rkGetParent(vtx)); break;
            case CHILD: benchmark::DoNotOptimize(rkGetChild(poly)); break;
            case NEXT_SIBLING: benchmark::DoNotOptimize(rkGetNext(vtx)); break;
            case ATT_GET: {
                float u, v;
                benchmark::DoNotOptimize(rkGetAttList(vtx, ATTR_VERTEX_U, &u, ATTR_VERTEX_V, &v, 0));
                break;
            }
            case ATT_SET: benchmark::DoNotOptimize(rkSetAttList(vtx, ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.25, 0)); break;
            case PROPERTY_CYCLE:
                rkRecPutProperty(p.tool, poly, "Matrix", &marker);
                benchmark::DoNotOptimize(rkRecGetProperty(p.tool, poly, "Matrix"));
                rkRecDeleteProperty(p.tool, poly, "Matrix");
                break;
            }
        }
        calls += 1000;
    }
    rkFreeRecList(list);
    state.counters["records"] = (double)g.records;
    // Seconds per (1e-9 x calls): nanoseconds per call.
    state.counters["ns_per_call"] =
        benchmark::Counter(1e-9 * (double)calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The heap in use, mapped blocks included.
size_t HeapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// What the stand-in keeps per record: heap growth while building polygons
// without vertices, then their vertices.
void BM_HostMemory(benchmark::State& state)
{
    const int polygons = 1000000;
    double perPolygon = 0, perVertex = 0;
    for (auto _ : state) {
        size_t start = HeapInUse();
        RecordHandle db = rksNewDatabase();
        std::vector<RecordHandle> polys;
        polys.reserve(polygons);
        size_t afterReserve = HeapInUse();
        for (int i = 0; i < polygons; ++i)
            polys.push_back(rksAddPolygon(db, 0));
        size_t withPolygons = HeapInUse();
        for (int i = 0; i < polygons; ++i)
            for (int c = 0; c < 4; ++c)
                rksAddVertex(polys[(size_t)i], c, i, 0, 0, 0);
        size_t withVertices = HeapInUse();
        perPolygon = (double)(withPolygons - afterReserve) / polygons;
        perVertex = (double)(withVertices - withPolygons) / (4.0 * polygons);
        rksCloseDatabase(db);
        benchmark::DoNotOptimize(start);
    }
    state.counters["bytes_per_polygon"] = perPolygon;
    state.counters["bytes_per_vertex"] = perVertex;
}

// The UndoState a run hands to the host, per selected vertex.
void BM_UndoStateMemory(benchmark::State& state)
{
    Plugin& p = LoadedPlugin();
    HostGrid& g = Grid(200, Pick::Stripes);
    double perVertex = 0;
    for (auto _ : state) {
        rksStartTool(p.tool, g.db, nullptr);
        perVertex = (double)rksLiveBlockBytes() / (double)g.selected;
        rksUndo(g.db);
        rksDiscardUndo(g.db);
        rksClearMessages();
    }
    state.counters["bytes_per_selected"] = perVertex;
    state.counters["pointer_bytes"] = (double)sizeof(void*);
}

void GridSizes(benchmark::internal::Benchmark* b)
{
    // 1,024 to 4,000,000 vertex records.
    for (int k : {16, 50, 158, 500, 1000})
        for (int all : {0, 1})
            b->Args({k, all});
    // The stripes in a shuffled order, and a scattered selection, on the
    // largest model.
    b->Args({1000, (int)Pick::Shuffled});
    b->Args({1000, (int)Pick::Scattered});
}

// What the stand-in keeps on the heap after a run, its undo and the discard
// of its entries, beyond what it held before the first run.

void BM_MemoryKeptAfterRun(benchmark::State& state)
{
    Plugin& p = LoadedPlugin();
    HostGrid& g = Grid((int)state.range(0), Pick::Stripes);
    size_t before = HeapInUse();
    size_t after = before;
    for (auto _ : state) {
        rksStartTool(p.tool, g.db, nullptr);
        rksUndo(g.db);
        rksDiscardUndo(g.db);
        rksClearMessages();
        after = HeapInUse();
    }
    if (rksBreachCount() > 0)
        state.SkipWithError(rksBreach(0));
    state.counters["kept_mb"] = ((double)after - (double)before) / 1e6;
    state.counters["selected"] = (double)g.selected;
}

} // namespace

// First, so that no earlier benchmark has warmed the stand-in's pools.
BENCHMARK(BM_MemoryKeptAfterRun)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolRun)->Apply(GridSizes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Apply(GridSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Undo)->Arg(16)->Arg(158)->Arg(500)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redo)->Arg(16)->Arg(158)->Arg(500)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCall)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {16, 1000}});
BENCHMARK(BM_HostMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoStateMemory)->Iterations(1);

BENCHMARK_MAIN();
