// The selection, and the record lists handed out for it. A list shares the
// database's selection until the selection changes, so taking one costs
// O(1) however large the selection is.
#include "host.h"

#include <new>

// List slots are reused oldest first once this many were made.
static const size_t LIST_REUSE_AFTER = 256;
// How far ahead a list's walk asks for the records it will hand out.
static const size_t PREFETCH_AHEAD = SELECTION_TAIL;

std::shared_ptr<Selection> EmptySelection()
{
    return std::make_shared<Selection>(SELECTION_TAIL, nullptr);
}

static Selection& WritableSelection(Database* db)
{
    if (db->selection.use_count() > 1)
        db->selection = std::make_shared<Selection>(*db->selection);
    return *db->selection;
}

// None kept: FREE_LIST, which no live list carries, names no slot; a
// plug-in that passes it finds no list.
static void ForgetWalkedList()
{
    host.lastList = FREE_LIST;
    host.lastListSlot = &host.noList;
}

static RK_COLD void BadList(RecordList list, const char* call)
{
    if (list == nullptr)
        Breach("%s was given a null RecordList.", call);
    else
        Breach("%s was given a RecordList that is not live (already freed, or never handed out).", call);
}

static inline ListSlot* LookUpList(RecordList handle)
{
    // Slot 0 and free slots hold no handle that a list could carry.
    uintptr_t h = (uintptr_t)handle;
    uint32_t slot = ObjectSlot(h);
    if (RK_LIKELY(slot < host.listCount)) {
        ListSlot* l = &host.listSlots[slot];
        if (RK_LIKELY(l->handle == h))
            return l;
    }
    return nullptr;
}

static inline ListSlot* AsList(RecordList handle, const char* call)
{
    ListSlot* l = LookUpList(handle);
    if (RK_UNLIKELY(l == nullptr))
        BadList(handle, call);
    return l;
}

static RK_COLD RecordHandle NoList(RecordList handle, int call, const char* name)
{
    CountCall(call);
    BadList(handle, name);
    return nullptr;
}
static void ReleaseList(ListSlot& l, uint32_t slot)
{
    if (host.lastList == l.handle)
        ForgetWalkedList();
    l.handle = FREE_LIST;
    l.records.reset();
    ++l.generation;
    --host.liveLists;
    host.freeLists.push_back(slot);
}

void ReleaseAllLists()
{
    for (size_t i = 1; i < host.lists.size(); ++i)
        if (host.lists[i].handle != FREE_LIST)
            ReleaseList(host.lists[i], (uint32_t)i);
}

long CountPluginLists(const RkPlugin_* plugin)
{
    long lists = 0;
    for (const ListSlot& l : host.lists)
        lists += l.handle != FREE_LIST && l.plugin == plugin;
    return lists;
}

void ReleasePluginLists(const RkPlugin_* plugin)
{
    for (size_t i = 1; i < host.lists.size(); ++i)
        if (host.lists[i].handle != FREE_LIST && host.lists[i].plugin == plugin)
            ReleaseList(host.lists[i], (uint32_t)i);
}

