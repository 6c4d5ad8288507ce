// The quad-to-quad map of two ordinary parallelograms, formed straight into
// a matrix slot's rows: the closed form of FitParallelograms (quad_map.cpp),
// every value by the same operations in the same order, two lanes at a time.
// Then the affine map of a point by those rows, with the bits of the full
// product (TransformPoint).
// An SSE2 lane rounds exactly as the scalar operation does, and the build
// keeps a * b + c two roundings (-ffp-contract=off), so each entry has the
// closed form's bits. It forms only what the closed form forms from sizes
// in its safe range (a texture that is one point is left to it); anything
// else it leaves to FormQuadToQuad.
#ifndef STANDIN_PARALLELOGRAM_MAP_H
#define STANDIN_PARALLELOGRAM_MAP_H

#include "rkapi.h"

#include <cstring>
#if defined(__GNUC__) && !defined(__clang__) && defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quadmap {

// A quad narrower than this part of its length counts as a line. It sits
// well above the rounding noise of the eigenvalues (about 1e-16 of the
// largest), which would otherwise pass for a width and blow the fit up.
constexpr double NARROW = 1e-10;  // on squared extents: 1e-5 on lengths

// Squared lengths within which the closed form neither overflows nor
// loses bits to underflow; anything else is first rescaled.
constexpr double SAFE_LOW = 0x1p-480;
constexpr double SAFE_HIGH = 0x1p480;

// The closed form on whole quads, in quad_map.cpp: 1 when it formed m, 0
// when the quads are not two such parallelograms, -1 when a corner is not
// a number or their size is out of the safe range.
int FitParallelograms(const Coord3d s[4], const Coord3d d[4], double m[4][4]);

#if defined(__GNUC__) && !defined(__clang__) && defined(__SSE2__)
constexpr bool HAS_LANES = true;

typedef double Pair __attribute__((vector_size(16)));
typedef long long PairIndex __attribute__((vector_size(16)));

