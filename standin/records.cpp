// The database of records: databases own polygons, polygons own their
// vertices in order. Navigation, coordinates and attributes.
#include "host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

static_assert(sizeof(VertexRecord) <= 40, "a vertex record fits in 40 bytes");
static_assert(sizeof(PolygonRecord) <= 20, "a polygon record fits in 20 bytes");
// NewChunkSlot narrows the size with a cast to uint8_t, so a larger record would be cut without
// notice: 260 bytes would be stored as 4.
static_assert(sizeof(VertexRecord) <= UINT8_MAX && sizeof(PolygonRecord) <= UINT8_MAX,
              "a record's size fits its field");

// Chunk slots are reused oldest first, and only once this many were made,
// so that a stale handle finds its slot empty for as long as can be.
static const uint32_t CHUNK_REUSE_AFTER = 65536;

// Sets up a table slot that describes one block of records and returns its number, or 0 when
// memory or slots run out. The caller keeps ownership of base in either case: neither a failure
// here nor FreeChunkSlot frees it.
static uint32_t NewChunkSlot(RecordKind kind, uint32_t size, Database* db, char* base)
{
    ChunkExtras* extras = (ChunkExtras*)std::calloc(1, sizeof(ChunkExtras));
    if (extras == nullptr)
        return 0;
    uint32_t slot;
    // A freed slot is taken once enough slots were made, or sooner if the table itself is full. If
    // neither a freed slot nor room for a new one exists, the call fails below. A reused slot
    // keeps the key that FreeChunkSlot gave it, so the key is set just for new slots.
    if (!host.freeChunks.empty() && (host.chunkCount >= CHUNK_REUSE_AFTER || host.chunkCount >= CHUNK_SLOTS)) {
        slot = host.freeChunks.front();
        host.freeChunks.pop_front();
    } else {
        if (host.chunkCount >= CHUNK_SLOTS) {
            std::free(extras);
            return 0;
        }
        // Slot 0 stays empty: no handle is null by chance.
        if (host.chunkCount == 0)
            host.chunkCount = 1;
        slot = host.chunkCount++;
        host.chunks[slot].key = ChunkKey(slot, 1);
    }
    ChunkSlot& c = host.chunks[slot];
    c.extras = extras;
    c.extras->db = db;
    // A new chunk points at the shared empty property block instead of owning one. FreeChunkSlot
    // must therefore ask HasPropertyBlock before it frees the pointer.
    c.extras->properties = &host.noProperties;
    c.extras->base = base;
    c.used = 0;
    c.vertexUsed = 0;
    c.polygonUsed = 0;
    c.kind = kind;
    c.size = (uint8_t)size;
    // The origin is chosen so that origin + handle * size is the record's address, with the whole
    // handle as the factor. NewRecord relies on this, and no lookup has to separate the index from
    // the key first.
    c.origin = ChunkOrigin(base, c.key, size);
    return slot;
}

// Empties the slot and frees its extras, but not the records behind extras->base. A caller that
// needs that pointer has to read it before this call.
static void FreeChunkSlot(uint32_t slot)
{
    ChunkSlot& c = host.chunks[slot];
    c.origin = 0;
    c.used = 0;
    c.vertexUsed = 0;
    c.polygonUsed = 0;
    c.kind = KIND_FREE;
    if (HasPropertyBlock(c.extras)) {
        std::free(c.extras->properties);
        --host.propertyHeads;
    }
    std::free(c.extras);
    c.extras = nullptr;
    // The new generation goes into the key now, while the slot is empty. Where handles carry a
    // generation, those made from the old key no longer match once the slot is filled again.
    c.key = ChunkKey(slot, ChunkGeneration(c) + 1);
    host.freeChunks.push_back(slot);
}