extern "C" {

RKAPI void RK_CALL rksSelect(RecordHandle dbRec, RecordHandle rec)
{
    Database* db = AsDatabase(dbRec, "rksSelect");
    RecordHeader* r = AsRecord(rec, "rksSelect");
    if (db == nullptr || r == nullptr)
        return;
    ChunkSlot* c = LookUpChunk(rec);
    if (IsSelected(c, rec))
        return;
    try {
        // The first null of the tail takes the record, and one more is added.
        Selection& s = WritableSelection(db);
        s.push_back(nullptr);
        s[SelectedCount(s) - 1] = rec;
        MarkSelected(c, rec, true);
    } catch (const std::bad_alloc&) {
        Breach("rksSelect could not select a record: the host is out of memory.");
    }
}

RKAPI void RK_CALL rksClearSelection(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksClearSelection");
    if (db == nullptr)
        return;
    const Selection& s = *db->selection;
    for (size_t i = 0; i < SelectedCount(s); ++i) {
        ChunkSlot* c = LookUpChunk(s[i]);
        if (c)
            MarkSelected(c, s[i], false);
    }
    try {
        db->selection = EmptySelection();
    } catch (const std::bad_alloc&) {
        // Only the unshared case keeps the old vector; empty it in place.
        if (db->selection.use_count() == 1)
            db->selection->assign(SELECTION_TAIL, nullptr);
    }
}

RKAPI int RK_CALL rksSelectionCount(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksSelectionCount");
    return db ? (int)SelectedCount(*db->selection) : 0;
}

RKAPI RecordList RK_CALL rkGetSelectList(RecordHandle dbRec)
{
    CountCall(RKS_CALL_GET_SELECT_LIST);
    Database* db = AsDatabase(dbRec, "rkGetSelectList");
    if (db == nullptr)
        return nullptr;
    Scope* scope = CurrentScope();
    if (HostAllocationFails())
        return nullptr;
    uint32_t slot;
    try {
        if (!host.freeLists.empty() && host.lists.size() >= LIST_REUSE_AFTER) {
            slot = host.freeLists.front();
            host.freeLists.pop_front();
        } else {
            if (host.lists.empty())
                host.lists.emplace_back();  // slot 0: no handle is null by chance
            if (host.lists.size() >= OBJECT_SLOT_MASK)
                return nullptr;
            host.lists.emplace_back();
            slot = (uint32_t)host.lists.size() - 1;
            host.listSlots = host.lists.data();
            ForgetWalkedList();
            host.listCount = (uint32_t)host.lists.size();
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ListSlot& l = host.lists[slot];
    l.records = db->selection;
    l.size = (uint32_t)SelectedCount(*db->selection);
    l.next = db->selection->data();
    l.end = l.next + l.size;
    l.scope = scope ? scope->id : 0;
    l.plugin = scope ? scope->plugin : nullptr;
    if (scope)
        ++scope->lists;
    ++host.liveLists;
    l.handle = ObjectHandle(slot, HandleGeneration(l.generation));
    return (RecordList)l.handle;
}

RKAPI int RK_CALL rkGetRecListCount(RecordList handle)
{
    CountCall(RKS_CALL_GET_REC_LIST_COUNT);
    ListSlot* list = AsList(handle, "rkGetRecListCount");
    return list ? (int)list->size : 0;
}

// The list a walk goes on with, found in the table and kept for the next
// call; null when not live.
static ListSlot* WalkedList(RecordList handle)
{
    ListSlot* l = LookUpList(handle);
    if (l != nullptr) {
        host.lastList = l->handle;
        host.lastListSlot = l;
    }
    return l;
}

RKAPI RecordHandle RK_CALL rkGetNextRecInList(RecordList handle, void* reserved)
{
    (void)reserved;
    ListSlot* list = host.lastListSlot;
    if (RK_UNLIKELY((uintptr_t)handle != host.lastList)) {
        list = WalkedList(handle);
        if (list == nullptr)
            return NoList(handle, RKS_CALL_GET_NEXT_REC_IN_LIST, "rkGetNextRecInList");
    }
    const RecordHandle* at = list->next;
    RecordHandle rec = nullptr;
    if (RK_LIKELY(at != list->end)) {
        list->next = at + 1;
        rec = *at;
#if defined(__GNUC__)
        // The walk goes on to records a call from now: ask for them early.
        // The selection's tail holds the handles past its end (null), a
        // prefetch never faults, and the fixed table needs no bound. The
        // place is a vertex's; for other records it is merely no help.
        uintptr_t ahead = (uintptr_t)at[PREFETCH_AHEAD];
        __builtin_prefetch((const void*)(ChunkOf(ahead)->origin + ahead * sizeof(VertexRecord)));
#endif
    } else if (RK_UNLIKELY(list == &host.noList)) {
        return NoList(handle, RKS_CALL_GET_NEXT_REC_IN_LIST, "rkGetNextRecInList");
    }
    return Counted(RKS_CALL_GET_NEXT_REC_IN_LIST, rec);
}
RKAPI void RK_CALL rkResetRecList(RecordList handle)
{
    CountCall(RKS_CALL_RESET_REC_LIST);
    ListSlot* list = AsList(handle, "rkResetRecList");
    if (list != nullptr)
        list->next = list->end - list->size;
}

RKAPI void RK_CALL rkFreeRecList(RecordList handle)
{
    CountCall(RKS_CALL_FREE_REC_LIST);
    ListSlot* list = AsList(handle, "rkFreeRecList");
    if (list == nullptr)
        return;
    Scope* made = FindScope(list->scope);
    if (made != nullptr)
        --made->lists;
    ReleaseList(*list, ObjectSlot((uintptr_t)handle));
}

RKAPI int RK_CALL rksLiveLists(void)
{
    return (int)host.liveLists;
}

} // extern "C"
