// Contract points that only a host which refuses, records or looks inside
// the module can see: the module-level handles, the host's refusals, the
// property's name and the order of the last calls of a run.
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

typedef ToolHandle*(RK_CALL* ProbeFunc)(void);

// registeredTool of the probe build of the plug-in, through its one extra
// export; the module is the one the host loaded.
ToolHandle* RegisteredToolOf(const std::string& path)
{
#if defined(_WIN32)
    // Takes no reference to the module, so there is nothing to give back, unlike the dlopen
    // branch.
    HMODULE module = GetModuleHandleA(path.c_str());
    FARPROC probe = module ? GetProcAddress(module, "rkpProbeRegisteredTool") : nullptr;
#else
    // RTLD_NOLOAD yields a handle only if the module is already loaded, so a wrong path gives null
    // and not a second copy. It still adds a reference, which dlclose drops; the host's own
    // reference keeps the probe's address valid.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    void* probe = module ? dlsym(module, "rkpProbeRegisteredTool") : nullptr;
    if (module != nullptr)
        dlclose(module);
#endif
    // The step through void (*)(void), the generic function pointer type, avoids compiler warnings
    // about casting between unlike function types.
    return probe != nullptr ? ((ProbeFunc)(void (*)(void))probe)() : nullptr;
}

TEST_F(StandinTest, RegisteredToolIsTheToolUntilExitClearsIt)
{
    std::string path = ModulePath("average_vertices_probe");
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(path.c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    ToolHandle* registered = RegisteredToolOf(path);
    ASSERT_NE(registered, nullptr) << "the probe export is not found";
    EXPECT_EQ(*registered, rksTool(plugin, 0));
    rksExitPlugin(plugin);
    // Read after the exit but before the unload: the pointer leads into the module's own data and
    // would dangle once the module is gone.
    EXPECT_EQ(*registered, nullptr) << "rkpExit left registeredTool set";
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
    rksUnloadPlugin(plugin);
}

using ContractTest = PluginTest;

TEST_F(ContractTest, TheToolsUserDataIsThePluginsResource)
{
    ASSERT_EQ(rksLoadedResourceCount(plugin), 1);
    ASSERT_NE(rksPluginResource(plugin, 0), nullptr);
    EXPECT_EQ(rksToolUserData(tool), (void*)rksPluginResource(plugin, 0));
}

TEST_F(ContractTest, TheCachedPropertyIsNamedMatrix)
{
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}, {0, 2, 0, 0, 1}});
    Select({rkGetNext(rkGetChild(poly)), rkGetNext(rkGetNext(rkGetChild(poly)))});
    // Must be on before the run, or the names of its property calls would not be there to compare.
    rksSetPropertyNameRecord(1);
    Run();
    ASSERT_EQ(rksCallCount(RKS_CALL_REC_PUT_PROPERTY), 1);
    // One recorded name for each get, put and delete, so the loop below cannot pass by having
    // missed a call.
    ASSERT_EQ(rksPropertyNameCount(),
              rksCallCount(RKS_CALL_REC_GET_PROPERTY) + rksCallCount(RKS_CALL_REC_PUT_PROPERTY) +
                  rksCallCount(RKS_CALL_REC_DELETE_PROPERTY));
    for (int i = 0; i < rksPropertyNameCount(); ++i)
        EXPECT_STREQ(rksPropertyName(i), "Matrix") << "property call " << i;
}

TEST_F(ContractTest, NoVerticesMovedIsSentBeforeTheStateIsFreed)
{
    // The two corners selected below both lie at 1, 1, 1, so their average is that same point and
    // neither moves.
    RecordHandle poly = AddPolygon(db, -1, {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 0, 0, 0, 0}});
    Select({rkGetChild(poly), rkGetNext(rkGetChild(poly))});
    rksSetCallTrace(1);
    Run();
    ASSERT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, "No vertices moved."}}));
    // While message is -1 no error has been seen, and frees count as before it; from then on they
    // count as after it.
    int message = -1, freesBefore = 0, freesAfter = 0;
    for (int i = 0; i < rksCallTraceLength(); ++i) {
        int call = rksCallTraceAt(i);
        if (call == RKS_CALL_SEND_ERROR)
            message = i;
        else if (call == RKS_CALL_FREE)
            ++(message < 0 ? freesBefore : freesAfter);
    }
    ASSERT_GE(message, 0);
    EXPECT_EQ(freesBefore, 0) << "a block was freed before the message was sent";
    // The same four blocks that HostRefusal finds live when an undo entry still holds the state.
    EXPECT_EQ(freesAfter, 4) << "the state and its three arrays";
}