// A new record of the database, null when memory or handles run out.
static RecordHeader* NewRecord(Database* db, RecordKind kind, RecordHandle* handle)
{
    std::vector<uint32_t>& chunks = kind == KIND_POLYGON ? db->polygonChunks : db->vertexChunks;
    size_t& count = kind == KIND_POLYGON ? db->polygonCount : db->vertexCount;
    uint32_t size = kind == KIND_POLYGON ? (uint32_t)sizeof(PolygonRecord) : (uint32_t)sizeof(VertexRecord);
    // Chunks are filled one after another, so a count that divides evenly means that the last
    // chunk is full or that there is none yet. The count grows only after success, so a call that
    // failed here leaves it unchanged and the next one tries for a chunk again.
    if (count % CHUNK_RECORDS == 0) {
        char* base = (char*)std::malloc(CHUNK_RECORDS * size);
        if (base == nullptr)
            return nullptr;
        uint32_t slot = NewChunkSlot(kind, size, db, base);
        if (slot == 0) {
            std::free(base);
            return nullptr;
        }
        try {
            chunks.push_back(slot);
        } catch (const std::bad_alloc&) {
            // Both are released here: FreeChunkSlot gives back the slot and its extras, and the
            // block is still held through the local pointer.
            FreeChunkSlot(slot);
            std::free(base);
            return nullptr;
        }
    }
    ChunkSlot& c = host.chunks[chunks.back()];
    uint32_t index = c.used++;
    // Just the counter of the record's own kind grows, while the other stays at the 0 set by
    // NewChunkSlot. Comparing an index with vertexUsed alone thus settles both the range and the
    // kind.
    if (kind == KIND_VERTEX)
        c.vertexUsed = c.used;
    else
        c.polygonUsed = c.used;
    ++count;
    *handle = (RecordHandle)(c.key | index);
    RecordHeader* r = (RecordHeader*)(c.origin + (uintptr_t)*handle * size);
    // The block comes from malloc, so the rest of the record is still uninitialised. The caller
    // has to fill in the parent and the other fields before it links the record into a chain.
    r->next = 0;
    return r;
}


// Chooses the message for a handle that a call could not use: null, stale, never a record, or a
// record of the wrong kind. The wanted kind matters only in the last case, where anything but
// KIND_VERTEX is worded as a database. Callers that accept any kind pass KIND_FREE, having found
// no chunk for the handle.
void BadRecord(RecordHandle rec, const char* call, RecordKind wanted)
{
    if (rec == nullptr) {
        Breach("%s was given a null record.", call);
        return;
    }
    uintptr_t h = (uintptr_t)rec;
    uintptr_t slot = (h >> RECORD_INDEX_BITS) & CHUNK_SLOT_MASK;
    ChunkSlot* c = LookUpChunk(rec);
    // With wide handles, a generation lower than the slot's marks an old handle: generation 1
    // against a slot now at 2 is stale, while 3 against 2 was not handed out yet and is called no
    // record. Narrow handles are told as stale only while their slot is free. The remainder by 64
    // keeps the shift count valid for a 64-bit value.
    if (c == nullptr) {
        // A slot that once held records, now empty or holding newer ones.
        bool stale = slot != 0 && slot < host.chunkCount &&
                     (host.chunks[slot].kind == KIND_FREE ||
                      (WIDE_HANDLES && (uint32_t)((uint64_t)h >> (RECORD_GENERATION_SHIFT % 64)) <
                                           ChunkGeneration(host.chunks[slot])));
        if (stale)
            Breach("%s was given a record of a database that was closed.", call);
        else
            Breach("%s was given a handle that is not a record.", call);
        return;
    }
    const char* kind = wanted == KIND_VERTEX ? "a vertex" : "a database";
    Breach("%s was given %s, which is not %s.", call, DescribeRecord(rec).c_str(), kind);
}

Database* AsDatabase(RecordHandle rec, const char* call)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (c == nullptr || c->kind != KIND_DATABASE) {
        BadRecord(rec, call, KIND_DATABASE);
        return nullptr;
    }
    return c->extras->db;
}

