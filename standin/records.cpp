// The database of records: databases own polygons, polygons own their
// vertices in order. Navigation, coordinates, attributes and properties.
#include "host.h"

#include <cstdarg>
#include <cstring>
#include <new>

static_assert(sizeof(void*) != 8 || sizeof(VertexRecord) <= 64, "a vertex record fits in 64 bytes");
static_assert(sizeof(void*) != 8 || sizeof(PolygonRecord) <= 48, "a polygon record fits in 48 bytes");

RkRecord_* AsRecord(RecordHandle rec, const char* call)
{
    if (rec == nullptr) {
        Breach("%s was given a null record.", call);
        return nullptr;
    }
    if (rec->magic != RECORD_MAGIC) {
        Breach("%s was given a handle that is not a record.", call);
        return nullptr;
    }
    return rec;
}

VertexRecord* AsVertex(RecordHandle rec, const char* call)
{
    RkRecord_* r = AsRecord(rec, call);
    if (r == nullptr)
        return nullptr;
    if (r->code != CODE_VERTEX) {
        Breach("%s was given %s, which is not a vertex.", call, DescribeRecord(r).c_str());
        return nullptr;
    }
    return static_cast<VertexRecord*>(r);
}

Database* AsDatabase(RecordHandle rec, const char* call)
{
    RkRecord_* r = AsRecord(rec, call);
    if (r == nullptr)
        return nullptr;
    if (r->code != CODE_DATABASE) {
        Breach("%s was given %s, which is not a database.", call, DescribeRecord(r).c_str());
        return nullptr;
    }
    return static_cast<Database*>(r);
}

static Database* DatabaseOf(const RkRecord_* rec)
{
    while (rec != nullptr && rec->code != CODE_DATABASE)
        rec = rec->parent;
    return static_cast<Database*>(const_cast<RkRecord_*>(rec));
}

// Only for messages: finds the record's place by walking the database.
std::string DescribeRecord(const RkRecord_* rec)
{
    if (rec == nullptr)
        return "no record";
    if (rec->code == CODE_DATABASE)
        return "the database";
    const Database* db = DatabaseOf(rec);
    const RkRecord_* poly = rec->code == CODE_VERTEX ? rec->parent : rec;
    long polyIndex = 0;
    for (const RkRecord_* p = db ? db->firstChild : nullptr; p != nullptr; p = p->next) {
        ++polyIndex;
        if (p == poly)
            break;
    }
    std::string polygon = "polygon " + std::to_string(polyIndex);
    if (rec->code != CODE_VERTEX)
        return polygon;
    long corner = 0;
    for (const RkRecord_* v = static_cast<const PolygonRecord*>(poly)->firstChild; v != nullptr; v = v->next) {
        ++corner;
        if (v == rec)
            break;
    }
    return "vertex " + std::to_string(corner) + " of " + polygon;
}

static void InitRecord(RkRecord_* rec, int32_t code, RkRecord_* parent)
{
    rec->code = code;
    rec->magic = RECORD_MAGIC;
    rec->flags = 0;
    rec->parent = parent;
    rec->next = nullptr;
    rec->properties = nullptr;
}

// A database's polygons, a polygon's vertices; a vertex has none.
static RkRecord_* FirstChild(RkRecord_* r, int* count)
{
    if (r != nullptr && r->code == CODE_POLYGON) {
        *count = static_cast<PolygonRecord*>(r)->childCount;
        return static_cast<PolygonRecord*>(r)->firstChild;
    }
    if (r != nullptr && r->code == CODE_DATABASE) {
        *count = (int)static_cast<Database*>(r)->polygons.size();
        return static_cast<Database*>(r)->firstChild;
    }
    *count = 0;
    return nullptr;
}

