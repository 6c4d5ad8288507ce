// Runs the tool once on a k by k grid with every corner of half the
// positions selected, then undoes and redoes it, for counting instructions
// with callgrind:
//   valgrind --tool=callgrind --toggle-collect=rksStartTool rk_run_once K
#include "workload.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int k = argc > 1 ? std::atoi(argv[1]) : 500;
    char error[512];
    PluginHandle plugin = rksLoadPlugin(ModuleBesideProgram("average_vertices.so").c_str(), error, sizeof error);
    if (plugin == nullptr || !rksInitPlugin(plugin)) {
        std::fprintf(stderr, "%s\n", error);
        return 2;
    }
    HostGrid g = BuildHostGrid(k, Pick::Stripes);
    rksStartTool(rksFindTool(plugin, "Average Vertices"), g.db, nullptr);
    std::printf("records %zu selected %zu: %s\n", g.records, g.selected, rksMessage(0, nullptr));
    // Then an undo and a redo, for counting with --toggle-collect=rksUndo.
    rksUndo(g.db);
    rksRedo(g.db);
    rksCloseDatabase(g.db);
    rksExitPlugin(plugin);
    return rksBreachCount() == 0 ? 0 : 3;
}
