// Keeps a polygon's texture in place when its vertices move: the mapping
// from model space to texture space is taken from three corners of the
// polygon, completed to a parallelogram, and cached on the polygon as the
// tool's "Matrix" property for the length of one averaging pass.
//
// The three are the polygon's first three corners when they span a
// triangle; otherwise the first three consecutive corners, cyclically, that
// do; otherwise the best-conditioned three found in one more walk. Whether
// three corners span a triangle is judged by those three alone. A corner
// whose position or u,v is not a finite number takes no part.
#include "tool.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

static const char* const MATRIX_PROPERTY = "Matrix";

MatrixHandle GetPolygonTextureMatrix(RecordHandle poly, int* hostFailed)
{
    MatrixHandle m = (MatrixHandle)rkRecGetProperty(registeredTool, poly, MATRIX_PROPERTY);
    if (m != 0)
        return m;

    int32_t index = -1;
    if (rkGetAttList(poly, ATTR_POLY_TEXTURE, &index, 0) != 1)
        return 0;
    if (index < 0)
        return 0;

    Coord3d s0, s1, s2, s3, d0, d1, d2, d3;
    if (!GetPolygonMappingQuads(poly, &s0, &s1, &s2, &s3, &d0, &d1, &d2, &d3))
        return 0;

    // The host could not supply the matrix or keep it on its polygon: the
    // caller stops rather than let the texture slide.
    m = rkNewMatrix();
    if (m == 0) {
        *hostFailed = 1;
        return 0;
    }
    rkMatrixFormQuadToQuad(m, &s0, &s1, &s2, &s3, &d0, &d1, &d2, &d3);
    if (!rkRecPutProperty(registeredTool, poly, MATRIX_PROPERTY, m)) {
        rkFreeMatrix(m);
        *hostFailed = 1;
        return 0;
    }
    return m;
}

// A corner as the mapping sees it: its record, position and u,v.
typedef struct MappingCorner {
    RecordHandle vtx;
    Coord3d position;
    Coord3d texture;  // (u, v, 0)
} MappingCorner;

static void ReadCorner(RecordHandle vtx, MappingCorner* c)
{
    float u = 0.0f, v = 0.0f;
    c->vtx = vtx;
    rkGetVtxCoord(vtx, &c->position.x, &c->position.y, &c->position.z);
    rkGetAttList(vtx, ATTR_VERTEX_U, &u, ATTR_VERTEX_V, &v, 0);
    c->texture.x = (double)u;
    c->texture.y = (double)v;
    c->texture.z = 0.0;
}

static int IsFinitePoint(const Coord3d* p)
{
    return std::isfinite(p->x) && std::isfinite(p->y) && std::isfinite(p->z);
}

static int IsUsable(const MappingCorner* c)
{
    return IsFinitePoint(&c->position) && IsFinitePoint(&c->texture);
}

static double Component(const Coord3d* p, int k)
{
    return k == 0 ? p->x : k == 1 ? p->y : p->z;
}

// The module calls nothing but the host and the compiler's built-ins:
// these stand in for fmax, ilogb and ldexp.
static double Larger(double a, double b)
{
    return a > b ? a : b;
}

// 2^k for -1022 <= k <= 1023, from its bits.
static double PowerOfTwo(int k)
{
    uint64_t bits = (uint64_t)(k + 1023) << 52;
    double p;
    std::memcpy(&p, &bits, sizeof p);
    return p;
}

// The power of two that brings x, finite and above 0, to between 1 and 2
// (a subnormal x to below that).
static int ScaleFor(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return 1023 - (int)((bits >> 52) & 0x7ff);
}

// x times 2^k, in two steps that are exact.
static double Scaled(double x, int k)
{
    return x * PowerOfTwo(k / 2) * PowerOfTwo(k - k / 2);
}

