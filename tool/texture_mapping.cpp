// Keeps a polygon's texture in place when its vertices move: the mapping
// from model space to texture space is taken from three consecutive
// vertices of the polygon, the first three unless they lie on a line,
// completed to a parallelogram, and cached on the polygon as the tool's
// "Matrix" property for the length of one averaging pass.
#include "tool.h"

#include <cmath>

static const char* const MATRIX_PROPERTY = "Matrix";

// Set when the host could not supply a matrix or keep it on its polygon,
// so that the pass stops rather than let the texture slide.
static int matrixFailure;

int TakeMatrixFailure(void)
{
    int failed = matrixFailure;
    matrixFailure = 0;
    return failed;
}

MatrixHandle GetPolygonTextureMatrix(RecordHandle poly)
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

    m = rkNewMatrix();
    if (m == 0) {
        matrixFailure = 1;
        return 0;
    }
    rkMatrixFormQuadToQuad(m, &s0, &s1, &s2, &s3, &d0, &d1, &d2, &d3);
    if (!rkRecPutProperty(registeredTool, poly, MATRIX_PROPERTY, m)) {
        rkFreeMatrix(m);
        matrixFailure = 1;
        return 0;
    }
    return m;
}

static Coord3d ReadTexturePoint(RecordHandle vtx)
{
    float u = 0.0f, v = 0.0f;
    rkGetAttList(vtx, ATTR_VERTEX_U, &u, ATTR_VERTEX_V, &v, 0);
    Coord3d point = {(double)u, (double)v, 0.0};
    return point;
}

// The fourth corner of the parallelogram a, b, c: a + (c - b). When c - b
// overflows, the same from halves, which cannot.
static Coord3d CompleteParallelogram(const Coord3d* a, const Coord3d* b, const Coord3d* c)
{
    Vector3d side = rkMakeVectord(b, c);
    Coord3d corner = {a->x + side.x, a->y + side.y, a->z + side.z};
    if (!std::isfinite(side.x) || !std::isfinite(side.y) || !std::isfinite(side.z)) {
        corner.x = 2.0 * (a->x * 0.5 + (c->x * 0.5 - b->x * 0.5));
        corner.y = 2.0 * (a->y * 0.5 + (c->y * 0.5 - b->y * 0.5));
        corner.z = 2.0 * (a->z * 0.5 + (c->z * 0.5 - b->z * 0.5));
    }
    return corner;
}

// Three corners span a triangle when twice its area is more than this part
// of the square of the polygon's size (its largest extent along an axis):
// above rounding noise, and above what the host takes for a line.
static const double SPAN_TOLERANCE = 1e-4;

// Grows the box lo..hi to hold p.
static void Extend(Coord3d* lo, Coord3d* hi, const Coord3d* p)
{
    lo->x = p->x < lo->x ? p->x : lo->x;
    lo->y = p->y < lo->y ? p->y : lo->y;
    lo->z = p->z < lo->z ? p->z : lo->z;
    hi->x = p->x > hi->x ? p->x : hi->x;
    hi->y = p->y > hi->y ? p->y : hi->y;
    hi->z = p->z > hi->z ? p->z : hi->z;
}

// Non-zero when a, b, c span a triangle in a polygon of half-size half.
static int SpansTriangle(const Coord3d* a, const Coord3d* b, const Coord3d* c, double half)
{
    if (!(half > 0.0))
        return 0;
    // Edges in units of the polygon's size, from halves so that nothing
    // overflows.
    double unit = 1.0 / half;
    double e1x = (b->x * 0.5 - a->x * 0.5) * unit, e1y = (b->y * 0.5 - a->y * 0.5) * unit,
           e1z = (b->z * 0.5 - a->z * 0.5) * unit;
    double e2x = (c->x * 0.5 - b->x * 0.5) * unit, e2y = (c->y * 0.5 - b->y * 0.5) * unit,
           e2z = (c->z * 0.5 - b->z * 0.5) * unit;
    double nx = e1y * e2z - e1z * e2y, ny = e1z * e2x - e1x * e2z, nz = e1x * e2y - e1y * e2x;
    return nx * nx + ny * ny + nz * nz > SPAN_TOLERANCE * SPAN_TOLERANCE;
}

