// Out of memory inside the host is the call's failure, never a C++
// exception through the C interface. The test replaces the global
// allocator, which the API library shares on ELF systems, and makes it
// fail for the one call under test.
#include "test_support.h"

#include <cstdlib>
#include <functional>
#include <new>

static bool failing = false;

// Replaced as a set; the warning that free() meets memory from new is about
// a mismatch this file makes on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    void* p = failing ? nullptr : std::malloc(size ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return failing ? nullptr : std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept
{
    return operator new(size, t);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

struct OomCase {
    const char* name;
    // Returns the call's result, made while every allocation fails.
    std::function<long(RecordHandle db, RecordHandle vtx)> call;
    long failure;
};

// Shown by its name in test output rather than as bytes.
void PrintTo(const OomCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutOfMemory : public StandinTest, public ::testing::WithParamInterface<OomCase> {
};

TEST_P(OutOfMemory, IsTheCallsFailureValue)
{
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 1, 0, 1, 1}});
    RecordHandle vtx = rkGetChild(poly);
    rksSelect(db, vtx);
    long result = 0;
    bool threw = false;
    failing = true;
    try {
        result = GetParam().call(db, vtx);
    } catch (...) {
        threw = true;
    }
    failing = false;
    EXPECT_FALSE(threw);
    EXPECT_EQ(result, GetParam().failure);
}

ToolHandle AnyTool()
{
    char error[512] = "";
    PluginHandle plugin = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    if (plugin == nullptr || !rksInitPlugin(plugin))
        return nullptr;
    return rksTool(plugin, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OutOfMemory,
    ::testing::Values(
        OomCase{"select_list", [](RecordHandle db, RecordHandle) { return (long)(rkGetSelectList(db) != nullptr); }, 0},
        OomCase{"new_matrix", [](RecordHandle, RecordHandle) { return (long)(rkNewMatrix() != nullptr); }, 0},
        OomCase{"malloc", [](RecordHandle, RecordHandle) { return (long)(rkMalloc(64) != nullptr); }, 0},
        OomCase{"put_property",
                [](RecordHandle, RecordHandle vtx) {
                    static ToolHandle tool;
                    failing = false;
                    tool = AnyTool();
                    // A warm pool: only the new name needs memory.
                    rkRecPutProperty(tool, vtx, "Warm", &tool);
                    rkRecDeleteProperty(tool, vtx, "Warm");
                    failing = true;
                    return (long)rkRecPutProperty(tool, vtx, "A property name too long to be kept in place", &tool);
                },
                0}),
    [](const ::testing::TestParamInfo<OomCase>& info) { return std::string(info.param.name); });

} // namespace
