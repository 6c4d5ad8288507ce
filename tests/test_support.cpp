#include "test_support.h"

#include <ostream>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>

// A second thread still running when a test program ends can, under Wine,
// take the process down with SIGSEGV after every test passed: killing it
// at process end races with the end itself. GoogleTest on Windows starts
// such a thread, one that waits for ever, for each thread that first uses
// its per-thread values: SCOPED_TRACE, ASSERT_NO_FATAL_FAILURE, or a
// failure being reported. So the tests use neither, and this checks, when
// all passed, that the program ends with its one thread.
static int ThreadsOfThisProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int threads = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        threads += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return threads;
}

namespace {
class OneThreadAtTheEnd : public ::testing::Environment {
    void TearDown() override
    {
        if (::testing::UnitTest::GetInstance()->Passed()) {
            EXPECT_EQ(ThreadsOfThisProcess(), 1) << "a thread is left running at the end of the tests (SCOPED_TRACE "
                                                    "or ASSERT_NO_FATAL_FAILURE starts one on Windows)";
        }
    }
};
::testing::Environment* const oneThreadAtTheEnd = ::testing::AddGlobalTestEnvironment(new OneThreadAtTheEnd);
} // namespace
#endif

std::string ModulePath(const std::string& target)
{
#if defined(_WIN32)
    return std::string(rksProgramFolder()) + target + ".dll";
#else
    return std::string(rksProgramFolder()) + target + ".so";
#endif
}

std::string Breaches()
{
    std::string all;
    for (int i = 0; i < rksBreachCount(); ++i)
        all += std::string(rksBreach(i)) + "\n";
    return all;
}

std::vector<Msg> Messages()
{
    std::vector<Msg> all;
    for (int i = 0; i < rksMessageCount(); ++i) {
        int kind = 0;
        const char* text = rksMessage(i, &kind);
        all.push_back(Msg{kind, text});
    }
    return all;
}

void PrintTo(const Msg& m, std::ostream* os)
{
    *os << (m.kind == RKS_ERROR ? "error: " : "status: ") << m.text;
}

RecordHandle AddPolygon(RecordHandle db, int32_t texture, const std::vector<Corner>& corners)
{
    RecordHandle poly = rksAddPolygon(db, texture);
    for (const Corner& c : corners)
        rksAddVertex(poly, c.x, c.y, c.z, c.u, c.v);
    return poly;
}

Coord3d PositionOf(RecordHandle vtx)
{
    Coord3d p{};
    rksVertexValues(vtx, &p, nullptr);
    return p;
}

TexCoord TexCoordOf(RecordHandle vtx)
{
    TexCoord t{};
    rksVertexValues(vtx, nullptr, &t);
    return t;
}

void PluginTest::SetUp()
{
    StandinTest::SetUp();
    char error[512] = "";
    plugin = rksLoadPlugin(ModulePath(target_).c_str(), error, sizeof error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    ASSERT_EQ(rksToolCount(plugin), 1);
    tool = rksTool(plugin, 0);
    db = rksNewDatabase();
    rksResetCallCounts();
}

void PluginTest::TearDown()
{
    if (plugin != nullptr) {
        if (db != nullptr)
            rksCloseDatabase(db);
        rksExitPlugin(plugin);
        EXPECT_EQ(rksBreachCount(), 0) << Breaches();
        EXPECT_EQ(rksLiveBlocks(), 0);
        rksUnloadPlugin(plugin);
    }
    StandinTest::TearDown();
}

RksRunResult PluginTest::Run()
{
    RksRunResult r{};
    EXPECT_EQ(rksStartTool(tool, db, &r), 1);
    return r;
}

void PluginTest::Select(std::initializer_list<RecordHandle> records)
{
    for (RecordHandle r : records)
        rksSelect(db, r);
}
