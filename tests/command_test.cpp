// The Average Vertices command: the selection check, the averaging pass and
// what the user is told.
#include "test_support.h"

#include <cmath>
#include <cstring>

namespace {

class CommandTest : public PluginTest {
protected:
    // One triangle a vertex, so every selected vertex has its own polygon.
    std::vector<RecordHandle> AddVertices(const std::vector<Coord3d>& points, int32_t texture = -1)
    {
        std::vector<RecordHandle> vertices;
        for (const Coord3d& p : points) {
            // The point becomes the polygon's first vertex, the one rkGetChild returns. The other
            // two corners are the same in each triangle and are never selected, so they take no
            // part in the average.
            RecordHandle poly = AddPolygon(db, texture, {{p.x, p.y, p.z, 0, 0}, {9, 9, 9, 1, 0}, {9, 8, 9, 0, 1}});
            vertices.push_back(rkGetChild(poly));
        }
        return vertices;
    }
};

struct SelectionCase {
    const char* name;
    int vertices;
    // Adds a polygon to the selection after the vertices; PolygonBeforeVerticesIsRejected covers
    // the opposite order.
    bool withPolygon;
    const char* error;
};

void PrintTo(const SelectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class SelectionCheck : public CommandTest, public ::testing::WithParamInterface<SelectionCase> {
};

// Each bad selection must give its one error and stop before the command has allocated a block or
// set a coordinate.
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
    // rksStartTool fills both results with a non-zero pattern before the run, so a zero here shows
    // that the tool wrote them.
    EXPECT_EQ(r.firstResult, 0);
    EXPECT_EQ(r.secondResult, 0);
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, c.error}}));
    EXPECT_EQ(rksUndoCount(db), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_SET_VTX_COORD), 0);
    // No rkMalloc call at all, so the selection is rejected before any undo data is prepared.
    EXPECT_EQ(rksCallCount(RKS_CALL_MALLOC), 0);
    EXPECT_EQ(PositionOf(vs[0]).x, 0.0);
    EXPECT_EQ(PositionOf(vs[1]).y, 4.0);
}

// OnePolygonOnly expects the error about the number and not the one about the kind: a selection of
// one record is turned down for its size before its type matters. Two vertices and a polygon are
// enough records, so there the kind decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionCheck,
    ::testing::Values(SelectionCase{"Empty", 0, false, "No vertices selected."},
                      SelectionCase{"OneVertex", 1, false, "Need more than 1 vertex selected."},
                      SelectionCase{"OnePolygonOnly", 0, true, "Need more than 1 vertex selected."},
                      SelectionCase{"TwoVerticesAndAPolygon", 2, true, "Must have only vertices selected."}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// With the polygon first, a check that looked only at the later records would miss it.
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
    // One flag a point: true if the vertex is expected to land on the average, false if it lies
    // there already and must keep its position.
    std::vector<bool> moves;
    const char* message;
};

void PrintTo(const AverageCase& c, std::ostream* os)
{
    *os << c.name;
}

class Averaging : public CommandTest, public ::testing::WithParamInterface<AverageCase> {
};

// Covers both outcomes: if a vertex moves, a status message and one undo entry; if none does, an
// error message and no entry.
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
        // A vertex that should not move is compared with its own starting point. Exact comparison
        // works because these sums and averages are small whole numbers.
        Coord3d expected = c.moves[i] ? c.average : c.points[i];
        EXPECT_EQ(p.x, expected.x) << "vertex " << i;
        EXPECT_EQ(p.y, expected.y) << "vertex " << i;
        EXPECT_EQ(p.z, expected.z) << "vertex " << i;
        anyMoved = anyMoved || c.moves[i];
    }
    EXPECT_EQ(Messages(), (std::vector<Msg>{{anyMoved ? RKS_STATUS : RKS_ERROR, c.message}}));
    EXPECT_EQ(rksUndoCount(db), anyMoved ? 1 : 0);
}

// In TwoVertices the average is (0+2)/2, (0+4)/2, (0+6)/2 = 1, 2, 3. In SharedPositionsAllMove, x
// is (0+0+3)/3 = 1, where no vertex lies. In OneMoves, z is (1+1+4-2)/4 = 1, so the first two
// vertices stay and the last two move.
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
    // The average z is about 6.7e-10. The first two vertices are that far away, and the third is
    // about 1.3e-9 away, so the tolerance has to fall between the two for exactly one to move.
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
    // The expected value is summed in the same order. 1e16 + 1 rounds back to 1e16, subtracting
    // 1e16 leaves 0, and the last 1 makes the sum 1, so the average is 0.25. A more exact method
    // would give 0.5 and fail.
    double sum = 0;
    for (const Coord3d& p : points)
        sum += p.x;
    EXPECT_EQ(PositionOf(vs[0]).x, sum / 4.0);
}

