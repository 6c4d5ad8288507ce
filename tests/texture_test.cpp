// Texture coordinates follow the move: each moved vertex of a textured
// polygon gets what the polygon's mapping gives at its new position.
#include "test_support.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

namespace {

using TextureTest = PluginTest;

const std::vector<Corner> UNIT_QUAD = {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}, {0, 2, 0, 0, 1}};

TEST_F(TextureTest, TheQuadsMovedVerticesTakeTheMappingAtTheirNewPlace)
{
    RecordHandle poly = AddPolygon(db, 0, UNIT_QUAD);
    RecordHandle second = rkGetNext(rkGetChild(poly)), third = rkGetNext(second);
    Select({second, third});
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));
    for (RecordHandle v : {second, third}) {
        Coord3d p = PositionOf(v);
        EXPECT_EQ(p.x, 2.0);
        EXPECT_EQ(p.y, 1.0);
        EXPECT_EQ(p.z, 0.0);
        EXPECT_EQ(TexCoordOf(v).u, 1.0f);
        EXPECT_EQ(TexCoordOf(v).v, 0.5f);
    }
    EXPECT_EQ(rksCallCount(RKS_CALL_NEW_MATRIX), 1);
    EXPECT_EQ(rksCallCount(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD), 1);
    EXPECT_EQ(rksCallCount(RKS_CALL_FREE_MATRIX), 1);
    EXPECT_EQ(rksLiveMatrices(), 0);
    EXPECT_EQ(rksPropertyCount(), 0);
}

TEST_F(TextureTest, AnUntexturedPolygonKeepsItsTextureCoordinates)
{
    RecordHandle poly = AddPolygon(db, -1, UNIT_QUAD);
    RecordHandle second = rkGetNext(rkGetChild(poly)), third = rkGetNext(second);
    Select({second, third});
    Run();
    EXPECT_EQ(PositionOf(second).y, 1.0);
    EXPECT_EQ(PositionOf(third).y, 1.0);
    EXPECT_EQ(TexCoordOf(second).u, 1.0f);
    EXPECT_EQ(TexCoordOf(second).v, 0.0f);
    EXPECT_EQ(TexCoordOf(third).u, 1.0f);
    EXPECT_EQ(TexCoordOf(third).v, 1.0f);
    EXPECT_EQ(rksCallCount(RKS_CALL_NEW_MATRIX), 0);
}

TEST_F(TextureTest, APolygonOfTwoVerticesHasNoMapping)
{
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0.25f, 0.5f}, {4, 0, 0, 0.75f, 0.5f}});
    Select({rkGetChild(poly), rkGetNext(rkGetChild(poly))});
    Run();
    EXPECT_EQ(PositionOf(rkGetChild(poly)).x, 2.0);
    EXPECT_EQ(TexCoordOf(rkGetChild(poly)).u, 0.25f);
    EXPECT_EQ(rksCallCount(RKS_CALL_NEW_MATRIX), 0);
}

TEST_F(TextureTest, ATriangleIsCompletedToAParallelogram)
{
    // The triangle's fourth source corner is S0 + S2 - S1 = (0, 2, 0), its
    // fourth texture corner D0 + D2 - D1 = (0, 1); the average lands there.
    RecordHandle tri = AddPolygon(db, 3, {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}});
    RecordHandle other = AddPolygon(db, -1, {{0, 4, 0, 0, 0}, {9, 9, 0, 0, 0}, {8, 9, 0, 0, 0}});
    Select({rkGetChild(tri), rkGetChild(other)});
    Run();
    EXPECT_EQ(PositionOf(rkGetChild(tri)).y, 2.0);
    EXPECT_FLOAT_EQ(TexCoordOf(rkGetChild(tri)).u, 0.0f);
    EXPECT_FLOAT_EQ(TexCoordOf(rkGetChild(tri)).v, 1.0f);
}

TEST_F(TextureTest, OneMatrixPerPolygonFormedFromItsShapeBeforeAnyVertexMoved)
{
    // All four corners of one quad and one far vertex: the first corner moves
    // first, and would skew a mapping formed after it moved.
    RecordHandle poly = AddPolygon(db, 0, UNIT_QUAD);
    RecordHandle far = rkGetChild(AddPolygon(db, -1, {{10, 6, 0, 0, 0}, {20, 20, 0, 0, 0}, {21, 20, 0, 0, 0}}));
    for (RecordHandle v = rkGetChild(poly); v != nullptr; v = rkGetNext(v))
        rksSelect(db, v);
    rksSelect(db, far);
    Run();
    // Average (14/5, 10/5) = (2.8, 2.0): u = x / 2, v = y / 2 on the quad.
    for (RecordHandle v = rkGetChild(poly); v != nullptr; v = rkGetNext(v)) {
        EXPECT_DOUBLE_EQ(PositionOf(v).x, 2.8);
        EXPECT_FLOAT_EQ(TexCoordOf(v).u, 1.4f);
        EXPECT_FLOAT_EQ(TexCoordOf(v).v, 1.0f);
    }
    EXPECT_EQ(rksCallCount(RKS_CALL_NEW_MATRIX), 1);
    EXPECT_EQ(rksCallCount(RKS_CALL_FREE_MATRIX), 1);
}