// Only for messages: finds the record's place by walking the database.
std::string DescribeRecord(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (c == nullptr)
        return "no record";
    if (c->kind == KIND_DATABASE)
        return "the database";
    const Database* db = c->extras->db;
    // A vertex is placed by first finding its parent polygon; a polygon is looked for directly.
    RecordHandle poly = c->kind == KIND_VERTEX ? HandleOf(RecordIn(c, rec)->parent) : rec;
    // Both counts are raised before the comparison, so places start at 1: the polygon that
    // rksPolygon returns for index 0 is described as polygon 1.
    long polyIndex = 0;
    for (RecordHandle p = db->firstChild; p != nullptr; p = HandleOf(Record(p)->next)) {
        ++polyIndex;
        if (p == poly)
            break;
    }
    std::string polygon = "polygon " + std::to_string(polyIndex);
    if (c->kind != KIND_VERTEX)
        return polygon;
    long corner = 0;
    for (RecordHandle v = HandleOf(static_cast<PolygonRecord*>(Record(poly))->firstChild); v != nullptr;
         v = HandleOf(Record(v)->next)) {
        ++corner;
        if (v == rec)
            break;
    }
    return "vertex " + std::to_string(corner) + " of " + polygon;
}

extern "C" {

// The database is a record too, in a chunk slot of its own that holds just this one record. That
// lets the calls for parent, next and code treat its handle like any other. Null is returned when
// memory or slots run out, with everything undone.
RKAPI RecordHandle RK_CALL rksNewDatabase(void)
{
    Database* db = new (std::nothrow) Database;
    if (db == nullptr)
        return nullptr;
    // With size 0 the handle adds nothing to the origin, so the lookup lands on the database
    // object itself. The cast to RecordHeader comes first because lookups yield a header pointer,
    // which FirstChild then casts back to Database.
    uint32_t slot = NewChunkSlot(KIND_DATABASE, 0, db, (char*)static_cast<RecordHeader*>(db));
    try {
        // Throwing here lets a missing slot share the cleanup with a failed insert.
        if (slot == 0)
            throw std::bad_alloc();
        host.databases.insert(db);
    } catch (const std::bad_alloc&) {
        if (slot != 0)
            FreeChunkSlot(slot);
        delete db;
        return nullptr;
    }
    host.chunks[slot].used = 1;
    // The key alone is the handle, as the database is record 0 of its chunk. Setting used to 1
    // above makes that index a valid one.
    db->self = (RecordHandle)host.chunks[slot].key;
    db->parent = 0;
    db->next = 0;
    db->activation = {OBJECT_MAGIC, db};
    db->context = {OBJECT_MAGIC, db};
    return db->self;
}

// Takes the database apart in a fixed order: the undo data goes while the handle still resolves,
// then the property lists, then the chunks, and the object itself near the end. All handles into
// it are dead afterwards.
RKAPI void RK_CALL rksCloseDatabase(RecordHandle rec)
{
    Database* db = AsDatabase(rec, "rksCloseDatabase");
    if (db == nullptr)
        return;
    rksDiscardUndo(db->self);
    // The lists have to go before the slots: FreeChunkSlot frees a chunk's property block without
    // following what it leads to.
    ForEachPropertyHead(db, [](uint32_t* head, RecordHandle) { FreeProperties(head); });
    // The blocks left stray were told at the discard; they stay the plug-in's.
    for (void* b : db->blocks) {
        // A block that is no longer in the host's table is skipped. For the others only the link
        // to this database is cut; the memory is left alone.
        auto it = host.blocks.find(b);
        if (it != host.blocks.end())
            it->second.db = nullptr;
    }
    for (const std::vector<uint32_t>* chunks : {&db->polygonChunks, &db->vertexChunks})
        for (uint32_t slot : *chunks) {
            // The base is read before FreeChunkSlot, which frees the extras that hold it.
            std::free(host.chunks[slot].extras->base);
            FreeChunkSlot(slot);
        }
    // The slot number is taken from the handle's bits above the record index. This chunk's base is
    // the database object, so it is not passed to free but released by the delete below.
    FreeChunkSlot((uint32_t)(((uintptr_t)db->self >> RECORD_INDEX_BITS) & CHUNK_SLOT_MASK));
    db->activation.magic = 0;
    db->context.magic = 0;
    host.databases.erase(db);
    delete db;
    TrimProperties();
}

// Appends a polygon at the end of the database's chain, using lastPolygon so that no walk is
// needed. Chain order and storage order stay the same, which rksPolygon depends on to agree with
// rkGetNext.
RKAPI RecordHandle RK_CALL rksAddPolygon(RecordHandle rec, int32_t textureIndex)
{
    Database* db = AsDatabase(rec, "rksAddPolygon");
    if (db == nullptr)
        return nullptr;
    RecordHandle handle;
    PolygonRecord* p = static_cast<PolygonRecord*>(NewRecord(db, KIND_POLYGON, &handle));
    if (p == nullptr)
        return nullptr;
    p->parent = IdOf(db->self);
    p->firstChild = 0;
    p->childCount = 0;
    p->texture = textureIndex;
    if (db->lastPolygon != nullptr)
        Record(db->lastPolygon)->next = IdOf(handle);
    else
        db->firstChild = handle;
    db->lastPolygon = handle;
    return handle;
}

// Appends a vertex to a polygon, with null for any other kind of record and when memory runs out.
// Vertices of different polygons may alternate in a chunk, so a polygon's corners are found
// through the chain and not by their index.
RKAPI RecordHandle RK_CALL rksAddVertex(RecordHandle rec, double x, double y, double z, float u, float v)
{
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, "rksAddVertex", &kind);
    if (r == nullptr || kind != KIND_POLYGON)
        return nullptr;
    PolygonRecord* poly = static_cast<PolygonRecord*>(r);
    Database* db = LookUpChunk(rec)->extras->db;
    RecordHandle handle;
    VertexRecord* vtx = static_cast<VertexRecord*>(NewRecord(db, KIND_VERTEX, &handle));
    if (vtx == nullptr)
        return nullptr;
    vtx->parent = IdOf(rec);
    vtx->x = x;
    vtx->y = y;
    vtx->z = z;
    vtx->u = u;
    vtx->v = v;

    RecordHandle last = nullptr;
    // The database remembers the polygon last added to and its last vertex. Adding four corners in
    // a row never walks the chain; going back to a polygon with three corners after adding to
    // another one walks those three once.
    if (db->appendPolygon == rec) {
        last = db->appendVertex;
    } else {
        for (RecordHandle c = HandleOf(poly->firstChild); c != nullptr; c = HandleOf(Record(c)->next))
            last = c;
    }
    if (last != nullptr)
        Record(last)->next = IdOf(handle);
    else
        poly->firstChild = IdOf(handle);
    // The count is raised together with the link, since rkCountChild returns it without walking
    // the chain.
    ++poly->childCount;
    db->appendPolygon = rec;
    db->appendVertex = handle;
    return handle;
}

