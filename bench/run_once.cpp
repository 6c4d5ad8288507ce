// Runs the tool once on a k by k grid with every corner of half the
// positions selected, then undoes and redoes it, for counting instructions
// with callgrind:
//   valgrind --tool=callgrind --toggle-collect=rksStartTool rk_run_once K
// With "time", the run, undo and redo are timed beside their plain-array
// floors in the same process, best of R, where Google Benchmark is not at
// hand (the i686 build under Wine):
//   rk_run_once K time [R]
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
static const char MODULE[] = "average_vertices.dll";
#else
static const char MODULE[] = "average_vertices.so";
#endif

using Clock = std::chrono::steady_clock;

static double Since(Clock::time_point a)
{
    return std::chrono::duration<double>(Clock::now() - a).count();
}

struct Best {
    double run = 1e30, undo = 1e30, redo = 1e30, floor = 1e30, swap = 1e30;
};

static Best TimeRuns(ToolHandle tool, int k, int repeats)
{
    Best best;
    HostGrid g = BuildHostGrid(k, Pick::Stripes);
    PlainGrid plain = BuildPlainGrid(k, Pick::Stripes);
    std::vector<double> matrices;
    std::vector<char> cached;
    for (int r = 0; r < repeats; ++r) {
        auto a = Clock::now();
        rksStartTool(tool, g.db, nullptr);
        double run = Since(a);
        a = Clock::now();
        rksUndo(g.db);
        double undo = Since(a);
        a = Clock::now();
        rksRedo(g.db);
        double redo = Since(a);
        rksUndo(g.db);
        rksDiscardUndo(g.db);
        rksClearMessages();
        best.run = run < best.run ? run : best.run;
        best.undo = undo < best.undo ? undo : best.undo;
        best.redo = redo < best.redo ? redo : best.redo;

        PlainGrid work = plain;
        a = Clock::now();
        volatile int moved = AverageOnPlainArrays(work, matrices, cached);
        double floor = Since(a);
        (void)moved;
        best.floor = floor < best.floor ? floor : best.floor;
        PlainUndo u = CapturePlain(work);
        a = Clock::now();
        SwapPlain(u, work);
        double swap = Since(a);
        best.swap = swap < best.swap ? swap : best.swap;
    }
    rksCloseDatabase(g.db);
    return best;
}

int main(int argc, char** argv)
{
    int k = argc > 1 ? std::atoi(argv[1]) : 500;
    bool timing = argc > 2 && std::strcmp(argv[2], "time") == 0;
    int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    char error[512];
    PluginHandle plugin = rksLoadPlugin(ModuleBesideProgram(MODULE).c_str(), error, sizeof error);
    if (plugin == nullptr || !rksInitPlugin(plugin)) {
        std::fprintf(stderr, "%s\n", error);
        return 2;
    }
    ToolHandle tool = rksFindTool(plugin, "Average Vertices");
    if (timing) {
        Best b = TimeRuns(tool, k, repeats > 0 ? repeats : 1);
        std::printf("k=%d run %.2f ms floor %.2f ms x_floor %.2f | undo %.2f ms redo %.2f ms swap %.2f ms "
                    "x_swap %.2f %.2f\n",
                    k, b.run * 1e3, b.floor * 1e3, b.run / b.floor, b.undo * 1e3, b.redo * 1e3, b.swap * 1e3,
                    b.undo / b.swap, b.redo / b.swap);
    } else {
        HostGrid g = BuildHostGrid(k, Pick::Stripes);
        rksStartTool(tool, g.db, nullptr);
        std::printf("records %zu selected %zu: %s\n", g.records, g.selected, rksMessage(0, nullptr));
        // Then an undo and a redo, for counting with --toggle-collect=rksUndo.
        rksUndo(g.db);
        rksRedo(g.db);
        rksCloseDatabase(g.db);
    }
    rksExitPlugin(plugin);
    return rksBreachCount() == 0 ? 0 : 3;
}