#define RK_LANES_INLINE inline __attribute__((always_inline))
RK_LANES_INLINE Pair Both(double a) { return Pair{a, a}; }
RK_LANES_INLINE Pair Xy(const Coord3d* p)
{
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
RK_LANES_INLINE Pair Lows(Pair a, Pair b) { return __builtin_shuffle(a, b, PairIndex{0, 2}); }
RK_LANES_INLINE Pair Highs(Pair a, Pair b) { return __builtin_shuffle(a, b, PairIndex{1, 3}); }
RK_LANES_INLINE Pair Swap(Pair a) { return __builtin_shuffle(a, PairIndex{1, 0}); }
// Both lanes of a <= b <= c, and of d <= e.
RK_LANES_INLINE bool Within(Pair a, Pair b, Pair c, Pair d, Pair e)
{
    return _mm_movemask_pd(_mm_and_pd(_mm_and_pd(_mm_cmple_pd(a, b), _mm_cmple_pd(b, c)), _mm_cmple_pd(d, e))) == 3;
}

// True, with pairs[j] = (m[0][j], m[1][j]) and row2[j] = m[2][j], when
// FitParallelograms would form m (and give 1); false, writing nothing,
// otherwise. The names are FitParallelograms' own.
RK_LANES_INLINE bool FormParallelogramMap(const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                          const Coord3d* s3, const Coord3d* d0, const Coord3d* d1,
                                          const Coord3d* d2, const Coord3d* d3, double pairs[4][2], double row2[4])
{
    const Pair S0 = Xy(s0), S1 = Xy(s1), S2 = Xy(s2), S3 = Xy(s3);
    const Pair D0 = Xy(d0), D1 = Xy(d1), D2 = Xy(d2), D3 = Xy(d3);
    // (x, y) of e1, e2, f1, f2; (e1.z, e2.z) and (f1.z, f2.z).
    const Pair E1 = S1 - S0, E2 = S3 - S0, F1 = D1 - D0, F2 = D3 - D0;
    const Pair S0z = Both(s0->z);
    const Pair Ez = Pair{s1->z, s3->z} - S0z, Fz = Pair{d1->z, d3->z} - Both(d0->z);
    // (g11, g22), (dd1, dd3), then (gs, gd).
    const Pair Ex = Lows(E1, E2), Ey = Highs(E1, E2), Fx = Lows(F1, F2), Fy = Highs(F1, F2);
    const Pair G = (Ex * Ex + Ey * Ey) + Ez * Ez;
    const Pair Dd = (Fx * Fx + Fy * Fy) + Fz * Fz;
    const Pair E12 = E1 * E2;
    const double g12 = (E12[0] + E12[1]) + Ez[0] * Ez[1];
    const Pair Sizes = Lows(G, Dd) + Highs(G, Dd);
    // (sg, sh) and (dg, dh); then (sq, dq).
    const Pair Sg = ((S0 - S1) + S2) - S3, Dg = ((D0 - D1) + D2) - D3;
    const Pair Gz = {((s0->z - s1->z) + s2->z) - s3->z, ((d0->z - d1->z) + d2->z) - d3->z};
    const Pair Gx = Lows(Sg, Dg), Gy = Highs(Sg, Dg);
    const Pair Off = (Gx * Gx + Gy * Gy) + Gz * Gz;
    const double det = G[0] * G[1] - g12 * g12;
    // Where these hold, every test of the closed form passes: sq and dq are
    // then finite, and so is their sum.
    const Pair low = {SAFE_LOW, SAFE_LOW}, high = {SAFE_HIGH, SAFE_HIGH}, flat = {1e-18, 1e-18};
    if (!Within(low, Sizes, high, Off, flat * Sizes) ||
        !(det > NARROW * Sizes[0] * Sizes[0]))
        return false;
    // (ra.x, ra.y), (rb.x, rb.y), (ra.z, rb.z); then (ra.x, rb.x), (ra.y, rb.y)
    // and (a0, b0).
    const Pair G12 = Both(g12), Det = Both(det);
    const Pair Ra = (Both(G[1]) * E1 - G12 * E2) / Det;
    const Pair Rb = (Both(G[0]) * E2 - G12 * E1) / Det;
    const Pair Rz = (Swap(G) * Ez - G12 * Swap(Ez)) / Det;
    const Pair Rx = Lows(Ra, Rb), Ry = Highs(Ra, Rb);
    const Pair R0 = -((Rx * Both(S0[0]) + Ry * Both(S0[1])) + Rz * S0z);
    // m[k][j] = f1[k] * ra_j + f2[k] * rb_j, and m[k][3] = (d0[k] + f1[k] a0) + f2[k] b0.
    const Pair P0 = F1 * Both(Rx[0]) + F2 * Both(Rx[1]);
    const Pair P1 = F1 * Both(Ry[0]) + F2 * Both(Ry[1]);
    const Pair P2 = F1 * Both(Rz[0]) + F2 * Both(Rz[1]);
    const Pair P3 = (D0 + F1 * Both(R0[0])) + F2 * Both(R0[1]);
    // Row 2 two columns at a time; -0 adds nothing to any value, so column 2
    // takes no d0.z.
    const Pair T0 = Fz * Rx, T1 = Fz * Ry, T2 = Fz * Rz, T3 = Fz * R0;
    const Pair Q01 = Lows(T0, T1) + Highs(T0, T1);
    const Pair Q23 = (Lows(T2, T3) + Pair{-0.0, d0->z}) + Highs(T2, T3);
    std::memcpy(pairs[0], &P0, sizeof P0);
    std::memcpy(pairs[1], &P1, sizeof P1);
    std::memcpy(pairs[2], &P2, sizeof P2);
    std::memcpy(pairs[3], &P3, sizeof P3);
    std::memcpy(row2, &Q01, sizeof Q01);
    std::memcpy(row2 + 2, &Q23, sizeof Q23);
    return true;
}

// Rows 0 and 1 of column j.
RK_LANES_INLINE Pair Column(const double pairs[4][2], int j)
{
    Pair c;
    std::memcpy(&c, pairs[j], sizeof c);
    return c;
}

// The affine map with rows 0 and 1 in pairs (as above) and row 2 in row2,
// at p: true with q, false where it takes the full product. Rows 0 and 1
// in the lanes of one product; row 2 in the low lane of a second, whose
// high lane is 0 x + 0 y + 0 z + 0: +0 for a finite point, not a number for
// any other. An affine map of a finite point has w exactly 1, so three
// rows give the full product's bits.
RK_LANES_INLINE bool TransformAffine(const double pairs[4][2], const double row2[4], const Coord3d* p, Coord3d* q)
{
    const Pair x = Both(p->x), y = Both(p->y), z = Both(p->z);
    const Pair rows01 = ((Column(pairs, 0) * x + Column(pairs, 1) * y) + Column(pairs, 2) * z) + Column(pairs, 3);
    const Pair r2 = ((Pair{row2[0], 0} * x + Pair{row2[1], 0} * y) + Pair{row2[2], 0} * z) + Pair{row2[3], 0};
    if (r2[1] != r2[1])
        return false;
    *q = Coord3d{rows01[0], rows01[1], r2[0]};
    return true;
}
#undef RK_LANES_INLINE
#else
constexpr bool HAS_LANES = false;

// The same, one value at a time.
inline bool TransformAffine(const double pairs[4][2], const double row2[4], const Coord3d* p, Coord3d* q)
{
    const double x = p->x, y = p->y, z = p->z;
    if (!((x - x) + (y - y) + (z - z) == 0.0))
        return false;
    const double(*c)[2] = pairs;
    *q = Coord3d{c[0][0] * x + c[1][0] * y + c[2][0] * z + c[3][0], c[0][1] * x + c[1][1] * y + c[2][1] * z + c[3][1],
                 row2[0] * x + row2[1] * y + row2[2] * z + row2[3]};
    return true;
}
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define RK_AVX_INLINE inline __attribute__((always_inline, target("avx")))
// TransformAffine in AVX. Rows 0 and 1 as there. Row 2's first two
// products side by side, then its sum in order. A point that is not finite
// makes row 2 not finite (0 times it is not a number, anything else times
// it infinite or not a number), and so does a row that overflows: both
// take the full product, which for the second gives these same bits.
RK_AVX_INLINE bool TransformAffineAvx(const double pairs[4][2], const double row2[4], const Coord3d* p, Coord3d* q)
{
    typedef double Pair __attribute__((vector_size(16)));
    const Pair x = _mm_loaddup_pd(&p->x), y = _mm_loaddup_pd(&p->y), z = _mm_loaddup_pd(&p->z);
    const Pair rows01 = ((_mm_loadu_pd(pairs[0]) * x + _mm_loadu_pd(pairs[1]) * y) + _mm_loadu_pd(pairs[2]) * z) +
                        _mm_loadu_pd(pairs[3]);
    const Pair xy = _mm_loadu_pd(&p->x) * _mm_loadu_pd(row2);
    const double r2 = (_mm_hadd_pd(xy, xy)[0] + row2[2] * z[0]) + row2[3];
    const double spread = r2 - r2;
    if (spread != spread)
        return false;
    *q = Coord3d{rows01[0], rows01[1], r2};
    return true;
}

// SAFE_LOW, SAFE_HIGH, the flatness bound 1e-18 and -0, two of each, in
// quad_map.cpp: out of sight here, so that the operations read them from
// memory rather than first spread each from one value.
extern const __m128d FORM_CONSTANTS[4] __attribute__((visibility("hidden")));

// FormParallelogramMap for the AVX build, in the same two lanes (wider
// vectors cost the run more time than the operations they save): every
// value by the same operations on the same operands as there, a product or
// a sum at times with its operands the other way round, which for numbers
// is the same value (and numbers are all the fast path has). Pair sums are
// one horizontal add, and the rows' coefficients are formed a coordinate at
// a time, (ra.x, rb.x) and so on, as the columns want them. The rows go out
// through rows(), once the map is known, as twelve values in a row.
template <typename Rows>
RK_AVX_INLINE bool FormParallelogramMapAvx(const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                           const Coord3d* s3, const Coord3d* d0, const Coord3d* d1,
                                           const Coord3d* d2, const Coord3d* d3, Rows rows)
{
    typedef double Pair __attribute__((vector_size(16)));
    typedef long long PairIndex __attribute__((vector_size(16)));
    auto swap = [](Pair v) { return __builtin_shuffle(v, PairIndex{1, 0}); };
    auto lows = [](Pair a, Pair b) { return __builtin_shuffle(a, b, PairIndex{0, 2}); };
    auto highs = [](Pair a, Pair b) { return __builtin_shuffle(a, b, PairIndex{1, 3}); };
    const Pair S0 = _mm_loadu_pd(&s0->x), S1 = _mm_loadu_pd(&s1->x), S2 = _mm_loadu_pd(&s2->x),
               S3 = _mm_loadu_pd(&s3->x);
    const Pair D0 = _mm_loadu_pd(&d0->x), D1 = _mm_loadu_pd(&d1->x), D2 = _mm_loadu_pd(&d2->x),
               D3 = _mm_loadu_pd(&d3->x);
    // (x, y) of e1, e2, f1, f2; (e1.z, e2.z) and (f1.z, f2.z).
    const Pair E1 = S1 - S0, E2 = S3 - S0, F1 = D1 - D0, F2 = D3 - D0;
    const Pair S0z = _mm_loaddup_pd(&s0->z), D0z = _mm_loaddup_pd(&d0->z);
    const Pair Ez = Pair(_mm_loadh_pd(_mm_load_sd(&s1->z), &s3->z)) - S0z;
    const Pair Fz = Pair(_mm_loadh_pd(_mm_load_sd(&d1->z), &d3->z)) - D0z;
    // (g11, g22), (dd1, dd3), then (gs, gd); g12 in both lanes.
    const Pair G = Pair(_mm_hadd_pd(E1 * E1, E2 * E2)) + Ez * Ez;
    const Pair Dd = Pair(_mm_hadd_pd(F1 * F1, F2 * F2)) + Fz * Fz;
    const Pair Sizes = _mm_hadd_pd(G, Dd);
    const Pair E12 = E1 * E2;
    const Pair G12 = Pair(_mm_hadd_pd(E12, E12)) + Ez * swap(Ez);
    // (sg, sh) and (dg, dh); then (sq, dq).
    const Pair Sg = ((S0 - S1) + S2) - S3, Dg = ((D0 - D1) + D2) - D3;
    const Pair Gz = {((s0->z - s1->z) + s2->z) - s3->z, ((d0->z - d1->z) + d2->z) - d3->z};
    const Pair Off = Pair(_mm_hadd_pd(Sg * Sg, Dg * Dg)) + Gz * Gz;
    // det in both lanes (g11 g22 or g22 g11: the same value).
    const Pair G2211 = swap(G);
    const Pair Det = G * G2211 - G12 * G12;
    const double det = Det[0];
    // Where these hold, every test of the closed form passes (see
    // FormParallelogramMap); both lanes' sign bits tell.
    const Pair within = _mm_and_pd(_mm_and_pd(_mm_cmp_pd(Sizes, FORM_CONSTANTS[0], _CMP_GE_OQ),
                                              _mm_cmp_pd(Sizes, FORM_CONSTANTS[1], _CMP_LE_OQ)),
                                   _mm_cmp_pd(Off, Sizes * Pair(FORM_CONSTANTS[2]), _CMP_LE_OQ));
    if (!_mm_testc_pd(within, FORM_CONSTANTS[3]) || !(det > NARROW * Sizes[0] * Sizes[0]))
        return false;
    // (ra.x, rb.x), (ra.y, rb.y), (ra.z, rb.z), with ra = (g22 e1 - g12 e2) / det
    // and rb = (g11 e2 - g12 e1) / det; then (a0, b0).
    const Pair Ex = lows(E1, E2), Ey = highs(E1, E2);
    const Pair Rx = (G2211 * Ex - G12 * swap(Ex)) / Det;
    const Pair Ry = (G2211 * Ey - G12 * swap(Ey)) / Det;
    const Pair Rz = (G2211 * Ez - G12 * swap(Ez)) / Det;
    const Pair R0 = _mm_xor_pd((Rx * Pair(_mm_loaddup_pd(&s0->x)) + Ry * Pair(_mm_loaddup_pd(&s0->y))) + Rz * S0z,
                               FORM_CONSTANTS[3]);
    // m[k][j] = f1[k] ra_j + f2[k] rb_j, and m[k][3] = (d0[k] + f1[k] a0) + f2[k] b0:
    // each the sum of a pair of products, (f1[k], f2[k]) times (ra_j, rb_j),
    // the first with d0[k] added (-0, added to the second, changes nothing).
    const Pair Fx = lows(F1, F2), Fy = highs(F1, F2);
    const Pair Neg0 = FORM_CONSTANTS[3];
    const Pair P0 = _mm_hadd_pd(Fx * Rx, Fy * Rx);
    const Pair P1 = _mm_hadd_pd(Fx * Ry, Fy * Ry);
    const Pair P2 = _mm_hadd_pd(Fx * Rz, Fy * Rz);
    const Pair P3 = _mm_hadd_pd(Fx * R0 + Pair(_mm_blend_pd(D0, Neg0, 0x2)), Fy * R0 + Pair(_mm_unpackhi_pd(D0, Neg0)));
    const Pair Q01 = _mm_hadd_pd(Fz * Rx, Fz * Ry);
    const Pair Q23 = _mm_hadd_pd(Fz * Rz, Fz * R0 + Pair(_mm_blend_pd(D0z, Neg0, 0x2)));
    double* out = rows();
    if (out == nullptr)
        return false;
    _mm_storeu_pd(out, P0);
    _mm_storeu_pd(out + 2, P1);
    _mm_storeu_pd(out + 4, P2);
    _mm_storeu_pd(out + 6, P3);
    _mm_storeu_pd(out + 8, Q01);
    _mm_storeu_pd(out + 10, Q23);
    return true;
}
#undef RK_AVX_INLINE
#endif

#if !(defined(__GNUC__) && !defined(__clang__) && defined(__SSE2__))

// Without the lanes every quad takes FormQuadToQuad.
inline bool FormParallelogramMap(const Coord3d*, const Coord3d*, const Coord3d*, const Coord3d*, const Coord3d*,
                                 const Coord3d*, const Coord3d*, const Coord3d*, double[4][2], double[4])
{
    return false;
}
#endif

} // namespace quadmap

#endif
