// Matrices and the small vector helpers of the API. A matrix handle names
// a slot and its generation; slots are reused last freed first, and the
// slots' memory goes back to the heap once no matrix is live.
#include "host.h"

#include <cmath>
#include <cstring>
#include <new>

static inline MatrixSlot& SlotAt(uint32_t i)
{
    return host.matrixChunks[i / MATRIX_CHUNK][i % MATRIX_CHUNK];
}

static RK_COLD void BadMatrix(MatrixHandle m, const char* call)
{
    if (m == nullptr)
        Breach("%s was given a null matrix.", call);
    else
        Breach("%s was given a matrix that is not live (already freed, or never made by rkNewMatrix).", call);
}

static inline MatrixSlot* LookUpMatrix(MatrixHandle handle)
{
    uintptr_t h = (uintptr_t)handle;
    uint32_t slot = ObjectSlot(h);
    if (RK_LIKELY(slot < host.matrixCount)) {
        MatrixSlot* m = &SlotAt(slot);
        if (RK_LIKELY(m->key == ObjectGeneration(h)))
            return m;
    }
    return nullptr;
}

static inline MatrixSlot* AsMatrix(MatrixHandle handle, const char* call)
{
    MatrixSlot* m = LookUpMatrix(handle);
    if (RK_UNLIKELY(m == nullptr))
        BadMatrix(handle, call);
    return m;
}

