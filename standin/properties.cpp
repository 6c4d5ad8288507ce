// Per-record properties: a pointer per tool, record and name.
#include "host.h"

#include <cstdlib>
#include <cstring>
#include <new>

// A chunk's properties live beside it, in its PropertyBlock. A record
// mostly has one property or none: that one is put, found and deleted in
// the record's own place, with no link to follow. The others are linked
// from it in the block's linked part: a link is a byte offset in the
// block, so that following one is an add to the base the call already
// holds; 0 is none. The linked part grows as the block does, and the
// offsets stay as they were.
static const size_t FIRST_LINKED = sizeof(PropertyBlock);
static_assert(FIRST_LINKED % alignof(Property) == 0, "the linked properties are aligned in their block");
static_assert(sizeof(PropertyFirst) == sizeof(uint64_t), "a first property's key and link are one word");
// Room for linked properties that the block first takes, in whole
// properties: an eighth of its records, so that a chunk whose records take
// a second each moves its block a few times only.
static const size_t LINKED_RESERVE = CHUNK_RECORDS / 8;
// The largest block a link can reach, in whole properties.
static const uint64_t PROPERTY_BLOCK_MOST =
    FIRST_LINKED + (UINT32_MAX - FIRST_LINKED) / sizeof(Property) * sizeof(Property);