// The quads of the corners c at positions p, with their texture
// coordinates, completed to parallelograms.
static int CompleteMappingQuads(const RecordHandle c[3], const Coord3d p[3], Coord3d* s0, Coord3d* s1, Coord3d* s2,
                                Coord3d* s3, Coord3d* d0, Coord3d* d1, Coord3d* d2, Coord3d* d3)
{
    *s0 = p[0];
    *s1 = p[1];
    *s2 = p[2];
    *d0 = ReadTexturePoint(c[0]);
    *d1 = ReadTexturePoint(c[1]);
    *d2 = ReadTexturePoint(c[2]);
    *s3 = CompleteParallelogram(s0, s1, s2);
    *d3 = CompleteParallelogram(d0, d1, d2);
    return 1;
}

int GetPolygonMappingQuads(RecordHandle poly, Coord3d* s0, Coord3d* s1, Coord3d* s2, Coord3d* s3, Coord3d* d0,
                           Coord3d* d1, Coord3d* d2, Coord3d* d3)
{
    int count = rkCountChild(poly);
    if (count < 3)
        return 0;
    // One walk round the polygon: its first three corners, and its size as
    // half its largest extent along an axis.
    RecordHandle corner[3];
    Coord3d p[3];
    corner[0] = rkGetChild(poly);
    corner[1] = NextVertexCyclic(corner[0]);
    corner[2] = NextVertexCyclic(corner[1]);
    for (int i = 0; i < 3; ++i)
        rkGetVtxCoord(corner[i], &p[i].x, &p[i].y, &p[i].z);
    // A triangle's three rotations are the same triangle: there is no other
    // to choose.
    if (count == 3)
        return CompleteMappingQuads(corner, p, s0, s1, s2, s3, d0, d1, d2, d3);
    Coord3d lo = p[0], hi = p[0];
    Extend(&lo, &hi, &p[1]);
    Extend(&lo, &hi, &p[2]);
    RecordHandle v = corner[2];
    for (int i = 3; i < count; ++i) {
        v = NextVertexCyclic(v);
        Coord3d q;
        rkGetVtxCoord(v, &q.x, &q.y, &q.z);
        Extend(&lo, &hi, &q);
    }
    double half = hi.x * 0.5 - lo.x * 0.5;
    if (hi.y * 0.5 - lo.y * 0.5 > half)
        half = hi.y * 0.5 - lo.y * 0.5;
    if (hi.z * 0.5 - lo.z * 0.5 > half)
        half = hi.z * 0.5 - lo.z * 0.5;

    // The mapping comes from the first three consecutive corners, taken
    // cyclically, that span a triangle; from the first three when none do.
    if (!SpansTriangle(&p[0], &p[1], &p[2], half)) {
        RecordHandle c[3] = {corner[0], corner[1], corner[2]};
        Coord3d q[3] = {p[0], p[1], p[2]};
        for (int start = 1; start < count; ++start) {
            c[0] = c[1];
            c[1] = c[2];
            c[2] = NextVertexCyclic(c[2]);
            q[0] = q[1];
            q[1] = q[2];
            rkGetVtxCoord(c[2], &q[2].x, &q[2].y, &q[2].z);
            if (SpansTriangle(&q[0], &q[1], &q[2], half)) {
                for (int i = 0; i < 3; ++i) {
                    corner[i] = c[i];
                    p[i] = q[i];
                }
                break;
            }
        }
    }

    return CompleteMappingQuads(corner, p, s0, s1, s2, s3, d0, d1, d2, d3);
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
