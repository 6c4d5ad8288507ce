// The quad-to-quad map and the small vector helpers.
#include "test_support.h"

#include <cmath>

namespace {

using QuadMap = StandinTest;

struct Quad {
    Coord3d c[4];
};

MatrixHandle Form(const Quad& s, const Quad& d)
{
    MatrixHandle m = rkNewMatrix();
    EXPECT_EQ(rkMatrixFormQuadToQuad(m, &s.c[0], &s.c[1], &s.c[2], &s.c[3], &d.c[0], &d.c[1], &d.c[2], &d.c[3]), 1);
    return m;
}

Coord3d Apply(MatrixHandle m, Coord3d p)
{
    return rkCoord3dTransform(m, &p);
}

// The case is named in each message rather than with SCOPED_TRACE: see
// test_support.cpp on threads left running at the end.
#define EXPECT_POINT_NEAR_IN(a, b, tol, where) \
    do {                                       \
        Coord3d a_ = (a), b_ = (b);            \
        EXPECT_NEAR(a_.x, b_.x, tol) << where; \
        EXPECT_NEAR(a_.y, b_.y, tol) << where; \
        EXPECT_NEAR(a_.z, b_.z, tol) << where; \
    } while (0)
#define EXPECT_POINT_NEAR(a, b, tol) EXPECT_POINT_NEAR_IN(a, b, tol, "")

Coord3d Lerp(Coord3d a, Coord3d b, double t)
{
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

// Where the two diagonals of a planar quad cross.
Coord3d DiagonalCrossing(const Quad& q)
{
    // Solve c0 + t (c2 - c0) = c1 + s (c3 - c1) in the plane's x, y.
    double ax = q.c[2].x - q.c[0].x, ay = q.c[2].y - q.c[0].y;
    double bx = q.c[3].x - q.c[1].x, by = q.c[3].y - q.c[1].y;
    double cx = q.c[1].x - q.c[0].x, cy = q.c[1].y - q.c[0].y;
    double t = (cx * by - cy * bx) / (ax * by - ay * bx);
    return Lerp(q.c[0], q.c[2], t);
}

TEST_F(QuadMap, AParallelogramMapsAffinely)
{
    Quad s = {{{1, 1, 2}, {4, 2, 2}, {5, 5, 3}, {2, 4, 3}}};  // tilted, S3 = S0 + S2 - S1
    Quad d = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    MatrixHandle m = Form(s, d);
    for (int i = 0; i < 4; ++i)
        EXPECT_POINT_NEAR(Apply(m, s.c[i]), d.c[i], 1e-12);
    // Affine: the map of an affine combination is that combination of maps,
    // also far outside the quad.
    for (double t : {0.25, 0.5, -3.0, 40.0}) {
        EXPECT_POINT_NEAR(Apply(m, Lerp(s.c[0], s.c[2], t)), Lerp(d.c[0], d.c[2], t), 1e-10);
        EXPECT_POINT_NEAR(Apply(m, Lerp(s.c[1], s.c[3], t)), Lerp(d.c[1], d.c[3], t), 1e-10);
    }
    rkFreeMatrix(m);
}

TEST_F(QuadMap, AGeneralQuadMapsProjectively)
{
    Quad s = {{{0, 0, 0}, {4, 0, 0}, {3, 2, 0}, {1, 2, 0}}};  // a trapezoid
    Quad d = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    MatrixHandle m = Form(s, d);
    for (int i = 0; i < 4; ++i)
        EXPECT_POINT_NEAR(Apply(m, s.c[i]), d.c[i], 1e-9);
    // A projective map keeps lines and takes the diagonals' crossing to the
    // crossing of the image's diagonals; an affine one could not do both.
    EXPECT_POINT_NEAR(Apply(m, DiagonalCrossing(s)), (Coord3d{0.5, 0.5, 0}), 1e-9);
    Coord3d mid = Apply(m, Lerp(s.c[0], s.c[1], 0.5));
    EXPECT_NEAR(mid.y, 0.0, 1e-9) << "an edge stays on its image";
    rkFreeMatrix(m);
}

TEST_F(QuadMap, APointOffThePlaneMapsAsItsOrthogonalProjection)
{
    struct Case {
        Quad s, d;
    };
    const Case cases[] = {
        {{{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}},
        {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, -1, 1}}}, {{{0, 0, 0}, {3, 0, 0}, {3, 2, 0}, {0, 2, 0}}}},
        {{{{0, 0, 0}, {4, 0, 4}, {3, 2, 3}, {1, 2, 1}}}, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}},
    };
    for (const Case& c : cases) {
        MatrixHandle m = Form(c.s, c.d);
        Coord3d e1 = {c.s.c[1].x - c.s.c[0].x, c.s.c[1].y - c.s.c[0].y, c.s.c[1].z - c.s.c[0].z};
        Coord3d e2 = {c.s.c[3].x - c.s.c[0].x, c.s.c[3].y - c.s.c[0].y, c.s.c[3].z - c.s.c[0].z};
        Coord3d n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
        Coord3d inPlane = {0.3 * e1.x + 0.6 * e2.x + c.s.c[0].x, 0.3 * e1.y + 0.6 * e2.y + c.s.c[0].y,
                           0.3 * e1.z + 0.6 * e2.z + c.s.c[0].z};
        Coord3d base = Apply(m, inPlane);
        for (double t : {-5.0, 0.01, 2.0}) {
            Coord3d off = {inPlane.x + t * n.x, inPlane.y + t * n.y, inPlane.z + t * n.z};
            EXPECT_POINT_NEAR(Apply(m, off), base, 1e-9);
        }
        rkFreeMatrix(m);
    }
}