RKAPI int RK_CALL rksPolygonCount(RecordHandle rec)
{
    Database* db = AsDatabase(rec, "rksPolygonCount");
    return db ? (int)db->polygonCount : 0;
}

// Finds a polygon by arithmetic instead of walking. Each chunk is full before the next begins, so
// index CHUNK_RECORDS + 5 is record 5 of the second chunk. An index out of range gives null
// without a report.
RKAPI RecordHandle RK_CALL rksPolygon(RecordHandle rec, int index)
{
    Database* db = AsDatabase(rec, "rksPolygon");
    if (db == nullptr || index < 0 || (size_t)index >= db->polygonCount)
        return nullptr;
    uint32_t slot = db->polygonChunks[(size_t)index / CHUNK_RECORDS];
    return (RecordHandle)(host.chunks[slot].key | ((size_t)index % CHUNK_RECORDS));
}

// The result -1 stands for a record that is not a polygon, but rksAddPolygon stores any index it
// is given, so a polygon added with -1 reads the same.
RKAPI int32_t RK_CALL rksPolygonTexture(RecordHandle rec)
{
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, "rksPolygonTexture", &kind);
    return r && kind == KIND_POLYGON ? static_cast<PolygonRecord*>(r)->texture : -1;
}

// Either pointer may be null when that value is not wanted. If the record is not a vertex, both
// targets keep what they held.
RKAPI void RK_CALL rksVertexValues(RecordHandle rec, Coord3d* position, TexCoord* texCoord)
{
    VertexRecord* v = AsVertex(rec, "rksVertexValues");
    if (v == nullptr)
        return;
    if (position)
        *position = {v->x, v->y, v->z};
    if (texCoord)
        *texCoord = {v->u, v->v};
}

