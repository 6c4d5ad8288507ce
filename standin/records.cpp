// The database of records: databases own polygons, polygons own their
// vertices in order. Navigation, coordinates, attributes and properties.
#include "host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

static_assert(sizeof(VertexRecord) <= 48, "a vertex record fits in 48 bytes");
static_assert(sizeof(PolygonRecord) <= 28, "a polygon record fits in 28 bytes");

// Chunk slots are reused oldest first, and only once this many were made,
// so that a stale handle finds its slot empty for as long as can be.
static const uint32_t CHUNK_REUSE_AFTER = 65536;

ChunkSlot* ChunkTable()
{
    // Zero-filled storage that is mapped as it is first touched.
    static ChunkSlot table[CHUNK_SLOTS];
    return table;
}

static uint32_t NewChunkSlot(RecordKind kind, uint32_t size, Database* db, char* base)
{
    uint32_t slot;
    if (!host.freeChunks.empty() && (host.chunkCount >= CHUNK_REUSE_AFTER || host.chunkCount >= CHUNK_SLOTS)) {
        slot = host.freeChunks.front();
        host.freeChunks.pop_front();
    } else {
        if (host.chunkCount >= CHUNK_SLOTS)
            return 0;
        // Slot 0 stays empty: no handle is null by chance.
        if (host.chunkCount == 0)
            host.chunkCount = 1;
        slot = host.chunkCount++;
        host.chunks[slot].key = ChunkKey(slot, 1);
    }
    ChunkSlot& c = host.chunks[slot];
    c.base = base;
    c.used = 0;
    c.kind = kind;
    c.size = (uint16_t)size;
    c.db = db;
    return slot;
}

static void FreeChunkSlot(uint32_t slot)
{
    ChunkSlot& c = host.chunks[slot];
    c.base = nullptr;
    c.used = 0;
    c.kind = KIND_FREE;
    c.db = nullptr;
    c.key = ChunkKey(slot, ChunkGeneration(c) + 1);
    host.freeChunks.push_back(slot);
}

// A new record of the database, null when memory or handles run out.
static RecordHeader* NewRecord(Database* db, RecordKind kind, RecordHandle* handle)
{
    std::vector<uint32_t>& chunks = kind == KIND_POLYGON ? db->polygonChunks : db->vertexChunks;
    size_t& count = kind == KIND_POLYGON ? db->polygonCount : db->vertexCount;
    uint32_t size = kind == KIND_POLYGON ? (uint32_t)sizeof(PolygonRecord) : (uint32_t)sizeof(VertexRecord);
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
            FreeChunkSlot(slot);
            std::free(base);
            return nullptr;
        }
    }
    ChunkSlot& c = host.chunks[chunks.back()];
    uint32_t index = c.used++;
    ++count;
    *handle = (RecordHandle)(c.key | index);
    RecordHeader* r = (RecordHeader*)(c.base + (size_t)index * size);
    r->next = 0;
    r->properties = 0;
    r->flags = 0;
    return r;
}

// Calls fn(header, handle) for every polygon, then every vertex.
template <typename Fn>
static void ForEachRecord(const Database* db, Fn fn)
{
    for (const std::vector<uint32_t>* chunks : {&db->polygonChunks, &db->vertexChunks})
        for (uint32_t slot : *chunks) {
            const ChunkSlot& c = host.chunks[slot];
            for (uint32_t i = 0; i < c.used; ++i)
                fn((RecordHeader*)(c.base + (size_t)i * c.size), (RecordHandle)(c.key | i));
        }
}

void BadRecord(RecordHandle rec, const char* call, RecordKind wanted)
{
    if (rec == nullptr) {
        Breach("%s was given a null record.", call);
        return;
    }
    uintptr_t h = (uintptr_t)rec;
    uintptr_t slot = (h >> RECORD_INDEX_BITS) & CHUNK_SLOT_MASK;
    ChunkSlot* c = LookUpChunk(rec);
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
    return c->db;
}

