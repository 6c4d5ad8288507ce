// Keeps a polygon's texture in place when its vertices move: the mapping
// from model space to texture space is taken from three corners of the
// polygon, completed to a parallelogram, and cached on the polygon as the
// tool's "Matrix" property for the length of one averaging pass. The pass
// that moves the vertices is here as well, so that a polygon's matrix is
// formed inline in it, with no call of its own.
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

// The polygon's matrix, for the length of one pass.
static const char MATRIX_PROPERTY[] = "Matrix";

// A corner as the walks see it: its position and u,v.
typedef struct MappingCorner {
    Coord3d position;
    Coord3d texture;  // (u, v, 0)
} MappingCorner;

// The source quad and the texture quad of a polygon's matrix: corners 0 to
// 2 read from the polygon into their places, 3 made from them.
typedef struct MappingQuads {
    Coord3d position[4];
    Coord3d texture[4];  // (u, v, 0)
    // Where a walk for other corners starts: the polygon's corner count and
    // the records of corners 0 and 2, kept here so that the common path
    // holds no register for them.
    int count;
    RecordHandle first, third;
} MappingQuads;

// Where the host writes the u,v of up to four corners, the caller's, so that
// each corner has its own and no address is kept across calls. Each row is
// set to 0 in one store before the first corner is read: a corner the host
// gives no u or v has 0. The u and v of a corner are kept apart, so that each is
// read back as the host wrote it: one load of both would wait for both
// stores to reach the cache, on every corner.
typedef struct HostUv {
    float u[4];
    float v[4];
} HostUv;

static void ReadCorner(RecordHandle vtx, Coord3d* position, Coord3d* texture, HostUv* uv, int k)
{
    rkGetVtxCoord(vtx, &position->x, &position->y, &position->z);
    rkGetAttList(vtx, ATTR_VERTEX_U, &uv->u[k], ATTR_VERTEX_V, &uv->v[k], 0);
    texture->x = (double)uv->u[k];
    texture->y = (double)uv->v[k];
    texture->z = 0.0;
}

// x * 0 is 0 for a finite x and not a number otherwise, and a sum keeps
// the not-a-number: one compare in place of a test per coordinate.
static int IsFinitePoint(const Coord3d* p)
{
    return p->x * 0.0 + p->y * 0.0 + p->z * 0.0 == 0.0;
}

// 0 when the corner's u,v are finite, not a number otherwise. The
// texture's z is 0 from ReadCorner, so only u and v are looked at.
static double TextureNotFiniteMark(const Coord3d* t)
{
    return t->x * 0.0 + t->y * 0.0;
}

// The same for three corners' u,v at once: each is a float widened
// (ReadCorner), so that their sum is under 2^131, finite exactly when each
// is. The last corner's come first, as they are at hand.
static double TexturesNotFiniteMark(const Coord3d* ta, const Coord3d* tb, const Coord3d* tc)
{
    return (tc->x + tc->y + ta->x + ta->y + tb->x + tb->y) * 0.0;
}

static double PositionNotFiniteMark(const Coord3d* p)
{
    return p->x * 0.0 + p->y * 0.0 + p->z * 0.0;
}

static int IsUsable(const MappingCorner* c)
{
    return PositionNotFiniteMark(&c->position) + TextureNotFiniteMark(&c->texture) == 0.0;
}

static double Component(const Coord3d* p, int k)
{
    return k == 0 ? p->x : k == 1 ? p->y : p->z;
}

// The module calls nothing but the host and the compiler's built-ins:
// these stand in for fmax, fmin, ilogb and ldexp.
static double Larger(double a, double b)
{
    return a > b ? a : b;
}

