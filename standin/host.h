// The stand-in host's inner state, shared by its source files. Nothing
// outside standin/ includes this.
#ifndef STANDIN_HOST_H
#define STANDIN_HOST_H

#include "rkstandin.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr uint32_t OBJECT_MAGIC = 0x524b4f42;

#if defined(__GNUC__)
#define RK_LIKELY(x) __builtin_expect(!!(x), 1)
#define RK_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define RK_COLD __attribute__((cold, noinline))
#else
#define RK_LIKELY(x) (x)
#define RK_UNLIKELY(x) (x)
#define RK_COLD
#endif

// Handles that the stand-in gives out are not addresses: each names a slot
// in a table that outlives the objects, with the slot's generation, so a
// stale or foreign handle is found by looking it up, never by reading the
// memory it once named. On the 32-bit target the record handle has no room
// for a generation; there a slot is reused only once the table is full.
#if UINTPTR_MAX > 0xffffffffu
constexpr bool WIDE_HANDLES = true;
constexpr unsigned CHUNK_SLOT_BITS = 19;
constexpr unsigned OBJECT_SLOT_BITS = 32;
#else
constexpr bool WIDE_HANDLES = false;
constexpr unsigned CHUNK_SLOT_BITS = 19;
constexpr unsigned OBJECT_SLOT_BITS = 22;
#endif
constexpr unsigned RECORD_INDEX_BITS = 13;
constexpr size_t CHUNK_RECORDS = size_t(1) << RECORD_INDEX_BITS;
constexpr uintptr_t CHUNK_SLOT_MASK = (uintptr_t(1) << CHUNK_SLOT_BITS) - 1;
constexpr uintptr_t OBJECT_SLOT_MASK = WIDE_HANDLES ? 0xffffffffu : (uintptr_t(1) << OBJECT_SLOT_BITS) - 1;

// A handle from slot and generation; the generation keeps the bits it has room for.
inline uintptr_t ObjectHandle(uint32_t slot, uint32_t generation)
{
    return (uintptr_t)slot | ((uintptr_t)generation << (WIDE_HANDLES ? 32 : OBJECT_SLOT_BITS % 32));
}
inline uint32_t ObjectSlot(uintptr_t h) { return (uint32_t)(h & OBJECT_SLOT_MASK); }
inline uint32_t ObjectGeneration(uintptr_t h) { return (uint32_t)(h >> (WIDE_HANDLES ? 32 : OBJECT_SLOT_BITS % 32)); }
// What of a generation a handle can carry.
inline uint32_t HandleGeneration(uint32_t g)
{
    return WIDE_HANDLES ? g : g & ((1u << (32 - OBJECT_SLOT_BITS)) - 1);
}

// A property after the first on its record.
struct Property {
    uint32_t key;   // index in the host's property keys
    uint32_t next;  // the next one's byte offset in its chunk's block, 0 for none
    void* value;
};

struct PropertyCounts {
    uint32_t live;  // properties on the chunk's records
    uint32_t top;   // where the block's unused end starts
    uint32_t end;   // the block's size
    uint32_t free;  // the first released linked property, linked by next; 0 for none
};

// A record's first property, but for its value: key 0 is none, and then
// next is 0 too.
struct PropertyFirst {
    uint32_t key;
    uint32_t next;
};

// A chunk's properties, made with its first: each record's first property
// in the record's own place, then the counts, then the properties linked
// from a first one. The values of the first ones are an array of their
// own, so that a record's index finds either part with no multiply.
struct PropertyBlock {
    PropertyFirst first[CHUNK_RECORDS];
    void* firstValue[CHUNK_RECORDS];  // set while its key is not 0
    PropertyCounts counts;
};

// A tool and a name: a property's key, kept once for all its properties.
constexpr uint32_t NO_PROPERTY_KEY = UINT32_MAX;  // no property has it
struct PropertyKey {
    const RkTool_* tool;  // null while the key is free
    uint32_t name;        // index in the host's property names
};

enum RecordKind : uint8_t { KIND_FREE, KIND_DATABASE, KIND_POLYGON, KIND_VERTEX };