extern "C" {

RKAPI RecordHandle RK_CALL rksNewDatabase(void)
{
    Database* db = new Database;
    InitRecord(db, CODE_DATABASE, nullptr);
    db->activation = {OBJECT_MAGIC, db};
    db->context = {OBJECT_MAGIC, db};
    host.databases.insert(db);
    return db;
}

RKAPI void RK_CALL rksCloseDatabase(RecordHandle rec)
{
    Database* db = AsDatabase(rec, "rksCloseDatabase");
    if (db == nullptr || host.databases.count(db) == 0)
        return;
    rksDiscardUndo(db);
    for (PolygonRecord& p : db->polygons)
        FreeProperties(&p);
    for (VertexRecord& v : db->vertices)
        FreeProperties(&v);
    FreeProperties(db);
    db->magic = 0;
    host.databases.erase(db);
    delete db;
}

RKAPI RecordHandle RK_CALL rksAddPolygon(RecordHandle rec, int32_t textureIndex)
{
    Database* db = AsDatabase(rec, "rksAddPolygon");
    if (db == nullptr)
        return nullptr;
    PolygonRecord* last = db->polygons.empty() ? nullptr : &db->polygons.back();
    db->polygons.emplace_back();
    PolygonRecord* p = &db->polygons.back();
    InitRecord(p, CODE_POLYGON, db);
    p->firstChild = nullptr;
    p->childCount = 0;
    p->texture = textureIndex;
    if (last != nullptr)
        last->next = p;
    else
        db->firstChild = p;
    return p;
}

RKAPI RecordHandle RK_CALL rksAddVertex(RecordHandle rec, double x, double y, double z, float u, float v)
{
    RkRecord_* r = AsRecord(rec, "rksAddVertex");
    if (r == nullptr || r->code != CODE_POLYGON)
        return nullptr;
    PolygonRecord* poly = static_cast<PolygonRecord*>(r);
    Database* db = static_cast<Database*>(poly->parent);
    db->vertices.emplace_back();
    VertexRecord* vtx = &db->vertices.back();
    InitRecord(vtx, CODE_VERTEX, poly);
    vtx->x = x;
    vtx->y = y;
    vtx->z = z;
    vtx->u = u;
    vtx->v = v;

    RkRecord_* last = nullptr;
    if (db->appendPolygon == poly) {
        last = db->appendVertex;
    } else {
        for (RkRecord_* c = poly->firstChild; c != nullptr; c = c->next)
            last = c;
    }
    if (last != nullptr)
        last->next = vtx;
    else
        poly->firstChild = vtx;
    ++poly->childCount;
    db->appendPolygon = poly;
    db->appendVertex = vtx;
    return vtx;
}

RKAPI int RK_CALL rksPolygonCount(RecordHandle rec)
{
    Database* db = AsDatabase(rec, "rksPolygonCount");
    return db ? (int)db->polygons.size() : 0;
}

RKAPI RecordHandle RK_CALL rksPolygon(RecordHandle rec, int index)
{
    Database* db = AsDatabase(rec, "rksPolygon");
    if (db == nullptr || index < 0 || (size_t)index >= db->polygons.size())
        return nullptr;
    return &db->polygons[(size_t)index];
}

RKAPI int32_t RK_CALL rksPolygonTexture(RecordHandle rec)
{
    RkRecord_* r = AsRecord(rec, "rksPolygonTexture");
    return r && r->code == CODE_POLYGON ? static_cast<PolygonRecord*>(r)->texture : -1;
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

RKAPI int RK_CALL rkGetCode(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_CODE);
    RkRecord_* r = AsRecord(rec, "rkGetCode");
    return r ? r->code : 0;
}

RKAPI RecordHandle RK_CALL rkGetParent(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_PARENT);
    RkRecord_* r = AsRecord(rec, "rkGetParent");
    return r ? r->parent : nullptr;
}

RKAPI RecordHandle RK_CALL rkGetChild(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_CHILD);
    int count = 0;
    return FirstChild(AsRecord(rec, "rkGetChild"), &count);
}

RKAPI RecordHandle RK_CALL rkGetNext(RecordHandle rec)
{
    CountCall(RKS_CALL_GET_NEXT);
    RkRecord_* r = AsRecord(rec, "rkGetNext");
    return r ? r->next : nullptr;
}

RKAPI int RK_CALL rkCountChild(RecordHandle rec)
{
    CountCall(RKS_CALL_COUNT_CHILD);
    int count = 0;
    FirstChild(AsRecord(rec, "rkCountChild"), &count);
    return count;
}

RKAPI int RK_CALL rkGetVtxCoord(RecordHandle rec, double* x, double* y, double* z)
{
    CountCall(RKS_CALL_GET_VTX_COORD);
    VertexRecord* v = AsVertex(rec, "rkGetVtxCoord");
    if (v == nullptr)
        return 0;
    if (x == nullptr || y == nullptr || z == nullptr) {
        Breach("rkGetVtxCoord was given a null pointer to write a coordinate to.");
        return 0;
    }
    *x = v->x;
    *y = v->y;
    *z = v->z;
    return 1;
}

RKAPI int RK_CALL rkSetVtxCoord(RecordHandle rec, double x, double y, double z)
{
    CountCall(RKS_CALL_SET_VTX_COORD);
    VertexRecord* v = AsVertex(rec, "rkSetVtxCoord");
    if (v == nullptr)
        return 0;
    v->x = x;
    v->y = y;
    v->z = z;
    return 1;
}

// A code/value list longer than this has surely lost its terminating 0.
static const int MAX_ATTRIBUTES = 64;

RKAPI int RK_CALL rkGetAttList(RecordHandle rec, int code, ...)
{
    CountCall(RKS_CALL_GET_ATT_LIST);
    RkRecord_* r = AsRecord(rec, "rkGetAttList");
    if (r == nullptr)
        return 0;
    va_list args;
    va_start(args, code);
    int fetched = 0;
    for (; code != 0 && fetched < MAX_ATTRIBUTES; code = va_arg(args, int)) {
        void* out = va_arg(args, void*);
        if (out == nullptr) {
            Breach("rkGetAttList was given a null pointer for attribute %d.", code);
            break;
        }
        if (code == ATTR_POLY_TEXTURE && r->code == CODE_POLYGON)
            *(int32_t*)out = static_cast<PolygonRecord*>(r)->texture;
        else if (code == ATTR_VERTEX_U && r->code == CODE_VERTEX)
            *(float*)out = static_cast<VertexRecord*>(r)->u;
        else if (code == ATTR_VERTEX_V && r->code == CODE_VERTEX)
            *(float*)out = static_cast<VertexRecord*>(r)->v;
        else
            break;
        ++fetched;
    }
    va_end(args);
    return fetched;
}