// The status is the run's last word: it is sent before the undo entry
// hands the state to the host.
TEST_F(ContractTest, TheStatusIsSentBeforeTheUndoEntryIsAdded)
{
    // The corners at x = 0 and x = 2 average to x = 1, so both move and the status counts 2.
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}});
    Select({rkGetChild(poly), rkGetNext(rkGetChild(poly))});
    rksSetCallTrace(1);
    Run();
    ASSERT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));
    int status = -1, undo = -1;
    for (int i = 0; i < rksCallTraceLength(); ++i) {
        if (rksCallTraceAt(i) == RKS_CALL_SEND_STATUS)
            status = i;
        else if (rksCallTraceAt(i) == RKS_CALL_EDITOR_ADD_UNDO)
            undo = i;
    }
    // Without these two checks a status that was never sent would stay -1 and pass as earlier than
    // the undo entry.
    ASSERT_GE(status, 0);
    ASSERT_GE(undo, 0);
    EXPECT_LT(status, undo) << "the undo entry was added before the status was sent";
}

// The host refuses one call; the plug-in must take the refusal as it comes.
struct RefusalCase {
    const char* name;
    // One of the RKS_CALL_ numbers, or -1 to refuse nothing.
    int call;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostRefusal : public StandinTest, public ::testing::WithParamInterface<RefusalCase> {
};

TEST_P(HostRefusal, IsPassedOnAndLeavesNothingLive)
{
    const int refused = GetParam().call;
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    // Set before rksInitPlugin, since the editor is registered during the init.
    if (refused >= 0)
        rksSetCallRefused(refused, 1);

    int init = rksInitPlugin(plugin);
    // With no tool registered there is nothing to run, so this case ends here; exit must still
    // work without a breach.
    if (refused == RKS_CALL_REGISTER_EDITOR) {
        EXPECT_EQ(init, 0) << "rkpInit succeeded although the registration failed";
        EXPECT_EQ(rksToolCount(plugin), 0);
        rksExitPlugin(plugin);
        EXPECT_EQ(rksBreachCount(), 0) << Breaches();
        rksUnloadPlugin(plugin);
        return;
    }
    ASSERT_EQ(init, 1);
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}});
    rksSelect(db, rkGetChild(poly));
    rksSelect(db, rkGetNext(rkGetChild(poly)));
    RksRunResult run{};
    ASSERT_EQ(rksStartTool(rksTool(plugin, 0), db, &run), 1);
    // Holds even when the undo entry is refused, because the status is sent before the entry is
    // added.
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));

    // Each step returns what its registration returned; the one refused
    // ends the chain, with the state freed.
    bool chainEnded = refused == RKS_CALL_EDITOR_ADD_UNDO;
    // The run adds an undo entry, undoing it adds a redo entry, and redoing that adds an undo
    // entry again. A refusal at one link leaves its count at 0 and skips the links after it.
    EXPECT_EQ(rksUndoCount(db), chainEnded ? 0 : 1);
    if (!chainEnded) {
        // The host reports the undo as done even if the callback returns 0 for a refused redo
        // entry; the callback's own return is checked apart.
        ASSERT_EQ(rksUndo(db), 1);
        chainEnded = refused == RKS_CALL_EDITOR_ADD_REDO;
        EXPECT_EQ(rksLastCallbackReturn(), chainEnded ? 0 : 1) << "the undo callback's return";
        EXPECT_EQ(rksRedoCount(db), chainEnded ? 0 : 1);
    }
    if (!chainEnded) {
        ASSERT_EQ(rksRedo(db), 1);
        chainEnded = refused == RKS_CALL_EDITOR_ADD_UNDO_FOR_REDO;
        EXPECT_EQ(rksLastCallbackReturn(), chainEnded ? 0 : 1) << "the redo callback's return";
        EXPECT_EQ(rksUndoCount(db), chainEnded ? 0 : 1);
    }
    // With nothing refused the state lives on in the last entry.
    EXPECT_EQ(rksLiveBlocks(), chainEnded ? 0 : 4) << "the refused entry's state was not freed";
    rksCloseDatabase(db);
    rksExitPlugin(plugin);
    // Checked after the exit, so it covers the whole life of the plug-in: neither the refusal nor
    // its handling may count as a breach.
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
    rksUnloadPlugin(plugin);
}

INSTANTIATE_TEST_SUITE_P(Calls, HostRefusal,
                         ::testing::Values(RefusalCase{"Nothing", -1},
                                           RefusalCase{"RegisterEditor", RKS_CALL_REGISTER_EDITOR},
                                           RefusalCase{"AddUndo", RKS_CALL_EDITOR_ADD_UNDO},
                                           RefusalCase{"AddRedo", RKS_CALL_EDITOR_ADD_REDO},
                                           RefusalCase{"AddUndoForRedo", RKS_CALL_EDITOR_ADD_UNDO_FOR_REDO}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
