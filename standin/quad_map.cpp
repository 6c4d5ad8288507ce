// The quad-to-quad map. Points are first projected orthogonally onto the
// source quad's best-fit plane; within that plane the map is affine when
// both quads are parallelograms and projective otherwise. Whatever the
// corners, the matrix comes out finite: a degenerate quad gets the
// least-squares affine fit instead.
#include "host.h"
#include "parallelogram_map.h"

#include <cmath>

namespace {

using quadmap::NARROW;
using quadmap::SAFE_HIGH;
using quadmap::SAFE_LOW;

struct Vec {
    double x, y, z;
};

Vec Sub(const Coord3d& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Component(const Vec& v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

// Centroid and principal axes of four points, the axes sorted by falling
// spread; spread[i] is the sum of squared distances along axis i.
struct Frame {
    Vec centre;
    Vec axis[3];
    double spread[3];
};

void SymmetricEigen(double a[3][3], double values[3], double vectors[3][3])
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            vectors[i][j] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        if (off == 0.0)
            break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0)
                    continue;
                double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    double vkp = vectors[k][p], vkq = vectors[k][q];
                    vectors[k][p] = c * vkp - s * vkq;
                    vectors[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    for (int i = 0; i < 3; ++i)
        values[i] = a[i][i];
}

Frame FitFrame(const Coord3d p[4])
{
    Frame f;
    f.centre = {(p[0].x + p[1].x + p[2].x + p[3].x) / 4, (p[0].y + p[1].y + p[2].y + p[3].y) / 4,
                (p[0].z + p[1].z + p[2].z + p[3].z) / 4};
    double cov[3][3] = {};
    for (int i = 0; i < 4; ++i) {
        Vec d = Sub(p[i], f.centre);
        double c[3] = {d.x, d.y, d.z};
        for (int r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s)
                cov[r][s] += c[r] * c[s];
    }
    double values[3], vectors[3][3];
    SymmetricEigen(cov, values, vectors);
    int order[3] = {0, 1, 2};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (values[order[j]] > values[order[i]])
                std::swap(order[i], order[j]);
    for (int i = 0; i < 3; ++i) {
        int k = order[i];
        f.axis[i] = {vectors[0][k], vectors[1][k], vectors[2][k]};
        f.spread[i] = values[k] > 0.0 ? values[k] : 0.0;
    }
    return f;
}

// How many of the frame's axes carry real extent: 0 for a point, 1 for a
// line, 2 for a plane, 3 for a quad that bends out of its plane.
int Rank(const Frame& f)
{
    const double magnitude = Dot(f.centre, f.centre);
    if (f.spread[0] <= 1e-24 * (magnitude > 1.0 ? magnitude : 1.0))
        return 0;
    if (f.spread[1] <= NARROW * f.spread[0])
        return 1;
    if (f.spread[2] <= NARROW * f.spread[0])
        return 2;
    return 3;
}

bool IsParallelogram(const Coord3d p[4], const Frame& f)
{
    double gx = p[0].x - p[1].x + p[2].x - p[3].x;
    double gy = p[0].y - p[1].y + p[2].y - p[3].y;
    double gz = p[0].z - p[1].z + p[2].z - p[3].z;
    return gx * gx + gy * gy + gz * gz <= 1e-18 * f.spread[0];
}

// M = (affine map from source-plane coordinates (a, b) to 3-D) composed with
// the projection onto that plane. jac[k] holds d(out k)/da and d(out k)/db.
void ComposeAffine(const Frame& src, int axes, const Vec& destCentre, const double jac[3][2], double m[4][4])
{
    for (int k = 0; k < 3; ++k) {
        Vec row = {0, 0, 0};
        for (int a = 0; a < axes; ++a) {
            row.x += jac[k][a] * src.axis[a].x;
            row.y += jac[k][a] * src.axis[a].y;
            row.z += jac[k][a] * src.axis[a].z;
        }
        m[k][0] = row.x;
        m[k][1] = row.y;
        m[k][2] = row.z;
        m[k][3] = Component(destCentre, k) - Dot(row, src.centre);
    }
    m[3][0] = m[3][1] = m[3][2] = 0.0;
    m[3][3] = 1.0;
}

// Least-squares affine fit over the source's real extent: exact for two
// parallelograms, and the best finite answer for degenerate quads.
void FitAffine(const Coord3d s[4], const Coord3d d[4], const Frame& src, double m[4][4])
{
    Vec dc = {(d[0].x + d[1].x + d[2].x + d[3].x) / 4, (d[0].y + d[1].y + d[2].y + d[3].y) / 4,
              (d[0].z + d[1].z + d[2].z + d[3].z) / 4};
    int rank = Rank(src);
    int axes = rank >= 2 ? 2 : rank;
    double coords[4][2] = {};
    double dd[4][3];
    for (int i = 0; i < 4; ++i) {
        Vec off = Sub(s[i], src.centre);
        for (int a = 0; a < axes; ++a)
            coords[i][a] = Dot(off, src.axis[a]);
        Vec doff = Sub(d[i], dc);
        dd[i][0] = doff.x;
        dd[i][1] = doff.y;
        dd[i][2] = doff.z;
    }
    double jac[3][2] = {};
    if (axes == 1) {
        double saa = 0;
        for (int i = 0; i < 4; ++i)
            saa += coords[i][0] * coords[i][0];
        for (int k = 0; k < 3; ++k) {
            double r = 0;
            for (int i = 0; i < 4; ++i)
                r += dd[i][k] * coords[i][0];
            jac[k][0] = r / saa;
        }
    } else if (axes == 2) {
        double saa = 0, sab = 0, sbb = 0;
        for (int i = 0; i < 4; ++i) {
            saa += coords[i][0] * coords[i][0];
            sab += coords[i][0] * coords[i][1];
            sbb += coords[i][1] * coords[i][1];
        }
        double det = saa * sbb - sab * sab;
        for (int k = 0; k < 3; ++k) {
            double ra = 0, rb = 0;
            for (int i = 0; i < 4; ++i) {
                ra += dd[i][k] * coords[i][0];
                rb += dd[i][k] * coords[i][1];
            }
            jac[k][0] = (ra * sbb - rb * sab) / det;
            jac[k][1] = (rb * saa - ra * sab) / det;
        }
    }
    ComposeAffine(src, axes, dc, jac, m);
}

// Solves the 8x8 system for the homography (h[8] = 1); false when it is
// too close to singular to trust.
bool SolveHomography(const double from[4][2], const double to[4][2], double h[9])
{
    double a[8][9] = {};
    for (int i = 0; i < 4; ++i) {
        double x = from[i][0], y = from[i][1], u = to[i][0], v = to[i][1];
        double r0[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
        double r1[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
        for (int j = 0; j < 9; ++j) {
            a[2 * i][j] = r0[j];
            a[2 * i + 1][j] = r1[j];
        }
    }
    for (int col = 0; col < 8; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 8; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        if (std::fabs(a[pivot][col]) < 1e-9)
            return false;
        for (int j = 0; j < 9; ++j)
            std::swap(a[col][j], a[pivot][j]);
        for (int r = 0; r < 8; ++r) {
            if (r == col)
                continue;
            double f = a[r][col] / a[col][col];
            for (int j = col; j < 9; ++j)
                a[r][j] -= f * a[col][j];
        }
    }
    for (int i = 0; i < 8; ++i)
        h[i] = a[i][8] / a[i][i];
    h[8] = 1.0;
    return true;
}

bool FitProjective(const Coord3d s[4], const Coord3d d[4], const Frame& src, double m[4][4])
{
    Frame dst = FitFrame(d);
    if (Rank(dst) != 2)
        return false;
    // Both sides in their own plane, scaled to unit size for conditioning.
    double ss = std::sqrt((src.spread[0] + src.spread[1]) / 4);
    double sd = std::sqrt((dst.spread[0] + dst.spread[1]) / 4);
    double from[4][2], to[4][2];
    for (int i = 0; i < 4; ++i) {
        Vec a = Sub(s[i], src.centre), b = Sub(d[i], dst.centre);
        from[i][0] = Dot(a, src.axis[0]) / ss;
        from[i][1] = Dot(a, src.axis[1]) / ss;
        to[i][0] = Dot(b, dst.axis[0]) / sd;
        to[i][1] = Dot(b, dst.axis[1]) / sd;
    }
    double h[9];
    if (!SolveHomography(from, to, h))
        return false;
    // A corner on or beyond the horizon would fold the quad through infinity.
    for (int i = 0; i < 4; ++i)
        if (h[6] * from[i][0] + h[7] * from[i][1] + 1.0 < 1e-6)
            return false;

    // q: 3-D point to normalised source-plane coordinates (a, b, 1).
    double q[3][4];
    for (int r = 0; r < 2; ++r) {
        const Vec& e = src.axis[r];
        q[r][0] = e.x / ss;
        q[r][1] = e.y / ss;
        q[r][2] = e.z / ss;
        q[r][3] = -Dot(e, src.centre) / ss;
    }
    q[2][0] = q[2][1] = q[2][2] = 0.0;
    q[2][3] = 1.0;
    // r: normalised destination-plane coordinates (a', b', w) back to 3-D.
    double r[4][3];
    for (int k = 0; k < 3; ++k) {
        r[k][0] = sd * Component(dst.axis[0], k);
        r[k][1] = sd * Component(dst.axis[1], k);
        r[k][2] = Component(dst.centre, k);
    }
    r[3][0] = r[3][1] = 0.0;
    r[3][2] = 1.0;

    double hq[3][4] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                hq[i][j] += h[i * 3 + k] * q[k][j];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            m[i][j] = 0.0;
            for (int k = 0; k < 3; ++k)
                m[i][j] += r[i][k] * hq[k][j];
            if (!std::isfinite(m[i][j]))
                return false;
        }
    return true;
}

} // namespace

namespace quadmap {

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
alignas(16) const __m128d FORM_CONSTANTS[4] = {
    {SAFE_LOW, SAFE_LOW}, {SAFE_HIGH, SAFE_HIGH}, {1e-18, 1e-18}, {-0.0, -0.0}};
#endif

// The common case in closed form: a source parallelogram with edges e1 =
// S1 - S0 and e2 = S3 - S0 that span a plane, and a parallelogram image.
// A point's (a, b) solve the normal equations of p - S0 = a e1 + b e2,
// which is the orthogonal projection onto the plane; its image is
// D0 + a (D1 - D0) + b (D3 - D0). Returns 1 when it formed m, 0 when the
// quads are not two such parallelograms, and -1 when a corner is not a
// number or the quads' size is out of the safe range.
int FitParallelograms(const Coord3d s[4], const Coord3d d[4], double m[4][4])
{
    Vec e1 = {s[1].x - s[0].x, s[1].y - s[0].y, s[1].z - s[0].z};
    Vec e2 = {s[3].x - s[0].x, s[3].y - s[0].y, s[3].z - s[0].z};
    double g11 = Dot(e1, e1), g12 = Dot(e1, e2), g22 = Dot(e2, e2);
    const double f1[3] = {d[1].x - d[0].x, d[1].y - d[0].y, d[1].z - d[0].z};
    const double f2[3] = {d[3].x - d[0].x, d[3].y - d[0].y, d[3].z - d[0].z};
    double dd1 = f1[0] * f1[0] + f1[1] * f1[1] + f1[2] * f1[2];
    double dd3 = f2[0] * f2[0] + f2[1] * f2[1] + f2[2] * f2[2];
    double gs = g11 + g22, gd = dd1 + dd3;
    double sg = s[0].x - s[1].x + s[2].x - s[3].x, sh = s[0].y - s[1].y + s[2].y - s[3].y,
           si = s[0].z - s[1].z + s[2].z - s[3].z;
    double dg = d[0].x - d[1].x + d[2].x - d[3].x, dh = d[0].y - d[1].y + d[2].y - d[3].y,
           di = d[0].z - d[1].z + d[2].z - d[3].z;
    // A texture that is one point has gd 0; so may one whose size underflows,
    // which then needs dg, dh, di exactly 0 to be a parallelogram.
    bool texturePoint = gd == 0.0 && dg == 0.0 && dh == 0.0 && di == 0.0;
    if (!(gs >= SAFE_LOW && gs <= SAFE_HIGH) || !((gd >= SAFE_LOW && gd <= SAFE_HIGH) || texturePoint))
        return -1;
    double sq = sg * sg + sh * sh + si * si, dq = dg * dg + dh * dh + di * di;
    // Not finite only when S2 or D2 is not: the other corners are in range.
    if (!std::isfinite(sq + dq))
        return -1;
    double det = g11 * g22 - g12 * g12;
    // Narrow: its width, area over length, under 1e-5 of its length.
    if (!(det > NARROW * gs * gs))
        return 0;
    if (sq > 1e-18 * gs || dq > 1e-18 * gd)
        return 0;
    // (a, b) = G^-1 (e1 . q, e2 . q), q = p - S0: rows of coefficients on p.
    Vec ra = {(g22 * e1.x - g12 * e2.x) / det, (g22 * e1.y - g12 * e2.y) / det, (g22 * e1.z - g12 * e2.z) / det};
    Vec rb = {(g11 * e2.x - g12 * e1.x) / det, (g11 * e2.y - g12 * e1.y) / det, (g11 * e2.z - g12 * e1.z) / det};
    Vec origin = {s[0].x, s[0].y, s[0].z};
    double a0 = -Dot(ra, origin), b0 = -Dot(rb, origin);
    const double d0[3] = {d[0].x, d[0].y, d[0].z};
    // In the safe range every entry is finite: a coordinate far from the
    // origin either varies, and then the quad is at least its rounding step
    // wide, or does not, and then its coefficient is exactly 0.
    for (int k = 0; k < 3; ++k) {
        m[k][0] = f1[k] * ra.x + f2[k] * rb.x;
        m[k][1] = f1[k] * ra.y + f2[k] * rb.y;
        m[k][2] = f1[k] * ra.z + f2[k] * rb.z;
        m[k][3] = d0[k] + f1[k] * a0 + f2[k] * b0;
    }
    m[3][0] = m[3][1] = m[3][2] = 0.0;
    m[3][3] = 1.0;
    return 1;
}

} // namespace quadmap

namespace {

using quadmap::FitParallelograms;

bool AllFinite(const Coord3d p[4])
{
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y) || !std::isfinite(p[i].z))
            return false;
    return true;
}

void SetIdentity(double m[4][4])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = i == j ? 1.0 : 0.0;
}