TEST_F(TextureTest, NoPolygonKeepsTheMatrixPropertyAfterAnyRun)
{
    RecordHandle a = AddPolygon(db, 0, UNIT_QUAD);
    RecordHandle b = AddPolygon(db, 1, {{2, 0, 0, 0, 0}, {4, 0, 0, 1, 0}, {4, 2, 0, 1, 1}, {2, 2, 0, 0, 1}});
    RecordHandle a2 = rkGetNext(rkGetChild(a)), b1 = rkGetChild(b);
    // Both at (2, 0, 0): nothing moves.
    Select({a2, b1});
    Run();
    EXPECT_EQ(Messages().back().text, "No vertices moved.");
    EXPECT_EQ(rksPropertyCount(), 0);
    // A run that moves vertices of both polygons.
    rksClearSelection(db);
    Select({rkGetChild(a), rkGetChild(b), rkGetNext(b1), rkGetNext(rkGetNext(b1))});
    Run();
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_NEW_MATRIX), 2);
    EXPECT_EQ(rksLiveMatrices(), 0);
}

// What the host's map of the parallelogram completed from the corners a, b,
// c gives at p, as the tool must have formed it.
TexCoord MapOfCorners(RecordHandle a, RecordHandle b, RecordHandle c, Coord3d p)
{
    Coord3d s[4] = {PositionOf(a), PositionOf(b), PositionOf(c)}, d[4];
    TexCoord ta = TexCoordOf(a), tb = TexCoordOf(b), tc = TexCoordOf(c);
    d[0] = {ta.u, ta.v, 0};
    d[1] = {tb.u, tb.v, 0};
    d[2] = {tc.u, tc.v, 0};
    s[3] = {s[0].x + (s[2].x - s[1].x), s[0].y + (s[2].y - s[1].y), s[0].z + (s[2].z - s[1].z)};
    d[3] = {d[0].x + (d[2].x - d[1].x), d[0].y + (d[2].y - d[1].y), 0};
    MatrixHandle m = rkNewMatrix();
    rkMatrixFormQuadToQuad(m, &s[0], &s[1], &s[2], &s[3], &d[0], &d[1], &d[2], &d[3]);
    Coord3d t = rkCoord3dTransform(m, &p);
    rkFreeMatrix(m);
    return {(float)t.x, (float)t.y};
}

// The mapping comes bit for bit from the first three consecutive corners,
// cyclically, that span a triangle, whatever the texture: the first three
// when they span one, and also when no three consecutive corners do.
struct FirstThreeCase {
    const char* name;
    std::vector<Corner> corners;
    std::vector<int> selected;
    size_t first;  // where the three corners start
    bool onlyThreeRead = false;  // the first three span: no other corner is read
};

void PrintTo(const FirstThreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MappingCorners : public PluginTest, public ::testing::WithParamInterface<FirstThreeCase> {
};

TEST_P(MappingCorners, AreTheFirstThreeThatSpanATriangle)
{
    const FirstThreeCase& c = GetParam();
    RecordHandle poly = AddPolygon(db, 0, c.corners);
    std::vector<RecordHandle> corners;
    for (RecordHandle v = rkGetChild(poly); v != nullptr; v = rkGetNext(v))
        corners.push_back(v);
    for (int i : c.selected)
        rksSelect(db, corners[(size_t)i]);
    // The mapping before the run, at the average the run will use.
    double sx = 0, sy = 0, sz = 0;
    for (int i : c.selected) {
        sx += c.corners[(size_t)i].x;
        sy += c.corners[(size_t)i].y;
        sz += c.corners[(size_t)i].z;
    }
    double count = (double)c.selected.size();
    Coord3d avg = {sx / count, sy / count, sz / count};
    size_t n = corners.size();
    TexCoord expected = MapOfCorners(corners[c.first], corners[(c.first + 1) % n], corners[(c.first + 2) % n], avg);
    rksResetCallCounts();
    Run();
    ASSERT_EQ(Messages().size(), 1u);
    ASSERT_EQ(Messages()[0].kind, RKS_STATUS) << Messages()[0].text;
    for (int i : c.selected) {
        TexCoord t = TexCoordOf(corners[(size_t)i]);
        EXPECT_EQ(t.u, expected.u) << "corner " << i;
        EXPECT_EQ(t.v, expected.v) << "corner " << i;
    }
    if (c.onlyThreeRead) {
        // The capture and the pass's two walks read each selected vertex;
        // the mapping reads its three corners and the texture index.
        long selected = (long)c.selected.size();
        EXPECT_EQ(rksCallCount(RKS_CALL_GET_VTX_COORD), 3 * selected + 3);
        EXPECT_EQ(rksCallCount(RKS_CALL_GET_ATT_LIST), selected + 1 + 3);
        EXPECT_EQ(rksCallCount(RKS_CALL_GET_NEXT), 2);
    }
}

// The corners with their axes turned, x to y to z, turns times, and scaled.
std::vector<Corner> Turned(std::vector<Corner> corners, int turns, double scale = 1)
{
    for (Corner& c : corners) {
        for (int t = 0; t < turns; ++t)
            c = {c.z, c.x, c.y, c.u, c.v};
        c.x *= scale;
        c.y *= scale;
        c.z *= scale;
    }
    return corners;
}

// The thin trapezoid with the unit square's u,v: its first three corners
// span a triangle that the host maps well.
const std::vector<Corner> THIN_TRAPEZOID = {{0, 0, 0, 0, 0}, {1000, 0, 0, 1, 0}, {1000, 0.05, 0, 1, 1}, {0, 0.2, 0, 0, 1}};
// A small start and the widest corner last.
const std::vector<Corner> FAR_LAST_CORNER = {
    {0, 0, 0, 0.1f, 0.7f}, {1, 0, 0, 0.9f, 0.6f}, {1, 0.5, 0, 0.8f, 0.2f}, {0.5, 0.6, 0, 0.4f, 0.1f}, {-1000, 0.3, 0, 0.05f, 0.3f}};

// A thin polygon of 1000 corners whose first three span, with an uneven
// texture.
std::vector<Corner> ThousandCorners()
{
    std::vector<Corner> corners = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {1, 0.01, 0, 1, 1}};
    for (int k = 1; k <= 997; ++k) {
        double x = 1 - k / 998.0;
        corners.push_back({x, 0.01, 0, (float)x, 1 + 0.001f * (float)(k % 3)});
    }
    return corners;
}