static double Smaller(double a, double b)
{
    return a < b ? a : b;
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

static Coord3d Times(Coord3d v, double factor)
{
    Coord3d s = {v.x * factor, v.y * factor, v.z * factor};
    return s;
}

static Coord3d Half(const Coord3d* p)
{
    Coord3d h = {p->x * 0.5, p->y * 0.5, p->z * 0.5};
    return h;
}

// to - from.
static Coord3d Difference(Coord3d from, Coord3d to)
{
    Coord3d d = {to.x - from.x, to.y - from.y, to.z - from.z};
    return d;
}

static double LargestMagnitude(Coord3d v)
{
    return Larger(std::fabs(v.x), Larger(std::fabs(v.y), std::fabs(v.z)));
}

static double Length2(Coord3d v)
{
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

static Coord3d Cross(Coord3d a, Coord3d b)
{
    Coord3d n = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return n;
}

// The largest |coordinate| of a, b and c, as the larger of their largest
// and minus their smallest, which needs no |x|. Where none is not a
// number, both are the same in any order, and this is exactly the largest
// |coordinate| (0 - low is -low, but +0 for a zero low, so that zeros give
// +0), infinite when one is.
static inline double LargestCoordinate(const Coord3d* a, const Coord3d* b, const Coord3d* c)
{
    const double x[9] = {a->x, a->y, a->z, b->x, b->y, b->z, c->x, c->y, c->z};
    double high = x[0], low = x[0];
    // Unrolled, and this and the other short steps of the common path
    // inline, at -O2 too: the build the packages ship.
#pragma GCC unroll 8
    for (int k = 1; k < 9; ++k) {
        high = Larger(high, x[k]);
        low = Smaller(low, x[k]);
    }
    return Larger(high, 0.0 - low);
}

// Whether the triangle a, b, c, all finite, stands off a line by more than
// margin rounding steps of its largest coordinate: its height over its
// longest side against that. Sides are taken as halves and scaled by a
// power of two, so that nothing overflows and no bit is lost. The largest
// of values that are neither negative nor not a number is the same in any
// order, so the maxima are taken in whatever order reads best. magnitude
// is the largest half coordinate. Not static, so that it stays out of
// line and the quick test before it keeps nothing for it.
int StandsOffALineScaled(const Coord3d* a, const Coord3d* b, const Coord3d* c, double magnitude, double margin);
int StandsOffALineScaled(const Coord3d* a, const Coord3d* b, const Coord3d* c, double magnitude, double margin)
{
    Coord3d ha = Half(a), hb = Half(b), hc = Half(c);
    Coord3d side0 = Difference(ha, hb), side1 = Difference(hb, hc), side2 = Difference(hc, ha);
    double longest = Larger(LargestMagnitude(side0), Larger(LargestMagnitude(side1), LargestMagnitude(side2)));
    if (!(longest > 0.0))
        return 0;
    int scale = ScaleFor(longest);
    if (scale >= 0) {
        // Scaled(x, scale) in one step: a power of two up is exact, or
        // overflows in one step as in two.
        double factor = PowerOfTwo(scale);
        side0 = Times(side0, factor);
        side1 = Times(side1, factor);
        side2 = Times(side2, factor);
        magnitude *= factor;
    } else {
        // Scaled(x, scale), its two steps made once for all.
        double first = PowerOfTwo(scale / 2), second = PowerOfTwo(scale - scale / 2);
        side0 = Times(Times(side0, first), second);
        side1 = Times(Times(side1, first), second);
        side2 = Times(Times(side2, first), second);
        magnitude = magnitude * first * second;
    }
    double length2 = Larger(Length2(side0), Larger(Length2(side1), Length2(side2)));
    // height^2 = |n|^2 / length2, against (margin steps)^2; a step too
    // large to square is no triangle.
    double step = margin * DBL_EPSILON * magnitude;
    return Length2(Cross(side0, side1)) / length2 > step * step;
}

// Whether the triangle a, b, c, with M its largest |coordinate|, is so far
// off a line that StandsOffALineScaled, given m = M/2, must say yes, for
// margin <= 16: |n|^2 >= 2^-76 M^4, n = (b - a) x (c - b), 2^-199 <= M <=
// 2^201. Within that range nothing here overflows, and what underflows is
// under 2^-600 of what counts; n is formed before the range is looked at,
// which leaves the compiler fewer values to keep. In the units
// StandsOffALineScaled scales to, m is 1/2 or more and each side coordinate
// of the halves under 2; the sides here are twice those, each rounded once,
// so that n / 4 here and n there are within 2^-48 of the exact n of the
// halves, and here at least 2^-40: height^2 = |n|^2 / length2 there is above
// 2^-80 m^4, more than the (16 steps)^2 = 2^-96 m^2 it is measured against.
// Most triangles are: the halves, the scaling and the third side are then
// not needed.
static inline int ClearlyOffALine(const Coord3d* a, const Coord3d* b, const Coord3d* c, double largest, double margin)
{
    Coord3d side0 = Difference(*a, *b), side1 = Difference(*b, *c);
    double n2 = Length2(Cross(side0, side1)), l2 = largest * largest;
    return margin <= 16.0 && largest >= 0x1p-199 && largest <= 0x1p201 && n2 >= 0x1p-76 * (l2 * l2);
}

// Three corners span a triangle when they stand off a line by more than
// this many rounding steps: well above what rounding alone makes of
// corners on one line.
static const double SPAN_MARGIN = 16.0;

// Whether the corners at a, b, c with u,v ta, tb, tc span, where the quick
// test has said no; largest is as Spans has it. Not static, so that it
// stays out of line.
int SpansCarefully(const Coord3d* a, const Coord3d* b, const Coord3d* c, const Coord3d* ta, const Coord3d* tb,
                   const Coord3d* tc, double largest);
int SpansCarefully(const Coord3d* a, const Coord3d* b, const Coord3d* c, const Coord3d* ta, const Coord3d* tb,
                   const Coord3d* tc, double largest)
{
    // With every coordinate and u,v finite, largest is the largest
    // |coordinate|; halving keeps order: half of it is the largest of their
    // halves.
    return TextureNotFiniteMark(ta) + TextureNotFiniteMark(tb) + TextureNotFiniteMark(tc) == 0.0 &&
           PositionNotFiniteMark(a) + PositionNotFiniteMark(b) + PositionNotFiniteMark(c) == 0.0 &&
           StandsOffALineScaled(a, b, c, largest * 0.5, SPAN_MARGIN);
}

// A u,v that is not finite makes largest not a number, and a position that
// is not finite makes it infinite, or n not a number: the quick test says
// no to either, and it is looked at after.
static inline double SpanLargest(const Coord3d* a, const Coord3d* b, const Coord3d* c, const Coord3d* ta,
                                 const Coord3d* tb, const Coord3d* tc)
{
    return LargestCoordinate(a, b, c) + TexturesNotFiniteMark(ta, tb, tc);
}

static int Spans(const MappingCorner c[3])
{
    const Coord3d *a = &c[0].position, *b = &c[1].position, *p = &c[2].position;
    double largest = SpanLargest(a, b, p, &c[0].texture, &c[1].texture, &c[2].texture);
    return ClearlyOffALine(a, b, p, largest, SPAN_MARGIN) ||
           SpansCarefully(a, b, p, &c[0].texture, &c[1].texture, &c[2].texture, largest);
}

static RecordHandle NextVertexCyclic(RecordHandle vtx)
{
    RecordHandle next = rkGetNext(vtx);
    if (next == 0)
        next = rkGetChild(rkGetParent(vtx));
    return next;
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
// mapping. The walks start from the records of c's first and last corner.
static int FindOtherCorners(int count, RecordHandle first, RecordHandle third, MappingCorner c[3])
{
    int allUsable = IsUsable(&c[0]) && IsUsable(&c[1]) && IsUsable(&c[2]);
    if (count == 3)
        return allUsable;
    MappingCorner w[3] = {c[0], c[1], c[2]};
    RecordHandle last = third;  // w[2]'s
    MappingCorner a = c[0], b = c[0];
    int haveA = 0;
    double farthest = 0.0;
    // Each corner comes to the front of the window once, so this meets
    // every corner.
    for (int start = 0; start < count; ++start) {
        if (start > 0) {
            w[0] = w[1];
            w[1] = w[2];
            last = NextVertexCyclic(last);
            HostUv uv = {{0.0f}, {0.0f}};
            ReadCorner(last, &w[2].position, &w[2].texture, &uv, 0);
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
        RecordHandle v = first;
        for (int i = 0; i < count; ++i, v = NextVertexCyclic(v)) {
            MappingCorner q;
            HostUv uv = {{0.0f}, {0.0f}};
            ReadCorner(v, &q.position, &q.texture, &uv, 0);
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

// The three corners q holds, read from the records q->first to q->third,
// where the quick test has said no: whether they span after all, or else
// the three FindOtherCorners takes, in their place. 0 when there is no
// mapping. Not static, so that the common path keeps nothing for it.
int FindSpanningCorners(MappingQuads* q, double largest);
int FindSpanningCorners(MappingQuads* q, double largest)
{
    Coord3d *p = q->position, *t = q->texture;
    if (SpansCarefully(&p[0], &p[1], &p[2], &t[0], &t[1], &t[2], largest))
        return 1;
    MappingCorner c[3];
    for (int k = 0; k < 3; ++k) {
        c[k].position = p[k];
        c[k].texture = t[k];
    }
    if (!FindOtherCorners(q->count, q->first, q->third, c))
        return 0;
    for (int k = 0; k < 3; ++k) {
        p[k] = c[k].position;
        t[k] = c[k].texture;
    }
    return 1;
}

static Coord3d Midpoint(const Coord3d* a, const Coord3d* b)
{
    Coord3d m = {a->x * 0.5 + b->x * 0.5, a->y * 0.5 + b->y * 0.5, a->z * 0.5 + b->z * 0.5};
    return m;
}

// The corners 0 to 2 of q completed to parallelograms in place: S3 = S0 +
// (S2 - S1), D3 likewise.
static inline void CompleteMappingQuads(MappingQuads* q)
{
    Coord3d *p = q->position, *t = q->texture;
    Vector3d side = rkMakeVectord(&p[1], &p[2]);
    Coord3d corner = {p[0].x + side.x, p[0].y + side.y, p[0].z + side.z};
    p[3] = corner;
    Vector3d texSide = rkMakeVectord(&t[1], &t[2]);
    Coord3d texCorner = {t[0].x + texSide.x, t[0].y + texSide.y, t[0].z + texSide.z};
    t[3] = texCorner;
}

// When S3 is out of range, the parallelogram of half the size at S0
// instead, whose other corners are midpoints of the triangle's sides:
// always in range, and mapped alike. The midpoints are written from the
// last back, each after the last corner it reads.
static void KeepMappingQuadsInRange(MappingQuads* q)
{
    Coord3d *p = q->position, *t = q->texture;
    if (!IsFinitePoint(&p[3])) {
        p[3] = Midpoint(&p[0], &p[2]);
        p[2] = Midpoint(&p[1], &p[2]);
        p[1] = Midpoint(&p[0], &p[1]);
        t[3] = Midpoint(&t[0], &t[2]);
        t[2] = Midpoint(&t[1], &t[2]);
        t[1] = Midpoint(&t[0], &t[1]);
    }
}

// The source quad (the positions of q) and the texture quad (their u,v)
// that the polygon's matrix takes one onto the other; 0 when there is no
// mapping.
static int GetPolygonMappingQuads(RecordHandle poly, MappingQuads* q)
{
    q->count = rkCountChild(poly);
    if (q->count < 3)
        return 0;
    Coord3d *p = q->position, *t = q->texture;
    // Only the first three corners are read unless they do not span.
    RecordHandle first = q->first = rkGetChild(poly);
    HostUv uv = {{0.0f}, {0.0f}};
    ReadCorner(first, &p[0], &t[0], &uv, 0);
    RecordHandle second = NextVertexCyclic(first);
    ReadCorner(second, &p[1], &t[1], &uv, 1);
    RecordHandle third = q->third = NextVertexCyclic(second);
    ReadCorner(third, &p[2], &t[2], &uv, 2);
    double largest = SpanLargest(&p[0], &p[1], &p[2], &t[0], &t[1], &t[2]);
    if (ClearlyOffALine(&p[0], &p[1], &p[2], largest, SPAN_MARGIN)) {
        // Every coordinate is then within 2^201: the host's S2 - S1 is
        // within 2^202 and S3 within 2^203, in range.
        CompleteMappingQuads(q);
        return 1;
    }
    if (!FindSpanningCorners(q, largest))
        return 0;
    CompleteMappingQuads(q);
    KeepMappingQuadsInRange(q);
    return 1;
}

// The polygon has no matrix yet: form it and keep it on the polygon as
// tool's property. *hostFailed is set when the host could not supply the
// matrix or keep it: the caller stops rather than let the texture slide.
static MatrixHandle FormPolygonTextureMatrix(ToolHandle tool, RecordHandle poly, int* hostFailed)
{
    int32_t index = -1;
    if (rkGetAttList(poly, ATTR_POLY_TEXTURE, &index, 0) != 1)
        return 0;
    if (index < 0)
        return 0;

    MappingQuads q;
    if (!GetPolygonMappingQuads(poly, &q))
        return 0;

    MatrixHandle m = rkNewMatrix();
    if (m == 0) {
        *hostFailed = 1;
        return 0;
    }
    const Coord3d *p = q.position, *t = q.texture;
    rkMatrixFormQuadToQuad(m, &p[0], &p[1], &p[2], &p[3], &t[0], &t[1], &t[2], &t[3]);
    if (!rkRecPutProperty(tool, poly, MATRIX_PROPERTY, m)) {
        rkFreeMatrix(m);
        *hostFailed = 1;
        return 0;
    }
    return m;
}

static void ClearPolygonMatrixCache(ToolHandle tool, RecordList list)
{
    rkResetRecList(list);
    RecordHandle v;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        RecordHandle poly = rkGetParent(v);
        MatrixHandle m = (MatrixHandle)rkRecGetProperty(tool, poly, MATRIX_PROPERTY);
        if (m != 0) {
            rkRecDeleteProperty(tool, poly, MATRIX_PROPERTY);
            rkFreeMatrix(m);
        }
    }
}

int MoveListedVertices(RecordList list, const Coord3d* to)
{
    rkResetRecList(list);
    // Read once: nothing in the pass changes it.
    const ToolHandle tool = registeredTool;
    int moved = 0;
    RecordHandle v;
    // Outside the loop, so that the transformed u,v have a place of their
    // own, whose address takes no register.
    Coord3d p, t;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        rkGetVtxCoord(v, &p.x, &p.y, &p.z);
        if (rkCoord3dEqual(&p, to))
            continue;
        ++moved;
        // Asked for before the vertex moves: the matrix reflects the polygon
        // as it was before any of its vertices moved.
        RecordHandle poly = rkGetParent(v);
        MatrixHandle m = (MatrixHandle)rkRecGetProperty(tool, poly, MATRIX_PROPERTY);
        if (m == 0) {
            int hostFailed = 0;
            m = FormPolygonTextureMatrix(tool, poly, &hostFailed);
            if (hostFailed) {
                moved = AVERAGE_NO_MATRIX;
                break;
            }
        }
        rkSetVtxCoord(v, to->x, to->y, to->z);
        if (m != 0) {
            t = rkCoord3dTransform(m, to);
            // A u,v beyond what the host's floats hold is no texture
            // coordinate: the vertex keeps its own.
            if (std::fabs(t.x) <= FLT_MAX && std::fabs(t.y) <= FLT_MAX)
                rkSetAttList(v, ATTR_VERTEX_U, t.x, ATTR_VERTEX_V, t.y, 0);
        }
    }
    ClearPolygonMatrixCache(tool, list);
    return moved;
}