// Whether the triangle a, b, c stands off a line by more than margin
// rounding steps of its largest coordinate: its height over its longest
// side against that. Sides are taken as halves and scaled by a power of
// two, so that nothing overflows and no bit is lost.
static int StandsOffALine(const Coord3d* a, const Coord3d* b, const Coord3d* c, double margin)
{
    const Coord3d* p[3] = {a, b, c};
    double side[3][3];
    double longest = 0.0, magnitude = 0.0;
    for (int i = 0; i < 3; ++i) {
        if (!IsFinitePoint(p[i]))
            return 0;
        for (int k = 0; k < 3; ++k) {
            side[i][k] = Component(p[(i + 1) % 3], k) * 0.5 - Component(p[i], k) * 0.5;
            longest = Larger(longest, std::fabs(side[i][k]));
            magnitude = Larger(magnitude, std::fabs(Component(p[i], k)) * 0.5);
        }
    }
    if (!(longest > 0.0))
        return 0;
    int scale = ScaleFor(longest);
    double length2 = 0.0;
    for (int i = 0; i < 3; ++i) {
        double l2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            side[i][k] = Scaled(side[i][k], scale);
            l2 += side[i][k] * side[i][k];
        }
        length2 = Larger(length2, l2);
    }
    double nx = side[0][1] * side[1][2] - side[0][2] * side[1][1];
    double ny = side[0][2] * side[1][0] - side[0][0] * side[1][2];
    double nz = side[0][0] * side[1][1] - side[0][1] * side[1][0];
    // height^2 = |n|^2 / length2, against (margin steps)^2; a step too
    // large to square is no triangle.
    double step = margin * DBL_EPSILON * Scaled(magnitude, scale);
    return (nx * nx + ny * ny + nz * nz) / length2 > step * step;
}

// Three corners span a triangle when they stand off a line by more than
// this many rounding steps: well above what rounding alone makes of
// corners on one line.
static const double SPAN_MARGIN = 16.0;

static int Spans(const MappingCorner c[3])
{
    return IsUsable(&c[0]) && IsUsable(&c[1]) && IsUsable(&c[2]) &&
           StandsOffALine(&c[0].position, &c[1].position, &c[2].position, SPAN_MARGIN);
}

// The largest coordinate difference of p from a, from halves.
static double HalfDistance(const Coord3d* a, const Coord3d* p)
{
    return Larger(std::fabs(p->x * 0.5 - a->x * 0.5),
                  Larger(std::fabs(p->y * 0.5 - a->y * 0.5), std::fabs(p->z * 0.5 - a->z * 0.5)));
}

// The square of twice the area of the triangle a, b, p, in units of 2^-scale
// of the half sides; with scale from the polygon's largest half distance
// from a, nothing overflows.
static double ScaledArea2(const Coord3d* a, const Coord3d* b, const Coord3d* p, int scale)
{
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = Scaled(Component(b, k) * 0.5 - Component(a, k) * 0.5, scale);
        e2[k] = Scaled(Component(p, k) * 0.5 - Component(a, k) * 0.5, scale);
    }
    double nx = e1[1] * e2[2] - e1[2] * e2[1], ny = e1[2] * e2[0] - e1[0] * e2[2], nz = e1[0] * e2[1] - e1[1] * e2[0];
    return nx * nx + ny * ny + nz * nz;
}

// For a polygon whose first three corners c do not span a triangle: the
// first consecutive three that do, or else the best-conditioned three: the
// first usable corner, the usable corner farthest from it, and the usable
// corner farthest from the line through the two. Where no three span, the
// first three stay, as long as every corner is usable: the polygon is a
// line or a point, and the host fits it. Returns 0 when there is no
// mapping.
static int FindSpanningCorners(int count, MappingCorner c[3])
{
    int allUsable = IsUsable(&c[0]) && IsUsable(&c[1]) && IsUsable(&c[2]);
    if (count == 3)
        return allUsable;
    MappingCorner w[3] = {c[0], c[1], c[2]};
    MappingCorner a = c[0], b = c[0];
    int haveA = 0;
    double farthest = 0.0;
    // Each corner comes to the front of the window once, so this meets
    // every corner.
    for (int start = 0; start < count; ++start) {
        if (start > 0) {
            w[0] = w[1];
            w[1] = w[2];
            ReadCorner(NextVertexCyclic(w[1].vtx), &w[2]);
            allUsable = allUsable && IsUsable(&w[2]);
            if (Spans(w)) {
                c[0] = w[0];
                c[1] = w[1];
                c[2] = w[2];
                return 1;
            }
        }
        if (!IsUsable(&w[0]))
            continue;
        if (!haveA) {
            a = w[0];
            haveA = 1;
        } else if (HalfDistance(&a.position, &w[0].position) > farthest) {
            farthest = HalfDistance(&a.position, &w[0].position);
            b = w[0];
        }
    }
    if (farthest > 0.0) {
        int scale = ScaleFor(farthest);
        MappingCorner best = a;
        double widest = 0.0;
        RecordHandle v = c[0].vtx;
        for (int i = 0; i < count; ++i, v = NextVertexCyclic(v)) {
            MappingCorner q;
            ReadCorner(v, &q);
            double area2 = IsUsable(&q) ? ScaledArea2(&a.position, &b.position, &q.position, scale) : 0.0;
            if (area2 > widest) {
                widest = area2;
                best = q;
            }
        }
        MappingCorner t[3] = {a, b, best};
        if (Spans(t)) {
            c[0] = a;
            c[1] = b;
            c[2] = best;
            return 1;
        }
    }
    return allUsable;
}

