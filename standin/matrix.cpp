// Matrices and the small vector helpers of the API.
#include "host.h"

#include <cmath>
#include <new>

bool IsLiveMatrix(const RkMatrix_* m)
{
    return m != nullptr && host.matrixPool.Owns(m) && m->magic == OBJECT_MAGIC;
}

void ReleaseMatrix(RkMatrix_* m)
{
    m->magic = 0;
    if (m->livePrev)
        m->livePrev->liveNext = m->liveNext;
    else
        host.liveMatrices = m->liveNext;
    if (m->liveNext)
        m->liveNext->livePrev = m->livePrev;
    --host.liveMatrixCount;
    host.matrixPool.Release(m);
}

static RkMatrix_* AsMatrix(MatrixHandle m, const char* call)
{
    if (!IsLiveMatrix(m)) {
        Breach("%s was given a matrix that is not live.", call);
        return nullptr;
    }
    return m;
}

extern "C" {

RKAPI MatrixHandle RK_CALL rkNewMatrix(void)
{
    CountCall(RKS_CALL_NEW_MATRIX);
    Scope* scope = CurrentScope();
    if (HostAllocationFails())
        return nullptr;
    RkMatrix_* m;
    try {
        m = host.matrixPool.Allocate();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    *m = RkMatrix_{OBJECT_MAGIC, {}, scope ? scope->id : 0, scope ? scope->plugin : nullptr, nullptr,
                   host.liveMatrices};
    for (int i = 0; i < 4; ++i)
        m->m[i][i] = 1.0;
    if (host.liveMatrices)
        host.liveMatrices->livePrev = m;
    host.liveMatrices = m;
    ++host.liveMatrixCount;
    return m;
}

RKAPI void RK_CALL rkFreeMatrix(MatrixHandle m)
{
    CountCall(RKS_CALL_FREE_MATRIX);
    if (!IsLiveMatrix(m)) {
        Breach("rkFreeMatrix was given a matrix that is not live (already freed, or never made by rkNewMatrix).");
        return;
    }
    ReleaseMatrix(m);
}

RKAPI int RK_CALL rkMatrixFormQuadToQuad(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                         const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                                         const Coord3d* d3)
{
    CountCall(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD);
    RkMatrix_* m = AsMatrix(handle, "rkMatrixFormQuadToQuad");
    if (m == nullptr)
        return 0;
    const Coord3d* corners[8] = {s0, s1, s2, s3, d0, d1, d2, d3};
    for (const Coord3d* c : corners) {
        if (c == nullptr) {
            Breach("rkMatrixFormQuadToQuad was given a null corner.");
            return 0;
        }
    }
    const Coord3d source[4] = {*s0, *s1, *s2, *s3};
    const Coord3d dest[4] = {*d0, *d1, *d2, *d3};
    FormQuadToQuad(source, dest, m->m);
    return 1;
}

RKAPI Coord3d RK_CALL rkCoord3dTransform(MatrixHandle handle, const Coord3d* p)
{
    CountCall(RKS_CALL_COORD3D_TRANSFORM);
    RkMatrix_* m = AsMatrix(handle, "rkCoord3dTransform");
    if (m == nullptr || p == nullptr)
        return p ? *p : Coord3d{0, 0, 0};
    return TransformPoint(m->m, *p);
}

// Infinities equal only themselves and NaN nothing: the tolerance is for
// numbers. Far apart finite values whose difference overflows are unequal.
static bool Close(double a, double b)
{
    if (a == b)
        return true;
    if (!std::isfinite(a) || !std::isfinite(b))
        return false;
    double scale = std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) <= 1e-9 * scale;
}

RKAPI int RK_CALL rkCoord3dEqual(const Coord3d* a, const Coord3d* b)
{
    CountCall(RKS_CALL_COORD3D_EQUAL);
    if (a == nullptr || b == nullptr) {
        Breach("rkCoord3dEqual was given a null point.");
        return 0;
    }
    return Close(a->x, b->x) && Close(a->y, b->y) && Close(a->z, b->z);
}

RKAPI Vector3d RK_CALL rkMakeVectord(const Coord3d* from, const Coord3d* to)
{
    CountCall(RKS_CALL_MAKE_VECTORD);
    if (from == nullptr || to == nullptr) {
        Breach("rkMakeVectord was given a null point.");
        return Vector3d{0, 0, 0};
    }
    return Vector3d{to->x - from->x, to->y - from->y, to->z - from->z};
}

RKAPI int RK_CALL rksLiveMatrices(void)
{
    return (int)host.liveMatrixCount;
}

} // extern "C"