// A null pointer leaves that part of the vertex as it was, so position and texture coordinate can
// be set separately.
RKAPI void RK_CALL rksSetVertexValues(RecordHandle rec, const Coord3d* position, const TexCoord* texCoord)
{
    VertexRecord* v = AsVertex(rec, "rksSetVertexValues");
    if (v == nullptr)
        return;
    if (position) {
        v->x = position->x;
        v->y = position->y;
        v->z = position->z;
    }
    if (texCoord) {
        v->u = texCoord->u;
        v->v = texCoord->v;
    }
}

// The error paths, out of line, so that the calls' fast paths end in a
// plain return or a tail call.
static RK_COLD int RecordFailed(RecordHandle rec, int call, const char* name, RecordKind wanted)
{
    // Failed calls are counted as well, here and in the slow paths; the successful fast paths
    // count through Counted.
    CountCall(call);
    BadRecord(rec, name, wanted);
    return 0;
}
static RK_COLD RecordHandle NoRecord(RecordHandle rec, int call, const char* name)
{
    CountCall(call);
    BadRecord(rec, name, KIND_FREE);
    return nullptr;
}
// Indexed by RecordKind, so the order has to follow that enumeration.
static const int CODES[] = {0, CODE_DATABASE, CODE_POLYGON, CODE_VERTEX};

static RK_COLD int GetCodeSlow(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr))
        return RecordFailed(rec, RKS_CALL_GET_CODE, "rkGetCode", KIND_FREE);
    return Counted(RKS_CALL_GET_CODE, CODES[c->kind]);
}
// A vertex, the record asked about most, is told by its one compare.
RKAPI int RK_CALL rkGetCode(RecordHandle rec)
{
    VertexRecord* v;
    if (RK_UNLIKELY(!FindVertex(rec, &v)))
        return GetCodeSlow(rec);
    return Counted(RKS_CALL_GET_CODE, CODE_VERTEX);
}
// Gives the polygon of a vertex and the database of a polygon. A database has parent 0, which
// comes back as null without a report.
RKAPI RecordHandle RK_CALL rkGetParent(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr))
        return NoRecord(rec, RKS_CALL_GET_PARENT, "rkGetParent");
    return Counted(RKS_CALL_GET_PARENT, HandleOf(RecordIn(c, rec)->parent));
}
// A database's polygons, a polygon's vertices; a vertex has none.
static RecordHandle FirstChild(RecordHandle rec, const char* call, int* count)
{
    *count = 0;
    // The count is already 0 here, so a bad record or a vertex leaves the callers with no children
    // and a count they can return.
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, call, &kind);
    if (r == nullptr)
        return nullptr;
    if (kind == KIND_POLYGON) {
        *count = static_cast<PolygonRecord*>(r)->childCount;
        return HandleOf(static_cast<PolygonRecord*>(r)->firstChild);
    }
    if (kind == KIND_DATABASE) {
        Database* db = static_cast<Database*>(r);
        *count = (int)db->polygonCount;
        return db->firstChild;
    }
    return nullptr;
}

// A polygon's vertices take the short path; anything else, the full one.
static RK_COLD RecordHandle GetChildSlow(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_CHILD);
    int count;
    return FirstChild(rec, "rkGetChild", &count);
}
RKAPI RecordHandle RK_CALL rkGetChild(RecordHandle rec)
{
    PolygonRecord* p;
    if (RK_UNLIKELY(!FindPolygon(rec, &p)))
        return GetChildSlow(rec);
    return Counted(RKS_CALL_GET_CHILD, HandleOf(p->firstChild));
}

// Stays among siblings: the last vertex of a polygon has next 0, so the walk ends in null there
// and does not go on to the next polygon.
RKAPI RecordHandle RK_CALL rkGetNext(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr))
        return NoRecord(rec, RKS_CALL_GET_NEXT, "rkGetNext");
    return Counted(RKS_CALL_GET_NEXT, HandleOf(RecordIn(c, rec)->next));
}
static RK_COLD int CountChildSlow(RecordHandle rec)
{
    CountCall(RKS_CALL_COUNT_CHILD);
    int count;
    FirstChild(rec, "rkCountChild", &count);
    return count;
}
RKAPI int RK_CALL rkCountChild(RecordHandle rec)
{
    PolygonRecord* p;
    if (RK_UNLIKELY(!FindPolygon(rec, &p)))
        return CountChildSlow(rec);
    return Counted(RKS_CALL_COUNT_CHILD, p->childCount);
}