// A record's place without its generation, in 32 bits: chunk slot and
// index. Records link to each other by these; 0 is none.
using RecordId = uint32_t;

// Every record starts with this header. What few records have (properties)
// or the host alone reads (the selected mark) is kept beside the chunk.
struct RecordHeader {
    RecordId parent;
    RecordId next;
};

struct VertexRecord : RecordHeader {
    double x, y, z;
    float u, v;
};

struct PolygonRecord : RecordHeader {
    RecordId firstChild;
    int32_t childCount;
    int32_t texture;
};

struct Database;

// What a chunk keeps beside its records.
struct ChunkExtras {
    Database* db;
    char* base;  // the records, as allocated: what the slot's origin is made from
    PropertyBlock* properties;  // host.noProperties until the chunk's first property
    uint64_t selected[CHUNK_RECORDS / 64];
};

// A run of records of one kind, CHUNK_RECORDS of them; the slot in the
// host's chunk table is what a record handle names. The key is the handle
// of the slot's record 0 (its slot and, where handles have room, its
// generation), so a handle is live exactly when it minus the key is below
// the records handed out: one compare for slot, generation and index.
// 32 bytes on both targets, so that a slot is found with a shift and a mask.
struct alignas(32) ChunkSlot {
    // The place of record 0 less the key times a record's size, wrapping:
    // a record's place is this plus its handle times the size. A list's
    // walk fetches a vertex ahead from its handle so, with no mask. 0 while
    // the slot is free.
    uintptr_t origin;
    uintptr_t key;
    ChunkExtras* extras;
    uint16_t used;         // records handed out so far; 0 while the slot is free
    uint16_t vertexUsed;   // the same in a chunk of vertices, else 0: a vertex is checked by one compare
    uint16_t polygonUsed;  // the same in a chunk of polygons, else 0
    uint8_t size;          // bytes a record; 0 for the database's own, its only record
    RecordKind kind;
};
static_assert(CHUNK_RECORDS <= UINT16_MAX, "a chunk's count fits its field");
static_assert(sizeof(ChunkSlot) == 32, "a chunk slot is 32 bytes: ChunkOf finds it by shift and mask");
constexpr uint32_t CHUNK_SLOTS = uint32_t(1) << CHUNK_SLOT_BITS;
inline uintptr_t ChunkOrigin(const char* base, uintptr_t key, uint32_t size)
{
    return (uintptr_t)base - key * size;
}

constexpr unsigned RECORD_GENERATION_SHIFT = WIDE_HANDLES ? 32 : 0;

inline uintptr_t ChunkKey(uint32_t slot, uint32_t generation)
{
    uintptr_t h = (uintptr_t)slot << RECORD_INDEX_BITS;
    if (WIDE_HANDLES)
        h |= (uintptr_t)generation << RECORD_GENERATION_SHIFT;
    return h;
}
// The slot's generation, as far as its handles carry one.
inline uint32_t ChunkGeneration(const ChunkSlot& c)
{
    return WIDE_HANDLES ? (uint32_t)((uint64_t)c.key >> (RECORD_GENERATION_SHIFT % 64)) : 0;
}
inline RecordHandle MakeRecordHandle(uint32_t slot, uint32_t generation, uint32_t index)
{
    return (RecordHandle)(ChunkKey(slot, generation) | index);
}
inline RecordId IdOf(RecordHandle rec)
{
    return (RecordId)(uintptr_t)rec;
}

// The selected records in order, then SELECTION_TAIL null handles: a list's
// walk reads the handle that far ahead, to fetch its record early, without
// a test for the end.
using Selection = std::vector<RecordHandle>;
constexpr size_t SELECTION_TAIL = 12;
inline size_t SelectedCount(const Selection& s)
{
    return s.size() - SELECTION_TAIL;
}
std::shared_ptr<Selection> EmptySelection();
using BlockList = std::vector<void*>;

struct RkPlugin_;

struct UndoEntry {
    EditorUndoFunc func;
    EditorCleanupFunc cleanup;
    void* data;
    RkPlugin_* plugin;
    // The rkMalloc blocks that travel with this entry's data.
    std::shared_ptr<BlockList> blocks;
};

struct RkActivation_ {
    uint32_t magic;
    struct Database* db;
};