static const double IDENTITY[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
static const double AFFINE_BOTTOM[4] = {0, 0, 0, 1};

static void DropBottomRow(MatrixSlot& m)
{
    if (m.bottom != 0) {
        host.freeBottomRows.push_back(m.bottom);  // reserved ahead: cannot throw
        m.bottom = 0;
    }
}

// The full matrix, as the map works on it.
static inline void Expand(const MatrixSlot& m, double full[4][4])
{
    std::memcpy(full, m.m, sizeof m.m);
    std::memcpy(full[3], m.bottom ? host.bottomRows[m.bottom].data() : AFFINE_BOTTOM, sizeof full[3]);
}

// Keeps a formed matrix; false when a projective one finds no memory.
static bool Keep(MatrixSlot& m, const double full[4][4])
{
    if (std::memcmp(full[3], AFFINE_BOTTOM, sizeof AFFINE_BOTTOM) != 0) {
        if (m.bottom == 0) {
            try {
                if (host.freeBottomRows.empty()) {
                    if (host.bottomRows.empty())
                        host.bottomRows.emplace_back();
                    host.bottomRows.emplace_back();
                    host.freeBottomRows.reserve(host.bottomRows.size());
                    m.bottom = (uint32_t)host.bottomRows.size() - 1;
                } else {
                    m.bottom = host.freeBottomRows.back();
                    host.freeBottomRows.pop_back();
                }
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        std::memcpy(host.bottomRows[m.bottom].data(), full[3], sizeof full[3]);
    } else {
        DropBottomRow(m);
    }
    std::memcpy(m.m, full, sizeof m.m);
    return true;
}

static void ReleaseMatrix(MatrixSlot& m, uint32_t slot)
{
    DropBottomRow(m);
    m.key = FREE_KEY;
    if (HandleGeneration(++m.generation) == FREE_KEY)
        ++m.generation;
    if (m.generation > host.matrixGenerationTop)
        host.matrixGenerationTop = m.generation;
    m.nextFree = host.freeMatrix;
    m.plugin = nullptr;
    host.freeMatrix = slot;
    --host.liveMatrixCount;
}

// What of the matrix pool stays between runs: bounded, and reused by the
// next run instead of faulting in fresh pages.
static const size_t KEEP_MATRIX_CHUNKS = (size_t(64) << 20) / (MATRIX_CHUNK * sizeof(MatrixSlot));

// With no matrix live the slots beyond that go back to the heap. New slots start above
// every generation handed out, so no old handle can name one.
void TrimMatrices(bool keepSpare)
{
    if (host.liveMatrixCount != 0)
        return;
    // A bounded part stays for the next run, the rest goes back.
    size_t keep = keepSpare ? KEEP_MATRIX_CHUNKS : 0;
    if (host.matrixChunks.size() > keep) {
        host.matrixChunks.resize(keep);
        host.matrixChunks.shrink_to_fit();
    }
    if (host.matrixCount == 0)
        return;
    host.matrixCount = 0;
    host.freeMatrix = NO_MATRIX;
    host.bottomRows.clear();
    host.bottomRows.shrink_to_fit();
    host.freeBottomRows.clear();
    host.freeBottomRows.shrink_to_fit();
    host.matrixGenerationBase = host.matrixGenerationTop + 1;
    host.matrixGenerationTop = host.matrixGenerationBase;
}

void ReleaseAllMatrices()
{
    for (uint32_t i = 1; i < host.matrixCount; ++i)
        if (SlotAt(i).key != FREE_KEY)
            ReleaseMatrix(SlotAt(i), i);
    TrimMatrices();
}

void ReleasePluginMatrices(const RkPlugin_* plugin)
{
    for (uint32_t i = 1; i < host.matrixCount; ++i)
        if (SlotAt(i).key != FREE_KEY && SlotAt(i).plugin == plugin)
            ReleaseMatrix(SlotAt(i), i);
    TrimMatrices();
}

long CountPluginMatrices(const RkPlugin_* plugin)
{
    long matrices = 0;
    for (uint32_t i = 1; i < host.matrixCount; ++i)
        matrices += SlotAt(i).key != FREE_KEY && SlotAt(i).plugin == plugin;
    return matrices;
}

static uint32_t NewMatrixSlot()
{
    if (host.freeMatrix != NO_MATRIX) {
        uint32_t slot = host.freeMatrix;
        host.freeMatrix = SlotAt(slot).nextFree;
        return slot;
    }
    if (host.matrixCount == 0)
        host.matrixCount = 1;  // slot 0: no handle is null by chance
    if (host.matrixCount > OBJECT_SLOT_MASK)
        return 0;
    if (host.matrixCount >= host.matrixChunks.size() * MATRIX_CHUNK) {
        MatrixSlot* chunk = new (std::nothrow) MatrixSlot[MATRIX_CHUNK];
        if (chunk == nullptr)
            return 0;
        for (size_t i = 0; i < MATRIX_CHUNK; ++i)
            chunk[i].key = FREE_KEY;
        try {
            host.matrixChunks.emplace_back(chunk);
        } catch (const std::bad_alloc&) {
            delete[] chunk;
            return 0;
        }
    }
    uint32_t slot = host.matrixCount++;
    SlotAt(slot).generation = host.matrixGenerationBase;
    return slot;
}

static RK_COLD Coord3d TransformFailed(MatrixHandle handle, const Coord3d* p)
{
    CountCall(RKS_CALL_COORD3D_TRANSFORM);
    if (p != nullptr || LookUpMatrix(handle) == nullptr)
        AsMatrix(handle, "rkCoord3dTransform");
    return p ? *p : Coord3d{0, 0, 0};
}
static RK_COLD Coord3d TransformFull(const MatrixSlot& m, const Coord3d& p)
{
    CountCall(RKS_CALL_COORD3D_TRANSFORM);
    double full[4][4];
    Expand(m, full);
    return TransformPoint(full, p);
}
extern "C" {

RKAPI MatrixHandle RK_CALL rkNewMatrix(void)
{
    CountCall(RKS_CALL_NEW_MATRIX);
    Scope* scope = CurrentScope();
    if (HostAllocationFails())
        return nullptr;
    uint32_t slot = NewMatrixSlot();
    if (slot == 0)
        return nullptr;
    MatrixSlot& m = SlotAt(slot);
    std::memcpy(m.m, IDENTITY, sizeof IDENTITY);
    m.bottom = 0;
    m.key = HandleGeneration(m.generation);
    m.scope = scope ? (uint32_t)scope->id : 0;
    m.plugin = scope ? scope->plugin : nullptr;
    if (scope)
        ++scope->matrices;
    ++host.liveMatrixCount;
    return (MatrixHandle)ObjectHandle(slot, m.generation);
}

RKAPI void RK_CALL rkFreeMatrix(MatrixHandle handle)
{
    CountCall(RKS_CALL_FREE_MATRIX);
    MatrixSlot* m = AsMatrix(handle, "rkFreeMatrix");
    if (m == nullptr)
        return;
    if (!host.scopes.empty()) {
        Scope* made = nullptr;
        for (size_t i = host.scopes.size(); i-- > 0 && made == nullptr;)
            if ((uint32_t)host.scopes[i].id == m->scope)
                made = &host.scopes[i];
        if (made != nullptr && m->scope != 0)
            --made->matrices;
    }
    ReleaseMatrix(*m, ObjectSlot((uintptr_t)handle));
}

RKAPI int RK_CALL rkMatrixFormQuadToQuad(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                         const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                                         const Coord3d* d3)
{
    CountCall(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD);
    MatrixSlot* m = AsMatrix(handle, "rkMatrixFormQuadToQuad");
    if (m == nullptr)
        return 0;
    if (RK_UNLIKELY(!s0 || !s1 || !s2 || !s3 || !d0 || !d1 || !d2 || !d3)) {
        Breach("rkMatrixFormQuadToQuad was given a null corner.");
        return 0;
    }
    const Coord3d source[4] = {*s0, *s1, *s2, *s3};
    const Coord3d dest[4] = {*d0, *d1, *d2, *d3};
    double full[4][4];
    FormQuadToQuad(source, dest, full);
    if (!Keep(*m, full)) {
        Breach("rkMatrixFormQuadToQuad could not keep a projective matrix: the host is out of memory.");
        return 0;
    }
    return 1;
}

RKAPI Coord3d RK_CALL rkCoord3dTransform(MatrixHandle handle, const Coord3d* p)
{
    MatrixSlot* m = LookUpMatrix(handle);
    if (RK_UNLIKELY(m == nullptr || p == nullptr))
        return TransformFailed(handle, p);
    const double x = p->x, y = p->y, z = p->z;
    // An affine map of a finite point has w exactly 1: three rows give the
    // same bits as the full product, which the rest still takes (from the
    // caller's point, so that the fast path keeps no copy of it).
    if (RK_UNLIKELY(m->bottom != 0 || !((x - x) + (y - y) + (z - z) == 0.0)))
        return TransformFull(*m, *p);
    const double(*r)[4] = m->m;
    Coord3d out = {r[0][0] * x + r[0][1] * y + r[0][2] * z + r[0][3],
                   r[1][0] * x + r[1][1] * y + r[1][2] * z + r[1][3],
                   r[2][0] * x + r[2][1] * y + r[2][2] * z + r[2][3]};
    return Counted(RKS_CALL_COORD3D_TRANSFORM, out);
}

// Infinities equal only themselves and NaN nothing: the tolerance is for
// numbers. Far apart finite values whose difference overflows are unequal.
static inline bool Close(double a, double b)
{
    if (a == b)
        return true;
    if (!std::isfinite(a) || !std::isfinite(b))
        return false;
    // Both finite here, so plain compares give what fmax would.
    double fa = std::fabs(a), fb = std::fabs(b);
    double scale = fa > fb ? fa : fb;
    if (scale < 1.0)
        scale = 1.0;
    return std::fabs(a - b) <= 1e-9 * scale;
}

static RK_COLD int EqualFailed()
{
    CountCall(RKS_CALL_COORD3D_EQUAL);
    Breach("rkCoord3dEqual was given a null point.");
    return 0;
}

RKAPI int RK_CALL rkCoord3dEqual(const Coord3d* a, const Coord3d* b)
{
    if (RK_UNLIKELY(a == nullptr || b == nullptr))
        return EqualFailed();
    return Counted(RKS_CALL_COORD3D_EQUAL, (int)(Close(a->x, b->x) && Close(a->y, b->y) && Close(a->z, b->z)));
}
RKAPI Vector3d RK_CALL rkMakeVectord(const Coord3d* from, const Coord3d* to)
{
    CountCall(RKS_CALL_MAKE_VECTORD);
    if (RK_UNLIKELY(from == nullptr || to == nullptr)) {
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