INSTANTIATE_TEST_SUITE_P(
    Polygons, MappingCorners,
    ::testing::Values(
        FirstThreeCase{"Quad", UNIT_QUAD, {1, 2}, 0, true},
        FirstThreeCase{"ThinTrapezoid", THIN_TRAPEZOID, {1, 2}, 0, true},
        FirstThreeCase{"ThinTrapezoidAlongY", Turned(THIN_TRAPEZOID, 1), {1, 2}, 0, true},
        FirstThreeCase{"ThinTrapezoidAlongZ", Turned(THIN_TRAPEZOID, 2), {1, 2}, 0, true},
        FirstThreeCase{"TinyThinTrapezoid", Turned(THIN_TRAPEZOID, 1, 1e-6), {1, 2}, 0, true},
        FirstThreeCase{"HugeThinTrapezoid", Turned(THIN_TRAPEZOID, 2, 1e300), {1, 2}, 0, true},
        FirstThreeCase{"WidestCornerLast", FAR_LAST_CORNER, {1, 2}, 0, true},
        FirstThreeCase{"WidestCornerLastAlongY", Turned(FAR_LAST_CORNER, 1), {1, 3}, 0, true},
        FirstThreeCase{"WidestCornerLastAlongZ", Turned(FAR_LAST_CORNER, 2), {0, 2}, 0, true},
        FirstThreeCase{"ThousandCorners", ThousandCorners(), {1, 2, 500}, 0, true},
        FirstThreeCase{"TiltedQuadWithAProjectiveTexture",
                       {{0.5, 0.25, 1, 0.1f, 0.2f}, {3, 0.75, 1.5, 0.9f, 0.1f}, {2.5, 2.25, 2, 0.7f, 0.95f}, {0.25, 2, 1.25, 0.15f, 0.8f}},
                       {1, 3},
                       0,
                       true},
        FirstThreeCase{"PentagonWithAnUnevenTexture",
                       {{0, 0, 0, 0.1f, 0.7f}, {3, 0, 0, 0.9f, 0.6f}, {3, 2, 0, 0.8f, 0.2f}, {1.5, 3, 0, 0.4f, 0.1f},
                        {0, 2, 0, 0.05f, 0.3f}},
                       {0, 3, 4},
                       0,
                       true},
        FirstThreeCase{"NoThreeSpan", {{0, 0, 0, 0, 0}, {1, 0, 0, 0.25f, 0}, {2, 0, 0, 0.5f, 0}, {4, 0, 0, 1, 0}}, {0, 3}, 0},
        FirstThreeCase{"CollinearStartWithAnUnevenTexture",
                       {{0, 0, 0, 0.1f, 0.7f}, {1, 0, 0, 0.5f, 0.6f}, {2, 0, 0, 0.9f, 0.65f}, {2, 2, 0, 0.8f, 0.2f},
                        {0, 2, 0, 0.05f, 0.3f}},
                       {3, 4},
                       1},
        FirstThreeCase{"SpanningOnlyAcrossTheEnd",
                       {{0, 0, 0, 0.1f, 0.7f}, {2, 0, 0, 0.5f, 0.6f}, {2, 0, 0, 0.5f, 0.6f}, {1, 2, 0, 0.8f, 0.2f},
                        {1, 2, 0, 0.8f, 0.2f}},
                       {0, 3},
                       4}),
    [](const ::testing::TestParamInfo<FirstThreeCase>& info) { return std::string(info.param.name); });

