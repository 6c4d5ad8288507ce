// Per-record properties: a pointer per tool, record and name.
#include "host.h"

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {

// A chunk's properties live beside it, in one block of the heap made with
// its first (ChunkExtras::properties): each record's link to its first
// property, the counts below, then the properties. A link is a property's
// byte offset in the block, so that following one is an add to the base
// the call already holds; 0, where the links lie, is none. The block grows
// as one, and the offsets stay as they were.
struct PropertyCounts {
    uint32_t live;  // properties on the chunk's records
    uint32_t top;   // where the block's unused end starts
    uint32_t end;   // the block's size
    uint32_t free;  // the first released property, linked by next; 0 for none
};
static const size_t PROPERTY_HEADS_BYTES = CHUNK_RECORDS * sizeof(uint32_t);
static const size_t FIRST_PROPERTY = PROPERTY_HEADS_BYTES + sizeof(PropertyCounts);
static_assert(FIRST_PROPERTY % alignof(Property) == 0, "the properties are aligned in their block");
// The largest block a link can reach, in whole properties.
static const uint64_t PROPERTY_BLOCK_MOST =
    FIRST_PROPERTY + (UINT32_MAX - FIRST_PROPERTY) / sizeof(Property) * sizeof(Property);

static inline PropertyCounts& CountsOf(uint32_t* heads)
{
    return *(PropertyCounts*)(heads + CHUNK_RECORDS);
}

static inline Property& PropertyIn(uint32_t* heads, uintptr_t at)
{
    return *(Property*)((char*)heads + at);
}

// Names are kept once each, and the plug-in's own pointer to the last name
// is tried before the text is compared.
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

static void RememberName(const char* name, uint32_t id)
{
    host.lastNameText = name;
    host.lastName = id;
    host.lastNameConstant = IsModuleConstant(name, host.propertyNames[id].size() + 1);
    UpdateUsualKey();
}

// The index of a name, or 0 when it has none yet and add is false;
// UINT32_MAX when memory runs out.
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

// The property of tool and name among first and those it links to, or null;
// first is not 0. A record mostly has one property: it is tried on its own.
static inline Property* FindProperty(uint32_t* heads, uint32_t first, ToolHandle tool, uint32_t name)
{
    Property* q = &PropertyIn(heads, first);
    if (RK_LIKELY(q->tool == tool && q->name == name))
        return q;
    for (uint32_t at = q->next; at != 0; at = q->next) {
        q = &PropertyIn(heads, at);
        if (q->tool == tool && q->name == name)
            return q;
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

// The chunk's block, made with its first property: room for one property
// a record handed out so far, the common case, and it grows from there.
// Only the links are cleared. Null when memory runs out.
static RK_COLD uint32_t* MakePropertyBlock(ChunkSlot* c)
{
    size_t size = FIRST_PROPERTY + c->used * sizeof(Property);
    uint32_t* heads = (uint32_t*)std::malloc(size);
    if (heads == nullptr)
        return nullptr;
    std::memset(heads, 0, PROPERTY_HEADS_BYTES);
    CountsOf(heads) = PropertyCounts{0, (uint32_t)FIRST_PROPERTY, (uint32_t)size, 0};
    c->extras->properties = heads;
    ++host.propertyHeads;
    return heads;
}

// Room for more properties in a full block: it doubles, and may move (no
// property's address is held across calls). False when memory or the
// links' reach runs out.
static RK_COLD bool GrowPropertyBlock(ChunkSlot* c)
{
    uint32_t* heads = c->extras->properties;
    uint64_t have = CountsOf(heads).end;
    uint64_t want = 2 * have - FIRST_PROPERTY;
    if (want > PROPERTY_BLOCK_MOST)
        want = PROPERTY_BLOCK_MOST;
    if (want <= have)
        return false;
    heads = (uint32_t*)std::realloc(heads, (size_t)want);
    if (heads == nullptr)
        return false;
    CountsOf(heads).end = (uint32_t)want;
    c->extras->properties = heads;
    return true;
}

// A property's offset in the chunk's block: from its unused end, then
// from what was released, then from the block grown; 0 when memory runs
// out. The block may have moved.
static uint32_t NewProperty(ChunkSlot* c)
{
    PropertyCounts* n = &CountsOf(c->extras->properties);
    if (n->top == n->end) {
        uint32_t at = n->free;
        if (at != 0) {
            n->free = PropertyIn(c->extras->properties, at).next;
            return at;
        }
        if (!GrowPropertyBlock(c))
            return 0;
        n = &CountsOf(c->extras->properties);
    }
    uint32_t at = n->top;
    n->top += (uint32_t)sizeof(Property);
    return at;
}

// The property unlinked at link, which leads to it, goes to the free list.
static inline void ReleaseProperty(uint32_t* heads, uint32_t* link)
{
    uint32_t at = *link;
    Property& q = PropertyIn(heads, at);
    PropertyCounts& n = CountsOf(heads);
    *link = q.next;
    q.next = n.free;
    n.free = at;
    --n.live;
}

// The value set, or a new property; false when memory runs out.
static bool PutProperty(ChunkSlot* c, RecordHandle rec, ToolHandle tool, uint32_t id, void* value)
{
    uint32_t* heads = c->extras->properties;
    uintptr_t index = RecordIndex(c, rec);
    if (heads != nullptr && heads[index] != 0)
        if (Property* found = FindProperty(heads, heads[index], tool, id)) {
            found->value = value;
            return true;
        }
    if (HostAllocationFails())
        return false;
    if (heads == nullptr && MakePropertyBlock(c) == nullptr)
        return false;
    uint32_t added = NewProperty(c);
    if (added == 0)
        return false;
    heads = c->extras->properties;
    PropertyIn(heads, added) = Property{heads[index], id, tool, value};
    heads[index] = added;
    ++CountsOf(heads).live;
    return true;
}

// The property unlinked where it was found, and released; false when the
// record has none of tool and name.
static inline bool DeleteProperty(uint32_t* heads, uintptr_t index, ToolHandle tool, uint32_t id)
{
    uint32_t* link = heads + index;
    uint32_t at = *link;
    if (at == 0)
        return false;
    Property* q = &PropertyIn(heads, at);
    if (RK_UNLIKELY(q->tool != tool || q->name != id))
        do {
            link = &q->next;
            at = *link;
            if (at == 0)
                return false;
            q = &PropertyIn(heads, at);
        } while (q->tool != tool || q->name != id);
    ReleaseProperty(heads, link);
    return true;
}

static inline void* PropertyValue(uint32_t* heads, uintptr_t index, ToolHandle tool, const char* name)
{
    if (heads == nullptr || heads[index] == 0)
        return nullptr;
    uint32_t id = NameIndex(name, false);
    Property* found = id != 0 ? FindProperty(heads, heads[index], tool, id) : nullptr;
    return found ? found->value : nullptr;
}

// The usual key: the last tool seen, and the last name by the same pointer
// into constant data (see UpdateUsualKey). Anything else takes the full path.
static inline bool UsualKey(ToolHandle tool, const char* name)
{
    return name == host.usualName && tool == host.lastTool && name != nullptr;
}

// Each call's short path counts it once the record and the usual key are
// found. A call that is traced, or needs what the short path leaves out,
// goes on here: the full path's work without the checks just passed, since
// with the usual key the name's index is the last one's.
static RK_COLD void* GetPropertyRest(ToolHandle tool, RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    uint32_t* heads = c->extras->properties;
    uintptr_t index = RecordIndex(c, rec);
    if (heads == nullptr || heads[index] == 0)
        return nullptr;
    Property* found = FindProperty(heads, heads[index], tool, host.lastName);
    return found ? found->value : nullptr;
}

static RK_COLD void* GetPropertyTraced(ToolHandle tool, RecordHandle rec)
{
    TraceCall(RKS_CALL_REC_GET_PROPERTY);
    return GetPropertyRest(tool, rec);
}

static RK_COLD int PutPropertyRest(ToolHandle tool, RecordHandle rec, void* value)
{
    return PutProperty(LookUpChunk(rec), rec, tool, host.lastName, value);
}

static RK_COLD int PutPropertyTraced(ToolHandle tool, RecordHandle rec, void* value)
{
    TraceCall(RKS_CALL_REC_PUT_PROPERTY);
    return PutPropertyRest(tool, rec, value);
}

// The same past the allocation's count, when the block is used up to its end.
static RK_COLD int PutPropertyFull(ToolHandle tool, RecordHandle rec, void* value)
{
    ChunkSlot* c = LookUpChunk(rec);
    uint32_t added = NewProperty(c);
    if (added == 0)
        return 0;
    uint32_t* heads = c->extras->properties;
    uint32_t* head = heads + RecordIndex(c, rec);
    PropertyIn(heads, added) = Property{*head, host.lastName, tool, value};
    *head = added;
    ++CountsOf(heads).live;
    return 1;
}

static RK_COLD int DeletePropertyRest(ToolHandle tool, RecordHandle rec)
{
    ChunkSlot* c = LookUpChunk(rec);
    uint32_t* heads = c->extras->properties;
    return heads != nullptr && DeleteProperty(heads, RecordIndex(c, rec), tool, host.lastName);
}

static RK_COLD int DeletePropertyTraced(ToolHandle tool, RecordHandle rec)
{
    TraceCall(RKS_CALL_REC_DELETE_PROPERTY);
    return DeletePropertyRest(tool, rec);
}

static RK_COLD void* GetPropertySlow(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_GET_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecGetProperty");
    if (r == nullptr || !BadPropertyKey(tool, name, "rkRecGetProperty"))
        return nullptr;
    ChunkSlot* c = LookUpChunk(rec);
    return PropertyValue(c->extras->properties, RecordIndex(c, rec), tool, name);
}

RKAPI void* RK_CALL rkRecGetProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return GetPropertySlow(tool, rec, name);
    if (CountAndAskTrace(RKS_CALL_REC_GET_PROPERTY))
        return GetPropertyTraced(tool, rec);
    uint32_t* heads = c->extras->properties;
    if (RK_UNLIKELY(heads == nullptr))
        return GetPropertyRest(tool, rec);
    uint32_t first = heads[RecordIndex(c, rec)];
    if (first == 0)
        return nullptr;
    Property* found = FindProperty(heads, first, tool, host.lastName);
    return found ? found->value : nullptr;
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

RKAPI int RK_CALL RK_SCALAR_STORES rkRecPutProperty(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return PutPropertySlow(tool, rec, name, value);
    if (CountAndAskTrace(RKS_CALL_REC_PUT_PROPERTY))
        return PutPropertyTraced(tool, rec, value);
    uint32_t* heads = c->extras->properties;
    if (RK_UNLIKELY(heads == nullptr))
        return PutPropertyRest(tool, rec, value);
    uint32_t* head = heads + RecordIndex(c, rec);
    uint32_t id = host.lastName;
    if (*head != 0)
        if (Property* found = FindProperty(heads, *head, tool, id)) {
            found->value = value;
            return 1;
        }
    // A new one, from the block's unused end. The allocation picked to fail
    // is left to the full path, before anything is changed; a block used up
    // to its end, to the rest of it, which takes what was released first.
    if (RK_UNLIKELY(host.runHostAllocations + 1 == host.hostFailureAt))
        return PutPropertyRest(tool, rec, value);
    ++host.runHostAllocations;
    PropertyCounts& n = CountsOf(heads);
    uint32_t at = n.top;
    if (RK_UNLIKELY(at == n.end))
        return PutPropertyFull(tool, rec, value);
    n.top = at + (uint32_t)sizeof(Property);
    PropertyIn(heads, at) = Property{*head, id, tool, value};
    *head = at;
    ++n.live;
    return 1;
}

static RK_COLD int DeletePropertySlow(ToolHandle tool, RecordHandle rec, const char* name)
{
    CountCall(RKS_CALL_REC_DELETE_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecDeleteProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecDeleteProperty"))
        return 0;
    ChunkSlot* c = LookUpChunk(rec);
    uint32_t* heads = c->extras->properties;
    uintptr_t index = RecordIndex(c, rec);
    uint32_t id = heads != nullptr && heads[index] != 0 ? NameIndex(name, false) : 0;
    return id != 0 && DeleteProperty(heads, index, tool, id);
}

RKAPI int RK_CALL rkRecDeleteProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    ChunkSlot* c = LookUpChunk(rec);
    if (RK_UNLIKELY(c == nullptr || !UsualKey(tool, name)))
        return DeletePropertySlow(tool, rec, name);
    if (CountAndAskTrace(RKS_CALL_REC_DELETE_PROPERTY))
        return DeletePropertyTraced(tool, rec);
    uint32_t* heads = c->extras->properties;
    uint32_t id = host.lastName;
    if (RK_UNLIKELY(heads == nullptr))
        return DeletePropertyRest(tool, rec);
    return DeleteProperty(heads, RecordIndex(c, rec), tool, id);
}

} // extern "C"

// Calls fn(the chunk's block) for each of the database's chunks that has one.
template <typename Fn>
static void ForEachPropertyBlock(const Database* db, Fn fn)
{
    ForEachChunk(db, [&fn](const ChunkSlot& c) {
        if (c.extras->properties != nullptr)
            fn(c);
    });
}

// The properties on records, counted chunk by chunk.
static long LiveProperties()
{
    long live = 0;
    if (host.propertyHeads != 0)
        for (const Database* db : host.databases)
            ForEachPropertyBlock(db, [&live](const ChunkSlot& c) { live += CountsOf(c.extras->properties).live; });
    return live;
}

extern "C" RKAPI int RK_CALL rksPropertyCount(void)
{
    return (int)LiveProperties();
}

void FreeProperties(uint32_t* head)
{
    *head = 0;
}

// With no property left, the chunks' blocks go back to the heap: made in a
// run, they would otherwise hold the top of the heap above what the run
// gave back.
void TrimProperties()
{
    if (host.propertyHeads == 0 || LiveProperties() != 0)
        return;
    for (Database* db : host.databases)
        ForEachChunk(db, [](ChunkSlot& c) {
            std::free(c.extras->properties);
            c.extras->properties = nullptr;
        });
    host.propertyHeads = 0;
}

void StripPluginProperties(RkPlugin_* plugin)
{
    // Its constant data goes with it.
    host.lastNameText = nullptr;
    host.lastNameConstant = false;
    UpdateUsualKey();
    for (Database* db : host.databases)
        ForEachPropertyBlock(db, [plugin](const ChunkSlot& c) {
            uint32_t* heads = c.extras->properties;
            for (uint32_t i = 0; i < c.used; ++i)
                for (uint32_t* link = &heads[i]; *link != 0;) {
                    if (PropertyIn(heads, *link).tool->plugin == plugin)
                        ReleaseProperty(heads, link);
                    else
                        link = &PropertyIn(heads, *link).next;
                }
        });
    TrimProperties();
}

// The first property left behind, in words, and how many there are.
std::string DescribeLeftProperties(const RkPlugin_* plugin, long* count)
{
    *count = 0;
    std::string text;
    if (host.propertyHeads == 0)
        return text;
    for (const Database* db : host.databases)
        ForEachPropertyBlock(db, [&](const ChunkSlot& c) {
            uint32_t* heads = c.extras->properties;
            if (CountsOf(heads).live == 0)
                return;
            for (uint32_t i = 0; i < c.used; ++i)
                for (uint32_t at = heads[i]; at != 0; at = PropertyIn(heads, at).next) {
                    const Property& p = PropertyIn(heads, at);
                    if (plugin != nullptr && p.tool->plugin != plugin)
                        continue;
                    if (++*count == 1)
                        text = "property \"" + host.propertyNames[p.name] + "\" of tool \"" + p.tool->name +
                                "\" on " + DescribeRecord((RecordHandle)(c.key | i));
                }
        });
    return text;
}