// Everything that is not two plain parallelograms.
void FitGeneral(const Coord3d s[4], const Coord3d d[4], double m[4][4])
{
    Frame src = FitFrame(s);
    if (Rank(src) >= 2 && !(IsParallelogram(s, src) && IsParallelogram(d, FitFrame(d))) &&
        FitProjective(s, d, src, m))
        return;
    FitAffine(s, d, src, m);
}

// Half the largest coordinate difference from p[0]; halved, so that it
// cannot overflow.
double HalfExtent(const Coord3d p[4])
{
    double e = 0.0;
    for (int i = 1; i < 4; ++i)
        e = std::fmax(e, std::fmax(std::fabs(p[i].x * 0.5 - p[0].x * 0.5),
                                   std::fmax(std::fabs(p[i].y * 0.5 - p[0].y * 0.5),
                                             std::fabs(p[i].z * 0.5 - p[0].z * 0.5))));
    return e;
}

// q[i] = (p[i] - p[0]) / 2^k, of a size between 1 and 2 (all 0 for a
// point); powers of two keep every bit.
int Normalise(const Coord3d p[4], Coord3d q[4])
{
    double half = HalfExtent(p);
    int e = half > 0.0 ? std::ilogb(half) : 0;
    for (int i = 0; i < 4; ++i)
        q[i] = {std::ldexp(p[i].x * 0.5 - p[0].x * 0.5, -e), std::ldexp(p[i].y * 0.5 - p[0].y * 0.5, -e),
                std::ldexp(p[i].z * 0.5 - p[0].z * 0.5, -e)};
    return e + 1;
}

