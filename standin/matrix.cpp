// Matrices and the small vector helpers of the API. A matrix handle names
// a slot and its generation; slots are reused last freed first, and the
// slots' memory goes back to the heap once no matrix is live.
#include "host.h"
#include "parallelogram_map.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

static inline MatrixSlot& SlotAt(uint32_t i)
{
    return *host.matrixChunks.Slot(i);
}

MatrixChunks::~MatrixChunks()
{
    while (count != 0)
        delete[] Chunk(--count);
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
        if (RK_LIKELY(m->key == h))
            return m;
    }
    return nullptr;
}

// Live, of the handle's generation and affine (the bottom row's index 0).
static inline const MatrixSlot* LookUpAffine(MatrixHandle handle)
{
    uintptr_t h = (uintptr_t)handle;
    uint32_t slot = ObjectSlot(h);
    if (RK_LIKELY(slot < host.matrixCount)) {
        const MatrixSlot* m = &SlotAt(slot);
        if (RK_LIKELY(m->key == h) && RK_LIKELY(m->bottom == 0))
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

static const double AFFINE_BOTTOM[4] = {0, 0, 0, 1};

static RK_COLD void FreeBottomRow(uint32_t bottom)
{
    host.freeBottomRows.push_back(bottom);  // reserved ahead: cannot throw
}

static void DropBottomRow(MatrixSlot& m)
{
    FreeBottomRow(m.bottom);
    m.bottom = 0;
}

// The full matrix, as the map works on it.
static void Expand(const MatrixSlot& m, double full[4][4])
{
    if (m.bottom == UNFORMED) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                full[i][j] = i == j ? 1.0 : 0.0;
        return;
    }
    for (int j = 0; j < 4; ++j) {
        full[0][j] = m.pairs[j][0];
        full[1][j] = m.pairs[j][1];
        full[2][j] = m.row2[j];
    }
    std::memcpy(full[3], m.bottom ? host.bottomRows[m.bottom].data() : AFFINE_BOTTOM, sizeof full[3]);
}

// Keeps a formed matrix; false when a projective one finds no memory.
// A matrix not formed before keeps UNFORMED until its rows are written.
static bool Keep(MatrixSlot& m, const double full[4][4])
{
    if (std::memcmp(full[3], AFFINE_BOTTOM, sizeof AFFINE_BOTTOM) != 0) {
        if (m.bottom == 0 || m.bottom == UNFORMED) {
            try {
                if (host.freeBottomRows.empty()) {
                    if (host.bottomRows.size() >= BOTTOM_ROW_BITS)
                        return false;  // an index must stay below UNFORMED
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
    } else if (m.bottom == UNFORMED) {
        m.bottom = 0;
    } else if (m.bottom != 0) {
        DropBottomRow(m);
    }
    for (int j = 0; j < 4; ++j) {
        m.pairs[j][0] = full[0][j];
        m.pairs[j][1] = full[1][j];
        m.row2[j] = full[2][j];
    }
    return true;
}

static inline void ReleaseMatrix(MatrixSlot& m, uint32_t slot)
{
    // Its bottom row goes last, so that the rare call keeps nothing across it.
    // A free slot's plug-in and scope are never read.
    // A generation above the top is new, and only such a one can be the one
    // passed over (the top is never it: it is passed over).
    uint32_t bottom = m.bottom;
    m.key = FREE_KEY;
    uint32_t generation = m.generation + 1;
    if (RK_UNLIKELY(generation > host.matrixGenerationTop)) {
        if (HandleGeneration(generation) == SKIPPED_GENERATION)
            ++generation;
        if (generation > host.matrixGenerationTop)
            host.matrixGenerationTop = generation;
    }
    m.generation = generation;
    m.nextFree = host.freeMatrix;
    host.freeMatrix = slot;
    --host.liveMatrixCount;
    if (RK_UNLIKELY((bottom & BOTTOM_ROW_BITS) != 0))
        FreeBottomRow(bottom);
}

// What of the matrix pool stays between runs, reused by the next run
// instead of faulting in fresh pages: enough for a run on 2,000,000
// textured polygons. A pool that kept less paid the rest in page faults on
// every run where the heap gave those chunks back to the system: up to a
// fifth of a warm run on 1,000,000 polygons, a seventh under Wine.
static const size_t KEEP_MATRIX_CHUNKS = (size_t(256) << 20) / (MATRIX_CHUNK * sizeof(MatrixSlot));

// With no matrix live the slots beyond that go back to the heap. New slots start above
// every generation handed out, so no old handle can name one.
void TrimMatrices(bool keepSpare)
{
    if (host.liveMatrixCount != 0)
        return;
    // A bounded part stays for the next run, the rest goes back.
    size_t keep = keepSpare ? KEEP_MATRIX_CHUNKS : 0;
    MatrixChunks& chunks = host.matrixChunks;
    while (chunks.count > keep) {
        delete[] chunks.Chunk(--chunks.count);
        chunks.SetChunk(chunks.count, nullptr);
    }
    if (host.matrixCount == 0)
        return;
    host.matrixCount = 0;
    host.freeMatrix = NO_MATRIX;
    host.matrixFresh = host.matrixFreshEnd = nullptr;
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

// A slot past the free ones, where the pool is new or its last chunk is
// used up: it grows by a chunk, whose other slots become the fresh ones.
// Null when there is none.
static RK_COLD MatrixSlot* MakeMatrixSlot(uint32_t* slot)
{
    if (host.matrixCount == 0)
        host.matrixCount = 1;  // slot 0: no handle is null by chance
    if (host.matrixCount > OBJECT_SLOT_MASK)
        return nullptr;
    MatrixChunks& chunks = host.matrixChunks;
    if (host.matrixCount >= (uint64_t)chunks.count * MATRIX_CHUNK) {
        MatrixSlot* chunk = new (std::nothrow) MatrixSlot[MATRIX_CHUNK];
        if (chunk == nullptr)
            return nullptr;
        for (size_t i = 0; i < MATRIX_CHUNK; ++i)
            chunk[i].key = FREE_KEY;
        if (chunks.count == 0)
            chunk[0].key = SLOT_ZERO_KEY;
        chunks.SetChunk(chunks.count++, chunk);
    }
    *slot = host.matrixCount++;
    MatrixSlot* m = &SlotAt(*slot);
    m->generation = host.matrixGenerationBase;
    host.matrixFresh = m + 1;
    host.matrixFreshEnd = chunks.Chunk(*slot >> MATRIX_CHUNK_BITS) + MATRIX_CHUNK;
    return m;
}

// The calls below count themselves on their fast path, and take their slow
// path while a trace is taken (the count's sign tells) and on every
// failure; where the fast path has not counted, the slow path counts (and
// traces) first, as each call did at its start.

// Counted already: traced while a trace is taken, then the breach or, for
// a projective map, one not formed, or a point that is not finite, the
// full product, which for the rest gives the fast path's bits.
static RK_COLD Coord3d TransformSlow(MatrixHandle handle, const Coord3d* p)
{
    TraceCall(RKS_CALL_COORD3D_TRANSFORM);
    const MatrixSlot* m = LookUpMatrix(handle);
    if (m == nullptr || p == nullptr) {
        if (p != nullptr || m == nullptr)
            AsMatrix(handle, "rkCoord3dTransform");
        return p ? *p : Coord3d{0, 0, 0};
    }
    double full[4][4];
    Expand(*m, full);
    return TransformPoint(full, *p);
}

static RK_COLD int FormSlow(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                            const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                            const Coord3d* d3)
{
    CountCall(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD);
    MatrixSlot* m = AsMatrix(handle, "rkMatrixFormQuadToQuad");
    if (m == nullptr)
        return 0;
    if (!s0 || !s1 || !s2 || !s3 || !d0 || !d1 || !d2 || !d3) {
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

// A projective matrix made affine: its bottom row goes back, and the call
// that formed it is counted.
static RK_COLD int FormedFreeingBottomRow(uint32_t bottom)
{
    FreeBottomRow(bottom);
    return Counted(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD, 1);
}

static RK_COLD void FreeMatrixSlow(MatrixHandle handle);

// A new matrix in its slot: the identity (its rows written when it is
// formed), counted in the scope that made it. The scope's id and plug-in
// are copied as one.
static_assert(offsetof(Scope, plugin) == offsetof(Scope, id) + sizeof(uint64_t) &&
                  offsetof(MatrixSlot, plugin) == offsetof(MatrixSlot, scope) + sizeof(uint64_t),
              "a scope's plug-in follows its id, in the scope and in the slot");
static RK_INLINE MatrixHandle Issue(MatrixSlot* m, uint32_t slot)
{
    m->bottom = UNFORMED;
    uintptr_t h = ObjectHandle(slot, m->generation);
    m->key = h;
    if (RK_LIKELY(!host.scopes.empty())) {
        Scope& scope = host.scopes.back();
        std::memcpy(&m->scope, &scope.id, sizeof(uint64_t) + sizeof(RkPlugin_*));
        ++scope.matrices;
    } else {
        m->scope = 0;
        m->plugin = nullptr;
    }
    ++host.liveMatrixCount;
    return (MatrixHandle)h;
}

// The rest of rkNewMatrix where the last chunk is used up, counted.
static RK_COLD MatrixHandle NewMatrixInNewChunk()
{
    uint32_t slot;
    MatrixSlot* m = MakeMatrixSlot(&slot);
    return Counted(RKS_CALL_NEW_MATRIX, m != nullptr ? Issue(m, slot) : nullptr);
}

// A new matrix, counted; null when none can be had. Slots are reused last
// freed first, then taken fresh from the last chunk.
static inline MatrixHandle NewMatrix()
{
    if (HostAllocationFails())
        return Counted(RKS_CALL_NEW_MATRIX, (MatrixHandle) nullptr);
    // A run frees its matrices at its end: most slots come fresh.
    uint32_t slot = host.freeMatrix;
    MatrixSlot* m;
    if (RK_UNLIKELY(slot != NO_MATRIX)) {
        m = &SlotAt(slot);
        host.freeMatrix = m->nextFree;
    } else {
        m = host.matrixFresh;
        if (RK_UNLIKELY(m == host.matrixFreshEnd))
            return NewMatrixInNewChunk();
        host.matrixFresh = m + 1;
        slot = host.matrixCount++;
        m->generation = host.matrixGenerationBase;
    }
    return Counted(RKS_CALL_NEW_MATRIX, Issue(m, slot));
}

// The open scope of the id, if any, gives a matrix back: scopes close last
// opened first, and no two have the same id. Id 0 is no scope's.
static RK_COLD void FreedInScope(uint64_t id)
{
    for (size_t i = host.scopes.size(); i-- != 0;)
        if (host.scopes[i].id == id) {
            --host.scopes[i].matrices;
            return;
        }
}

// A live matrix back to the pool, where the scope that made it is not the
// innermost open one.
static RK_COLD void FreeMatrixOutside(MatrixSlot* m, uint32_t slot)
{
    FreedInScope(m->scope);
    ReleaseMatrix(*m, slot);
}

// A live matrix back to the pool, and to the scope that made it while that
// is open: most often the innermost.
static inline void FreeMatrix(MatrixSlot* m, MatrixHandle handle)
{
    uint32_t slot = ObjectSlot((uintptr_t)handle);
    if (RK_UNLIKELY(host.scopes.empty()) || RK_UNLIKELY(host.scopes.back().id != m->scope))
        return FreeMatrixOutside(m, slot);
    --host.scopes.back().matrices;
    ReleaseMatrix(*m, slot);
}

// Counted already.
static void FreeMatrixSlow(MatrixHandle handle)
{
    TraceCall(RKS_CALL_FREE_MATRIX);
    MatrixSlot* m = AsMatrix(handle, "rkFreeMatrix");
    if (m != nullptr)
        FreeMatrix(m, handle);
}

// The matrix that rkMatrixFormQuadToQuad's fast path forms: live, with
// all its corners; null otherwise.
static RK_INLINE MatrixSlot* FormQuadSlot(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1,
                                          const Coord3d* s2, const Coord3d* s3, const Coord3d* d0,
                                          const Coord3d* d1, const Coord3d* d2, const Coord3d* d3)
{
    if (RK_UNLIKELY(!s0 || !s1 || !s2 || !s3 || !d0 || !d1 || !d2 || !d3))
        return nullptr;
    return LookUpMatrix(handle);
}

// Its end, once the closed form has written the rows: affine now, and
// formed, so a bottom row of its own goes back.
static RK_INLINE int FormedAffine(MatrixSlot* m)
{
    uint32_t bottom = m->bottom;
    m->bottom = 0;
    if (RK_UNLIKELY((bottom & BOTTOM_ROW_BITS) != 0))
        return FormedFreeingBottomRow(bottom);
    return Counted(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD, 1);
}

// On x86-64 with AVX the closed form, the transform and the equality also
// come built for AVX: the same operations without the copies that
// two-operand SSE2 needs, so the same bits (FMA is not among them, and
// a * b + c stays two roundings). The loader binds the API's symbol to the
// build the processor runs, so that the call costs no choice.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define RK_AVX_AT_LOAD 1
#else
#define RK_AVX_AT_LOAD 0
#endif

// The call on the SSE2 lanes.
static int FormQuadSse2(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                        const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                        const Coord3d* d3)
{
    MatrixSlot* m = FormQuadSlot(handle, s0, s1, s2, s3, d0, d1, d2, d3);
    if (RK_UNLIKELY(m == nullptr) ||
        RK_UNLIKELY(!quadmap::FormParallelogramMap(s0, s1, s2, s3, d0, d1, d2, d3, m->pairs, m->row2)))
        return FormSlow(handle, s0, s1, s2, s3, d0, d1, d2, d3);
    return FormedAffine(m);
}

#if RK_AVX_AT_LOAD
// The same where the handle is all that is wrong (the corners are there):
// FormSlow's breach without the corners.
static RK_COLD int FormWithBadHandle(MatrixHandle handle)
{
    CountCall(RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD);
    AsMatrix(handle, "rkMatrixFormQuadToQuad");
    return 0;
}

// The slot is looked up once the map is known, so that the corners' pointers
// are no longer held. Its rows are written as twelve values in a row.
static_assert(offsetof(MatrixSlot, row2) == sizeof(MatrixSlot::pairs), "row 2 follows rows 0 and 1");
static __attribute__((target("avx"))) int FormQuadAvx(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1,
                                                      const Coord3d* s2, const Coord3d* s3, const Coord3d* d0,
                                                      const Coord3d* d1, const Coord3d* d2, const Coord3d* d3)
{
    MatrixSlot* m = nullptr;
    bool lookedUp = false;
    auto rows = [&m, &lookedUp, handle]() -> double* {
        lookedUp = true;
        m = LookUpMatrix(handle);
        return m != nullptr ? m->pairs[0] : nullptr;
    };
    if (RK_UNLIKELY(!s0 || !s1 || !s2 || !s3 || !d0 || !d1 || !d2 || !d3) ||
        RK_UNLIKELY(!quadmap::FormParallelogramMapAvx(s0, s1, s2, s3, d0, d1, d2, d3, rows))) {
        if (lookedUp)
            return FormWithBadHandle(handle);
        return FormSlow(handle, s0, s1, s2, s3, d0, d1, d2, d3);
    }
    return FormedAffine(m);
}
#endif

// rkCoord3dTransform's matrix on its fast path, the call counted: live and
// affine, with a point; null for the slow path.
static RK_INLINE const MatrixSlot* TransformSlot(MatrixHandle handle, const Coord3d* p)
{
    if (CountAndAskTrace(RKS_CALL_COORD3D_TRANSFORM))
        return nullptr;
    const MatrixSlot* m = LookUpAffine(handle);
    if (RK_UNLIKELY(p == nullptr))
        return nullptr;
    return m;
}

static Coord3d TransformSse2(MatrixHandle handle, const Coord3d* p)
{
    const MatrixSlot* m = TransformSlot(handle, p);
    Coord3d q;
    if (RK_UNLIKELY(m == nullptr) || RK_UNLIKELY(!quadmap::TransformAffine(m->pairs, m->row2, p, &q)))
        return TransformSlow(handle, p);
    return q;
}

#if RK_AVX_AT_LOAD
static __attribute__((target("avx"))) Coord3d TransformAvx(MatrixHandle handle, const Coord3d* p)
{
    const MatrixSlot* m = TransformSlot(handle, p);
    Coord3d q;
    if (RK_UNLIKELY(m == nullptr) || RK_UNLIKELY(!quadmap::TransformAffineAvx(m->pairs, m->row2, p, &q)))
        return TransformSlow(handle, p);
    return q;
}
#endif

static RK_COLD int EqualSlow(const Coord3d* a, const Coord3d* b);
static RK_COLD Vector3d VectorSlow(const Coord3d* from, const Coord3d* to);

extern "C" {

RKAPI MatrixHandle RK_CALL rkNewMatrix(void)
{
    return NewMatrix();
}

// The slot's two words stored as they are, not packed first.
RKAPI RK_SCALAR_STORES void RK_CALL rkFreeMatrix(MatrixHandle handle)
{
    if (CountAndAskTrace(RKS_CALL_FREE_MATRIX))
        return FreeMatrixSlow(handle);
    MatrixSlot* m = LookUpMatrix(handle);
    if (RK_UNLIKELY(m == nullptr))
        return FreeMatrixSlow(handle);
    FreeMatrix(m, handle);
}

#if RK_AVX_AT_LOAD
// Resolvers run while the loader binds symbols, before any start-up code
// (a sanitizer's too): they read the processor's features and no more.
__attribute__((no_sanitize_address)) static decltype(&FormQuadSse2) ChooseFormQuad()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? FormQuadAvx : FormQuadSse2;
}
__attribute__((no_sanitize_address)) static decltype(&TransformSse2) ChooseTransform()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? TransformAvx : TransformSse2;
}

RKAPI int RK_CALL rkMatrixFormQuadToQuad(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                         const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                                         const Coord3d* d3) __attribute__((ifunc("ChooseFormQuad")));
RKAPI Coord3d RK_CALL rkCoord3dTransform(MatrixHandle handle, const Coord3d* p) __attribute__((ifunc("ChooseTransform")));
#else
RKAPI int RK_CALL rkMatrixFormQuadToQuad(MatrixHandle handle, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                         const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                                         const Coord3d* d3)
{
    return FormQuadSse2(handle, s0, s1, s2, s3, d0, d1, d2, d3);
}

RKAPI Coord3d RK_CALL rkCoord3dTransform(MatrixHandle handle, const Coord3d* p)
{
    return TransformSse2(handle, p);
}
#endif

} // extern "C"

// Keeps x in a register as it is: the choices before it stay maxsd and
// minsd, which are those very choices (x > y ? x : y, x < y ? x : y),
// instead of branches the compiler would make of them to fold the
// multiplication after.
#if defined(__GNUC__) && defined(__SSE2__)
#define RK_AS_IS(x) __asm__("" : "+x"(x))
#else
#define RK_AS_IS(x) (void)(x)
#endif

// Infinities equal only themselves and NaN nothing: the tolerance is for
// numbers. Far apart finite values whose difference overflows are unequal.
static RK_INLINE bool Close(double a, double b)
{
    if (a == b)
        return true;
    // Held to the largest double, the scale leaves an infinity (whose
    // distance to anything else is infinite) or NaN (whose compare fails)
    // unequal to every other value, as a test of finiteness would; for
    // finite values it is max(|a|, |b|, 1) as it was.
    double fa = std::fabs(a), fb = std::fabs(b);
    double scale = fa > fb ? fa : fb;
    scale = scale > 1.0 ? scale : 1.0;
    RK_AS_IS(scale);
    scale = scale < DBL_MAX ? scale : DBL_MAX;
    RK_AS_IS(scale);
    return std::fabs(a - b) <= 1e-9 * scale;
}

static RK_INLINE int Equal(const Coord3d* a, const Coord3d* b)
{
    return Close(a->x, b->x) && Close(a->y, b->y) && Close(a->z, b->z);
}

static int EqualSlow(const Coord3d* a, const Coord3d* b)
{
    CountCall(RKS_CALL_COORD3D_EQUAL);
    if (a == nullptr || b == nullptr) {
        Breach("rkCoord3dEqual was given a null point.");
        return 0;
    }
    return Equal(a, b);
}

// Counted already.
static Vector3d VectorSlow(const Coord3d* from, const Coord3d* to)
{
    TraceCall(RKS_CALL_MAKE_VECTORD);
    if (from == nullptr || to == nullptr) {
        Breach("rkMakeVectord was given a null point.");
        return Vector3d{0, 0, 0};
    }
    return Vector3d{to->x - from->x, to->y - from->y, to->z - from->z};
}

static int EqualSse2(const Coord3d* a, const Coord3d* b)
{
    if (RK_UNLIKELY(a == nullptr || b == nullptr))
        return EqualSlow(a, b);
    return Counted(RKS_CALL_COORD3D_EQUAL, Equal(a, b));
}

#if RK_AVX_AT_LOAD
// The same built for AVX, whose three operands save the copies.
static __attribute__((target("avx"))) int EqualAvx(const Coord3d* a, const Coord3d* b)
{
    if (RK_UNLIKELY(a == nullptr || b == nullptr))
        return EqualSlow(a, b);
    return Counted(RKS_CALL_COORD3D_EQUAL, Equal(a, b));
}
#endif

extern "C" {

#if RK_AVX_AT_LOAD
__attribute__((no_sanitize_address)) static decltype(&EqualSse2) ChooseEqual()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? EqualAvx : EqualSse2;
}

RKAPI int RK_CALL rkCoord3dEqual(const Coord3d* a, const Coord3d* b) __attribute__((ifunc("ChooseEqual")));
#else
RKAPI int RK_CALL rkCoord3dEqual(const Coord3d* a, const Coord3d* b)
{
    return EqualSse2(a, b);
}
#endif

RKAPI Vector3d RK_CALL rkMakeVectord(const Coord3d* from, const Coord3d* to)
{
    if (CountAndAskTrace(RKS_CALL_MAKE_VECTORD) || RK_UNLIKELY(from == nullptr || to == nullptr))
        return VectorSlow(from, to);
    return Vector3d{to->x - from->x, to->y - from->y, to->z - from->z};
}

RKAPI int RK_CALL rksLiveMatrices(void)
{
    return (int)host.liveMatrixCount;
}

} // extern "C"