// Only for messages: finds the record's place by walking the database.
std::string DescribeRecord(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (c == nullptr)
        return "no record";
    if (c->kind == KIND_DATABASE)
        return "the database";
    const Database* db = c->db;
    RecordHandle poly = c->kind == KIND_VERTEX ? HandleOf(RecordIn(c, rec)->parent) : rec;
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

RKAPI RecordHandle RK_CALL rksNewDatabase(void)
{
    Database* db = new (std::nothrow) Database;
    if (db == nullptr)
        return nullptr;
    uint32_t slot = NewChunkSlot(KIND_DATABASE, (uint32_t)sizeof(Database), db, (char*)static_cast<RecordHeader*>(db));
    try {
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
    db->self = (RecordHandle)host.chunks[slot].key;
    db->parent = 0;
    db->next = 0;
    db->properties = 0;
    db->flags = 0;
    db->activation = {OBJECT_MAGIC, db};
    db->context = {OBJECT_MAGIC, db};
    return db->self;
}

RKAPI void RK_CALL rksCloseDatabase(RecordHandle rec)
{
    Database* db = AsDatabase(rec, "rksCloseDatabase");
    if (db == nullptr)
        return;
    rksDiscardUndo(db->self);
    ForEachRecord(db, [](RecordHeader* r, RecordHandle) { FreeProperties(r); });
    FreeProperties(db);
    // The blocks left stray were told at the discard; they stay the plug-in's.
    for (void* b : db->blocks) {
        auto it = host.blocks.find(b);
        if (it != host.blocks.end())
            it->second.db = nullptr;
    }
    for (const std::vector<uint32_t>* chunks : {&db->polygonChunks, &db->vertexChunks})
        for (uint32_t slot : *chunks) {
            std::free(host.chunks[slot].base);
            FreeChunkSlot(slot);
        }
    FreeChunkSlot((uint32_t)(((uintptr_t)db->self >> RECORD_INDEX_BITS) & CHUNK_SLOT_MASK));
    db->activation.magic = 0;
    db->context.magic = 0;
    host.databases.erase(db);
    delete db;
    TrimProperties();
}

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

RKAPI RecordHandle RK_CALL rksAddVertex(RecordHandle rec, double x, double y, double z, float u, float v)
{
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, "rksAddVertex", &kind);
    if (r == nullptr || kind != KIND_POLYGON)
        return nullptr;
    PolygonRecord* poly = static_cast<PolygonRecord*>(r);
    Database* db = LookUpChunk(rec)->db;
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

RKAPI RecordHandle RK_CALL rksPolygon(RecordHandle rec, int index)
{
    Database* db = AsDatabase(rec, "rksPolygon");
    if (db == nullptr || index < 0 || (size_t)index >= db->polygonCount)
        return nullptr;
    uint32_t slot = db->polygonChunks[(size_t)index / CHUNK_RECORDS];
    return (RecordHandle)(host.chunks[slot].key | ((size_t)index % CHUNK_RECORDS));
}

RKAPI int32_t RK_CALL rksPolygonTexture(RecordHandle rec)
{
    RecordKind kind;
    RecordHeader* r = AsRecord(rec, "rksPolygonTexture", &kind);
    return r && kind == KIND_POLYGON ? static_cast<PolygonRecord*>(r)->texture : -1;
}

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
    CountCall(call);
    BadRecord(rec, name, wanted);
    return 0;
}static RK_COLD RecordHandle NoRecord(RecordHandle rec, int call, const char* name)
{
    CountCall(call);
    BadRecord(rec, name, KIND_FREE);
    return nullptr;
}
static const int CODES[] = {0, CODE_DATABASE, CODE_POLYGON, CODE_VERTEX};

RKAPI int RK_CALL rkGetCode(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr))
        return RecordFailed(rec, RKS_CALL_GET_CODE, "rkGetCode", KIND_FREE);
    int code = CODES[c->kind];
    CountCall(RKS_CALL_GET_CODE);
    return code;
}
RKAPI RecordHandle RK_CALL rkGetParent(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr))
        return NoRecord(rec, RKS_CALL_GET_PARENT, "rkGetParent");
    RecordHandle parent = HandleOf(RecordIn(c, rec)->parent);
    CountCall(RKS_CALL_GET_PARENT);
    return parent;
}
// A database's polygons, a polygon's vertices; a vertex has none.
static RecordHandle FirstChild(RecordHandle rec, const char* call, int* count)
{
    *count = 0;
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

RKAPI RecordHandle RK_CALL rkGetChild(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_CHILD);
    int count;
    return FirstChild(rec, "rkGetChild", &count);
}