bool Ordinary(double halfExtent)
{
    return halfExtent >= 0x1p-17 && halfExtent <= 0x1p15;
}

// Quads of extreme size, or far from the origin for their size, and
// corners that are not numbers: the map is formed on the quads moved to
// the origin and scaled to unit size, then carried back.
[[gnu::noinline]] void FormQuadToQuadSlow(const Coord3d s[4], const Coord3d d[4], double m[4][4], bool ordinaryScale)
{
    SetIdentity(m);
    // Corners that are not numbers leave the identity: there is nothing to fit.
    if (!AllFinite(s) || !AllFinite(d))
        return;
    double textureHalf = HalfExtent(d);
    if (ordinaryScale && Ordinary(HalfExtent(s)) && (textureHalf == 0.0 || Ordinary(textureHalf))) {
        FitGeneral(s, d, m);
        return;
    }
    Coord3d sn[4], dn[4];
    int ks = Normalise(s, sn), kd = Normalise(d, dn);
    double n[4][4];
    SetIdentity(n);
    if (FitParallelograms(sn, dn, n) != 1)
        FitGeneral(sn, dn, n);
    // m = Q n P, with P: p -> (p - S0) / 2^ks and Q: t -> D0 + 2^kd t.
    const double d0[3] = {d[0].x, d[0].y, d[0].z};
    const double s0[3] = {s[0].x, s[0].y, s[0].z};
    for (int i = 0; i < 4; ++i) {
        double shift = 0.0;
        for (int j = 0; j < 3; ++j) {
            m[i][j] = i < 3 ? std::ldexp(n[i][j], kd - ks) + d0[i] * std::ldexp(n[3][j], -ks) : std::ldexp(n[3][j], -ks);
            shift += m[i][j] * s0[j];
        }
        m[i][3] = (i < 3 ? std::ldexp(n[i][3], kd) + d0[i] * n[3][3] : n[3][3]) - shift;
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(m[i][j])) {
                // Beyond what a matrix can hold: every point goes to D0.
                SetIdentity(m);
                m[0][0] = m[1][1] = m[2][2] = 0.0;
                m[0][3] = d0[0];
                m[1][3] = d0[1];
                m[2][3] = d0[2];
                return;
            }
}

} // namespace

void FormQuadToQuad(const Coord3d s[4], const Coord3d d[4], double m[4][4])
{
    int fitted = FitParallelograms(s, d, m);
    if (fitted != 1)
        FormQuadToQuadSlow(s, d, m, fitted == 0);
}

Coord3d TransformPoint(const double m[4][4], const Coord3d& p)
{
    double out[4];
    for (int i = 0; i < 4; ++i)
        out[i] = m[i][0] * p.x + m[i][1] * p.y + m[i][2] * p.z + m[i][3];
    // Only a projective map has w other than 1; on its horizon w is 0 and
    // the point is left undivided rather than sent to infinity.
    double w = out[3] != 0.0 ? out[3] : 1.0;
    if (w == 1.0)
        return {out[0], out[1], out[2]};
    return {out[0] / w, out[1] / w, out[2] / w};
}