struct RkEditorContext_ {
    uint32_t magic;
    struct Database* db;
};

struct Database : RecordHeader {
    RecordHandle self = nullptr;
    RecordHandle firstChild = nullptr;
    std::vector<uint32_t> polygonChunks;
    std::vector<uint32_t> vertexChunks;
    size_t polygonCount = 0;
    size_t vertexCount = 0;
    // Where the last vertex went, so building a polygon corner by corner
    // does not walk its vertices.
    RecordHandle appendPolygon = nullptr;
    RecordHandle appendVertex = nullptr;
    RecordHandle lastPolygon = nullptr;
    // Shared with the lists handed out; copied before a change while shared.
    std::shared_ptr<Selection> selection = EmptySelection();
    std::deque<UndoEntry> undo;
    std::vector<UndoEntry> redo;
    RkActivation_ activation;
    RkEditorContext_ context;
    // The plug-in's rkMalloc blocks taken while a tool ran on this database.
    std::unordered_set<void*> blocks;
};

// No list handle: slot 0 carries none, and every other handle's slot bits
// are below the mask.
constexpr uintptr_t FREE_LIST = ~uintptr_t(0);

// 64 bytes, so that a slot is found with a shift.
struct ListSlot {
    uintptr_t handle = FREE_LIST;  // the live list's handle while handed out
    // The snapshot's records, fixed while shared, end at end; the walk is at next.
    const RecordHandle* next = nullptr;
    const RecordHandle* end = nullptr;
    uint32_t size = 0;
    uint32_t generation = 1;
    std::shared_ptr<const Selection> records;
    uint64_t scope = 0;
    RkPlugin_* plugin = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(ListSlot) == 64, "a list slot is 64 bytes");

// A matrix keeps its top three rows: rows 0 and 1 column by column, so
// that one load holds both rows' coefficient of x, and row 2 as it is. The
// bottom row is (0, 0, 0, 1) for every affine map and is kept aside, bit
// for bit, for the others.
// A live slot keeps the handle it went out as, so that one compare checks
// that a handle is live and of that generation; a free slot keeps FREE_KEY
// and slot 0, which no handle names, SLOT_ZERO_KEY: neither is a handle
// that would be looked up there.
// A matrix made and not yet formed has UNFORMED for its bottom row: it is
// the identity without its rows written.
// 128 bytes on both targets, so that a slot is found with a shift.
struct MatrixSlot {
    double pairs[4][2];  // (row 0, row 1) of each column
    double row2[4];
    uintptr_t key;
    union {
        uint32_t bottom;    // live: 0, UNFORMED, or where its own bottom row is kept
        uint32_t nextFree;  // free: the next free slot
    };
    uint32_t generation;
#if UINTPTR_MAX <= 0xffffffffu
    uint32_t spare0;
#endif
    // The scope that made it (0 for none) and its plug-in.
    uint64_t scope;
    RkPlugin_* plugin;
#if UINTPTR_MAX <= 0xffffffffu
    uint32_t spare1;
#endif
};
static_assert(sizeof(MatrixSlot) == 128, "a matrix slot is 128 bytes");
constexpr uintptr_t FREE_KEY = 0;       // slot bits 0: never a handle of a slot but 0
constexpr uintptr_t SLOT_ZERO_KEY = 1;  // slot bits 1: never a handle of slot 0
// A generation whose handle bits are all ones is passed over, as it always was.
constexpr uint32_t SKIPPED_GENERATION = 0xffffffffu;
constexpr uint32_t NO_MATRIX = 0xffffffffu;  // the end of the free slots
constexpr uint32_t UNFORMED = 0x80000000u;   // live, never formed: the identity
constexpr uint32_t BOTTOM_ROW_BITS = UNFORMED - 1;  // a bottom row's index is below UNFORMED
constexpr unsigned MATRIX_CHUNK_BITS = 12;
constexpr size_t MATRIX_CHUNK = size_t(1) << MATRIX_CHUNK_BITS;
// Enough chunks for every slot a handle can name.
constexpr size_t MATRIX_CHUNKS = (size_t(OBJECT_SLOT_MASK) >> MATRIX_CHUNK_BITS) + 1;

