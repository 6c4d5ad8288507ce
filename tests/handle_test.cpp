// Stale handles: a freed list, a record of a closed database, a freed
// matrix, a tool, resource or pixmap of an unloaded plug-in. Each is named
// as a breach on every use, also once its memory could have been reused,
// and never read.
#include "test_support.h"

#include <functional>

namespace {

struct StaleCase {
    const char* name;
    // Makes the handle, lets it go stale, churns, and uses it once.
    std::function<void()> use;
    const char* sentence;
};

// Shown by its name in test output rather than as bytes.
void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class StaleHandle : public StandinTest, public ::testing::WithParamInterface<StaleCase> {
};

RecordHandle OneQuad(RecordHandle db)
{
    return AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 1, 0, 1, 1}, {0, 1, 0, 0, 1}});
}

// A freed list, after many more lists were taken and freed, and as many
// again kept live, so that its slot holds a live list again.
RecordList StaleList()
{
    RecordHandle db = rksNewDatabase();
    rksSelect(db, rkGetChild(OneQuad(db)));
    RecordList stale = rkGetSelectList(db);
    rkFreeRecList(stale);
    for (int i = 0; i < 1000; ++i)
        rkFreeRecList(rkGetSelectList(db));
    for (int i = 0; i < 1000; ++i)
        rkGetSelectList(db);
    return stale;
}

// A list walked, so that the host keeps it for the next call, then freed.
RecordList WalkedThenFreedList()
{
    RecordHandle db = rksNewDatabase();
    rksSelect(db, rkGetChild(OneQuad(db)));
    RecordList list = rkGetSelectList(db);
    rkGetNextRecInList(list, nullptr);
    rkFreeRecList(list);
    return list;
}

// A vertex of a database that was closed, after a larger one was built in
// its place.
RecordHandle StaleVertex()
{
    RecordHandle db = rksNewDatabase();
    RecordHandle vtx = rkGetChild(OneQuad(db));
    rksCloseDatabase(db);
    RecordHandle other = rksNewDatabase();
    for (int i = 0; i < 3000; ++i)
        OneQuad(other);
    return vtx;
}

MatrixHandle StaleMatrix()
{
    MatrixHandle stale = rkNewMatrix();
    rkFreeMatrix(stale);
    for (int i = 0; i < 100; ++i)
        rkFreeMatrix(rkNewMatrix());
    (void)rkNewMatrix();
    return stale;
}

// A free slot's handle with every generation bit set: no handle the host
// gave out, and, with every generation bit clear, nor is the slot's own
// mark of being free.
MatrixHandle FreeSlotWithGeneration(bool allOnes)
{
    const uintptr_t slotBits = sizeof(void*) == 8 ? 0xffffffffu : 0x3fffffu;
    MatrixHandle freed = rkNewMatrix();
    (void)rkNewMatrix();
    rkFreeMatrix(freed);
    uintptr_t h = (uintptr_t)freed & slotBits;
    return (MatrixHandle)(allOnes ? h | ~slotBits : h);
}

PluginHandle LoadedPlugin()
{
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    EXPECT_NE(plugin, nullptr) << error;
    EXPECT_EQ(rksInitPlugin(plugin), 1);
    return plugin;
}

ToolHandle StaleTool()
{
    PluginHandle plugin = LoadedPlugin();
    ToolHandle tool = rksTool(plugin, 0);
    rksExitPlugin(plugin);
    rksUnloadPlugin(plugin);
    LoadedPlugin();
    return tool;
}

ResourceHandle StaleResource()
{
    PluginHandle plugin = LoadedPlugin();
    ResourceHandle resource = rkLoadResource(rkGetModuleHandle(plugin));
    rkUnloadResource(resource);
    rksExitPlugin(plugin);
    rksUnloadPlugin(plugin);
    LoadedPlugin();
    return resource;
}

