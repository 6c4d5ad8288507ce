// The Average Vertices command: the selection check, the averaging pass and
// what the user is told.
#include "test_support.h"

namespace {

class CommandTest : public PluginTest {
protected:
    // One triangle a vertex, so every selected vertex has its own polygon.
    std::vector<RecordHandle> AddVertices(const std::vector<Coord3d>& points, int32_t texture = -1)
    {
        std::vector<RecordHandle> vertices;
        for (const Coord3d& p : points) {
            RecordHandle poly = AddPolygon(db, texture, {{p.x, p.y, p.z, 0, 0}, {9, 9, 9, 1, 0}, {9, 8, 9, 0, 1}});
            vertices.push_back(rkGetChild(poly));
        }
        return vertices;
    }
};

struct SelectionCase {
    const char* name;
    int vertices;
    bool withPolygon;
    const char* error;
};

class SelectionCheck : public CommandTest, public ::testing::WithParamInterface<SelectionCase> {
};

TEST_P(SelectionCheck, RejectsWithItsOneErrorAndChangesNothing)
{
    const SelectionCase& c = GetParam();
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 4, 6}, {5, 5, 5}});
    RecordHandle poly = rksPolygon(db, 2);
    for (int i = 0; i < c.vertices; ++i)
        rksSelect(db, vs[(size_t)i]);
    if (c.withPolygon)
        rksSelect(db, poly);

    RksRunResult r = Run();
    EXPECT_EQ(r.returned, 0);
    EXPECT_EQ(r.firstResult, 0);
    EXPECT_EQ(r.secondResult, 0);
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, c.error}}));
    EXPECT_EQ(rksUndoCount(db), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_SET_VTX_COORD), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_MALLOC), 0);
    EXPECT_EQ(PositionOf(vs[0]).x, 0.0);
    EXPECT_EQ(PositionOf(vs[1]).y, 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionCheck,
    ::testing::Values(SelectionCase{"Empty", 0, false, "No vertices selected."},
                      SelectionCase{"OneVertex", 1, false, "Need more than 1 vertex selected."},
                      SelectionCase{"OnePolygonOnly", 0, true, "Need more than 1 vertex selected."},
                      SelectionCase{"TwoVerticesAndAPolygon", 2, true, "Must have only vertices selected."}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(CommandTest, PolygonBeforeVerticesIsRejected)
{
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 4, 6}});
    rksSelect(db, rksPolygon(db, 0));
    Select({vs[0], vs[1]});
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, "Must have only vertices selected."}}));
    EXPECT_EQ(PositionOf(vs[1]).x, 2.0);
}

struct AverageCase {
    const char* name;
    std::vector<Coord3d> points;
    Coord3d average;
    std::vector<bool> moves;
    const char* message;
};

class Averaging : public CommandTest, public ::testing::WithParamInterface<AverageCase> {
};

TEST_P(Averaging, MovesWhatIsOffTheAverageAndSaysHowMany)
{
    const AverageCase& c = GetParam();
    std::vector<RecordHandle> vs = AddVertices(c.points);
    for (RecordHandle v : vs)
        rksSelect(db, v);

    RksRunResult r = Run();
    EXPECT_EQ(r.returned, 0);
    EXPECT_EQ(r.firstResult, 0);
    EXPECT_EQ(r.secondResult, 0);
    bool anyMoved = false;
    for (size_t i = 0; i < vs.size(); ++i) {
        Coord3d p = PositionOf(vs[i]);
        Coord3d expected = c.moves[i] ? c.average : c.points[i];
        EXPECT_EQ(p.x, expected.x) << "vertex " << i;
        EXPECT_EQ(p.y, expected.y) << "vertex " << i;
        EXPECT_EQ(p.z, expected.z) << "vertex " << i;
        anyMoved = anyMoved || c.moves[i];
    }
    EXPECT_EQ(Messages(), (std::vector<Msg>{{anyMoved ? RKS_STATUS : RKS_ERROR, c.message}}));
    EXPECT_EQ(rksUndoCount(db), anyMoved ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Averaging,
    ::testing::Values(
        AverageCase{"TwoVertices", {{0, 0, 0}, {2, 4, 6}}, {1, 2, 3}, {true, true}, "2 vertices moved."},
        AverageCase{"MiddleAlreadyOnAverage",
                    {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
                    {1, 1, 1},
                    {true, false, true},
                    "2 vertices moved."},
        AverageCase{"SharedPositionsAllMove",
                    {{0, 0, 0}, {0, 0, 0}, {3, 0, 0}},
                    {1, 0, 0},
                    {true, true, true},
                    "3 vertices moved."},
        AverageCase{"OneMoves", {{1, 1, 1}, {1, 1, 1}, {1, 1, 4}, {1, 1, -2}}, {1, 1, 1}, {false, false, true, true},
                    "2 vertices moved."},
        AverageCase{"SamePosition", {{3, -1, 2}, {3, -1, 2}}, {3, -1, 2}, {false, false}, "No vertices moved."}),
    [](const ::testing::TestParamInfo<AverageCase>& info) { return std::string(info.param.name); });

TEST_F(CommandTest, OneMovedVertexIsReportedInTheSingular)
{
    // The average z is 2e-9 / 3: the first two lie within rkCoord3dEqual's
    // tolerance of it, the third does not.
    std::vector<RecordHandle> vs = AddVertices({{1, 0, 0}, {1, 0, 0}, {1, 0, 2e-9}});
    for (RecordHandle v : vs)
        rksSelect(db, v);
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "1 vertex moved."}}));
}

TEST_F(CommandTest, AverageIsTheListOrderSumDividedByTheCount)
{
    // Sums in list order with 64-bit floats: 1e16 + 1 + (-1e16) + 1 = 1 in that order, not 2.
    std::vector<Coord3d> points = {{1e16, 0, 0}, {1, 0, 0}, {-1e16, 0, 0}, {1, 0, 0}};
    std::vector<RecordHandle> vs = AddVertices(points);
    for (RecordHandle v : vs)
        rksSelect(db, v);
    Run();
    double sum = 0;
    for (const Coord3d& p : points)
        sum += p.x;
    EXPECT_EQ(PositionOf(vs[0]).x, sum / 4.0);
}

TEST_F(CommandTest, ARunTakesThreeListsAndWalksThemFiveTimes)
{
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}});
    for (RecordHandle v : vs)
        rksSelect(db, v);
    Run();
    EXPECT_EQ(rksCallCount(RKS_CALL_GET_SELECT_LIST), 3);
    EXPECT_EQ(rksCallCount(RKS_CALL_FREE_REC_LIST), 3);
    // The check and the averaging pass's three walks read every record and
    // the null at the end; the capture stops at the count.
    EXPECT_EQ(rksCallCount(RKS_CALL_GET_NEXT_REC_IN_LIST), 4 * (4 + 1) + 4);
    EXPECT_EQ(rksCallCount(RKS_CALL_RESET_REC_LIST), 2);
}

TEST_F(CommandTest, TheSelectionCheckStopsAtTheFirstNonVertex)
{
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 0, 0}, {4, 0, 0}});
    Select({vs[0], rksPolygon(db, 1), vs[1], vs[2]});
    Run();
    EXPECT_EQ(rksCallCount(RKS_CALL_GET_NEXT_REC_IN_LIST), 2);
    EXPECT_EQ(rksCallCount(RKS_CALL_GET_SELECT_LIST), 1);
}

} // namespace