// The matrix chunks, in a table of fixed size in the host's own state, so
// that a look-up goes through no vector; zero at the start, like the record
// chunks. Each entry is its chunk's address less the offset of the chunk's
// first slot in the whole run of slots, so that slot i is at the entry
// plus i times the slot's size, with no mask. Its destructor gives the
// chunks back.
struct MatrixChunks {
    uintptr_t base[MATRIX_CHUNKS];
    uint32_t count;  // chunks made; those past it are 0
    static uintptr_t Offset(size_t chunk) { return (uintptr_t)chunk * MATRIX_CHUNK * sizeof(MatrixSlot); }
    MatrixSlot* Chunk(size_t chunk) const { return (MatrixSlot*)(base[chunk] + Offset(chunk)); }
    void SetChunk(size_t chunk, MatrixSlot* slots)
    {
        base[chunk] = slots != nullptr ? (uintptr_t)slots - Offset(chunk) : 0;
    }
    MatrixSlot* Slot(uint32_t i) const
    {
        return (MatrixSlot*)(base[i >> MATRIX_CHUNK_BITS] + (uintptr_t)i * sizeof(MatrixSlot));
    }
    ~MatrixChunks();
};

struct RkPixmap_ {
    uint32_t magic;
    int width, height, bitsPerPixel;
    // The layout of the pixels, worked out once from the header.
    bool bottomUp;
    size_t colours;  // entries in the colour table
    size_t stride;   // bytes a row
    std::vector<unsigned char> dib;
};

struct RkResource_ {
    uint32_t magic;
    RkPlugin_* plugin;
    bool loaded;
    std::vector<std::unique_ptr<RkPixmap_>> pixmaps;
    // The module's resource section, where its format keeps it apart from
    // what the loader maps (ELF); empty once unloaded.
    std::vector<unsigned char> section;
};

struct RkModule_ {
    RkPlugin_* plugin;
};

struct ToolTag {
    std::string tag;
    bool isString;
    std::string text;
    const void* value;
};

struct RkTool_ {
    uint32_t magic;
    RkPlugin_* plugin;
    bool registered;
    std::string name;
    EditorStartFunc start;
    void* userData;
    std::vector<ToolTag> tags;
};

// An address range of a loaded module: a segment or section.
struct ModuleRange {
    uintptr_t start, end;
    bool code;      // executable
    bool readable;  // mapped readable for as long as the module is loaded
    bool constant;  // readable and never writable: its bytes cannot change
};

typedef int(RK_CALL* PluginInitFunc)(PluginHandle plugin, void* arg2, void* arg3);
typedef void(RK_CALL* PluginExitFunc)(PluginHandle plugin);

struct RkPlugin_ {
    uint32_t magic;
    std::string path;
    void* library;
    RkModule_ module;
    const char* strings[4];
    std::string copies[4];  // the strings, read with a bound at loading
    std::vector<ModuleRange> ranges;
    PluginInitFunc init;
    PluginExitFunc exit;
    int versionChecked;
    bool hasHelpFile;
    std::string helpFile;
    std::vector<std::unique_ptr<RkTool_>> tools;
    // Unregistering ends every tool at once, so the registered ones are
    // those from here on.
    size_t firstRegistered = 0;
    std::vector<std::unique_ptr<RkResource_>> resources;
};

// What the host is doing when the plug-in calls in: each callback into the
// plug-in opens a scope, and its end is where the host checks the contract.
enum class ScopeKind { Init, Exit, Start, Undo, Redo, Cleanup };

struct Scope {
    ScopeKind kind;
    uint64_t id;
    RkPlugin_* plugin;
    RkTool_* tool;
    Database* db;
    int messages;
    int registrations;
    std::shared_ptr<BlockList> entryBlocks;  // the blocks of the entry registered in this scope
    BlockList allocated;
    long lists;     // made in this scope and still live
    long matrices;
};

struct Block {
    size_t size;
    RkPlugin_* plugin;
    Database* db;           // the database of the run that took it
    bool reported = false;  // told as a leak once already
};

struct Message {
    int kind;
    std::string text;
};

