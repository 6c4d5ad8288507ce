// Keeps a polygon's texture in place when its vertices move: the mapping
// from model space to texture space is taken from the polygon's first three
// vertices, completed to a parallelogram, and cached on the polygon as the
// tool's "Matrix" property for the length of one averaging pass.
#include "tool.h"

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

// The fourth corner of the parallelogram a, b, c: a + (c - b).
static Coord3d CompleteParallelogram(const Coord3d* a, const Coord3d* b, const Coord3d* c)
{
    Vector3d side = rkMakeVectord(b, c);
    Coord3d corner = {a->x + side.x, a->y + side.y, a->z + side.z};
    return corner;
}

int GetPolygonMappingQuads(RecordHandle poly, Coord3d* s0, Coord3d* s1, Coord3d* s2, Coord3d* s3, Coord3d* d0,
                           Coord3d* d1, Coord3d* d2, Coord3d* d3)
{
    if (rkCountChild(poly) < 3)
        return 0;
    RecordHandle first = rkGetChild(poly);
    RecordHandle second = NextVertexCyclic(first);
    RecordHandle third = NextVertexCyclic(second);

    rkGetVtxCoord(first, &s0->x, &s0->y, &s0->z);
    rkGetVtxCoord(second, &s1->x, &s1->y, &s1->z);
    rkGetVtxCoord(third, &s2->x, &s2->y, &s2->z);
    *d0 = ReadTexturePoint(first);
    *d1 = ReadTexturePoint(second);
    *d2 = ReadTexturePoint(third);

    *s3 = CompleteParallelogram(s0, s1, s2);
    *d3 = CompleteParallelogram(d0, d1, d2);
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