// Whether the first three corners span is judged at any scale alike: a
// triangle of height h over its longest side spans when h is more than 16
// rounding steps (16 DBL_EPSILON) of its largest coordinate. With a side
// of 1 and the largest coordinate 1, the edge is h = 2^-48: there the
// squares meet exactly, one step above they do not. Scaled by a power of
// two that keeps every coordinate normal, the answer stays; read from the
// calls: the first three span exactly when no fourth corner is read.
struct SpanCase {
    const char* name;
    std::vector<Corner> corners;  // the first three are judged
    bool spans;
};

void PrintTo(const SpanCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirstThreeSpan : public PluginTest, public ::testing::WithParamInterface<SpanCase> {
};

TEST_P(FirstThreeSpan, IsJudgedAtTheEdgeAlikeAtEveryScale)
{
    const SpanCase& c = GetParam();
    RecordHandle poly = AddPolygon(db, 0, c.corners);
    RecordHandle fourth = rkGetNext(rkGetNext(rkGetNext(rkGetChild(poly))));
    RecordHandle other = rkGetChild(AddPolygon(db, -1, {{1, 2, 3, 0, 0}, {2, 2, 3, 0, 0}, {1, 3, 3, 0, 0}}));
    Select({fourth, other});
    rksResetCallCounts();
    Run();
    ASSERT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}})) << c.name;
    // The capture and the pass's two walks read each selected vertex; the
    // mapping reads its first three corners, and more only when they do not
    // span.
    long reads = rksCallCount(RKS_CALL_GET_VTX_COORD);
    if (c.spans)
        EXPECT_EQ(reads, 2 * 3 + 3) << c.name;
    else
        EXPECT_GT(reads, 2 * 3 + 3) << c.name;
}

// The triangle (0, 0, 0), (1, 0, 0), (1/2, h, 0) and a fourth corner, all
// times scale.
std::vector<Corner> EdgeTriangle(double h, double scale)
{
    return {{0, 0, 0, 0, 0},
            {scale, 0, 0, 1, 0},
            {0.5 * scale, h * scale, 0, 0.5f, 1},
            {0, scale, 0, 0, 1}};
}

const double EDGE = 0x1p-48;
const double ABOVE_EDGE = 0x1.0000000000001p-48;
const double TINY = 0x1p-1074;

INSTANTIATE_TEST_SUITE_P(
    Triangles, FirstThreeSpan,
    ::testing::Values(
        SpanCase{"AtTheEdge", EdgeTriangle(EDGE, 1), false},
        SpanCase{"AboveTheEdge", EdgeTriangle(ABOVE_EDGE, 1), true},
        SpanCase{"AtTheEdgeScaledDown", EdgeTriangle(EDGE, 0x1p-900), false},
        SpanCase{"AboveTheEdgeScaledDown", EdgeTriangle(ABOVE_EDGE, 0x1p-900), true},
        SpanCase{"AtTheEdgeScaledUp", EdgeTriangle(EDGE, 0x1p600), false},
        SpanCase{"AboveTheEdgeScaledUp", EdgeTriangle(ABOVE_EDGE, 0x1p600), true},
        SpanCase{"AtTheEdgeNearTheLargestDouble", EdgeTriangle(EDGE, 0x1p1020), false},
        SpanCase{"AboveTheEdgeNearTheLargestDouble", EdgeTriangle(ABOVE_EDGE, 0x1p1020), true},
        SpanCase{"AtTheEdgeAlongZ", Turned(EdgeTriangle(EDGE, 0x1p600), 2), false},
        SpanCase{"AboveTheEdgeAlongY", Turned(EdgeTriangle(ABOVE_EDGE, 0x1p-900), 1), true},
        // On one line, |n|^2 is 0; far below 1, where m^4 is below the
        // doubles, a quick test of |n|^2 against m^4 would take it for a
        // triangle.
        SpanCase{"OnALine", {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 0}, {2, 0, 0, 0.5f, 1}, {0, 1, 0, 0, 1}}, false},
        SpanCase{"OnALineFarBelowOne",
                 {{0, 0, 0, 0, 0}, {0x1p-300, 0, 0, 1, 0}, {0x1p-299, 0, 0, 0.5f, 1}, {0, 0x1p-300, 0, 0, 1}}, false},
        // Sides of 8 steps of the smallest subnormal: their halves are exact.
        SpanCase{"Subnormal", {{0, 0, 0, 0, 0}, {8 * TINY, 0, 0, 1, 0}, {0, 8 * TINY, 0, 0, 1}, {8 * TINY, 8 * TINY, 0, 1, 1}}, true},
        // Sides that overflow unless halved.
        SpanCase{"AsWideAsTheDoubles",
                 {{-DBL_MAX, -DBL_MAX, 0, 0, 0}, {DBL_MAX, -DBL_MAX, 0, 1, 0}, {DBL_MAX, DBL_MAX, 0, 1, 1}, {-DBL_MAX, DBL_MAX, 0, 0, 1}},
                 true},
        // A unit triangle 2^40 from the origin, where 16 steps are 2^-8,
        // spans; at 2^50, where they are 4, it does not.
        SpanCase{"UnitTriangleAt2To40",
                 {{0x1p40, 0, 0, 0, 0}, {0x1p40 + 1, 0, 0, 1, 0}, {0x1p40, 1, 0, 0, 1}, {0x1p40 + 1, 1, 0, 1, 1}}, true},
        SpanCase{"UnitTriangleAt2To50",
                 {{0x1p50, 0, 0, 0, 0}, {0x1p50 + 1, 0, 0, 1, 0}, {0x1p50, 1, 0, 0, 1}, {0x1p50 + 1, 1, 0, 1, 1}}, false}),
    [](const ::testing::TestParamInfo<SpanCase>& info) { return std::string(info.param.name); });