// Shared by two failures. When the record does turn out to be a vertex, one of the three pointers
// must have been null, and that is what gets reported.
static RK_COLD int GetVtxCoordFailed(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_VTX_COORD);
    if (AsVertex(rec, "rkGetVtxCoord") != nullptr)
        Breach("rkGetVtxCoord was given a null pointer to write a coordinate to.");
    return 0;
}
RKAPI int RK_CALL rkGetVtxCoord(RecordHandle rec, double* x, double* y, double* z)
{
    VertexRecord* v;
    if (RK_UNLIKELY(!FindVertex(rec, &v)))
        return GetVtxCoordFailed(rec);
    // All three pointers are checked before the first write, so a failed call changes none of the
    // coordinates.
    if (RK_UNLIKELY(x == nullptr))
        return GetVtxCoordFailed(rec);
    if (RK_UNLIKELY(y == nullptr))
        return GetVtxCoordFailed(rec);
    if (RK_UNLIKELY(z == nullptr))
        return GetVtxCoordFailed(rec);
    *x = v->x;
    *y = v->y;
    *z = v->z;
    return Counted(RKS_CALL_GET_VTX_COORD, 1);
}
RKAPI int RK_CALL RK_SCALAR_STORES rkSetVtxCoord(RecordHandle rec, double x, double y, double z)
{
    VertexRecord* v;
    if (RK_UNLIKELY(!FindVertex(rec, &v)))
        return RecordFailed(rec, RKS_CALL_SET_VTX_COORD, "rkSetVtxCoord", KIND_VERTEX);
    v->x = x;
    v->y = y;
    v->z = z;
    return Counted(RKS_CALL_SET_VTX_COORD, 1);
}
// A code/value list longer than this has surely lost its terminating 0.
static const int MAX_ATTRIBUTES = 64;

// Handles code and pointer pairs until the terminating 0 and returns how many were fetched. The
// first null pointer, or code that does not suit the kind, ends the list, but earlier results stay
// written: for a vertex, the list U, texture, V, 0 gives 1 and fills in just U.
static int GetAttributes(RecordHeader* r, RecordKind kind, int code, va_list args)
{
    int fetched = 0;
    for (; code != 0 && fetched < MAX_ATTRIBUTES; code = va_arg(args, int)) {
        void* out = va_arg(args, void*);
        if (out == nullptr) {
            Breach("rkGetAttList was given a null pointer for attribute %d.", code);
            break;
        }
        if (code == ATTR_POLY_TEXTURE && kind == KIND_POLYGON)
            *(int32_t*)out = static_cast<PolygonRecord*>(r)->texture;
        else if (code == ATTR_VERTEX_U && kind == KIND_VERTEX)
            *(float*)out = static_cast<VertexRecord*>(r)->u;
        else if (code == ATTR_VERTEX_V && kind == KIND_VERTEX)
            *(float*)out = static_cast<VertexRecord*>(r)->v;
        else
            break;
        ++fetched;
    }
    return fetched;
}

static RK_COLD int GetAttListSlow(RecordHandle rec, int code, va_list args)
{
    CountCall(RKS_CALL_GET_ATT_LIST);
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, "rkGetAttList", &kind);
    return r ? GetAttributes(r, kind, code, args) : 0;
}

// On x86-64 a variadic function saves every argument register on entry,
// which costs more than the usual lists' work. There the exported entry is a
// few instructions that look at the registers: the two lists the tools ask
// for go to plain functions, anything else to the full variadic one with
// every register and the stack untouched. Elsewhere the arguments are on
// the stack already and the variadic function is the entry.
#if defined(__x86_64__) && !defined(_WIN32) && defined(__GNUC__)
#define RK_ATTRIBUTE_ENTRIES 1
// The assembly below jumps to these functions by name, so they cannot be static. Hidden visibility
// keeps the names inside the library and lets the jumps bind directly.
#define RK_HIDDEN __attribute__((visibility("hidden")))
static_assert(ATTR_POLY_TEXTURE == 2501 && ATTR_VERTEX_U == 2546 && ATTR_VERTEX_V == 2549,
              "the entries below compare these codes");