TEST_F(QuadMap, DegenerateQuadsStillGiveAFiniteMatrix)
{
    struct Case {
        const char* name;
        Quad s, d;
    };
    const Quad square = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    const Case cases[] = {
        {"source on a line", {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}}}, square},
        {"source a point", {{{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}}}, square},
        {"texture on a line", square, {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 0, 0}}}},
        {"texture a point", square, {{{0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}}}},
        {"both on lines", {{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}}}, {{{0, 0, 0}, {0, 1, 0}, {0, 3, 0}, {0, 2, 0}}}},
        {"a bow tie", {{{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}}}, square},
        {"huge and tiny", {{{0, 0, 0}, {1e200, 0, 0}, {1e200, 1e-200, 0}, {0, 1e-200, 0}}}, square},
    };
    for (const Case& c : cases) {
        MatrixHandle m = Form(c.s, c.d);
        for (Coord3d p : {Coord3d{0, 0, 0}, Coord3d{0.5, 0.25, 0}, Coord3d{7, -3, 2}}) {
            Coord3d t = Apply(m, p);
            EXPECT_TRUE(std::isfinite(t.x) && std::isfinite(t.y) && std::isfinite(t.z)) << c.name;
        }
        rkFreeMatrix(m);
    }
    // The least-squares answers where they are plain.
    const Quad point = {{{0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}}};
    MatrixHandle m = Form(square, point);
    EXPECT_POINT_NEAR(Apply(m, (Coord3d{9, 9, 9})), point.c[0], 1e-12);
    rkFreeMatrix(m);
    const Quad line = {{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}}};
    const Quad image = {{{0, 0, 0}, {0, 1, 0}, {0, 3, 0}, {0, 2, 0}}};
    m = Form(line, image);
    EXPECT_POINT_NEAR(Apply(m, (Coord3d{1.5, 0, 0})), (Coord3d{0, 1.5, 0}), 1e-12);
    EXPECT_POINT_NEAR(Apply(m, (Coord3d{1.5, 4, 0})), (Coord3d{0, 1.5, 0}), 1e-12);
    rkFreeMatrix(m);
    EXPECT_EQ(rksLiveMatrices(), 0);
}

// Two corners that coincide and two that differ only by rounding: a
// line, not a sliver of a plane whose width is rounding noise (that fit
// sent u to 6.6e13).
TEST_F(QuadMap, ACornerPairThatDiffersByRoundingIsALine)
{
    const Coord3d a = {1.5689576594663057, 3.9658379353613897, -2.7244904133732977};
    Quad s = {{a, a, {0.68664232802527503, -0.27270476808636368, -0.6182707737951979},
               {0.68664232802527503, -0.27270476808636346, -0.61827077379519801}}};
    Quad d = {{{1.73219121, -0.899055481, 0}, {-0.977353036, -0.038421955, 0}, {1.03596306, -0.111466289, 0},
               {3.74550736, -0.972099815, 0}}};
    MatrixHandle m = Form(s, d);
    // Along the line, the least-squares fit: halfway from the pair at a to
    // the pair at the other end.
    Coord3d mid = Lerp(s.c[0], s.c[2], 0.5);
    Coord3d t = Apply(m, mid);
    double u = (d.c[0].x + d.c[1].x + d.c[2].x + d.c[3].x) / 4, v = (d.c[0].y + d.c[1].y + d.c[2].y + d.c[3].y) / 4;
    EXPECT_NEAR(t.x, u, 1e-9);
    EXPECT_NEAR(t.y, v, 1e-9);
    rkFreeMatrix(m);
}

