// rkhost demo: a small textured model, a few vertices across several
// polygons, "Average Vertices", then an undo and a redo.
#include "rkhost.h"
#include "rkstandin.h"

#include <cstdio>
#include <vector>

namespace {

const int GRID = 4;

// A GRID x GRID sheet of quads on z = 0, u,v an affine function of x,y.
RecordHandle BuildSheet()
{
    RecordHandle db = rksNewDatabase();
    for (int j = 0; j < GRID; ++j) {
        for (int i = 0; i < GRID; ++i) {
            RecordHandle poly = rksAddPolygon(db, 0);
            const int corners[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
            for (const auto& c : corners)
                rksAddVertex(poly, c[0], c[1], 0.0, (float)c[0] / GRID, (float)c[1] / GRID);
        }
    }
    return db;
}

// Every vertex record at the grid position (i, j).
void SelectPosition(RecordHandle db, int i, int j)
{
    for (int p = 0; p < rksPolygonCount(db); ++p) {
        RecordHandle poly = rksPolygon(db, p);
        for (RecordHandle v = rkGetChild(poly); v != nullptr; v = rkGetNext(v)) {
            Coord3d c;
            rksVertexValues(v, &c, nullptr);
            if (c.x == i && c.y == j)
                rksSelect(db, v);
        }
    }
}

void PrintSelection(RecordHandle db, const std::vector<RecordHandle>& picked, const char* title)
{
    std::printf("%s\n", title);
    for (RecordHandle v : picked) {
        Coord3d c;
        TexCoord t;
        rksVertexValues(v, &c, &t);
        std::printf("  (%.3f, %.3f, %.3f)  u,v (%.4f, %.4f)\n", c.x, c.y, c.z, t.u, t.v);
    }
    (void)db;
}

void PrintNewMessages(int* shown)
{
    for (; *shown < rksMessageCount(); ++*shown) {
        int kind = 0;
        const char* text = rksMessage(*shown, &kind);
        std::printf("%s: %s\n", kind == RKS_ERROR ? "error" : "status", text);
    }
}

bool PrintBreaches()
{
    for (int i = 0; i < rksBreachCount(); ++i)
        std::printf("breach: %s\n", rksBreach(i));
    bool any = rksBreachCount() > 0;
    rksClearBreaches();
    return any;
}

} // namespace

int RunDemo(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::string path = DefaultPluginPath();
    char error[512];
    PluginHandle plugin = rksLoadPlugin(path.c_str(), error, sizeof error);
    if (plugin == nullptr) {
        std::fprintf(stderr, "rkhost: %s\n", error);
        return 2;
    }
    std::printf("Loaded %s %s by %s\n", rksPluginString(plugin, RKS_ID_STRING), rksPluginString(plugin, RKS_VERSION),
                rksPluginString(plugin, RKS_VENDOR));
    if (!rksInitPlugin(plugin)) {
        std::fprintf(stderr, "rkhost: %s: rkpInit refused to start\n", path.c_str());
        return 2;
    }
    ToolHandle tool = rksFindTool(plugin, "Average Vertices");

    RecordHandle db = BuildSheet();
    // Three grid points, each shared by the four quads around it.
    SelectPosition(db, 1, 1);
    SelectPosition(db, 3, 1);
    SelectPosition(db, 2, 3);
    std::vector<RecordHandle> picked;
    RecordList list = rkGetSelectList(db);
    for (RecordHandle v; (v = rkGetNextRecInList(list, nullptr)) != nullptr;)
        picked.push_back(v);
    rkFreeRecList(list);
    std::printf("Model: a %dx%d sheet of textured quads; %zu vertex records selected at (1,1), (3,1), (2,3)\n",
                GRID, GRID, picked.size());

    int shown = 0;
    PrintSelection(db, picked, "Before:");
    rksStartTool(tool, db, nullptr);
    std::printf("Run \"Average Vertices\":\n");
    PrintNewMessages(&shown);
    PrintSelection(db, picked, "After the run (the texture follows: u,v are what each quad's mapping gives there):");
    rksUndo(db);
    PrintSelection(db, picked, "After undo:");
    rksRedo(db);
    PrintSelection(db, picked, "After redo:");

    rksCloseDatabase(db);
    rksExitPlugin(plugin);
    bool breached = PrintBreaches();
    rksUnloadPlugin(plugin);
    std::printf(breached ? "The strict host saw breaches of the contract.\n"
                         : "The strict host saw no breach of the contract.\n");
    return breached ? 3 : 0;
}