RK_HIDDEN int GetAttListFull(RecordHandle rec, int code, ...);
RK_HIDDEN int SetAttListFull(RecordHandle rec, int code, ...);
// The one variadic body further down is compiled under the name given here: the full function
// behind the assembly entry, or the exported call itself on other platforms.
#define GET_ATT_LIST_ENTRY RK_HIDDEN int GetAttListFull
#define SET_ATT_LIST_ENTRY RK_HIDDEN int SetAttListFull

// Reached by a jump with the caller's registers as they were, so the parameters must match the
// variadic list in number, type and order. The unused codes hold the places of esi, ecx and r9d;
// dropping one would shift the pointers after it.
RK_HIDDEN int GetVertexTexCoord(RecordHandle rec, int code, float* u, int codeV, float* v, int end)
{
    VertexRecord* r;
    (void)code;
    (void)codeV;
    (void)end;
    if (RK_LIKELY(FindVertex(rec, &r) && u != nullptr && v != nullptr)) {
        *u = r->u;
        *v = r->v;
        return Counted(RKS_CALL_GET_ATT_LIST, 2);
    }
    // The entry sent only this list here: written out again, nothing of
    // the call need be kept.
    return GetAttListFull(rec, ATTR_VERTEX_U, u, ATTR_VERTEX_V, v, 0);
}

// The same arrangement for the shorter list: the pointer arrives in rdx and the terminating 0 in
// ecx.
RK_HIDDEN int GetPolygonTexture(RecordHandle rec, int code, int32_t* index, int end)
{
    (void)code;
    (void)end;
    PolygonRecord* p;
    if (RK_UNLIKELY(!FindPolygon(rec, &p) || index == nullptr))
        return GetAttListFull(rec, ATTR_POLY_TEXTURE, index, 0);
    *index = p->texture;
    return Counted(RKS_CALL_GET_ATT_LIST, 1);
}

// The values are double because a float passed through an ellipsis is promoted. They travel in
// xmm0 and xmm1, apart from the integers, which is why the codes and the end follow each other in
// esi, edx and ecx.
RK_HIDDEN int SetVertexTexCoord(RecordHandle rec, int code, double u, int codeV, double v, int end)
{
    VertexRecord* r;
    (void)code;
    (void)codeV;
    (void)end;
    if (RK_LIKELY(FindVertex(rec, &r))) {
        r->u = (float)u;
        r->v = (float)v;
        return Counted(RKS_CALL_SET_ATT_LIST, 2);
    }
    return SetAttListFull(rec, ATTR_VERTEX_U, u, ATTR_VERTEX_V, v, 0);
}

// rkGetAttList(rec: rdi, code: esi, out: rdx, code: ecx, out: r8, code: r9d, ...)
// rkSetAttList(rec: rdi, code: esi, value: xmm0, code: edx, value: xmm1, code: ecx, ...)
asm(R"(
    .text
    .p2align 4
    .globl rkGetAttList
    .type rkGetAttList, @function
rkGetAttList:
    .cfi_startproc
    cmpl $2546, %esi
    jne 1f
    cmpl $2549, %ecx
    jne 2f
    testl %r9d, %r9d
    jne 2f
    jmp GetVertexTexCoord
1:  cmpl $2501, %esi
    jne 2f
    testl %ecx, %ecx
    jne 2f
    jmp GetPolygonTexture
2:  jmp GetAttListFull
    .cfi_endproc
    .size rkGetAttList, .-rkGetAttList

    .p2align 4
    .globl rkSetAttList
    .type rkSetAttList, @function
rkSetAttList:
    .cfi_startproc
    cmpl $2546, %esi
    jne 1f
    cmpl $2549, %edx
    jne 1f
    testl %ecx, %ecx
    jne 1f
    jmp SetVertexTexCoord
1:  jmp SetAttListFull
    .cfi_endproc
    .size rkSetAttList, .-rkSetAttList
)");
#else
#define GET_ATT_LIST_ENTRY RKAPI int RK_CALL rkGetAttList
#define SET_ATT_LIST_ENTRY RKAPI int RK_CALL rkSetAttList
#endif