RKAPI RecordHandle RK_CALL rkGetNext(RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr))
        return NoRecord(rec, RKS_CALL_GET_NEXT, "rkGetNext");
    RecordHandle next = HandleOf(RecordIn(c, rec)->next);
    CountCall(RKS_CALL_GET_NEXT);
    return next;
}
RKAPI int RK_CALL rkCountChild(RecordHandle rec)
{
    CountCall(RKS_CALL_COUNT_CHILD);
    int count;
    FirstChild(rec, "rkCountChild", &count);
    return count;
}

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
    if (RK_UNLIKELY(!FindVertex(rec, &v) || x == nullptr || y == nullptr || z == nullptr))
        return GetVtxCoordFailed(rec);
    *x = v->x;
    *y = v->y;
    *z = v->z;
    CountCall(RKS_CALL_GET_VTX_COORD);
    return 1;
}
RKAPI int RK_CALL rkSetVtxCoord(RecordHandle rec, double x, double y, double z)
{
    VertexRecord* v;
    if (RK_UNLIKELY(!FindVertex(rec, &v)))
        return RecordFailed(rec, RKS_CALL_SET_VTX_COORD, "rkSetVtxCoord", KIND_VERTEX);
    v->x = x;
    v->y = y;
    v->z = z;
    CountCall(RKS_CALL_SET_VTX_COORD);
    return 1;
}
// A code/value list longer than this has surely lost its terminating 0.
static const int MAX_ATTRIBUTES = 64;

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

RKAPI int RK_CALL rkGetAttList(RecordHandle rec, int code, ...)
{
    va_list args;
    va_start(args, code);
    // The two lists the tools ask for, read in one go.
    if (code == ATTR_VERTEX_U) {
        VertexRecord* v = LookUpVertex(rec);
        float* u = va_arg(args, float*);
        if (RK_LIKELY(v != nullptr && u != nullptr && va_arg(args, int) == ATTR_VERTEX_V)) {
            float* w = va_arg(args, float*);
            if (RK_LIKELY(w != nullptr && va_arg(args, int) == 0)) {
                *u = v->u;
                *w = v->v;
                va_end(args);
                CountCall(RKS_CALL_GET_ATT_LIST);
                return 2;
            }
        }
    } else if (code == ATTR_POLY_TEXTURE) {
        ChunkSlot* c = LookUpChunk(rec);
        int32_t* index = va_arg(args, int32_t*);
        if (RK_LIKELY(c != nullptr && c->kind == KIND_POLYGON && index != nullptr && va_arg(args, int) == 0)) {
            *index = static_cast<PolygonRecord*>(RecordIn(c, rec))->texture;
            va_end(args);
            CountCall(RKS_CALL_GET_ATT_LIST);
            return 1;
        }
    }
    va_end(args);
    va_start(args, code);
    int fetched = GetAttListSlow(rec, code, args);
    va_end(args);
    return fetched;
}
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

RKAPI int RK_CALL rkSetAttList(RecordHandle rec, int code, ...)
{
    va_list args;
    va_start(args, code);
    if (code == ATTR_VERTEX_U) {
        VertexRecord* v = LookUpVertex(rec);
        double u = va_arg(args, double);
        if (RK_LIKELY(v != nullptr && va_arg(args, int) == ATTR_VERTEX_V)) {
            double w = va_arg(args, double);
            if (RK_LIKELY(va_arg(args, int) == 0)) {
                v->u = (float)u;
                v->v = (float)w;
                va_end(args);
                CountCall(RKS_CALL_SET_ATT_LIST);
                return 2;
            }
        }
    }
    va_end(args);
    va_start(args, code);
    int set = SetAttListSlow(rec, code, args);
    va_end(args);
    return set;
}
// Properties live in a pool of chunks, named by index; their names are
// kept once each, and the plug-in's own pointer to the last name is tried
// before the text is compared.
static const uint32_t PROPERTY_CHUNK = 8192;

static inline Property& PropertyAt(uint32_t i)
{
    return host.propertyChunks[i / PROPERTY_CHUNK][i % PROPERTY_CHUNK];
}

static bool NameIs(uint32_t id, const char* name)
{
    return std::strcmp(host.propertyNames[id].c_str(), name) == 0;
}

// Names are short: compared in line, not through the library's strcmp.
static inline bool SameText(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        if (*a != *b)
            return false;
        if (*a == '\0')
            return true;
    }
}

