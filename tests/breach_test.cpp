// The strict host catches each breach of the contract, in one sentence.
#include "test_support.h"

namespace {

enum Step { RUN, UNDO, DISCARD, EXIT };

struct BreachCase {
    // Module name without its "broken_" prefix; it also serves as the test's name, so it must be
    // unique and hold only letters, digits and underscores.
    const char* plugin;
    std::vector<Step> steps;
    const char* sentence;  // a part of the one breach expected
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter by
// module name when a test fails.
void PrintTo(const BreachCase& c, std::ostream* os)
{
    *os << "broken_" << c.plugin;
}

class BreachCaught : public StandinTest, public ::testing::WithParamInterface<BreachCase> {
};

TEST_P(BreachCaught, InOnePreciseSentence)
{
    const BreachCase& c = GetParam();
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath(std::string("broken_") + c.plugin).c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 1, 0, 1, 1}});
    rksSelect(db, rkGetChild(poly));
    // Loading and setup must be free of breaches, or breach 0 below could come from them and not
    // from the steps.
    ASSERT_EQ(rksBreachCount(), 0) << Breaches();

    // The last branch takes whatever is not RUN, UNDO or DISCARD, so a new Step needs a branch of
    // its own or it would exit the plug-in.
    for (Step s : c.steps) {
        if (s == RUN)
            rksStartTool(rksTool(plugin, 0), db, nullptr);
        else if (s == UNDO)
            rksUndo(db);
        else if (s == DISCARD)
            rksDiscardUndo(db);
        else
            rksExitPlugin(plugin);
    }
    ASSERT_GE(rksBreachCount(), 1) << "nothing caught";
    // Only the first breach is compared, and only for containing the sentence, so the text around
    // it may change freely.
    EXPECT_NE(std::string(rksBreach(0)).find(c.sentence), std::string::npos) << Breaches();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BreachCaught,
    ::testing::Values(
        BreachCase{"list_leak", {RUN}, "did not give back 1 RecordList from rkGetSelectList with rkFreeRecList"},
        BreachCase{"two_messages", {RUN}, "sent 2 messages; a run sends exactly one"},
        BreachCase{"no_message", {RUN}, "sent 0 messages; a run sends exactly one"},
        BreachCase{"property_left", {RUN}, "left 1 property behind, the first property \"Mark\" of tool \"Broken Tool\" on vertex 1 of polygon 1"},
        BreachCase{"matrix_leak", {RUN}, "did not give back 1 matrix from rkNewMatrix"},
        BreachCase{"block_leak", {RUN}, "did not free 1 rkMalloc block (16 bytes) and handed none to an undo entry"},
        BreachCase{"double_free", {RUN}, "rkFree was given a block that was already freed"},
        BreachCase{"foreign_free", {RUN}, "rkFree was given a block that rkMalloc never handed out"},
        BreachCase{"wrong_tool", {RUN}, "was given a tool handle other than the one the host passed"},
        BreachCase{"undo_no_redo", {RUN, UNDO}, "registered no redo entry with rkEditorAddRedo"},
        BreachCase{"undo_outside", {RUN}, "rkEditorAddRedo was called outside an undo callback"},
        BreachCase{"cleanup_leak", {RUN, DISCARD}, "left 1 of its rkMalloc block live: its cleanup callback did not free it"},
        BreachCase{"exit_leaves", {EXIT}, "1 tool of plug-in \"Broken\" is still registered"}),
    [](const ::testing::TestParamInfo<BreachCase>& info) { return std::string(info.param.plugin); });

// What a faulty plug-in never gave back, each group takes back when the
// plug-in is unloaded: nothing of it stays live in the host.
struct LeftoverCase {
    const char* plugin;
    // Reads the host's count of live objects of the leaked kind; a lambda without captures
    // converts to this pointer.
    int (*live)();
};

TEST_F(StandinTest, UnloadingTakesBackWhatAPluginLeft)
{
    const LeftoverCase cases[] = {{"block_leak", [] { return rksLiveBlocks(); }},
                                  {"list_leak", [] { return rksLiveLists(); }},
                                  {"matrix_leak", [] { return rksLiveMatrices(); }}};
    for (const LeftoverCase& c : cases) {
        char error[512] = "";
        PluginHandle plugin = rksLoadPlugin(ModulePath(std::string("broken_") + c.plugin).c_str(), error, sizeof error);
        ASSERT_NE(plugin, nullptr) << error;
        ASSERT_EQ(rksInitPlugin(plugin), 1);
        RecordHandle db = rksNewDatabase();
        RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 1, 0, 1, 1}});
        rksSelect(db, rkGetChild(poly));
        rksStartTool(rksTool(plugin, 0), db, nullptr);
        rksCloseDatabase(db);
        // Closing the database must not take the leak back. For list_leak the count is
        // host.liveLists, which rkGetSelectList raised to 1 and only ReleaseList lowers.
        EXPECT_EQ(c.live(), 1) << c.plugin << ": the leak is still live before the unload";
        rksExitPlugin(plugin);
        rksUnloadPlugin(plugin);
        // The count is read after both exit and unload, so the test does not tell which of the two
        // took the object back.
        EXPECT_EQ(c.live(), 0) << c.plugin << ": left live after the unload";
        // The leaks were recorded as breaches, which is expected here; they are dropped so that
        // the next case starts with none.
        rksClearBreaches();
    }
}