// Polygons whose first three corners do not span a triangle: every moved
// corner takes what the polygon's own affine texture gives at its new
// place. Corners are given in the plane's coordinates (i, j); the plane is
// tilted in space, and u, v are one affine function of (i, j), dyadic so
// that the corners' floats are exact.
struct StartCase {
    const char* name;
    std::vector<std::pair<double, double>> corners;
    std::vector<int> selected;
    double tolerance = 4 * FLT_EPSILON;  // relative to u,v of 1 or more; more for corners not dyadic
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class DegenerateStart : public PluginTest, public ::testing::WithParamInterface<StartCase> {
};

TEST_P(DegenerateStart, MovedCornersTakeThePolygonsTextureAtTheirNewPlace)
{
    const StartCase& c = GetParam();
    const Coord3d origin = {1, -2, 0.5}, across = {0.5, 0.25, 0.125}, up = {-0.25, 0.5, 0.375};
    auto u = [](double i, double j) { return 0.125 + 0.25 * i + 0.0625 * j; };
    auto v = [](double i, double j) { return -0.5 - 0.03125 * i + 0.25 * j; };
    std::vector<Corner> corners;
    for (const auto& ij : c.corners) {
        double i = ij.first, j = ij.second;
        corners.push_back({origin.x + i * across.x + j * up.x, origin.y + i * across.y + j * up.y,
                           origin.z + i * across.z + j * up.z, (float)u(i, j), (float)v(i, j)});
    }
    RecordHandle poly = AddPolygon(db, 0, corners);
    std::vector<RecordHandle> records;
    for (RecordHandle r = rkGetChild(poly); r != nullptr; r = rkGetNext(r))
        records.push_back(r);
    double si = 0, sj = 0;
    for (int k : c.selected) {
        rksSelect(db, records[(size_t)k]);
        si += c.corners[(size_t)k].first;
        sj += c.corners[(size_t)k].second;
    }
    double ai = si / (double)c.selected.size(), aj = sj / (double)c.selected.size();
    Run();
    ASSERT_EQ(Messages().size(), 1u);
    ASSERT_EQ(Messages()[0].kind, RKS_STATUS) << Messages()[0].text;
    for (int k : c.selected) {
        const auto& ij = c.corners[(size_t)k];
        if (ij.first == ai && ij.second == aj)
            continue;  // already on the average: not moved
        TexCoord t = TexCoordOf(records[(size_t)k]);
        EXPECT_NEAR(t.u, u(ai, aj), c.tolerance * std::fmax(1.0, std::fabs(u(ai, aj)))) << "corner " << k;
        EXPECT_NEAR(t.v, v(ai, aj), c.tolerance * std::fmax(1.0, std::fabs(v(ai, aj)))) << "corner " << k;
    }
    EXPECT_EQ(rksCallCount(RKS_CALL_NEW_MATRIX), 1);
    EXPECT_EQ(rksPropertyCount(), 0);
}

// A square of side 2 whose sides carry 127 more corners each, T-junctions
// of its neighbours: 512 corners, no three in a row spanning but at the
// square's corners.
std::vector<std::pair<double, double>> JunctionSquare()
{
    std::vector<std::pair<double, double>> corners;
    const double step = 2.0 / 128;
    for (int k = 0; k < 128; ++k)
        corners.push_back({k * step, 0});
    for (int k = 0; k < 128; ++k)
        corners.push_back({2, k * step});
    for (int k = 0; k < 128; ++k)
        corners.push_back({2 - k * step, 2});
    for (int k = 0; k < 128; ++k)
        corners.push_back({0, 2 - k * step});
    // Start in the middle of a side, so the first corners are on a line.
    std::rotate(corners.begin(), corners.begin() + 64, corners.end());
    return corners;
}

// A disc of 128 corners, its first corner listed twice.
std::vector<std::pair<double, double>> DiscWithRepeatedStart()
{
    const double PI = 3.14159265358979323846;
    std::vector<std::pair<double, double>> corners;
    for (int k = 0; k < 128; ++k)
        corners.push_back({2 + 2 * std::cos(k * PI / 64), 2 + 2 * std::sin(k * PI / 64)});
    corners.insert(corners.begin(), corners.front());
    return corners;
}

INSTANTIATE_TEST_SUITE_P(
    Polygons, DegenerateStart,
    ::testing::Values(
        StartCase{"CollinearStart", {{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, {3, 4}},
        StartCase{"RepeatedCorner", {{0, 0}, {2, 0}, {2, 0}, {2, 2}, {0, 2}}, {0, 3}},
        StartCase{"CoincidentStart", {{0, 0}, {0, 0}, {2, 0}, {2, 2}, {0, 2}}, {3, 4}},
        StartCase{"ConcaveWithCollinearStart", {{0, 0}, {2, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}}, {4, 5, 6}},
        StartCase{"ReflexFirstCorner", {{2, 2}, {2, 4}, {0, 4}, {0, 0}, {4, 0}, {4, 2}}, {0, 3}},
        StartCase{"ReflexFirstCornerOnALine", {{2, 2}, {2, 3}, {2, 4}, {0, 4}, {0, 0}, {4, 0}, {4, 2}}, {0, 1, 5}},
        StartCase{"CoincidentThenCollinear", {{0, 0}, {0, 0}, {1, 0}, {3, 0}, {3, 1}, {0, 1}}, {4, 5}},
        StartCase{"ThinPentagonWithCollinearStart", {{0, 0}, {512, 0}, {1024, 0}, {1024, 0.0625}, {0, 0.0625}}, {3, 4}},
        StartCase{"SquareWithJunctions", JunctionSquare(), {0, 100, 300, 511}},
        StartCase{"DiscWithRepeatedStart", DiscWithRepeatedStart(), {33, 97}, 1e-4},
        StartCase{"NoConsecutiveThreeSpan", {{0, 0}, {0, 0}, {2, 0}, {2, 0}, {2, 2}, {2, 2}}, {0, 4}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// A quad near the largest double: the average does not overflow, and the
// texture follows.
TEST_F(TextureTest, AQuadNearTheLargestDoubleKeepsItsTexture)
{
    RecordHandle poly = AddPolygon(db, 0, {{1e308, 1e308, 0, 0, 0}, {1.7e308, 1e308, 0, 1, 0},
                                           {1.7e308, 1.7e308, 0, 1, 1}, {1e308, 1.7e308, 0, 0, 1}});
    RecordHandle second = rkGetNext(rkGetChild(poly)), third = rkGetNext(second);
    Select({second, third});
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));
    for (RecordHandle v : {second, third}) {
        EXPECT_EQ(PositionOf(v).x, 1.7e308);
        EXPECT_NEAR(PositionOf(v).y, 1.35e308, 4e292);
        EXPECT_NEAR(TexCoordOf(v).u, 1.0f, 4 * FLT_EPSILON);
        EXPECT_NEAR(TexCoordOf(v).v, 0.5f, 4 * FLT_EPSILON);
    }
}

// A triangle wider than the largest double: the side S2 - S1 of its
// parallelogram overflows, the fourth corner S0 + (S2 - S1) does not.
TEST_F(TextureTest, ATriangleWiderThanTheLargestDoubleKeepsItsTexture)
{
    // u = (x + 1e308) / 2e308, v = (y + 1e308) / 2e308.
    RecordHandle tri = AddPolygon(db, 0, {{1e308, -1e308, 0, 1, 0}, {-1e308, -1e308, 0, 0, 0}, {-1e308, 1e308, 0, 0, 1}});
    RecordHandle first = rkGetChild(tri), third = rkGetNext(rkGetNext(first));
    Select({first, third});
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));
    for (RecordHandle v : {first, third}) {
        EXPECT_EQ(PositionOf(v).x, 0.0);
        EXPECT_NEAR(TexCoordOf(v).u, 0.5f, 4 * FLT_EPSILON);
        EXPECT_NEAR(TexCoordOf(v).v, 0.5f, 4 * FLT_EPSILON);
    }
}

// A triangle whose parallelogram's fourth corner S0 + (S2 - S1) is out of
// range along one axis, although every corner is in range: the midpoint of
// two of its corners takes the midpoint of their u,v, the triangle's own
// affine map, finite.
struct HugeTriangleCase {
    const char* name;
    std::vector<Corner> corners;
};

void PrintTo(const HugeTriangleCase& c, std::ostream* os)
{
    *os << c.name;
}

class HugeTriangle : public PluginTest, public ::testing::WithParamInterface<HugeTriangleCase> {
};

TEST_P(HugeTriangle, MapsAffinelyWhenItsFourthCornerOverflows)
{
    const HugeTriangleCase& c = GetParam();
    RecordHandle tri = AddPolygon(db, 0, c.corners);
    RecordHandle first = rkGetChild(tri), third = rkGetNext(rkGetNext(first));
    Select({first, third});
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));
    float u = (c.corners[0].u + c.corners[2].u) / 2, v = (c.corners[0].v + c.corners[2].v) / 2;
    for (RecordHandle r : {first, third}) {
        EXPECT_NEAR(TexCoordOf(r).u, u, 4 * FLT_EPSILON);
        EXPECT_NEAR(TexCoordOf(r).v, v, 4 * FLT_EPSILON);
    }
}