// The index of a name, or 0 when it has none yet and add is false;
// UINT32_MAX when memory runs out.
static void RememberName(const char* name, uint32_t id)
{
    host.lastNameText = name;
    host.lastName = id;
    host.lastNameConstant = IsModuleConstant(name, host.propertyNames[id].size() + 1);
}

static RK_COLD uint32_t FindName(const char* name, bool add)
{
    for (size_t i = 1; i < host.propertyNames.size(); ++i)
        if (NameIs((uint32_t)i, name)) {
            RememberName(name, (uint32_t)i);
            return (uint32_t)i;
        }
    if (!add)
        return 0;
    try {
        if (host.propertyNames.empty())
            host.propertyNames.emplace_back();
        host.propertyNames.emplace_back(name);
    } catch (const std::bad_alloc&) {
        return UINT32_MAX;
    }
    RememberName(name, (uint32_t)host.propertyNames.size() - 1);
    return host.lastName;
}

// The plug-in's own pointer to the last name is tried first. Its text is
// compared too, since the plug-in may have written another name there,
// unless it lies in the plug-in's constant data.
static inline uint32_t NameIndex(const char* name, bool add)
{
    if (RK_LIKELY(name == host.lastNameText) &&
        (host.lastNameConstant || SameText(host.propertyNames[host.lastName].c_str(), name)))
        return host.lastName;
    return FindName(name, add);
}

// The link that leads to the property, or null; *found is the property.
static inline uint32_t* FindProperty(RecordHeader* rec, ToolHandle tool, uint32_t name, Property** found)
{
    for (uint32_t* p = &rec->properties; *p != 0;) {
        Property& q = PropertyAt(*p);
        if (q.tool == tool && q.name == name) {
            *found = &q;
            return p;
        }
        p = &q.next;
    }
    return nullptr;
}

static RK_COLD bool BadPropertyKey(ToolHandle tool, const char* name, const char* call)
{
    if (name == nullptr)
        Breach("%s was given a null property name.", call);
    else if (!IsLiveTool(tool))
        Breach("%s was given a tool handle that is not a registered tool.", call);
    else
        return true;
    return false;
}

static inline bool CheckPropertyKey(ToolHandle tool, const char* name, const char* call)
{
    if (RK_LIKELY(name != nullptr && tool == host.lastTool && tool != nullptr))
        return true;
    return BadPropertyKey(tool, name, call);
}

static uint32_t NewProperty()
{
    if (host.freeProperty != 0) {
        uint32_t i = host.freeProperty;
        host.freeProperty = PropertyAt(i).next;
        return i;
    }
    if (host.propertyCount >= host.propertyChunks.size() * PROPERTY_CHUNK) {
        Property* chunk = new (std::nothrow) Property[PROPERTY_CHUNK];
        if (chunk == nullptr)
            return 0;
        try {
            host.propertyChunks.emplace_back(chunk);
        } catch (const std::bad_alloc&) {
            delete[] chunk;
            return 0;
        }
    }
    return host.propertyCount++;
}

static void ReleaseProperty(uint32_t i)
{
    --host.properties;
    PropertyAt(i).next = host.freeProperty;
    PropertyAt(i).tool = nullptr;
    host.freeProperty = i;
}

// The value set, or a new property; false when memory runs out.
static bool PutProperty(RecordHeader* r, ToolHandle tool, uint32_t id, void* value)
{
    Property* found;
    if (FindProperty(r, tool, id, &found) != nullptr) {
        found->value = value;
        return true;
    }
    if (HostAllocationFails())
        return false;
    uint32_t added = NewProperty();
    if (added == 0)
        return false;
    PropertyAt(added) = Property{r->properties, id, tool, value};
    r->properties = added;
    ++host.properties;
    return true;
}

static inline bool DeleteProperty(RecordHeader* r, ToolHandle tool, uint32_t id)
{
    Property* found;
    uint32_t* p = FindProperty(r, tool, id, &found);
    if (p == nullptr)
        return false;
    uint32_t gone = *p;
    *p = found->next;
    ReleaseProperty(gone);
    return true;
}

static inline void* PropertyValue(RecordHeader* r, ToolHandle tool, const char* name)
{
    if (r->properties == 0)
        return nullptr;
    uint32_t id = NameIndex(name, false);
    Property* found;
    return id != 0 && FindProperty(r, tool, id, &found) ? found->value : nullptr;
}