static Coord3d Midpoint(const Coord3d* a, const Coord3d* b)
{
    Coord3d m = {a->x * 0.5 + b->x * 0.5, a->y * 0.5 + b->y * 0.5, a->z * 0.5 + b->z * 0.5};
    return m;
}

// The quads of the corners c completed to parallelograms: S3 = S0 + (S2 -
// S1), D3 likewise. When S3 is out of range, the parallelogram of half the
// size at S0 instead, whose other corners are midpoints of the triangle's
// sides: always in range, and mapped alike.
static void CompleteMappingQuads(const MappingCorner c[3], Coord3d* s0, Coord3d* s1, Coord3d* s2, Coord3d* s3,
                                 Coord3d* d0, Coord3d* d1, Coord3d* d2, Coord3d* d3)
{
    *s0 = c[0].position;
    *s1 = c[1].position;
    *s2 = c[2].position;
    *d0 = c[0].texture;
    *d1 = c[1].texture;
    *d2 = c[2].texture;
    Vector3d side = rkMakeVectord(s1, s2);
    Coord3d corner = {s0->x + side.x, s0->y + side.y, s0->z + side.z};
    *s3 = corner;
    Vector3d texSide = rkMakeVectord(d1, d2);
    Coord3d texCorner = {d0->x + texSide.x, d0->y + texSide.y, d0->z + texSide.z};
    *d3 = texCorner;
    if (!IsFinitePoint(s3)) {
        *s1 = Midpoint(&c[0].position, &c[1].position);
        *s2 = Midpoint(&c[1].position, &c[2].position);
        *s3 = Midpoint(&c[0].position, &c[2].position);
        *d1 = Midpoint(&c[0].texture, &c[1].texture);
        *d2 = Midpoint(&c[1].texture, &c[2].texture);
        *d3 = Midpoint(&c[0].texture, &c[2].texture);
    }
}

int GetPolygonMappingQuads(RecordHandle poly, Coord3d* s0, Coord3d* s1, Coord3d* s2, Coord3d* s3, Coord3d* d0,
                           Coord3d* d1, Coord3d* d2, Coord3d* d3)
{
    int count = rkCountChild(poly);
    if (count < 3)
        return 0;
    // Only the first three corners are read unless they do not span.
    MappingCorner c[3];
    ReadCorner(rkGetChild(poly), &c[0]);
    ReadCorner(NextVertexCyclic(c[0].vtx), &c[1]);
    ReadCorner(NextVertexCyclic(c[1].vtx), &c[2]);
    if (!Spans(c) && !FindSpanningCorners(count, c))
        return 0;
    CompleteMappingQuads(c, s0, s1, s2, s3, d0, d1, d2, d3);
    return 1;
}

RecordHandle NextVertexCyclic(RecordHandle vtx)
{
    RecordHandle next = rkGetNext(vtx);
    if (next == 0)
        next = rkGetChild(rkGetParent(vtx));
    return next;
}

void ClearPolygonMatrixCache(RecordList list)
{
    rkResetRecList(list);
    RecordHandle v;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        RecordHandle poly = rkGetParent(v);
        MatrixHandle m = (MatrixHandle)rkRecGetProperty(registeredTool, poly, MATRIX_PROPERTY);
        if (m != 0) {
            rkRecDeleteProperty(registeredTool, poly, MATRIX_PROPERTY);
            rkFreeMatrix(m);
        }
    }
}