// Each corner distinct on every axis, so that an axis taken from the wrong
// corners shows.
const std::vector<Corner> OVERFLOWS_IN_X = {
    {1e308, 2e307, 3e307, 0, 0}, {-1e308, -4e307, 1e307, 1, 0}, {1.2e308, 5e307, -2e307, 0.5f, 1}};

INSTANTIATE_TEST_SUITE_P(
    Axes, HugeTriangle,
    ::testing::Values(HugeTriangleCase{"InTheIssuesExample", {{1e308, 0, 0, 1, 0}, {-1e308, 0, 0, 0, 0}, {1e308, 1e308, 0, 1, 1}}},
                      HugeTriangleCase{"InX", OVERFLOWS_IN_X}, HugeTriangleCase{"InY", Turned(OVERFLOWS_IN_X, 1)},
                      HugeTriangleCase{"InZ", Turned(OVERFLOWS_IN_X, 2)}),
    [](const ::testing::TestParamInfo<HugeTriangleCase>& info) { return std::string(info.param.name); });

// A corner whose position or u,v is not a finite number (the selected ones
// are refused; an unselected one can be one through the API) takes no part
// in the mapping: the moved corners take the polygon's texture from the
// others, or keep their u,v when no three of the others span a triangle.
// Never the model's x,y, never a u,v that is not finite.
enum BadValue { POSITION_Y, TEXTURE_U, TEXTURE_V };