RKAPI int RK_CALL rkSetAttList(RecordHandle rec, int code, ...)
{
    CountCall(RKS_CALL_SET_ATT_LIST);
    RkRecord_* r = AsRecord(rec, "rkSetAttList");
    if (r == nullptr)
        return 0;
    va_list args;
    va_start(args, code);
    int set = 0;
    for (; code != 0 && set < MAX_ATTRIBUTES; code = va_arg(args, int)) {
        // The value's width follows from the code, so an unknown code ends
        // the list: its value cannot be skipped.
        if (code == ATTR_POLY_TEXTURE && r->code == CODE_POLYGON)
            static_cast<PolygonRecord*>(r)->texture = (int32_t)va_arg(args, int);
        else if (code == ATTR_VERTEX_U && r->code == CODE_VERTEX)
            static_cast<VertexRecord*>(r)->u = (float)va_arg(args, double);
        else if (code == ATTR_VERTEX_V && r->code == CODE_VERTEX)
            static_cast<VertexRecord*>(r)->v = (float)va_arg(args, double);
        else
            break;
        ++set;
    }
    va_end(args);
    return set;
}

static Property** FindProperty(RkRecord_* rec, ToolHandle tool, const char* name)
{
    for (Property** p = &rec->properties; *p != nullptr; p = &(*p)->next)
        if ((*p)->tool == tool && std::strcmp((*p)->name.c_str(), name) == 0)
            return p;
    return nullptr;
}

static bool CheckPropertyKey(ToolHandle tool, const char* name, const char* call)
{
    if (name == nullptr) {
        Breach("%s was given a null property name.", call);
        return false;
    }
    if (tool == nullptr || tool->magic != OBJECT_MAGIC) {
        Breach("%s was given a tool handle that is not a registered tool.", call);
        return false;
    }
    return true;
}

RKAPI void* RK_CALL rkRecGetProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_GET_PROPERTY);
    RecordPropertyName(name);
    RkRecord_* r = AsRecord(rec, "rkRecGetProperty");
    if (r == nullptr || !CheckPropertyKey(tool, name, "rkRecGetProperty"))
        return nullptr;
    Property** p = FindProperty(r, tool, name);
    return p ? (*p)->value : nullptr;
}

RKAPI int RK_CALL rkRecPutProperty(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    CountCall(RKS_CALL_REC_PUT_PROPERTY);
    RecordPropertyName(name);
    RkRecord_* r = AsRecord(rec, "rkRecPutProperty");
    if (r == nullptr || !CheckPropertyKey(tool, name, "rkRecPutProperty"))
        return 0;
    Property** p = FindProperty(r, tool, name);
    if (p != nullptr) {
        (*p)->value = value;
        return 1;
    }
    if (HostAllocationFails())
        return 0;
    Property* added;
    try {
        added = host.propertyPool.Allocate();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    added->next = r->properties;
    added->tool = tool;
    added->value = value;
    added->name = name;
    r->properties = added;
    ++host.properties;
    return 1;
}

RKAPI int RK_CALL rkRecDeleteProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_DELETE_PROPERTY);
    RecordPropertyName(name);
    RkRecord_* r = AsRecord(rec, "rkRecDeleteProperty");
    if (r == nullptr || !CheckPropertyKey(tool, name, "rkRecDeleteProperty"))
        return 0;
    Property** p = FindProperty(r, tool, name);
    if (p == nullptr)
        return 0;
    Property* gone = *p;
    *p = gone->next;
    ReleaseProperty(gone);
    return 1;
}

RKAPI int RK_CALL rksPropertyCount(void)
{
    return (int)host.properties;
}

} // extern "C"

void ReleaseProperty(Property* p)
{
    --host.properties;
    host.propertyPool.Release(p);
}

void FreeProperties(RkRecord_* rec)
{
    while (rec->properties != nullptr) {
        Property* gone = rec->properties;
        rec->properties = gone->next;
        ReleaseProperty(gone);
    }
}

static void DescribeProperties(const RkRecord_* rec, const RkPlugin_* plugin, long* count, std::string* text)
{
    for (const Property* p = rec->properties; p != nullptr; p = p->next) {
        if (plugin != nullptr && p->tool->plugin != plugin)
            continue;
        if (++*count == 1)
            *text = "property \"" + p->name + "\" of tool \"" + p->tool->name + "\" on " + DescribeRecord(rec);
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
        DescribeProperties(db, plugin, count, &text);
        for (const PolygonRecord& p : db->polygons)
            DescribeProperties(&p, plugin, count, &text);
        for (const VertexRecord& v : db->vertices)
            DescribeProperties(&v, plugin, count, &text);
    }
    return text;
}