struct Host {
    bool versionRefused = false;
    bool uuidRequired = true;
    int mallocFailure = 0;
    int undoDepth = 0;
    int runMallocs = 0;
    // The run's host allocation that fails, counted from 1; never when
    // none is set.
    uint64_t hostFailureAt = UINT64_MAX;
    uint64_t runHostAllocations = 0;

    // Record chunks: the table a record handle is looked up in, of fixed
    // size so that the look-up needs no bound, and in the host's own state
    // so that it needs no pointer either. It starts zero (the host is
    // static and this has no initialiser: no slot live), and its pages are
    // touched only as slots are made.
    ChunkSlot chunks[CHUNK_SLOTS];
    uint32_t chunkCount = 0;  // slots made
    std::deque<uint32_t> freeChunks;

    std::unordered_set<Database*> databases;
    std::unordered_set<RkPlugin_*> plugins;

    std::vector<ListSlot> lists;
    ListSlot* listSlots = nullptr;  // lists.data() and size(), for the look-up
    // The list walked last, tried before the table; FREE_LIST and noList
    // for none. noList is empty: a walk that finds it ends at once, and
    // only there is it told from a live list.
    ListSlot noList;
    uintptr_t lastList = FREE_LIST;
    ListSlot* lastListSlot = &noList;
    uint32_t listCount = 0;
    std::deque<uint32_t> freeLists;
    size_t liveLists = 0;

    MatrixChunks matrixChunks;
    uint32_t matrixCount = 0;  // slots made
    uint32_t freeMatrix = NO_MATRIX;
    // The slots of the last chunk not made yet, from matrixFresh up to
    // matrixFreshEnd; none while matrixCount is 0.
    MatrixSlot* matrixFresh = nullptr;
    MatrixSlot* matrixFreshEnd = nullptr;
    uint32_t matrixGenerationBase = 1;
    uint32_t matrixGenerationTop = 1;
    std::vector<std::array<double, 4>> bottomRows;  // [0] unused
    std::vector<uint32_t> freeBottomRows;
    size_t liveMatrixCount = 0;

    std::vector<std::string> propertyNames;
    const char* lastNameText = nullptr;
    uint32_t lastName = 0;
    bool lastNameConstant = false;  // the text lies in a loaded module's constant data
    std::vector<PropertyKey> propertyKeys;  // [0] unused
    // The name that, with lastTool, takes the property calls' short path:
    // lastNameText while it lies in constant data, lastTool is live, the two
    // have a key (usualKey) and no names are being recorded; null otherwise,
    // and usualKey then NO_PROPERTY_KEY.
    const char* usualName = nullptr;
    uint32_t usualKey = NO_PROPERTY_KEY;
    size_t propertyHeads = 0;  // chunks with a block of properties
    // The block of each chunk with no property: every key 0, and never
    // written, so that a look-up needs no test for a block. Zero from the
    // start, like the chunk table, and its pages only ever read.
    PropertyBlock noProperties;
    // Blocks of the first size given back with no property left, kept for
    // the next run's first puts; bounded.
    std::vector<PropertyBlock*> spareProperties;

    std::unordered_map<void*, Block> blocks;
    std::unordered_set<void*> freedBlocks;
    // Large blocks given back, kept for the next run's arrays.
    std::vector<std::pair<void*, size_t>> spareBlocks;
    size_t spareBytes = 0;

    std::vector<Scope> scopes;
    uint64_t nextScope = 1;

    std::vector<Message> messages;
    std::vector<std::string> breaches;
    // While tracing, every count carries TRACE_MARK, so that the sign of the
    // count just taken says whether to trace: one add and one jump a call.
    uintptr_t calls[RKS_CALL_COUNT_] = {};
    bool tracing = false;
    std::vector<int> trace;
    bool refused[RKS_CALL_COUNT_] = {};
    int lastCallbackReturn = 0;
    bool recordingNames = false;
    std::vector<std::string> namesGiven;  // each property name a call was given, while recordingNames