// Pins how often the command goes to the host: one list each for the check, the capture and the
// averaging pass.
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
    // Three walks over the averaging pass's one list need two resets between them; the check and
    // the capture walk their own lists once.
    EXPECT_EQ(rksCallCount(RKS_CALL_RESET_REC_LIST), 2);
}

TEST_F(CommandTest, TheSelectionCheckStopsAtTheFirstNonVertex)
{
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 0, 0}, {4, 0, 0}});
    // The polygon is second of four, so the check should read the first vertex and the polygon and
    // no more.
    Select({vs[0], rksPolygon(db, 1), vs[1], vs[2]});
    Run();
    EXPECT_EQ(rksCallCount(RKS_CALL_GET_NEXT_REC_IN_LIST), 2);
    // One list means the command ended with the check and never came to the capture.
    EXPECT_EQ(rksCallCount(RKS_CALL_GET_SELECT_LIST), 1);
}

// Sums that overflow although every position is finite: each component
// whose list-order sum overflowed is averaged without overflow, to a few
// ulps of the true average; a component whose sum is finite keeps the
// list-order sum exactly.
struct OverflowCase {
    const char* name;
    std::vector<Coord3d> points;
};

void PrintTo(const OverflowCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverflowingSum : public CommandTest, public ::testing::WithParamInterface<OverflowCase> {
};

// Decides for each axis which rule applies by repeating the list-order sum, then compares the
// result with that sum or with a more exact reference.
TEST_P(OverflowingSum, GivesTheFiniteAverage)
{
    const OverflowCase& c = GetParam();
    std::vector<RecordHandle> vs = AddVertices(c.points);
    for (RecordHandle v : vs)
        rksSelect(db, v);
    Run();
    // The count is asserted first because the next line reads message 0. A status and not an error
    // shows that the overflow was not mistaken for a position that is not finite.
    ASSERT_EQ(Messages().size(), 1u);
    ASSERT_EQ(Messages()[0].kind, RKS_STATUS) << Messages()[0].text;
    Coord3d p = PositionOf(vs[0]);
    const double got[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
        // The reference sum: extended precision and range, and the rounding
        // error of each addition carried along.
        double listOrder = 0;
        long double exact = 0, carry = 0;
        for (const Coord3d& q : c.points) {
            const double x = k == 0 ? q.x : k == 1 ? q.y : q.z;
            listOrder += x;
            long double t = exact + x;
            // Whichever operand is larger keeps its high digits in t, so subtracting t from it and
            // adding the smaller one recovers what the addition lost. The test on size picks the
            // order in which that subtraction works.
            carry += std::fabs(exact) >= std::fabs((long double)x) ? (exact - t) + x : (x - t) + exact;
            exact = t;
        }
        // The collected rounding errors are added once at the end; adding them sooner could lose
        // them again.
        exact += carry;
        const double n = (double)c.points.size();
        // Once the running sum is infinite it stays so, even if later terms would cancel it. In
        // OverflowThenCancel, x reaches infinity at the second term although the true sum is 1e307
        // and the average 2.5e306.
        if (std::isfinite(listOrder)) {
            EXPECT_EQ(got[k], listOrder / n) << "axis " << k << " must keep the list-order sum";
        } else {
            double expected = (double)(exact / n);
            ASSERT_TRUE(std::isfinite(got[k])) << "axis " << k;
            // The distance from the expected value to the next larger double is one ulp there, so
            // the result may be off by at most four.
            EXPECT_LE(std::fabs(got[k] - expected), 4 * (std::nextafter(std::fabs(expected), INFINITY) - std::fabs(expected)))
                << "axis " << k << ": " << got[k] << " against " << expected;
        }
    }
    for (RecordHandle v : vs) {
        Coord3d q = PositionOf(v);
        // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0) << "every vertex on the one average";
    }
    EXPECT_EQ(rksUndoCount(db), 1);
}

// SmallTermAmongHugeOnes has the true sum 9e291 and the average 1.8e291, yet in a double that term
// vanishes when added to 1.7e308. FiniteAxisKeepsListOrder overflows in x only: there the average
// is 8.5e307, while y must keep its list-order sum of 1 and give 0.25.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverflowingSum,
    ::testing::Values(OverflowCase{"TwoNearTheLargest", {{1e308, 0, 0}, {1.7e308, 2, 0}}},
                      OverflowCase{"Negative", {{-1.7e308, 1, 0}, {-1e308, 2, 0}, {-1.5e308, 3, 0}}},
                      OverflowCase{"OverflowThenCancel", {{1.7e308, 0, 0}, {1.7e308, 0, 1}, {-1.7e308, 0, 2}, {-1.6e308, 0, 3}}},
                      OverflowCase{"EveryAxis", {{1.6e308, -1.6e308, 1.6e308}, {1.6e308, -1.6e308, 1.7e308}, {0, 0, 1}}},
                      OverflowCase{"SmallTermAmongHugeOnes",
                                   {{1.7e308, 0, 0}, {9e291, 0, 0}, {1.7e308, 0, 0}, {-1.7e308, 0, 0}, {-1.7e308, 0, 0}}},
                      OverflowCase{"FiniteAxisKeepsListOrder",
                                   {{1.7e308, 1e16, 0}, {1.7e308, 1, 0}, {0, -1e16, 0}, {0, 1, 0}}}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

// A selected vertex whose position is not a finite number: one error,
// nothing changed, no undo entry.
struct NotFiniteCase {
    const char* name;
    // 0 stands for x, 1 for y and any other value for z, as the test selects the component.
    int axis;
    double value;
};

void PrintTo(const NotFiniteCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotFinitePosition : public CommandTest, public ::testing::WithParamInterface<NotFiniteCase> {
};

// The faulty vertex is the middle one of three, so the command has met a good position before it,
// and the vertices on both sides must stay unchanged.
TEST_P(NotFinitePosition, IsRefusedWithOneErrorAndNothingChanged)
{
    const NotFiniteCase& c = GetParam();
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 4, 6}, {5, 5, 5}}, 0);
    Coord3d bad = {2, 4, 6};
    (c.axis == 0 ? bad.x : c.axis == 1 ? bad.y : bad.z) = c.value;
    // The position is set through the host, after the polygon was built with ordinary numbers.
    rksSetVertexValues(vs[1], &bad, nullptr);
    std::vector<Coord3d> before;
    std::vector<TexCoord> texBefore;
    for (RecordHandle v : vs) {
        rksSelect(db, v);
        // The copies are taken after the faulty value is in place, so they hold what the command
        // itself will find.
        before.push_back(PositionOf(v));
        texBefore.push_back(TexCoordOf(v));
    }
    RksRunResult r = Run();
    EXPECT_EQ(r.returned, 0);
    EXPECT_EQ(Messages(),
              (std::vector<Msg>{{RKS_ERROR, "A selected vertex has a position that is not a finite number; no vertices moved."}}));
    EXPECT_EQ(rksUndoCount(db), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_SET_VTX_COORD), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_SET_ATT_LIST), 0);
    for (size_t i = 0; i < vs.size(); ++i) {
        Coord3d p = PositionOf(vs[i]);
        TexCoord t = TexCoordOf(vs[i]);
        // Bytes are compared because a NaN is unequal even to itself, so == would report a change
        // where there is none.
        EXPECT_EQ(std::memcmp(&p, &before[i], sizeof p), 0) << "vertex " << i;
        EXPECT_EQ(std::memcmp(&t, &texBefore[i], sizeof t), 0) << "vertex " << i;
    }
    // Giving up early must not leave a matrix behind.
    EXPECT_EQ(rksLiveMatrices(), 0);
}

