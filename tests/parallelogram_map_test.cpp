// The matrix calls' fast paths against the general code they stand for,
// bit for bit: the closed form in lanes against FitParallelograms, the
// transform against the full product, the equality against its plain form.
#include "host.h"
#include "parallelogram_map.h"
#include "test_support.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace {

// Builds one table of quadrilateral pairs and runs it through the fast paths and the general code,
// comparing doubles as bit patterns. In a pair, s holds the source corners, d the corners they map
// to, and name labels failures. Table feeds three tests: the closed form against each build Forms
// lists, the row transforms against each build Transforms lists, and the host's matrix calls with
// their trace off and on. The matrix tests count what they compared, so that one which skipped its
// cases would fail. The equality test stands apart, with values of its own and PlainClose as its
// reference.
struct QuadPair {
    std::string name;
    Coord3d s[4], d[4];
};

// Comparing doubles with == would hide what these tests look for: 0.0 == -0.0 is true though the
// sign bits differ, and a NaN is unequal even to itself. As integers, the two zeros are 0 and
// 0x8000000000000000, and equal NaN patterns match. memcpy reads the bits without breaking the
// aliasing rules.
uint64_t Bits(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// S3 = S0 + (S2 - S1), as the plug-in completes a triangle.
void Complete(Coord3d q[4])
{
    // Needs the first three corners set and overwrites the fourth. The difference is rounded
    // before the sum, so far from the origin S3 can be a little off the exact corner. For (0,0),
    // (1,0), (1,1) it gives (0,1).
    q[3] = {q[0].x + (q[2].x - q[1].x), q[0].y + (q[2].y - q[1].y), q[0].z + (q[2].z - q[1].z)};
}

// The fourth corners start as zeros and are filled by Complete, so both quads are parallelograms
// up to rounding. Cases that must not be parallelograms are written out with all four corners in
// Table, or bent after this returns.
QuadPair Parallelograms(std::string name, Coord3d s0, Coord3d s1, Coord3d s2, Coord3d d0, Coord3d d1, Coord3d d2)
{
    QuadPair q{std::move(name), {s0, s1, s2, {}}, {d0, d1, d2, {}}};
    Complete(q.s);
    Complete(q.d);
    return q;
}

// Gives 7028 pairs: 27 named ones, 4000 random, one made for a negative zero, and 3000 of small
// whole numbers. The order matters, since TheTransformGivesTheFullProductsBits keeps only the
// first 200; a named case moved to the end would drop out of that test.
std::vector<QuadPair> Table()
{
    const double inf = INFINITY, nan = NAN;
    // The cases at the ends of the safe range are worked out from S3. With S1 = (2^-241, 2^-241)
    // and S2 = (2^-240, 0), S3 becomes (2^-241, -2^-241); each edge from S0 then has a squared
    // length of 2^-481, and the two sum to exactly 2^-480. The largest case gives 2^480 in the
    // same way.
    std::vector<QuadPair> t = {
        Parallelograms("unit square", {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        Parallelograms("tilted in 3-D", {1, 1, 2}, {4, 2, 2}, {5, 5, 3}, {0.25, 0.5, 0}, {0.75, 0.5, 0}, {1, 1, 0}),
        Parallelograms("negative zeros", {-0.0, -0.0, -0.0}, {-1, -0.0, 0}, {-1, -2, -0.0}, {-0.0, 0, -0.0},
                       {0, -1, -0.0}, {-3, -1, -0.0}),
        Parallelograms("far from the origin", {1e6, 1e6, 1e6}, {1e6 + 1, 1e6, 1e6}, {1e6 + 1, 1e6 + 1, 1e6 + 0.5},
                       {3, 4, 0}, {3.5, 4, 0}, {3.5, 5, 0}),
        Parallelograms("a grid cell", {0.002, 0.004, 0}, {0.004, 0.004, 0}, {0.004, 0.006, 0}, {0.002, 0.004, 0},
                       {0.004, 0.004, 0}, {0.004, 0.006, 0}),
        Parallelograms("huge", {1e140, 0, 0}, {3e140, 1e140, 0}, {3e140, 3e140, 1e139}, {0, 0, 0}, {1, 0, 0},
                       {1, 1, 0}),
        Parallelograms("tiny", {1e-100, 0, 0}, {3e-100, 1e-100, 0}, {3e-100, 3e-100, 0}, {0, 0, 0}, {1e-90, 0, 0},
                       {1e-90, 1e-90, 0}),
        Parallelograms("beyond the safe sizes", {0, 0, 0}, {1e250, 0, 0}, {1e250, 1e250, 0}, {0, 0, 0}, {1, 0, 0},
                       {1, 1, 0}),
        Parallelograms("below the safe sizes", {0, 0, 0}, {1e-250, 0, 0}, {1e-250, 1e-250, 0}, {0, 0, 0}, {1, 0, 0},
                       {1, 1, 0}),
        // Sizes (g11 + g22, and the texture's) exactly at the ends of the safe range.
        Parallelograms("at the smallest safe size", {0, 0, 0}, {0x1p-241, 0x1p-241, 0}, {0x1p-240, 0, 0}, {0, 0, 0},
                       {1, 0, 0}, {1, 1, 0}),
        Parallelograms("at the largest safe size", {0, 0, 0}, {0x1p239, 0x1p239, 0}, {0x1p240, 0, 0}, {0, 0, 0},
                       {1, 0, 0}, {1, 1, 0}),
        Parallelograms("a texture at the smallest safe size", {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0},
                       {0x1p-241, 0x1p-241, 0}, {0x1p-240, 0, 0}),
        Parallelograms("a texture at the largest safe size", {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0},
                       {0x1p239, 0x1p239, 0}, {0x1p240, 0, 0}),
        Parallelograms("narrow", {0, 0, 0}, {1, 0, 0}, {1, 1e-6, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        Parallelograms("just wide enough", {0, 0, 0}, {1, 0, 0}, {1, 2e-5, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        Parallelograms("on a line", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        Parallelograms("a point", {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        Parallelograms("texture a point", {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0},
                       {0.5, 0.5, 0}),
        Parallelograms("texture on a line", {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}),
        Parallelograms("a corner not a number", {0, 0, 0}, {1, nan, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}),
        Parallelograms("a texture corner infinite", {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {inf, 0, 0},
                       {1, 1, 0}),
        {"a trapezoid", {{0, 0, 0}, {4, 0, 0}, {3, 2, 0}, {1, 2, 0}}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        {"a texture trapezoid", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 0, 0}, {4, 0, 0}, {3, 2, 0}, {1, 2, 0}}},
        {"a bow tie", {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        {"S2 infinite", {{0, 0, 0}, {1, 0, 0}, {inf, 1, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        {"S2 off by rounding", {{0, 0, 0}, {1, 0, 0}, {1, 1 + 1e-15, 0}, {0, 1, 0}},
         {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
        {"S2 off by more", {{0, 0, 0}, {1, 0, 0}, {1, 1 + 1e-8, 0}, {0, 1, 0}},
         {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
    };
    // Random ones of every size and place, most of them parallelograms, some
    // bent off by about the tolerance.
    std::mt19937_64 random(20261218);
    std::uniform_real_distribution<double> unit(-1, 1);
    // Both are powers of ten. A quad's size runs from 1e-140 to 1e140, and its place from a
    // thousandth of that size to 1e12 times it. At 1e12 neighbouring doubles are about 1.2e-4
    // apart, so a quad of size 1 there keeps only a few digits of its shape.
    std::uniform_int_distribution<int> scale(-140, 140), offset(-3, 12);
    for (int i = 0; i < 4000; ++i) {
        double ss = std::pow(10.0, scale(random)), so = ss * std::pow(10.0, offset(random));
        // The division is between integers and truncates, so the texture's exponent runs from -35
        // to 35. Every third texture is placed about the origin; the others are shifted by at most
        // their own size.
        double ts = std::pow(10.0, scale(random) / 4), to = i % 3 == 0 ? 0 : ts * unit(random);
        // The draws within the braces are made left to right. When i is a multiple of 5 no z is
        // drawn and the quad lies flat in z = 0.
        auto point = [&](double size, double place) {
            return Coord3d{place + size * unit(random), place + size * unit(random),
                           i % 5 == 0 ? 0.0 : place + size * unit(random)};
        };
        // Textures are flat, but the map takes any image.
        auto texture = [&]() {
            // One texture in four gets a z of its own, so that the third row of the map is not
            // trivially zero in all the random cases.
            return Coord3d{to + ts * unit(random), to + ts * unit(random), i % 4 == 1 ? to + ts * unit(random) : 0};
        };
        QuadPair q = Parallelograms("random " + std::to_string(i), point(ss, so), point(ss, so), point(ss, so),
                                    texture(), texture(), texture());
        // S2 is moved only after S3 was completed from it, so the quad is no longer an exact
        // parallelogram. The shift is at most a billionth of the quad's size, which puts cases on
        // both sides of the tolerance. Multiples of 77, 0 included, are bent in both source and
        // texture.
        if (i % 7 == 0)
            q.s[2].y += ss * 1e-9 * unit(random);
        if (i % 11 == 0)
            q.d[2].x += ts * 1e-9 * unit(random);
        t.push_back(q);
    }
    // Corners of zeros of either sign and small whole numbers, where the
    // sign of a zero in a sum or a product shows in the bits.
    t.push_back(Parallelograms("e1 . e2 a negative zero", {0, 0, 0}, {-0.0, -0.0, -1}, {1, 1, -1}, {-0.0, 0, 0},
                               {1, -0.0, 0}, {1, 1, -0.0}));
    std::mt19937_64 zeros(7);
    // Each zero is listed twice, so four picks in seven are zeros. Their signs matter because -0.0
    // + 0.0 is 0.0 while -0.0 + -0.0 stays -0.0, and 0.0 * -1 is -0.0: terms summed in another
    // order, or one left out, can change the bits though the value is equal. The bounds of pick
    // are inclusive and must follow this array's length.
    const double small[] = {0.0, -0.0, 1, -1, 2, -0.0, 0.0};
    std::uniform_int_distribution<int> pick(0, 6);
    auto corner = [&]() { return Coord3d{small[pick(zeros)], small[pick(zeros)], small[pick(zeros)]}; };
    for (int i = 0; i < 3000; ++i) {
        Coord3d c[6];
        for (Coord3d& p : c)
            p = corner();
        t.push_back(Parallelograms("zeros " + std::to_string(i), c[0], c[1], c[2], c[3], c[4], c[5]));
    }
    return t;
}

using Form = bool (*)(const Coord3d*, const Coord3d*, const Coord3d*, const Coord3d*, const Coord3d*,
                      const Coord3d*, const Coord3d*, const Coord3d*, double[4][2], double[4]);

// A plain function with the signature of Form, so that the test can call each build through the
// same kind of pointer.
bool InSse2(const Coord3d* s0, const Coord3d* s1, const Coord3d* s2, const Coord3d* s3, const Coord3d* d0,
            const Coord3d* d1, const Coord3d* d2, const Coord3d* d3, double pairs[4][2], double row2[4])
{
    return quadmap::FormParallelogramMap(s0, s1, s2, s3, d0, d1, d2, d3, pairs, row2);
}

// The build the library takes where the processor has AVX, which writes
// the rows (pairs, then row 2) as twelve values in a row.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target("avx"), noinline)) bool InAvx(const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                                    const Coord3d* s3, const Coord3d* d0, const Coord3d* d1,
                                                    const Coord3d* d2, const Coord3d* d3, double pairs[4][2],
                                                    double row2[4])
{
    double rows[12];
    // The caller's values are copied in first because they are copied back whether or not a map
    // was formed. If the call declines and leaves rows alone, pairs and row2 return as they came,
    // which the test checks by its fill pattern.
    std::memcpy(rows, pairs, sizeof(double[4][2]));
    std::memcpy(rows + 8, row2, sizeof(double[4]));
    // The callable tells the builder where to write. Values 0 to 7 are the four pairs and 8 to 11
    // are row 2.
    bool formed = quadmap::FormParallelogramMapAvx(s0, s1, s2, s3, d0, d1, d2, d3, [&rows]() { return rows; });
    std::memcpy(pairs, rows, sizeof(double[4][2]));
    std::memcpy(row2, rows + 8, sizeof(double[4]));
    return formed;
}
// AVX instructions fault on a processor without them, so that build is listed only after a check
// at run time. SSE2 is part of x86-64 and needs none.
std::vector<std::pair<const char*, Form>> Forms()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx"))
        return {{"SSE2", InSse2}, {"AVX", InAvx}};
    return {{"SSE2", InSse2}};
}
#else
std::vector<std::pair<const char*, Form>> Forms()
{
    return {{"SSE2", InSse2}};
}
#endif

// What the closed form gives, and the lanes, for each case: the same
// matrix to the bit wherever the lanes form one, and they form one for
// every case the closed form does, but a texture that is one point.
TEST(ParallelogramMap, TheLanesGiveTheClosedFormsBits)
{
    // Without lanes even the easiest case, the unit square onto itself, must be declined, and
    // there is nothing further to compare.
    if (!quadmap::HAS_LANES) {
        double pairs[4][2] = {}, row2[4] = {};
        Coord3d q[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        EXPECT_FALSE(quadmap::FormParallelogramMap(&q[0], &q[1], &q[2], &q[3], &q[0], &q[1], &q[2], &q[3], pairs,
                                                   row2));
        return;
    }
    const std::vector<QuadPair> table = Table();
    for (const auto& form : Forms()) {
        int formed = 0, left = 0;
        for (const QuadPair& q : table) {
            double m[4][4] = {};
            int closed = quadmap::FitParallelograms(q.s, q.d, m);
            // Corners 0, 1 and 3 are enough, as the two edges from corner 0 are then both zero.
            // The comparison is by value, so zeros of either sign count as the same place, and a
            // NaN makes it false.
            bool texturePoint = q.d[0].x == q.d[1].x && q.d[1].x == q.d[3].x && q.d[0].y == q.d[1].y &&
                                q.d[1].y == q.d[3].y && q.d[0].z == q.d[1].z && q.d[1].z == q.d[3].z;
            double pairs[4][2], row2[4];
            // A known pattern in every byte shows whether a declined call wrote to its output;
            // zeros could be mistaken for a result.
            std::memset(pairs, 0x5a, sizeof pairs);
            std::memset(row2, 0x5a, sizeof row2);
            bool lanes =
                form.second(&q.s[0], &q.s[1], &q.s[2], &q.s[3], &q.d[0], &q.d[1], &q.d[2], &q.d[3], pairs, row2);
            // This checks both directions: the lanes may not decline a case the closed form takes,
            // other than a one-point texture, nor form one it declines.
            EXPECT_EQ(lanes, closed == 1 && !texturePoint) << form.first << ", " << q.name << ": closed form " << closed;
            if (!lanes) {
                ++left;
                EXPECT_EQ(Bits(pairs[0][0]), 0x5a5a5a5a5a5a5a5aull) << form.first << ", " << q.name << ": nothing written";
                continue;
            }
            ++formed;
            // pairs is stored by column: pairs[j] holds column j of rows 0 and 1, so pairs[2][1]
            // is m[1][2]. Row 2 is stored in plain order.
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(Bits(pairs[j][0]), Bits(m[0][j])) << form.first << ", " << q.name << ": m[0][" << j << "]";
                EXPECT_EQ(Bits(pairs[j][1]), Bits(m[1][j])) << form.first << ", " << q.name << ": m[1][" << j << "]";
                EXPECT_EQ(Bits(row2[j]), Bits(m[2][j])) << form.first << ", " << q.name << ": m[2][" << j << "]";
            }
        }
        // Both kinds are in the table.
        EXPECT_GT(formed, 1500) << form.first;
        EXPECT_GT(left, 100) << form.first;
    }
}

// Setting the bits directly gives values no ordinary literal spells, such as a NaN whose quiet bit
// is clear. Arithmetic on such a NaN would alter its bits, so it is put in place by memcpy.
Coord3d FromBits(uint64_t x, uint64_t y, uint64_t z)
{
    Coord3d p;
    std::memcpy(&p.x, &x, 8);
    std::memcpy(&p.y, &y, 8);
    std::memcpy(&p.z, &z, 8);
    return p;
}

using Transform = bool (*)(const double[4][2], const double[4], const Coord3d*, Coord3d*);

bool TransformInSse2(const double pairs[4][2], const double row2[4], const Coord3d* p, Coord3d* q)
{
    return quadmap::TransformAffine(pairs, row2, p, q);
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target("avx"), noinline)) bool TransformInAvx(const double pairs[4][2], const double row2[4],
                                                             const Coord3d* p, Coord3d* q)
{
    return quadmap::TransformAffineAvx(pairs, row2, p, q);
}
std::vector<std::pair<const char*, Transform>> Transforms()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx"))
        return {{"SSE2", TransformInSse2}, {"AVX", TransformInAvx}};
    return {{"SSE2", TransformInSse2}};
}
#else
std::vector<std::pair<const char*, Transform>> Transforms()
{
    return {{"SSE2", TransformInSse2}};
}
#endif

bool Finite(const Coord3d& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Each build of the three rows against the full product, on the affine
// maps the general code forms: the same bits wherever it gives a point,
// and it gives one for every finite point whose image is finite, never for
// a point that is not finite (those, and the images that overflow, take
// the full product).
TEST(ParallelogramMap, TheRowsGiveTheFullProductsBits)
{
    const double inf = INFINITY, nan = NAN;
    // Eight finite points, then four that are not. The coordinates of 1e200 and 1e300 are there to
    // overflow under maps that enlarge, while -1e-310 and 5e-324 are subnormal.
    const Coord3d points[] = {{0, 0, 0},        {-0.0, -0.0, -0.0}, {0.5, 0.25, 0},   {7, -3, 2},
                              {1e300, -1e300, 1e-300}, {-1e-310, 5e-324, -0.0}, {3.25e6, 1e6, -2e6},
                              {1e200, -3e200, 2e200},  {inf, 0, 0},      {0, -inf, 0},       {0, 0, nan},
                              FromBits(0x7ff4000000000001ull, 0, 0)};
    std::vector<QuadPair> quads = Table();
    for (const auto& transform : Transforms()) {
        int given = 0, overflowed = 0;
        for (const QuadPair& q : quads) {
            double full[4][4];
            FormQuadToQuad(q.s, q.d, full);
            // The row functions take no fourth row, so only maps whose last row is exactly 0, 0,
            // 0, 1 can be compared. A NaN in that row is unequal to anything and is skipped too.
            if (full[3][0] != 0 || full[3][1] != 0 || full[3][2] != 0 || full[3][3] != 1)
                continue;
            const double pairs[4][2] = {{full[0][0], full[1][0]}, {full[0][1], full[1][1]}, {full[0][2], full[1][2]},
                                        {full[0][3], full[1][3]}};
            const double row2[4] = {full[2][0], full[2][1], full[2][2], full[2][3]};
            for (const Coord3d& p : points) {
                Coord3d want = TransformPoint(full, p), got;
                bool rows = transform.second(pairs, row2, &p, &got);
                if (Finite(p) && Finite(want)) {
                    EXPECT_TRUE(rows) << transform.first << ", " << q.name << ", (" << p.x << ", " << p.y << ", "
                                      << p.z << ")";
                }
                if (!Finite(p)) {
                    EXPECT_FALSE(rows) << transform.first << ", " << q.name << ", (" << p.x << ", " << p.y << ", "
                                       << p.z << ")";
                }
                // For a finite point whose image overflows, either return value is accepted; if a
                // point is given, its bits must still match.
                overflowed += Finite(p) && !Finite(want);
                if (!rows)
                    continue;
                ++given;
                EXPECT_EQ(Bits(got.x), Bits(want.x)) << transform.first << ", " << q.name << ", (" << p.x << ", "
                                                     << p.y << ", " << p.z << ")";
                EXPECT_EQ(Bits(got.y), Bits(want.y)) << transform.first << ", " << q.name << ", (" << p.x << ", "
                                                     << p.y << ", " << p.z << ")";
                EXPECT_EQ(Bits(got.z), Bits(want.z)) << transform.first << ", " << q.name << ", (" << p.x << ", "
                                                     << p.y << ", " << p.z << ")";
            }
        }
        // At most 8 finite points for each of 7028 pairs, 56224 in all, can be given, so this
        // bound also shows that nearly all the pairs reached the comparison.
        EXPECT_GT(given, 50000) << transform.first;
        EXPECT_GT(overflowed, 1000) << transform.first;
    }
}

// The transform's three rows in lanes against the full product on the
// matrix the general code forms, for finite points, signed zeros, points
// that are not finite and projective maps.
TEST_F(StandinTest, TheTransformGivesTheFullProductsBits)
{
    const double inf = INFINITY, nan = NAN;
    const Coord3d points[] = {{0, 0, 0},        {-0.0, -0.0, -0.0}, {0.5, 0.25, 0},   {7, -3, 2},
                              {1e300, -1e300, 1e-300}, {-1e-310, 5e-324, -0.0}, {3.25e6, 1e6, -2e6},
                              {inf, 0, 0},      {0, -inf, 0},       {0, 0, nan},      FromBits(0x7ff4000000000001ull, 0, 0)};
    std::vector<QuadPair> quads = Table();
    // Keeps the 27 named cases and the first 173 random ones.
    quads.resize(200);
    int compared = 0;
    for (const QuadPair& q : quads) {
        double full[4][4];
        FormQuadToQuad(q.s, q.d, full);
        // The results must not depend on whether calls are being traced.
        for (bool tracing : {false, true}) {
            rksSetCallTrace(tracing);
            MatrixHandle m = rkNewMatrix();
            ASSERT_NE(m, nullptr);
            // Forming must succeed for all 200, including quads that are a point or a line and
            // those with a corner that is not finite.
            ASSERT_EQ(rkMatrixFormQuadToQuad(m, &q.s[0], &q.s[1], &q.s[2], &q.s[3], &q.d[0], &q.d[1], &q.d[2], &q.d[3]),
                      1);
            for (const Coord3d& p : points) {
                Coord3d want = TransformPoint(full, p), got = rkCoord3dTransform(m, &p);
                // Unlike the test of the rows, nothing is exempt here: infinities and NaNs must
                // also agree to the bit.
                EXPECT_EQ(Bits(got.x), Bits(want.x)) << q.name << ", (" << p.x << ", " << p.y << ", " << p.z << ")";
                EXPECT_EQ(Bits(got.y), Bits(want.y)) << q.name << ", (" << p.x << ", " << p.y << ", " << p.z << ")";
                EXPECT_EQ(Bits(got.z), Bits(want.z)) << q.name << ", (" << p.x << ", " << p.y << ", " << p.z << ")";
                ++compared;
            }
            rkFreeMatrix(m);
            rksSetCallTrace(0);
        }
    }
    // A fresh matrix is the identity, through the same product.
    const double identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    MatrixHandle m = rkNewMatrix();
    for (const Coord3d& p : points) {
        Coord3d want = TransformPoint(identity, p), got = rkCoord3dTransform(m, &p);
        EXPECT_EQ(Bits(got.x), Bits(want.x)) << "identity, (" << p.x << ", " << p.y << ", " << p.z << ")";
        EXPECT_EQ(Bits(got.z), Bits(want.z)) << "identity, (" << p.x << ", " << p.y << ", " << p.z << ")";
    }
    rkFreeMatrix(m);
    EXPECT_EQ(compared, 200 * 2 * 11);
    EXPECT_EQ(rksLiveMatrices(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// The equality as it was written: a test of finiteness, then the scale.
bool PlainClose(double a, double b)
{
    // This has to come before the test of finiteness, which would otherwise call two equal
    // infinities different. A NaN fails here and is turned away next, even against itself.
    if (a == b)
        return true;
    if (!std::isfinite(a) || !std::isfinite(b))
        return false;
    // The scale is never below 1, so the tolerance is 1e-9 absolute for small values and relative
    // above that. At 1e6 it is 1e-3: 1e6 + 1e-4 is equal to 1e6, and 1e6 + 1e-2 is not. For
    // DBL_MAX and -DBL_MAX the difference overflows to infinity and the comparison is false.
    double scale = std::fmax(std::fmax(std::fabs(a), std::fabs(b)), 1.0);
    return std::fabs(a - b) <= 1e-9 * scale;
}

TEST_F(StandinTest, TheEqualityIsItsPlainForm)
{
    const double values[] = {0,       -0.0,     1,       -1,       1 + 1e-9, 1 - 1e-9, 1 + 2e-9,  1e-300, -1e-300,
                             5e-324,  DBL_MAX,  -DBL_MAX, DBL_MAX * (1 - 1e-12), 1e300,  1e308,     1.7e308, INFINITY,
                             -INFINITY, NAN,    2e-9,    5e-10,    1e6,      1e6 + 1e-4, 1e6 + 1e-2};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    long compared = 0;
    for (double a : values)
        for (double b : values) {
            // The pair in each place, the others equal or not.
            for (int place = 0; place < 3; ++place) {
                // The other two coordinates are equal, so the answer rests on the one pair under
                // test, tried as x, y and z in turn.
                Coord3d p = {1, 2, 3}, q = {1, 2, 3};
                (&p.x)[place] = a;
                (&q.x)[place] = b;
                EXPECT_EQ(rkCoord3dEqual(&p, &q) != 0, PlainClose(a, b)) << a << " and " << b << " at " << place;
                ++compared;
            }
        }
    for (int i = 0; i < 20000; ++i) {
        // Even rounds differ by up to 3e-9 of the value and odd ones by up to 3e-9 outright, so
        // both fall on either side of the 1e-9 limit. For a large value the odd shift is lost in
        // rounding and b equals a.
        double a = unit(random) * std::pow(10.0, (int)(unit(random) * 300)), b = a * (1 + unit(random) * 3e-9);
        if (i % 2)
            b = a + unit(random) * 3e-9;
        // x and z carry the same pair and y is equal, so the expected answer is still that of the
        // single pair.
        Coord3d p = {a, a, a}, q = {b, a, b};
        EXPECT_EQ(rkCoord3dEqual(&p, &q) != 0, PlainClose(a, b)) << a << " and " << b;
        ++compared;
    }
    EXPECT_EQ(compared, 24 * 24 * 3 + 20000);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

} // namespace