    // Tools, resources and their pixmaps outlive their plug-in here, dead,
    // so that a stale handle still names memory the host owns.
    std::vector<std::unique_ptr<RkTool_>> deadTools;
    std::unordered_set<const RkTool_*> liveTools;
    const RkTool_* lastTool = nullptr;
    std::unordered_set<const RkResource_*> liveResources;
    std::vector<std::unique_ptr<RkResource_>> deadResources;
    std::unordered_set<const void*> livePixmaps;

    RksPhaseHook phaseHook = nullptr;
};

extern Host host;

constexpr uintptr_t TRACE_MARK = ~(~uintptr_t(0) >> 1);
// Traces the call when tracing; a count grown into the mark alone is not.
RK_COLD void TraceCall(int call);
void SetTracing(bool on);

// Counted at the start of a call, or, in the calls a run makes most, at
// the end of the fast path, so that nothing need be kept across the rare
// trace.
inline bool CountAndAskTrace(int call)
{
    return RK_UNLIKELY((intptr_t)++host.calls[call] < 0);
}
inline void CountCall(int call)
{
    if (CountAndAskTrace(call))
        TraceCall(call);
}
// The same at the end of a fast path, returning its result: the rare trace
// is a tail call, so the fast path keeps no register across a call.
template <typename T>
RK_COLD T Traced(int call, T result)
{
    TraceCall(call);
    return result;
}
template <typename T>
inline T Counted(int call, T result)
{
    if (CountAndAskTrace(call))
        return Traced(call, result);
    return result;
}

// usualName and usualKey set again: called whenever the last tool, the
// last name, the recording of names or the property keys change.
void UpdateUsualKey();

inline void RecordPropertyName(const char* name)
{
    if (host.recordingNames && name != nullptr)
        host.namesGiven.emplace_back(name);
}

// The host's own allocations that a plug-in can see fail (a record list, a
// matrix, a property): true when the failure setting picks this one. Real
// exhaustion is caught where each allocates. The count starts again with
// each run, so counting outside one changes nothing.
inline bool HostAllocationFails()
{
    return RK_UNLIKELY(++host.runHostAllocations == host.hostFailureAt) && !host.scopes.empty() &&
           host.scopes.front().kind == ScopeKind::Start;
}

inline Scope* CurrentScope()
{
    return host.scopes.empty() ? nullptr : &host.scopes.back();
}
Scope* FindScope(uint64_t id);