// Covers NaN and infinity in both signs, and each axis at least once, so a check limited to one
// axis or one kind of value would fail.
INSTANTIATE_TEST_SUITE_P(Cases, NotFinitePosition,
                         ::testing::Values(NotFiniteCase{"NaNx", 0, NAN}, NotFiniteCase{"InfinityY", 1, INFINITY},
                                           NotFiniteCase{"MinusInfinityZ", 2, -INFINITY},
                                           NotFiniteCase{"NaNz", 2, -NAN}),
                         [](const ::testing::TestParamInfo<NotFiniteCase>& info) { return std::string(info.param.name); });

// The host gives the capture, or the averaging pass, no selection list
// although the check had one: the user is told so, and nothing changes.
class NoSelectionList : public CommandTest, public ::testing::WithParamInterface<int> {
};

// The parameter is the number of the host allocation that fails within the run; rksStartTool sets
// that count to zero at the start of each run. The first is left out, since the check must get its
// list.
TEST_P(NoSelectionList, IsToldAsSuch)
{
    std::vector<RecordHandle> vs = AddVertices({{0, 0, 0}, {2, 4, 6}});
    for (RecordHandle v : vs)
        rksSelect(db, v);
    // The host's allocations in a run: the check's list, the capture's, the pass's.
    rksSetHostFailure(GetParam());
    Run();
    // Failures are switched off before the results are read, so they affect the run alone.
    rksSetHostFailure(0);
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, "The host gave no selection list; no vertices moved."}}));
    EXPECT_EQ(PositionOf(vs[0]).x, 0.0);
    EXPECT_EQ(PositionOf(vs[1]).z, 6.0);
    // When the averaging pass is the one to fail, the capture has already been made, yet no undo
    // entry may remain.
    EXPECT_EQ(rksUndoCount(db), 0);
}

INSTANTIATE_TEST_SUITE_P(ToTheCaptureAndThePass, NoSelectionList, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Any number other than 2 is named Pass, so a further value would
                             // need a name of its own to keep the test names distinct.
                             return std::string(info.param == 2 ? "Capture" : "Pass");
                         });

} // namespace