struct NotFiniteCornerCase {
    const char* name;
    std::vector<Corner> corners;
    int bad;       // the corner that is not finite
    BadValue what; // in which of its values
    std::vector<int> selected;
    bool keeps;
};

void PrintTo(const NotFiniteCornerCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotFiniteCorner : public PluginTest, public ::testing::WithParamInterface<NotFiniteCornerCase> {
};

TEST_P(NotFiniteCorner, TakesNoPartInTheMapping)
{
    const NotFiniteCornerCase& c = GetParam();
    RecordHandle poly = AddPolygon(db, 0, c.corners);
    std::vector<RecordHandle> records;
    for (RecordHandle r = rkGetChild(poly); r != nullptr; r = rkGetNext(r))
        records.push_back(r);
    for (double bad : {NAN, INFINITY, -INFINITY}) {
        Coord3d p = PositionOf(records[(size_t)c.bad]);
        TexCoord t = TexCoordOf(records[(size_t)c.bad]);
        if (c.what == TEXTURE_U)
            t.u = (float)bad;
        else if (c.what == TEXTURE_V)
            t.v = (float)bad;
        else
            p.y = bad;
        rksSetVertexValues(records[(size_t)c.bad], &p, &t);
        rksClearSelection(db);
        rksClearMessages();
        double sx = 0, sy = 0;
        for (int k : c.selected) {
            rksSelect(db, records[(size_t)k]);
            sx += c.corners[(size_t)k].x;
            sy += c.corners[(size_t)k].y;
        }
        Run();
        ASSERT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}})) << bad;
        // Every quad here has u = x / 2, v = y / 2.
        double n = (double)c.selected.size();
        for (int k : c.selected) {
            TexCoord got = TexCoordOf(records[(size_t)k]);
            float u = c.keeps ? c.corners[(size_t)k].u : (float)(sx / n / 2);
            float v = c.keeps ? c.corners[(size_t)k].v : (float)(sy / n / 2);
            EXPECT_EQ(got.u, u) << "corner " << k << ", " << bad;
            EXPECT_EQ(got.v, v) << "corner " << k << ", " << bad;
        }
        // Back as it was, for the next value.
        ASSERT_EQ(rksUndo(db), 1);
    }
    EXPECT_EQ(rksLiveMatrices(), 0);
    EXPECT_EQ(rksPropertyCount(), 0);
}

// A parallelogram off the axes' planes, u = x / 2, v = y / 2 as on the
// unit square: an infinite y at its first corner makes n infinite, not
// "not a number", in the first three's quick test.
const std::vector<Corner> TILTED_QUAD = {{0, 0, 0, 0, 0}, {2, 0, 1, 1, 0}, {3, 2, 3, 1.5f, 1}, {1, 2, 2, 0.5f, 1}};

INSTANTIATE_TEST_SUITE_P(
    Corners, NotFiniteCorner,
    ::testing::Values(NotFiniteCornerCase{"LastPosition", UNIT_QUAD, 3, POSITION_Y, {1, 2}, false},
                      NotFiniteCornerCase{"FirstPosition", UNIT_QUAD, 0, POSITION_Y, {1, 2}, false},
                      NotFiniteCornerCase{"FirstPositionOfATiltedQuad", TILTED_QUAD, 0, POSITION_Y, {1, 2}, false},
                      NotFiniteCornerCase{"FirstU", UNIT_QUAD, 0, TEXTURE_U, {1, 2}, false},
                      NotFiniteCornerCase{"FirstV", UNIT_QUAD, 0, TEXTURE_V, {1, 2}, false},
                      NotFiniteCornerCase{"SecondU", UNIT_QUAD, 1, TEXTURE_U, {2, 3}, false},
                      NotFiniteCornerCase{"SecondV", UNIT_QUAD, 1, TEXTURE_V, {2, 3}, false},
                      NotFiniteCornerCase{"ThirdU", UNIT_QUAD, 2, TEXTURE_U, {0, 3}, false},
                      NotFiniteCornerCase{"ThirdV", UNIT_QUAD, 2, TEXTURE_V, {0, 3}, false},
                      NotFiniteCornerCase{"SecondPositionOfAPentagon",
                                          {{0, 0, 0, 0, 0}, {1, 0, 0, 0.5f, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}, {0, 2, 0, 0, 1}},
                                          1,
                                          POSITION_Y,
                                          {3, 4},
                                          false},
                      NotFiniteCornerCase{"ATrianglesCorner", {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}}, 2, POSITION_Y, {0, 1}, true},
                      NotFiniteCornerCase{"LeavingALine", {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {2, 2, 0, 1, 1}, {1, 0, 0, 0.5f, 0}}, 2,
                                          POSITION_Y, {0, 3}, true}),
    [](const ::testing::TestParamInfo<NotFiniteCornerCase>& info) { return std::string(info.param.name); });