const Coord3d ORIGIN = {0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Kinds, StaleHandle,
    ::testing::Values(
        StaleCase{"list_count", [] { rkGetRecListCount(StaleList()); },
                  "rkGetRecListCount was given a RecordList that is not live"},
        StaleCase{"list_next", [] { rkGetNextRecInList(StaleList(), nullptr); },
                  "rkGetNextRecInList was given a RecordList that is not live"},
        StaleCase{"list_walked_then_freed", [] { rkGetNextRecInList(WalkedThenFreedList(), nullptr); },
                  "rkGetNextRecInList was given a RecordList that is not live"},
        // All ones is the mark of no list, in the host's table and beside it.
        StaleCase{"list_all_ones", [] {
                      WalkedThenFreedList();
                      rkGetNextRecInList((RecordList)~uintptr_t(0), nullptr);
                  },
                  "rkGetNextRecInList was given a RecordList that is not live"},
        StaleCase{"list_reset", [] { rkResetRecList(StaleList()); },
                  "rkResetRecList was given a RecordList that is not live"},
        StaleCase{"list_freed_twice", [] { rkFreeRecList(StaleList()); },
                  "rkFreeRecList was given a RecordList that is not live"},
        StaleCase{"vertex_coord", [] { double x, y, z; rkGetVtxCoord(StaleVertex(), &x, &y, &z); },
                  "rkGetVtxCoord was given a record of a database that was closed"},
        StaleCase{"vertex_set", [] { rkSetVtxCoord(StaleVertex(), 1, 2, 3); },
                  "rkSetVtxCoord was given a record of a database that was closed"},
        StaleCase{"vertex_parent", [] { rkGetParent(StaleVertex()); },
                  "rkGetParent was given a record of a database that was closed"},
        StaleCase{"vertex_code", [] { rkGetCode(StaleVertex()); },
                  "rkGetCode was given a record of a database that was closed"},
        StaleCase{"vertex_attributes", [] { rkSetAttList(StaleVertex(), ATTR_VERTEX_U, 0.5, 0); },
                  "rkSetAttList was given a record of a database that was closed"},
        StaleCase{"matrix_transform", [] { rkCoord3dTransform(StaleMatrix(), &ORIGIN); },
                  "rkCoord3dTransform was given a matrix that is not live"},
        StaleCase{"matrix_form", [] {
                      rkMatrixFormQuadToQuad(StaleMatrix(), &ORIGIN, &ORIGIN, &ORIGIN, &ORIGIN, &ORIGIN, &ORIGIN,
                                             &ORIGIN, &ORIGIN);
                  },
                  "rkMatrixFormQuadToQuad was given a matrix that is not live"},
        StaleCase{"matrix_freed_twice", [] { rkFreeMatrix(StaleMatrix()); },
                  "rkFreeMatrix was given a matrix that is not live"},
        StaleCase{"matrix_free_slot_freed", [] { rkFreeMatrix(FreeSlotWithGeneration(true)); },
                  "rkFreeMatrix was given a matrix that is not live"},
        StaleCase{"matrix_free_slot_formed", [] {
                      rkMatrixFormQuadToQuad(FreeSlotWithGeneration(true), &ORIGIN, &ORIGIN, &ORIGIN, &ORIGIN,
                                             &ORIGIN, &ORIGIN, &ORIGIN, &ORIGIN);
                  },
                  "rkMatrixFormQuadToQuad was given a matrix that is not live"},
        StaleCase{"matrix_free_slot_unmarked", [] { rkFreeMatrix(FreeSlotWithGeneration(false)); },
                  "rkFreeMatrix was given a matrix that is not live"},
        StaleCase{"tool_property", [] {
                      ToolHandle tool = StaleTool();
                      RecordHandle db = rksNewDatabase();
                      rkRecPutProperty(tool, db, "Mark", nullptr);
                  },
                  "rkRecPutProperty was given a tool handle that is not a registered tool"},
        StaleCase{"resource_pixmap", [] { rkResourceGetPixmap(StaleResource(), 101); },
                  "rkResourceGetPixmap was given a resource that is not loaded"}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

TEST_P(StaleHandle, IsNamedAsABreachEveryTime)
{
    for (int round = 0; round < 2; ++round) {
        rksClearBreaches();
        GetParam().use();
        ASSERT_EQ(rksBreachCount(), 1) << Breaches();
        EXPECT_NE(std::string(rksBreach(0)).find(GetParam().sentence), std::string::npos) << Breaches();
    }
}

TEST_F(StandinTest, AnUnloadedPluginsToolAndPixmapAreDead)
{
    PluginHandle plugin = LoadedPlugin();
    ToolHandle tool = rksTool(plugin, 0);
    PixmapHandle icon = nullptr;
    for (int i = 0; i < rksToolTagCount(tool); ++i)
        if (rksToolTagPixmap(tool, i) != nullptr)
            icon = rksToolTagPixmap(tool, i);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(rksPixmapInfo(icon, nullptr, nullptr, nullptr), 1);
    rksExitPlugin(plugin);
    rksUnloadPlugin(plugin);
    LoadedPlugin();
    EXPECT_EQ(rksToolName(tool), nullptr);
    EXPECT_EQ(rksToolTagCount(tool), 0);
    EXPECT_EQ(rksPixmapInfo(icon, nullptr, nullptr, nullptr), 0);
}

// Freed memory passed as a handle: found without being read, as the
// sanitizer build would see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"  // the point of the test: a freed block's address
TEST_F(StandinTest, AForeignValueIsNoHandle)
{
    long* gone = new long[32];
    delete[] gone;
    RecordHandle db = rksNewDatabase();
    rkGetRecListCount((RecordList)gone);
    rkCoord3dTransform((MatrixHandle)gone, &ORIGIN);
    rkGetCode((RecordHandle)gone);
    rkRecGetProperty((ToolHandle)gone, db, "Mark");
    rkResourceGetPixmap((ResourceHandle)gone, 101);
    rkLoadResource((ModuleHandle)gone);
    const char* expected[] = {"rkGetRecListCount was given a RecordList that is not live",
                              "rkCoord3dTransform was given a matrix that is not live",
                              "rkGetCode was given a handle that is not a record",
                              "rkRecGetProperty was given a tool handle that is not a registered tool",
                              "rkResourceGetPixmap was given a resource that is not loaded",
                              "rkLoadResource was given a handle that is not a module"};
    ASSERT_EQ(rksBreachCount(), 6) << Breaches();
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(std::string(rksBreach(i)).find(expected[i]), std::string::npos) << Breaches();
}
#pragma GCC diagnostic pop

// A block the cleanup callback leaves live is one problem, told once, not
// again at each later discard, at the database's close and at rkpExit.
TEST_F(StandinTest, AStrayBlockIsToldOnce)
{
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath("broken_cleanup_leak").c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    RecordHandle db = rksNewDatabase();
    rksSelect(db, rkGetChild(OneQuad(db)));
    rksStartTool(rksTool(plugin, 0), db, nullptr);
    ASSERT_EQ(rksBreachCount(), 0) << Breaches();
    rksDiscardUndo(db);
    rksDiscardUndo(db);
    rksCloseDatabase(db);
    rksExitPlugin(plugin);
    ASSERT_EQ(rksBreachCount(), 1) << Breaches();
    EXPECT_NE(std::string(rksBreach(0)).find("its cleanup callback did not free it"), std::string::npos) << Breaches();
}

// Closing one database checks its own blocks only: a block held by another
// database's undo entry is no stray.
TEST_F(PluginTest, ClosingOneDatabaseLeavesAnothersEntriesAlone)
{
    RecordHandle poly = OneQuad(db);
    rksSelect(db, rkGetChild(poly));
    rksSelect(db, rkGetNext(rkGetChild(poly)));
    ASSERT_EQ(Run().undoEntries, 1);
    RecordHandle other = rksNewDatabase();
    OneQuad(other);
    rksCloseDatabase(other);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
    EXPECT_EQ(rksUndoCount(db), 1);
}

} // namespace