// Every scale and offset: the square of side 2s with the unit texture maps
// (2s, s) to (1, 0.5), a tilted parallelogram and a trapezoid map their
// corners onto their images, and a texture of any size comes out in its
// own units, as long as the map's coefficients, texture size over quad
// size, are doubles. The error allowed grows with the offset in units of
// the quad, since the corners themselves only hold that many digits.
struct ScaleCase {
    double size, offset, texture;
};

void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << "size " << c.size << ", offset " << c.offset << " sizes, texture " << c.texture;
}

class QuadMapScale : public StandinTest, public ::testing::WithParamInterface<ScaleCase> {
};

TEST_P(QuadMapScale, IsRightAndFinite)
{
    const ScaleCase& c = GetParam();
    const double s = c.size, o = c.offset * c.size, t = c.texture;
    const double tol = 1e-9 * (1 + std::fabs(c.offset)) * t;
    auto at = [&](double x, double y, double z) { return Coord3d{o + x * s, o + y * s, o + z * s}; };
    auto tex = [&](double u, double v) { return Coord3d{u * t, v * t, 0}; };
    struct Shape {
        const char* name;
        Quad s, d;
        Coord3d probe, image;
    };
    const Shape shapes[] = {
        {"square", {{at(0, 0, 0), at(2, 0, 0), at(2, 2, 0), at(0, 2, 0)}},
         {{tex(0, 0), tex(1, 0), tex(1, 1), tex(0, 1)}}, at(2, 1, 0), tex(1, 0.5)},
        {"tilted parallelogram", {{at(1, 1, 2), at(4, 2, 2), at(5, 5, 3), at(2, 4, 3)}},
         {{tex(0, 0), tex(1, 0), tex(1, 1), tex(0, 1)}}, at(3, 3, 2.5), tex(0.5, 0.5)},
        {"trapezoid", {{at(0, 0, 0), at(4, 0, 0), at(3, 2, 0), at(1, 2, 0)}},
         {{tex(0, 0), tex(1, 0), tex(1, 1), tex(0, 1)}}, at(2, 4.0 / 3.0, 0), tex(0.5, 0.5)},
    };
    for (const Shape& shape : shapes) {
        MatrixHandle m = Form(shape.s, shape.d);
        for (int i = 0; i < 4; ++i)
            EXPECT_POINT_NEAR_IN(Apply(m, shape.s.c[i]), shape.d.c[i], tol, shape.name);
        EXPECT_POINT_NEAR_IN(Apply(m, shape.probe), shape.image, tol, shape.name);
        rkFreeMatrix(m);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scales, QuadMapScale,
    ::testing::Values(ScaleCase{1e-150, 0, 1}, ScaleCase{1e-150, 1e6, 1}, ScaleCase{1e-100, -3.5e3, 1},
                      ScaleCase{1e-40, 0, 1}, ScaleCase{1e-13, 0, 1}, ScaleCase{1e-13, 1e6, 1}, ScaleCase{1, 0, 1},
                      ScaleCase{1, 1e6, 1}, ScaleCase{1e13, 0, 1}, ScaleCase{1e77, 0, 1}, ScaleCase{1e80, 0, 1},
                      ScaleCase{1e80, 1e6, 1}, ScaleCase{1e140, 0, 1}, ScaleCase{1e200, -3.5e3, 1},
                      ScaleCase{1e300, 0, 1}, ScaleCase{1e300, 1e6, 1}, ScaleCase{1, 0, 1e-150},
                      ScaleCase{1e300, 0, 1e-5}, ScaleCase{1e-150, 0, 1e150}, ScaleCase{1e100, 1e6, 1e100}));

// The largest corners a double holds: the map is still finite and right.
TEST_F(QuadMap, CornersNearTheLargestDoubleMapRight)
{
    Quad s = {{{1e308, 1e308, 0}, {1.7e308, 1e308, 0}, {1.7e308, 1.7e308, 0}, {1e308, 1.7e308, 0}}};
    Quad d = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    MatrixHandle m = Form(s, d);
    EXPECT_POINT_NEAR(Apply(m, (Coord3d{1.7e308, 1.35e308, 0})), (Coord3d{1, 0.5, 0}), 1e-9);
    EXPECT_POINT_NEAR(Apply(m, (Coord3d{1.35e308, 1.35e308, 0})), (Coord3d{0.5, 0.5, 0}), 1e-9);
    rkFreeMatrix(m);
}

// Texture size over quad size beyond a double: no matrix holds the map,
// and every point goes to the first texture corner rather than to infinity.
TEST_F(QuadMap, AMapTooSteepForADoubleStaysFinite)
{
    Quad s = {{{0, 0, 0}, {1e-150, 0, 0}, {1e-150, 1e-150, 0}, {0, 1e-150, 0}}};
    Quad d = {{{1, 2, 0}, {1e300, 2, 0}, {1e300, 1e300, 0}, {1, 1e300, 0}}};
    MatrixHandle m = Form(s, d);
    for (Coord3d p : {s.c[2], Coord3d{5e-151, 5e-151, 0}, Coord3d{7, -3, 2}})
        EXPECT_POINT_NEAR(Apply(m, p), d.c[0], 0);
    rkFreeMatrix(m);
}

TEST_F(QuadMap, CornersThatAreNotNumbersGiveTheIdentity)
{
    const Quad square = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    for (int corner = 0; corner < 8; ++corner) {
        for (double bad : {NAN, INFINITY, -INFINITY}) {
            Quad s = square, d = square;
            (corner < 4 ? s.c[corner] : d.c[corner - 4]).y = bad;
            std::string where = "corner " + std::to_string(corner) + ": " + std::to_string(bad);
            MatrixHandle m = Form(s, d);
            EXPECT_POINT_NEAR_IN(Apply(m, (Coord3d{7, -3, 2})), (Coord3d{7, -3, 2}), 0, where);
            rkFreeMatrix(m);
        }
    }
}

TEST_F(QuadMap, EqualityHasASmallRelativeTolerance)
{
    struct Case {
        Coord3d a, b;
        bool equal;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, true},
        {{0, 0, 0}, {0, 0, 5e-10}, true},
        {{0, 0, 0}, {0, 0, 2e-9}, false},
        {{1e6, 0, 0}, {1e6 + 1e-4, 0, 0}, true},
        {{1e6, 0, 0}, {1e6 + 1e-2, 0, 0}, false},
        {{1, 1, 1}, {1, 1, 1.000001}, false},
        {{1.7e308, 0, 0}, {1.7e308 * (1 + 1e-12), 0, 0}, true},
        {{1.7e308, 0, 0}, {-1.7e308, 0, 0}, false},
        {{INFINITY, 0, 0}, {INFINITY, 0, 0}, true},
        {{0, -INFINITY, 0}, {0, -INFINITY, 0}, true},
        {{INFINITY, 0, 0}, {0, 0, 0}, false},
        {{INFINITY, 0, 0}, {1.7e308, 0, 0}, false},
        {{INFINITY, 0, 0}, {-INFINITY, 0, 0}, false},
        {{NAN, 0, 0}, {NAN, 0, 0}, false},
        {{0, 0, NAN}, {0, 0, 0}, false},
        {{NAN, 0, 0}, {INFINITY, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rkCoord3dEqual(&c.a, &c.b) != 0, c.equal) << "(" << c.a.x << ", " << c.a.y << ", " << c.a.z
                                                            << ") and (" << c.b.x << ", " << c.b.y << ", " << c.b.z << ")";
        EXPECT_EQ(rkCoord3dEqual(&c.b, &c.a) != 0, c.equal);
    }
    Coord3d from = {1, 2, 3}, to = {4, 0, -3};
    Vector3d v = rkMakeVectord(&from, &to);
    EXPECT_EQ(v.x, 3);
    EXPECT_EQ(v.y, -2);
    EXPECT_EQ(v.z, -6);
}

} // namespace