static inline Property& Linked(PropertyBlock* block, uintptr_t at)
{
    return *(Property*)((char*)block + at);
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

// The key of tool and name, 0 for none yet.
static uint32_t FindPropertyKey(const RkTool_* tool, uint32_t name)
{
    for (size_t i = 1; i < host.propertyKeys.size(); ++i)
        if (host.propertyKeys[i].tool == tool && host.propertyKeys[i].name == name)
            return (uint32_t)i;
    return 0;
}

void UpdateUsualKey()
{
    uint32_t key = host.lastNameConstant && !host.recordingNames && host.lastTool != nullptr
                       ? FindPropertyKey(host.lastTool, host.lastName)
                       : 0;
    host.usualKey = key != 0 ? key : NO_PROPERTY_KEY;
    host.usualName = key != 0 ? host.lastNameText : nullptr;
}

// The key of a live tool and a name, made when it has none yet; 0 when
// memory runs out. A free one is taken first.
static RK_COLD uint32_t AddPropertyKey(const RkTool_* tool, uint32_t name)
{
    uint32_t key = FindPropertyKey(tool, name);
    if (key != 0)
        return key;
    for (size_t i = 1; i < host.propertyKeys.size() && key == 0; ++i)
        if (host.propertyKeys[i].tool == nullptr)
            key = (uint32_t)i;
    try {
        if (host.propertyKeys.empty())
            host.propertyKeys.emplace_back();
        if (key == 0) {
            host.propertyKeys.emplace_back();
            key = (uint32_t)host.propertyKeys.size() - 1;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    host.propertyKeys[key] = PropertyKey{tool, name};
    UpdateUsualKey();
    return key;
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

// The key of a live tool and a name: 0 when there is none and add is
// false, or when memory runs out.
static uint32_t KeyIndex(const RkTool_* tool, const char* name, bool add)
{
    uint32_t id = NameIndex(name, add);
    if (id == 0 || id == UINT32_MAX)
        return 0;
    return add ? AddPropertyKey(tool, id) : FindPropertyKey(tool, id);
}

// The value of key among the properties linked from at, or null.
static void** LinkedValue(PropertyBlock* block, uint32_t at, uint32_t key)
{
    for (; at != 0; at = Linked(block, at).next)
        if (Linked(block, at).key == key)
            return &Linked(block, at).value;
    return nullptr;
}

// The value of key on the record at index, or null.
static inline void** FindValue(PropertyBlock* block, uintptr_t index, uint32_t key)
{
    const PropertyFirst& first = block->first[index];
    if (RK_LIKELY(first.key == key))
        return &block->firstValue[index];
    return LinkedValue(block, first.next, key);
}

// Key and link compared as one word.
static inline bool SameFirst(const PropertyFirst& a, const PropertyFirst& b)
{
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Key and link stored as one word.
static inline void SetFirst(PropertyFirst& to, const PropertyFirst& from)
{
    uint64_t x;
    std::memcpy(&x, &from, sizeof x);
    std::memcpy(&to, &x, sizeof x);
}

static inline void* ValueOf(void** found)
{
    return found != nullptr ? *found : nullptr;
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

// The chunk's block, made with its first property: a place for each
// record's first, cleared but for the values, and no room yet for more. Null when memory runs
// out.
static RK_COLD PropertyBlock* MakePropertyBlock(ChunkSlot* c)
{
    PropertyBlock* block;
    if (!host.spareProperties.empty()) {
        block = host.spareProperties.back();
        host.spareProperties.pop_back();
    } else {
        block = (PropertyBlock*)std::malloc(FIRST_LINKED);
        if (block == nullptr)
            return nullptr;
    }
    std::memset(block->first, 0, sizeof block->first);
    block->counts = PropertyCounts{0, (uint32_t)FIRST_LINKED, (uint32_t)FIRST_LINKED, 0};
    c->extras->properties = block;
    ++host.propertyHeads;
    return block;
}

// Room for more linked properties in a full block: it doubles that room,
// and may move (no property's address is held across calls). False when
// memory or the links' reach runs out.
static RK_COLD bool GrowPropertyBlock(ChunkSlot* c)
{
    PropertyBlock* block = c->extras->properties;
    uint64_t have = block->counts.end;
    uint64_t room = have - FIRST_LINKED;
    uint64_t want = have + (room > LINKED_RESERVE * sizeof(Property) ? room : LINKED_RESERVE * sizeof(Property));
    if (want > PROPERTY_BLOCK_MOST)
        want = PROPERTY_BLOCK_MOST;
    if (want <= have)
        return false;
    block = (PropertyBlock*)std::realloc(block, (size_t)want);
    if (block == nullptr)
        return false;
    block->counts.end = (uint32_t)want;
    c->extras->properties = block;
    return true;
}

// A linked property's offset in the chunk's block: from its unused end,
// then from what was released, then from the block grown; 0 when memory
// runs out. The block may have moved.
static uint32_t NewLinked(ChunkSlot* c)
{
    PropertyCounts* n = &c->extras->properties->counts;
    if (n->top == n->end) {
        uint32_t at = n->free;
        if (at != 0) {
            n->free = Linked(c->extras->properties, at).next;
            return at;
        }
        if (!GrowPropertyBlock(c))
            return 0;
        n = &c->extras->properties->counts;
    }
    uint32_t at = n->top;
    n->top += (uint32_t)sizeof(Property);
    return at;
}

// The linked property at link, which leads to it, unlinked and released.
static inline void ReleaseLinked(PropertyBlock* block, uint32_t* link)
{
    uint32_t at = *link;
    Property& q = Linked(block, at);
    *link = q.next;
    q.next = block->counts.free;
    block->counts.free = at;
    --block->counts.live;
}

// The first property of the record at index taken off: the one it links
// to, if any, takes its place.
static inline void ReleaseFirst(PropertyBlock* block, uintptr_t index)
{
    PropertyFirst& first = block->first[index];
    if (first.next == 0) {
        first.key = 0;
        --block->counts.live;
        return;
    }
    const Property& q = Linked(block, first.next);
    first.key = q.key;
    block->firstValue[index] = q.value;
    ReleaseLinked(block, &first.next);
}

// The value set, or a new property first on its record; false when memory
// runs out.
static bool PutProperty(ChunkSlot* c, uintptr_t index, uint32_t key, void* value)
{
    PropertyBlock* block = c->extras->properties;
    if (void** found = FindValue(block, index, key)) {
        *found = value;
        return true;
    }
    if (HostAllocationFails())
        return false;
    if (!HasPropertyBlock(c->extras) && (block = MakePropertyBlock(c)) == nullptr)
        return false;
    uint32_t next = 0;
    if (block->first[index].key != 0) {
        // The first so far moves to a linked place, after the new one.
        next = NewLinked(c);
        if (next == 0)
            return false;
        block = c->extras->properties;
        const PropertyFirst& first = block->first[index];
        Linked(block, next) = Property{first.key, first.next, block->firstValue[index]};
    }
    block->first[index] = PropertyFirst{key, next};
    block->firstValue[index] = value;
    ++block->counts.live;
    return true;
}

// The property of key taken off the record at index; false when it has none.
static bool DeleteProperty(PropertyBlock* block, uintptr_t index, uint32_t key)
{
    if (block->first[index].key == key) {
        ReleaseFirst(block, index);
        return true;
    }
    for (uint32_t* link = &block->first[index].next; *link != 0; link = &Linked(block, *link).next)
        if (Linked(block, *link).key == key) {
            ReleaseLinked(block, link);
            return true;
        }
    return false;
}

// The usual key: the last tool seen, and the last name by the same pointer
// into constant data (see UpdateUsualKey). Anything else takes the full
// path, but for a null name while there is no usual key, usualName being
// null then: a property found by usualKey proves the name not null, and
// the short path's every other way asks NullName.
static inline bool UsualKey(ToolHandle tool, const char* name)
{
    return name == host.usualName && tool == host.lastTool;
}

static RK_COLD bool TellNullName(const char* call)
{
    Breach("%s was given a null property name.", call);
    return true;
}

// True, with the breach, when the usual key's checks let a null name by.
static inline bool NullName(const char* name, const char* call)
{
    return RK_UNLIKELY(name == nullptr) && TellNullName(call);
}

// The short paths hand on the chunk slot and index they found rather than
// the handle, which is the two again, so that the handle's register can
// become the index. Their callees keep their arguments as declared, where
// the short path has them, rather than as the compiler would pass them.
#if defined(__GNUC__) && !defined(__clang__)
#define RK_AS_DECLARED __attribute__((noipa))
#else
#define RK_AS_DECLARED
#endif

static inline RecordHandle HandleAt(const ChunkSlot* slot, uintptr_t at)
{
    return (RecordHandle)(slot->key + at);
}

extern "C" {

// Each call's short path counts it once the record and the usual key are
// found. A call that is traced, or needs what the short path leaves out,
// goes on here with the record's chunk and index: the full path's work
// without the checks just passed, since with the usual key its index is
// usualKey.
static RK_COLD void* GetPropertyRest(ChunkSlot* c, uintptr_t index, const char* name)
{
    if (NullName(name, "rkRecGetProperty"))
        return nullptr;
    return ValueOf(FindValue(c->extras->properties, index, host.usualKey));
}

static RK_COLD void* GetPropertyTraced(ChunkSlot* c, uintptr_t index, const char* name)
{
    TraceCall(RKS_CALL_REC_GET_PROPERTY);
    return GetPropertyRest(c, index, name);
}

static RK_COLD int PutPropertyRest(ChunkSlot* c, uintptr_t index, const char* name, void* value)
{
    if (NullName(name, "rkRecPutProperty"))
        return 0;
    return PutProperty(c, index, host.usualKey, value);
}

static RK_COLD int PutPropertyTraced(ChunkSlot* c, uintptr_t index, const char* name, void* value)
{
    TraceCall(RKS_CALL_REC_PUT_PROPERTY);
    return PutPropertyRest(c, index, name, value);
}

static RK_COLD int DeletePropertyRest(ChunkSlot* c, uintptr_t index, const char* name)
{
    if (NullName(name, "rkRecDeleteProperty"))
        return 0;
    return DeleteProperty(c->extras->properties, index, host.usualKey);
}

static RK_COLD int DeletePropertyTraced(ChunkSlot* c, uintptr_t index, const char* name)
{
    TraceCall(RKS_CALL_REC_DELETE_PROPERTY);
    return DeletePropertyRest(c, index, name);
}

static RK_COLD RK_AS_DECLARED void* GetPropertySlow(ToolHandle tool, const ChunkSlot* slot, uintptr_t at,
                                                    const char* name)
{
    RecordHandle rec = HandleAt(slot, at);
    CountCall(RKS_CALL_REC_GET_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecGetProperty");
    if (r == nullptr || !BadPropertyKey(tool, name, "rkRecGetProperty"))
        return nullptr;
    ChunkSlot* c = LookUpChunk(rec);
    PropertyBlock* block = c->extras->properties;
    uintptr_t index = RecordIndex(c, rec);
    if (block->first[index].key == 0)
        return nullptr;
    uint32_t key = KeyIndex(tool, name, false);
    return key != 0 ? ValueOf(FindValue(block, index, key)) : nullptr;
}

// The record's chunk slot, found as LookUpChunk finds it, and its index
// there: the record is live when the index is below the slot's count.
static inline ChunkSlot* SlotOf(RecordHandle rec, uintptr_t* index)
{
    ChunkSlot* c = ChunkOf((uintptr_t)rec);
    *index = (uintptr_t)rec - c->key;
    return c;
}

RKAPI void* RK_CALL rkRecGetProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    uintptr_t index;
    ChunkSlot* c = SlotOf(rec, &index);
    if (RK_UNLIKELY(index >= c->used || !UsualKey(tool, name)))
        return GetPropertySlow(tool, c, index, name);
    if (CountAndAskTrace(RKS_CALL_REC_GET_PROPERTY))
        return GetPropertyTraced(c, index, name);
    PropertyBlock* block = c->extras->properties;
    // A record with none is told first: half the calls of a run find none.
    uint32_t key = block->first[index].key;
    if (key == 0) {
        if (RK_UNLIKELY(name == nullptr))
            return GetPropertyRest(c, index, name);
        return nullptr;
    }
    if (RK_LIKELY(key == host.usualKey))
        return block->firstValue[index];
    return GetPropertyRest(c, index, name);
}

static RK_COLD RK_AS_DECLARED int PutPropertySlow(ToolHandle tool, const ChunkSlot* slot, uintptr_t at, const char* name,
                                                  void* value)
{
    RecordHandle rec = HandleAt(slot, at);
    CountCall(RKS_CALL_REC_PUT_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecPutProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecPutProperty"))
        return 0;
    uint32_t key = KeyIndex(tool, name, true);
    if (key == 0)
        return 0;
    ChunkSlot* c = LookUpChunk(rec);
    return PutProperty(c, RecordIndex(c, rec), key, value);
}

RKAPI int RK_CALL rkRecPutProperty(ToolHandle tool, RecordHandle rec, const char* name, void* value)
{
    uintptr_t index;
    ChunkSlot* c = SlotOf(rec, &index);
    if (RK_UNLIKELY(index >= c->used || !UsualKey(tool, name)))
        return PutPropertySlow(tool, c, index, name, value);
    if (CountAndAskTrace(RKS_CALL_REC_PUT_PROPERTY))
        return PutPropertyTraced(c, index, name, value);
    PropertyBlock* block = c->extras->properties;
    uint32_t first = block->first[index].key;
    if (first != 0) {
        if (first != host.usualKey)
            return PutPropertyRest(c, index, name, value);
        block->firstValue[index] = value;
        return 1;
    }
    // A record with none: the new one goes in its place. A chunk with no
    // block yet, and the allocation picked to fail, are left to the full
    // path, before anything is changed.
    if (RK_UNLIKELY(name == nullptr || block == &host.noProperties ||
                    host.runHostAllocations + 1 == host.hostFailureAt))
        return PutPropertyRest(c, index, name, value);
    ++host.runHostAllocations;
    SetFirst(block->first[index], PropertyFirst{host.usualKey, 0});
    block->firstValue[index] = value;
    ++block->counts.live;
    return 1;
}

static RK_COLD RK_AS_DECLARED int DeletePropertySlow(ToolHandle tool, const ChunkSlot* slot, uintptr_t at,
                                                     const char* name)
{
    RecordHandle rec = HandleAt(slot, at);
    CountCall(RKS_CALL_REC_DELETE_PROPERTY);
    RecordPropertyName(name);
    RecordHeader* r = AsRecord(rec, "rkRecDeleteProperty");
    if (RK_UNLIKELY(r == nullptr) || !CheckPropertyKey(tool, name, "rkRecDeleteProperty"))
        return 0;
    ChunkSlot* c = LookUpChunk(rec);
    PropertyBlock* block = c->extras->properties;
    uintptr_t index = RecordIndex(c, rec);
    uint32_t key = block->first[index].key != 0 ? KeyIndex(tool, name, false) : 0;
    return key != 0 && DeleteProperty(block, index, key);
}

RKAPI int RK_CALL rkRecDeleteProperty(ToolHandle tool, RecordHandle rec, const char* name)
{
    uintptr_t index;
    ChunkSlot* c = SlotOf(rec, &index);
    if (RK_UNLIKELY(index >= c->used || !UsualKey(tool, name)))
        return DeletePropertySlow(tool, c, index, name);
    if (CountAndAskTrace(RKS_CALL_REC_DELETE_PROPERTY))
        return DeletePropertyTraced(c, index, name);
    PropertyBlock* block = c->extras->properties;
    // The only property of its record, the usual case, is taken off in place.
    if (RK_LIKELY(SameFirst(block->first[index], PropertyFirst{host.usualKey, 0}))) {
        block->first[index].key = 0;
        --block->counts.live;
        return 1;
    }
    return DeletePropertyRest(c, index, name);
}

} // extern "C"

// Calls fn(the chunk's block) for each of the database's chunks that has one.
template <typename Fn>
static void ForEachPropertyBlock(const Database* db, Fn fn)
{
    ForEachChunk(db, [&fn](const ChunkSlot& c) {
        if (HasPropertyBlock(c.extras))
            fn(c);
    });
}

// The properties on records, counted chunk by chunk.
static long LiveProperties()
{
    long live = 0;
    if (host.propertyHeads != 0)
        for (const Database* db : host.databases)
            ForEachPropertyBlock(db, [&live](const ChunkSlot& c) { live += c.extras->properties->counts.live; });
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

// Blocks of the first size kept for the next run: enough for a run on
// 2,000,000 polygons, whose blocks would otherwise be faulted in afresh on
// every run where the heap gave them back to the system.
static const size_t SPARE_PROPERTY_BLOCKS = 2000000 / CHUNK_RECORDS + 1;

static void GiveBackPropertyBlock(PropertyBlock* block)
{
    if (block->counts.end == FIRST_LINKED && host.spareProperties.size() < SPARE_PROPERTY_BLOCKS) {
        try {
            host.spareProperties.push_back(block);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    std::free(block);
}

void FreeSpareProperties()
{
    for (PropertyBlock* block : host.spareProperties)
        std::free(block);
    host.spareProperties.clear();
    host.spareProperties.shrink_to_fit();
}

// With no property left, the chunks' blocks are given back, kept for the
// next run up to a bound: the rest go back to the heap.
void TrimProperties()
{
    if (host.propertyHeads == 0 || LiveProperties() != 0)
        return;
    for (Database* db : host.databases)
        ForEachChunk(db, [](ChunkSlot& c) {
            if (HasPropertyBlock(c.extras))
                GiveBackPropertyBlock(c.extras->properties);
            c.extras->properties = &host.noProperties;
        });
    host.propertyHeads = 0;
}

static inline bool OfPlugin(uint32_t key, const RkPlugin_* plugin)
{
    return host.propertyKeys[key].tool->plugin == plugin;
}

void StripPluginProperties(RkPlugin_* plugin)
{
    // Its constant data goes with it.
    host.lastNameText = nullptr;
    host.lastNameConstant = false;
    UpdateUsualKey();
    for (Database* db : host.databases)
        ForEachPropertyBlock(db, [plugin](const ChunkSlot& c) {
            PropertyBlock* block = c.extras->properties;
            for (uint32_t i = 0; i < c.used; ++i) {
                for (uint32_t* link = &block->first[i].next; *link != 0;) {
                    if (OfPlugin(Linked(block, *link).key, plugin))
                        ReleaseLinked(block, link);
                    else
                        link = &Linked(block, *link).next;
                }
                if (block->first[i].key != 0 && OfPlugin(block->first[i].key, plugin))
                    ReleaseFirst(block, i);
            }
        });
    // With none of its properties left, its keys are free.
    for (size_t i = 1; i < host.propertyKeys.size(); ++i)
        if (host.propertyKeys[i].tool != nullptr && OfPlugin((uint32_t)i, plugin))
            host.propertyKeys[i].tool = nullptr;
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
            PropertyBlock* block = c.extras->properties;
            if (block->counts.live == 0)
                return;
            for (uint32_t i = 0; i < c.used; ++i) {
                if (block->first[i].key == 0)
                    continue;
                auto tell = [&](uint32_t key) {
                    if ((plugin == nullptr || OfPlugin(key, plugin)) && ++*count == 1)
                        text = "property \"" + host.propertyNames[host.propertyKeys[key].name] + "\" of tool \"" +
                               host.propertyKeys[key].tool->name + "\" on " + DescribeRecord((RecordHandle)(c.key | i));
                };
                tell(block->first[i].key);
                for (uint32_t at = block->first[i].next; at != 0; at = Linked(block, at).next)
                    tell(Linked(block, at).key);
            }
        });
    return text;
}