// A matrix counts for the run that made it wherever it is given back: a
// cleanup that a run's new undo entry sets off gives back the run's own
// matrix, and the run leaves none; the first run, with no entry before
// it, leaves its matrix and is told so.
TEST_F(StandinTest, AMatrixGivenBackInACleanupInsideItsRunIsTheRunsNoLonger)
{
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath("matrix_scope").c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    // With room for one undo entry, the entry of run 2 pushes out that of run 1, and so sets off a
    // cleanup while run 2 is still going.
    rksSetUndoDepth(1);
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 1, 0, 1, 1}});
    rksSelect(db, rkGetChild(poly));
    rksStartTool(rksTool(plugin, 0), db, nullptr);
    ASSERT_EQ(rksBreachCount(), 1) << Breaches();
    EXPECT_NE(std::string(rksBreach(0)).find("did not give back 1 matrix from rkNewMatrix"), std::string::npos)
        << Breaches();
    // Drops the first run's expected breach, so that the zero checked in the loop speaks for the
    // later runs alone.
    rksClearBreaches();
    for (int run = 2; run <= 3; ++run) {
        rksStartTool(rksTool(plugin, 0), db, nullptr);
        EXPECT_EQ(rksBreachCount(), 0) << "run " << run << ": " << Breaches();
        // Each later run makes one matrix and gives one back: 1 + 1 - 1 = 1. Run 3 shows that the
        // count stays level and does not creep up.
        EXPECT_EQ(rksLiveMatrices(), 1) << "run " << run << ": the first run's matrix alone";
    }
}

TEST_F(StandinTest, ExitThatLeavesItsResourceLoadedIsCaught)
{
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath("broken_exit_leaves").c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    rksExitPlugin(plugin);
    // The same module as the exit_leaves row above: breach 0 tells of the tool still registered,
    // breach 1 of the resource, so swapping the two reports would fail both tests.
    ASSERT_EQ(rksBreachCount(), 2) << Breaches();
    EXPECT_STREQ(rksBreach(1),
                 "After rkpExit, 1 resource of plug-in \"Broken\" is still loaded: rkUnloadResource was not called.");
}

struct LoadCase {
    // The whole module name, "broken_" included, unlike the plugin field of BreachCase.
    const char* target;
    const char* why;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.target;
}

class LoadRefused : public StandinTest, public ::testing::WithParamInterface<LoadCase> {
};

TEST_P(LoadRefused, WithAClearSentence)
{
    char error[512] = "";
    std::string path = ModulePath(GetParam().target);
    EXPECT_EQ(rksLoadPlugin(path.c_str(), error, sizeof error), nullptr);
    // Compared whole: the path, a colon and a space, then the reason, so any change of wording in
    // the host shows here.
    EXPECT_EQ(std::string(error), path + ": " + GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LoadRefused,
    ::testing::Values(
        LoadCase{"broken_no_exit", "is not a plug-in: it does not export the entry point rkpExit"},
        LoadCase{"broken_bad_uuid", "its rkpUUIDString \"not-a-uuid\" is not a UUID in the 36-character form "
                                    "(8-4-4-4-12 lower-case hexadecimal digits)"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.target); });

TEST_F(StandinTest, AModuleThatIsNoPluginIsRefused)
{
    char error[512] = "";
    // The API library itself exports none of the six names.
#if defined(_WIN32)
    std::string path = ModulePath("rkapilib");
#else
    std::string path = ModulePath("librkapilib");
#endif
    EXPECT_EQ(rksLoadPlugin(path.c_str(), error, sizeof error), nullptr);
    // Of the names that are missing, the message gives just this one, so the test also fixes which
    // of them the host reports.
    EXPECT_EQ(std::string(error), path + ": is not a plug-in: it does not export rkpVendor");
    EXPECT_EQ(rksLoadPlugin("/no/such/module.so", error, sizeof error), nullptr);
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the reason after it open.
    EXPECT_EQ(std::string(error).rfind("/no/such/module.so: cannot be loaded: ", 0), 0u) << error;
}

} // namespace