// The usual key: the last tool seen, and the last name by the same pointer
// into constant data. Anything else takes the full path.
static inline bool UsualKey(ToolHandle tool, const char* name)
{
    return name == host.lastNameText && host.lastNameConstant && tool == host.lastTool && tool != nullptr &&
           !host.recordingNames;
}

static RK_COLD void* GetPropertySlow(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_GET_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecGetProperty");
    if (r == nullptr || !BadPropertyKey(tool, name, "rkRecGetProperty"))
        return nullptr;
    return PropertyValue(r, tool, name);
}

RKAPI void* RK_CALL rkRecGetProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return GetPropertySlow(tool, rec, name);
    Property* found;
    void* value = FindProperty(RecordIn(c, rec), tool, host.lastName, &found) ? found->value : nullptr;
    CountCall(RKS_CALL_REC_GET_PROPERTY);
    return value;
}

static RK_COLD int PutPropertySlow(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    CountCall(RKS_CALL_REC_PUT_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecPutProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecPutProperty"))
        return 0;
    uint32_t id = NameIndex(name, true);
    return id != UINT32_MAX && PutProperty(r, tool, id, value);
}

RKAPI int RK_CALL rkRecPutProperty(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return PutPropertySlow(tool, rec, name, value);
    CountCall(RKS_CALL_REC_PUT_PROPERTY);
    return PutProperty(RecordIn(c, rec), tool, host.lastName, value);
}

static RK_COLD int DeletePropertySlow(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_DELETE_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecDeleteProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecDeleteProperty"))
        return 0;
    uint32_t id = r->properties ? NameIndex(name, false) : 0;
    return id != 0 && DeleteProperty(r, tool, id);
}

RKAPI int RK_CALL rkRecDeleteProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return DeletePropertySlow(tool, rec, name);
    CountCall(RKS_CALL_REC_DELETE_PROPERTY);
    return DeleteProperty(RecordIn(c, rec), tool, host.lastName);
}

RKAPI int RK_CALL rksPropertyCount(void)
{
    return (int)host.properties;
}

} // extern "C"

void FreeProperties(RecordHeader* rec)
{
    while (rec->properties != 0) {
        uint32_t gone = rec->properties;
        rec->properties = PropertyAt(gone).next;
        ReleaseProperty(gone);
    }
}

// With no property left, the pool goes back to the heap.
void TrimProperties()
{
    if (host.properties != 0)
        return;
    host.propertyChunks.clear();
    host.propertyChunks.shrink_to_fit();
    host.propertyCount = 1;
    host.freeProperty = 0;
}

void StripPluginProperties(RkPlugin_* plugin)
{
    // Its constant data goes with it.
    host.lastNameText = nullptr;
    host.lastNameConstant = false;
    auto strip = [plugin](RecordHeader* rec, RecordHandle) {
        for (uint32_t* p = &rec->properties; *p != 0;) {
            if (PropertyAt(*p).tool->plugin == plugin) {
                uint32_t gone = *p;
                *p = PropertyAt(gone).next;
                ReleaseProperty(gone);
            } else {
                p = &PropertyAt(*p).next;
            }
        }
    };
    for (Database* db : host.databases) {
        strip(db, db->self);
        ForEachRecord(db, strip);
    }
    TrimProperties();
}

static void DescribeProperties(const RecordHeader* rec, RecordHandle handle, const RkPlugin_* plugin, long* count,
                               std::string* text)
{
    for (uint32_t i = rec->properties; i != 0; i = PropertyAt(i).next) {
        const Property& p = PropertyAt(i);
        if (plugin != nullptr && p.tool->plugin != plugin)
            continue;
        if (++*count == 1)
            *text = "property \"" + host.propertyNames[p.name] + "\" of tool \"" + p.tool->name + "\" on " +
                    DescribeRecord(handle);
    }
}

// The first property left behind, in words, and how many there are.
std::string DescribeLeftProperties(const RkPlugin_* plugin, long* count)
{
    *count = 0;
    std::string text;
    if (host.properties == 0)
        return text;
    for (const Database* db : host.databases) {
        DescribeProperties(db, db->self, plugin, count, &text);
        ForEachRecord(db, [&](RecordHeader* r, RecordHandle h) { DescribeProperties(r, h, plugin, count, &text); });
    }
    return text;
}
