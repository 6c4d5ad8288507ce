// Per-record properties: a pointer per tool, record and name.
#include "host.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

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
    UpdateUsualKey();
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
// head is the record's link to its first, null when its chunk has none.
static inline uint32_t* FindProperty(uint32_t* head, ToolHandle tool, uint32_t name, Property** found)
{
    if (head == nullptr)
        return nullptr;
    for (uint32_t* p = head; *p != 0;) {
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

static RK_COLD uint32_t NewPropertyInNewChunk()
{
    Property* chunk = new (std::nothrow) Property[PROPERTY_CHUNK];
    if (chunk == nullptr)
        return 0;
    try {
        host.propertyChunks.emplace_back(chunk);
    } catch (const std::bad_alloc&) {
        delete[] chunk;
        return 0;
    }
    return host.propertyCount++;
}

static inline uint32_t NewProperty()
{
    uint32_t i = host.freeProperty;
    if (i != 0) {
        host.freeProperty = PropertyAt(i).next;
        return i;
    }
    if (RK_UNLIKELY(host.propertyCount >= host.propertyChunks.size() * PROPERTY_CHUNK))
        return NewPropertyInNewChunk();
    return host.propertyCount++;
}

static void ReleaseProperty(uint32_t i)
{
    --host.properties;
    PropertyAt(i).next = host.freeProperty;
    PropertyAt(i).tool = nullptr;
    host.freeProperty = i;
}

// The chunk's links to its records' first properties, made with its first.
static RK_COLD uint32_t* MakePropertyHead(ChunkSlot* c, RecordHandle rec)
{
    c->extras->properties = (uint32_t*)std::calloc(CHUNK_RECORDS, sizeof(uint32_t));
    host.propertyHeads += c->extras->properties != nullptr;
    return PropertyHead(c, rec);
}

// The value set, or a new property; false when memory runs out.
static inline bool PutProperty(ChunkSlot* c, RecordHandle rec, ToolHandle tool, uint32_t id, void* value)
{
    uint32_t* head = PropertyHead(c, rec);
    Property* found;
    if (FindProperty(head, tool, id, &found) != nullptr) {
        found->value = value;
        return true;
    }
    if (HostAllocationFails())
        return false;
    if (RK_UNLIKELY(head == nullptr) && (head = MakePropertyHead(c, rec)) == nullptr)
        return false;
    uint32_t added = NewProperty();
    if (added == 0)
        return false;
    PropertyAt(added) = Property{*head, id, tool, value};
    *head = added;
    ++host.properties;
    return true;
}

static inline bool DeleteProperty(uint32_t* head, ToolHandle tool, uint32_t id)
{
    Property* found;
    uint32_t* p = FindProperty(head, tool, id, &found);
    if (p == nullptr)
        return false;
    uint32_t gone = *p;
    *p = found->next;
    ReleaseProperty(gone);
    return true;
}

static inline void* PropertyValue(uint32_t* head, ToolHandle tool, const char* name)
{
    if (head == nullptr || *head == 0)
        return nullptr;
    uint32_t id = NameIndex(name, false);
    Property* found;
    return id != 0 && FindProperty(head, tool, id, &found) ? found->value : nullptr;
}

// The usual key: the last tool seen, and the last name by the same pointer
// into constant data (see UpdateUsualKey). Anything else takes the full path.
static inline bool UsualKey(ToolHandle tool, const char* name)
{
    return name == host.usualName && tool == host.lastTool && name != nullptr;
}

static RK_COLD void* GetPropertySlow(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_GET_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecGetProperty");
    if (r == nullptr || !BadPropertyKey(tool, name, "rkRecGetProperty"))
        return nullptr;
    return PropertyValue(PropertyHead(LookUpChunk(rec), rec), tool, name);
}

RKAPI void* RK_CALL rkRecGetProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return GetPropertySlow(tool, rec, name);
    Property* found;
    void* value = FindProperty(PropertyHead(c, rec), tool, host.lastName, &found) ? found->value : nullptr;
    return Counted(RKS_CALL_REC_GET_PROPERTY, value);
}

static RK_COLD int PutPropertySlow(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    CountCall(RKS_CALL_REC_PUT_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecPutProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecPutProperty"))
        return 0;
    uint32_t id = NameIndex(name, true);
    return id != UINT32_MAX && PutProperty(LookUpChunk(rec), rec, tool, id, value);
}

RKAPI int RK_CALL rkRecPutProperty(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return PutPropertySlow(tool, rec, name, value);
    int put = PutProperty(c, rec, tool, host.lastName, value);
    return Counted(RKS_CALL_REC_PUT_PROPERTY, put);
}

static RK_COLD int DeletePropertySlow(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_DELETE_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecDeleteProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecDeleteProperty"))
        return 0;
    uint32_t* head = PropertyHead(LookUpChunk(rec), rec);
    uint32_t id = head != nullptr && *head != 0 ? NameIndex(name, false) : 0;
    return id != 0 && DeleteProperty(head, tool, id);
}

RKAPI int RK_CALL rkRecDeleteProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return DeletePropertySlow(tool, rec, name);
    int deleted = DeleteProperty(PropertyHead(c, rec), tool, host.lastName);
    return Counted(RKS_CALL_REC_DELETE_PROPERTY, deleted);
}

RKAPI int RK_CALL rksPropertyCount(void)
{
    return (int)host.properties;
}

} // extern "C"

void FreeProperties(uint32_t* head)
{
    while (*head != 0) {
        uint32_t gone = *head;
        *head = PropertyAt(gone).next;
        ReleaseProperty(gone);
    }
}

// With no property left, the pool goes back to the heap.
void TrimProperties()
{
    if (host.properties != 0)
        return;
    // The chunks' links go too: made in a run, they would otherwise hold
    // the top of the heap above what the run gave back.
    if (host.propertyHeads != 0) {
        for (Database* db : host.databases)
            ForEachChunk(db, [](ChunkSlot& c) {
                std::free(c.extras->properties);
                c.extras->properties = nullptr;
            });
        host.propertyHeads = 0;
    }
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
    UpdateUsualKey();
    auto strip = [plugin](uint32_t* head, RecordHandle) {
        for (uint32_t* p = head; *p != 0;) {
            if (PropertyAt(*p).tool->plugin == plugin) {
                uint32_t gone = *p;
                *p = PropertyAt(gone).next;
                ReleaseProperty(gone);
            } else {
                p = &PropertyAt(*p).next;
            }
        }
    };
    for (Database* db : host.databases)
        ForEachPropertyHead(db, strip);
    TrimProperties();
}

static void DescribeProperties(const uint32_t* head, RecordHandle handle, const RkPlugin_* plugin, long* count,
                               std::string* text)
{
    for (uint32_t i = *head; i != 0; i = PropertyAt(i).next) {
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
    for (const Database* db : host.databases)
        ForEachPropertyHead(db, [&](uint32_t* head, RecordHandle h) { DescribeProperties(head, h, plugin, count, &text); });
    return text;
}