// Breaches.
void Breach(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// The host program's own calls (rks...) made while plug-in code runs are
// the plug-in's, and must not change what the host tells of it: true, with
// a breach, when call is one of those.
bool CalledFromPluginCode(const char* call);
std::string DescribeRecord(RecordHandle rec);
std::string DescribePlugin(const RkPlugin_* plugin);

// Three doubles from the 32-bit stack are stored as they came: packed into
// one vector they would cost the function a realigned stack frame.
#if defined(__GNUC__) && !defined(__clang__)
#define RK_SCALAR_STORES __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define RK_SCALAR_STORES
#endif
#if defined(__GNUC__)
#define RK_INLINE inline __attribute__((always_inline))
#else
#define RK_INLINE inline
#endif

// Record handles as the API receives them. The look-up is inline; what a
// bad handle is gets worked out out of line, as a breach naming the call.
// The chunk slot a handle names: with slots of 32 bytes its offset is the
// handle shifted and masked once.
RK_INLINE ChunkSlot* ChunkOf(uintptr_t h)
{
    return (ChunkSlot*)((char*)host.chunks + ((h >> (RECORD_INDEX_BITS - 5)) & (CHUNK_SLOT_MASK << 5)));
}
RK_INLINE ChunkSlot* LookUpChunk(RecordHandle rec)
{
    uintptr_t h = (uintptr_t)rec;
    ChunkSlot* c = ChunkOf(h);
    if (RK_UNLIKELY(h - c->key >= c->used))
        return nullptr;
    return c;
}
// The handle of a record the host links to, known to be live; none for 0,
// since slot 0 is never made and its key stays 0. The key holds the id's
// slot bits as they are, so the whole id can be or-ed in.
inline RecordHandle HandleOf(RecordId id)
{
    return (RecordHandle)(ChunkOf(id)->key | id);
}
// A live vertex: false unless rec is one.
RK_INLINE bool FindVertex(RecordHandle rec, VertexRecord** v)
{
    uintptr_t h = (uintptr_t)rec;
    const ChunkSlot* c = ChunkOf(h);
    uintptr_t index = h - c->key;
    if (RK_UNLIKELY(index >= c->vertexUsed))
        return false;
    *v = (VertexRecord*)(c->origin + h * sizeof(VertexRecord));
    return true;
}
// A live polygon: false unless rec is one.
RK_INLINE bool FindPolygon(RecordHandle rec, PolygonRecord** p)
{
    uintptr_t h = (uintptr_t)rec;
    const ChunkSlot* c = ChunkOf(h);
    if (RK_UNLIKELY(h - c->key >= c->polygonUsed))
        return false;
    *p = (PolygonRecord*)(c->origin + h * sizeof(PolygonRecord));
    return true;
}
// The same, or null.
RK_INLINE VertexRecord* LookUpVertex(RecordHandle rec)
{
    VertexRecord* v;
    return FindVertex(rec, &v) ? v : nullptr;
}
// A live record's place in its chunk: the handle minus the key, as the
// look-up just found it, so that the two share the subtraction.
inline uintptr_t RecordIndex(const ChunkSlot* c, RecordHandle rec)
{
    return (uintptr_t)rec - c->key;
}
inline RecordHeader* RecordIn(const ChunkSlot* c, RecordHandle rec)
{
    return (RecordHeader*)(c->origin + (uintptr_t)rec * c->size);
}
inline bool IsSelected(const ChunkSlot* c, RecordHandle rec)
{
    uintptr_t i = RecordIndex(c, rec);
    return (c->extras->selected[i / 64] >> (i % 64)) & 1;
}
inline void MarkSelected(ChunkSlot* c, RecordHandle rec, bool on)
{
    uintptr_t i = RecordIndex(c, rec);
    uint64_t bit = uint64_t(1) << (i % 64);
    c->extras->selected[i / 64] = on ? c->extras->selected[i / 64] | bit : c->extras->selected[i / 64] & ~bit;
}
RK_COLD void BadRecord(RecordHandle rec, const char* call, RecordKind wanted);

// Null, with the breach, unless a live record (of the kind asked for).
inline RecordHeader* AsRecord(RecordHandle rec, const char* call, RecordKind* kind = nullptr)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr)) {
        BadRecord(rec, call, KIND_FREE);
        return nullptr;
    }
    if (kind)
        *kind = c->kind;
    return RecordIn(c, rec);
}
inline VertexRecord* AsVertex(RecordHandle rec, const char* call)
{
    VertexRecord* v = LookUpVertex(rec);
    if (RK_UNLIKELY(v == nullptr))
        BadRecord(rec, call, KIND_VERTEX);
    return v;
}
Database* AsDatabase(RecordHandle rec, const char* call);
// A handle the host made itself, known to be live.
inline RecordHeader* Record(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    return c ? RecordIn(c, rec) : nullptr;
}
inline RecordKind KindOf(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    return c ? c->kind : KIND_FREE;
}

// Calls fn(chunk slot) for the database's own, then each of its polygons'
// and vertices'.
template <typename Fn>
inline void ForEachChunk(const Database* db, Fn fn)
{
    fn(host.chunks[((uintptr_t)db->self >> RECORD_INDEX_BITS) & CHUNK_SLOT_MASK]);
    for (const std::vector<uint32_t>* chunks : {&db->polygonChunks, &db->vertexChunks})
        for (uint32_t slot : *chunks)
            fn(host.chunks[slot]);
}
inline bool HasPropertyBlock(const ChunkExtras* extras)
{
    return extras->properties != &host.noProperties;
}
// Calls fn(the key of the first property, handle) for the database, then
// every polygon and every vertex in a chunk that has properties.
template <typename Fn>
inline void ForEachPropertyHead(const Database* db, Fn fn)
{
    ForEachChunk(db, [&fn](const ChunkSlot& c) {
        if (HasPropertyBlock(c.extras))
            for (uint32_t i = 0; i < c.used; ++i)
                fn(&c.extras->properties->first[i].key, (RecordHandle)(c.key | i));
    });
}