GET_ATT_LIST_ENTRY(RecordHandle rec, int code, ...)
{
    va_list args;
    va_start(args, code);
    // The two lists the tools ask for, read in one go.
    VertexRecord* v;
    if (code == ATTR_VERTEX_U) {
        float* u = va_arg(args, float*);
        // The conditions are evaluated from left to right, so the second code is read only after
        // its predecessor in the list, and only if the record and the pointer are good.
        if (RK_LIKELY(FindVertex(rec, &v) && u != nullptr && va_arg(args, int) == ATTR_VERTEX_V)) {
            float* w = va_arg(args, float*);
            // Nothing is written until the terminating 0 was seen. A longer list therefore reaches
            // the slow path with no value stored and nothing counted.
            if (RK_LIKELY(w != nullptr && va_arg(args, int) == 0)) {
                *u = v->u;
                *w = v->v;
                va_end(args);
                return Counted(RKS_CALL_GET_ATT_LIST, 2);
            }
        }
    } else if (code == ATTR_POLY_TEXTURE) {
        PolygonRecord* p;
        int32_t* index = va_arg(args, int32_t*);
        if (RK_LIKELY(FindPolygon(rec, &p) && index != nullptr && va_arg(args, int) == 0)) {
            *index = p->texture;
            va_end(args);
            return Counted(RKS_CALL_GET_ATT_LIST, 1);
        }
    }
    // The attempt above may have read any part of the list, so it is started afresh: the slow path
    // has to see the first pointer again.
    va_end(args);
    va_start(args, code);
    int fetched = GetAttListSlow(rec, code, args);
    va_end(args);
    return fetched;
}
// The counterpart of GetAttributes, with values in place of pointers. They are read as int and
// double, the types that arguments have after promotion, and then narrowed. Values set before an
// unsuitable code remain set, and the result tells how many there were.
static int SetAttributes(RecordHeader* r, RecordKind kind, int code, va_list args)
{
    int set = 0;
    for (; code != 0 && set < MAX_ATTRIBUTES; code = va_arg(args, int)) {
        // The value's width follows from the code, so an unknown code ends
        // the list: its value cannot be skipped.
        if (code == ATTR_POLY_TEXTURE && kind == KIND_POLYGON)
            static_cast<PolygonRecord*>(r)->texture = (int32_t)va_arg(args, int);
        else if (code == ATTR_VERTEX_U && kind == KIND_VERTEX)
            static_cast<VertexRecord*>(r)->u = (float)va_arg(args, double);
        else if (code == ATTR_VERTEX_V && kind == KIND_VERTEX)
            static_cast<VertexRecord*>(r)->v = (float)va_arg(args, double);
        else
            break;
        ++set;
    }
    return set;
}

static RK_COLD int SetAttListSlow(RecordHandle rec, int code, va_list args)
{
    CountCall(RKS_CALL_SET_ATT_LIST);
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, "rkSetAttList", &kind);
    return r ? SetAttributes(r, kind, code, args) : 0;
}

SET_ATT_LIST_ENTRY(RecordHandle rec, int code, ...)
{
    va_list args;
    va_start(args, code);
    VertexRecord* v;
    if (code == ATTR_VERTEX_U) {
        double u = va_arg(args, double);
        // As in the reading call, both values are held back until the whole list has matched; any
        // other list is read again from its start by the slow path.
        if (RK_LIKELY(FindVertex(rec, &v) && va_arg(args, int) == ATTR_VERTEX_V)) {
            double w = va_arg(args, double);
            if (RK_LIKELY(va_arg(args, int) == 0)) {
                v->u = (float)u;
                v->v = (float)w;
                va_end(args);
                return Counted(RKS_CALL_SET_ATT_LIST, 2);
            }
        }
    }
    va_end(args);
    va_start(args, code);
    int set = SetAttListSlow(rec, code, args);
    va_end(args);
    return set;
}
} // extern "C"