// A u,v beyond what the host's floats hold is no texture coordinate: a
// tiny triangle's texture, reached from far away, leaves the moved corner
// its own.
TEST_F(TextureTest, AUvBeyondAFloatIsNotWritten)
{
    RecordHandle tri = AddPolygon(db, 0, {{0, 0, 0, 0.25f, 0.5f}, {1e-30, 0, 0, 1.25f, 0.5f}, {0, 1e-30, 0, 0.25f, 1.5f}});
    RecordHandle far = AddPolygon(db, -1, {{1e10, 0, 0, 0, 0}, {1e10, 1, 0, 0, 0}, {1e10, 0, 1, 0, 0}});
    Select({rkGetChild(tri), rkGetChild(far)});
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "2 vertices moved."}}));
    EXPECT_EQ(PositionOf(rkGetChild(tri)).x, 5e9);
    EXPECT_EQ(TexCoordOf(rkGetChild(tri)).u, 0.25f);
    EXPECT_EQ(TexCoordOf(rkGetChild(tri)).v, 0.5f);
}

// An oracle that knows nothing of the tool: a planar grid, tilted in space,
// whose u,v are one affine function of position. Whatever is selected and
// however far the vertices travel, each moved vertex's new u,v must be that
// function at the average, since the average lies in the grid's plane.
struct Grid {
    int k;
    Coord3d origin, across, up;  // position(i, j) = origin + i across + j up
    double u0, ui, uj, v0, vi, vj;  // dyadic, so the corners' floats are exact

    Coord3d At(double i, double j) const
    {
        return {origin.x + i * across.x + j * up.x, origin.y + i * across.y + j * up.y,
                origin.z + i * across.z + j * up.z};
    }
    double U(double i, double j) const { return u0 + ui * i + uj * j; }
    double V(double i, double j) const { return v0 + vi * i + vj * j; }
};

class TextureOracle : public PluginTest, public ::testing::WithParamInterface<unsigned> {
};

TEST_P(TextureOracle, MovedVerticesTakeTheAffineMappingAtTheAverage)
{
    std::mt19937 random(GetParam());
    Grid g{12, {1.5, -2.0, 0.25}, {0.8, 0.3, 0.4}, {-0.2, 0.9, 0.5}, 0.125, 0.0625, 0.03125, -0.5, -0.015625, 0.125};
    struct Placed {
        RecordHandle vtx;
        int i, j;
    };
    std::vector<Placed> records;
    for (int j = 0; j < g.k; ++j) {
        for (int i = 0; i < g.k; ++i) {
            // Start each quad at a different corner, so the mapping is taken
            // from different vertices polygon by polygon.
            const int ring[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
            int start = (i + 2 * j) % 4;
            RecordHandle poly = rksAddPolygon(db, (i + j) % 3);
            for (int c = 0; c < 4; ++c) {
                const int* corner = ring[(start + c) % 4];
                Coord3d p = g.At(corner[0], corner[1]);
                RecordHandle v = rksAddVertex(poly, p.x, p.y, p.z, (float)g.U(corner[0], corner[1]),
                                              (float)g.V(corner[0], corner[1]));
                records.push_back({v, corner[0], corner[1]});
            }
        }
    }
    std::shuffle(records.begin(), records.end(), random);
    size_t count = 2 + random() % 60;
    double si = 0, sj = 0;
    for (size_t n = 0; n < count; ++n) {
        rksSelect(db, records[n].vtx);
        si += records[n].i;
        sj += records[n].j;
    }
    double ai = si / (double)count, aj = sj / (double)count;
    Run();
    ASSERT_EQ(Messages().size(), 1u);

    Coord3d avg = g.At(ai, aj);
    float tolerance = 4 * FLT_EPSILON;
    for (size_t n = 0; n < count; ++n) {
        const Placed& r = records[n];
        Coord3d p = PositionOf(r.vtx);
        ASSERT_NEAR(p.x, avg.x, 1e-12);
        ASSERT_NEAR(p.y, avg.y, 1e-12);
        ASSERT_NEAR(p.z, avg.z, 1e-12);
        TexCoord t = TexCoordOf(r.vtx);
        EXPECT_NEAR(t.u, g.U(ai, aj), tolerance) << "record " << n << " from (" << r.i << ", " << r.j << ")";
        EXPECT_NEAR(t.v, g.V(ai, aj), tolerance) << "record " << n << " from (" << r.i << ", " << r.j << ")";
    }
    EXPECT_EQ(rksPropertyCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TextureOracle, ::testing::Range(1u, 41u));

} // namespace