// Tools: found in the set of live tools, never read first; the last one
// found is tried before the set.
bool FindLiveTool(ToolHandle tool);
inline bool IsLiveTool(ToolHandle tool)
{
    return (tool == host.lastTool && tool != nullptr) || FindLiveTool(tool);
}
void BuryTools(RkPlugin_* plugin);

// Scopes. Opening and closing one tells the phase hook.
void TellPhase(int phase);
Scope& OpenScope(ScopeKind kind, RkPlugin_* plugin, RkTool_* tool, Database* db);
// Checks what the callback left behind and closes the scope; returns the
// blocks it allocated that are still live.
BlockList CloseScope(const char* what);
// The breaches for what a scope, or a plug-in after rkpExit, left behind.
void TellScopeLeftovers(const Scope& scope, const char* what);
void TellExitLeftovers(RkPlugin_* plugin);
inline const char* Plural(long n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}
int CountLiveBlocks(const BlockList& blocks);

// Undo.
void DiscardEntry(Database* db, UndoEntry& entry);
void DiscardPluginEntries(RkPlugin_* plugin);
// Blocks of the database's runs, or of the plug-in, that nothing holds:
// each reported once, then left to the plug-in's end.
void CheckNoStrayBlocks(const char* when, Database* db, const RkPlugin_* plugin);
// A leak told once: later checks pass over it.
void MarkReported(void* block);
void ReleasePluginBlocks(const RkPlugin_* plugin);
// The large blocks kept for the next run go back to the heap.
void FreeSpareBlocks();

// Lists and matrices.
long CountPluginLists(const RkPlugin_* plugin);
long CountPluginMatrices(const RkPlugin_* plugin);
void ReleasePluginLists(const RkPlugin_* plugin);
void ReleasePluginMatrices(const RkPlugin_* plugin);
void ReleaseAllLists();
void ReleaseAllMatrices();
void TrimMatrices(bool keepSpare = true);

// Properties.
// A record's properties dropped with its chunk: its first one's key
// cleared; they and the chunk's count go with its block, freed next.
void FreeProperties(uint32_t* head);
void StripPluginProperties(RkPlugin_* plugin);
std::string DescribeLeftProperties(const RkPlugin_* plugin, long* count);
void TrimProperties();
// Gives back the spare property blocks (rksTrimMemory, rksReset).
void FreeSpareProperties();

// Plug-in modules and their files.
void* OpenLibrary(const char* path, std::string* error);
void* FindExport(void* library, const char* name);
void UnloadModule(void* library);
std::vector<ModuleRange> ModuleRanges(void* library);
// Whether [p, p + size) lies in constant data of a loaded plug-in.
bool IsModuleConstant(const void* p, size_t size);
// Where an exported symbol lies in its module.
enum class SymbolKind { Code, Data, Outside };
SymbolKind KindOfSymbol(const std::vector<ModuleRange>& ranges, const void* symbol);
// A plug-in's string is read up to a bound: an unterminated string or a
// stray pointer is a finding, never a crash.
static const size_t STRING_BOUND = 256;
enum class ReadResult { Ok, Unterminated, Unreadable };
ReadResult ReadBoundedString(const char* p, size_t bound, std::string* text,
                             const std::vector<ModuleRange>* ranges = nullptr);
// Copies size bytes from p, false if any of them cannot be read.
bool CopyReadable(const void* p, void* into, size_t size);
bool CheckModuleFile(const char* path, std::string* why);
bool IsRegularOrAbsent(const char* path, std::string* kind);

// Plug-ins: the handle checked against the loaded ones.
RkPlugin_* AsPlugin(PluginHandle plugin, const char* call);

// Plug-in resources.
bool ReadModuleResources(RkPlugin_* plugin, RkResource_* resource);
RkPixmap_* FindPixmap(RkResource_* resource, int id);
bool IsPixmap(const void* pixmap);
void ReleaseResources(RkPlugin_* plugin);

// The quad-to-quad map, row-major, acting on (x, y, z, 1).
void FormQuadToQuad(const Coord3d source[4], const Coord3d dest[4], double m[4][4]);
Coord3d TransformPoint(const double m[4][4], const Coord3d& p);

#endif
