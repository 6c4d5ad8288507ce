// What the tests share: where the built modules are, and fixtures that
// drive the stand-in host the way a host program would.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include "rkstandin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// A module built beside the test program, by target name.
std::string ModulePath(const std::string& target);

// Every breach the host has seen, one a line.
std::string Breaches();

struct Msg {
    int kind;
    std::string text;
    bool operator==(const Msg& o) const { return kind == o.kind && text == o.text; }
};
std::vector<Msg> Messages();
void PrintTo(const Msg& m, std::ostream* os);

struct Corner {
    double x, y, z;
    float u, v;
};
// A polygon with the given corners, in order.
RecordHandle AddPolygon(RecordHandle db, int32_t texture, const std::vector<Corner>& corners);
Coord3d PositionOf(RecordHandle vtx);
TexCoord TexCoordOf(RecordHandle vtx);

// A fresh host for each test.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { rksReset(); }
    void TearDown() override { rksReset(); }
};

// A host with one plug-in loaded and started, one database, and the
// contract checked at the end of every test.
class PluginTest : public StandinTest {
protected:
    explicit PluginTest(std::string target = "average_vertices") : target_(std::move(target)) {}
    void SetUp() override;
    void TearDown() override;

    // Starts the tool on the database, as a user's click would.
    RksRunResult Run();
    void Select(std::initializer_list<RecordHandle> records);

    PluginHandle plugin = nullptr;
    ToolHandle tool = nullptr;
    RecordHandle db = nullptr;

private:
    std::string target_;
};

#endif
