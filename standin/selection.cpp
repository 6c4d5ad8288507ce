// The selection, and the record lists handed out for it. A list shares the
// database's selection until the selection changes, so taking one costs
// O(1) however large the selection is.
#include "host.h"

#include <new>

static Selection& WritableSelection(Database* db)
{
    if (db->selection.use_count() > 1)
        db->selection = std::make_shared<Selection>(*db->selection);
    return *db->selection;
}

static RkRecordList_* AsList(RecordList list, const char* call)
{
    if (list == nullptr) {
        Breach("%s was given a null RecordList.", call);
        return nullptr;
    }
    if (list->magic != OBJECT_MAGIC) {
        Breach("%s was given a RecordList that is not live.", call);
        return nullptr;
    }
    return list;
}

extern "C" {

RKAPI void RK_CALL rksSelect(RecordHandle dbRec, RecordHandle rec)
{
    Database* db = AsDatabase(dbRec, "rksSelect");
    RkRecord_* r = AsRecord(rec, "rksSelect");
    if (db == nullptr || r == nullptr || (r->flags & FLAG_SELECTED) != 0)
        return;
    r->flags |= FLAG_SELECTED;
    WritableSelection(db).push_back(r);
}

RKAPI void RK_CALL rksClearSelection(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksClearSelection");
    if (db == nullptr)
        return;
    for (RkRecord_* r : *db->selection)
        r->flags &= (uint16_t)~FLAG_SELECTED;
    db->selection = std::make_shared<Selection>();
}

RKAPI int RK_CALL rksSelectionCount(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksSelectionCount");
    return db ? (int)db->selection->size() : 0;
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
    try {
        RkRecordList_* list = new RkRecordList_{OBJECT_MAGIC, db->selection, 0, scope ? scope->id : 0,
                                                scope ? scope->plugin : nullptr};
        host.lists.insert(list);
        return list;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RKAPI int RK_CALL rkGetRecListCount(RecordList handle)
{
    CountCall(RKS_CALL_GET_REC_LIST_COUNT);
    RkRecordList_* list = AsList(handle, "rkGetRecListCount");
    return list ? (int)list->records->size() : 0;
}

RKAPI RecordHandle RK_CALL rkGetNextRecInList(RecordList handle, void* reserved)
{
    (void)reserved;
    CountCall(RKS_CALL_GET_NEXT_REC_IN_LIST);
    RkRecordList_* list = AsList(handle, "rkGetNextRecInList");
    if (list == nullptr || list->position >= list->records->size())
        return nullptr;
    return (*list->records)[list->position++];
}

RKAPI void RK_CALL rkResetRecList(RecordList handle)
{
    CountCall(RKS_CALL_RESET_REC_LIST);
    RkRecordList_* list = AsList(handle, "rkResetRecList");
    if (list != nullptr)
        list->position = 0;
}

RKAPI void RK_CALL rkFreeRecList(RecordList handle)
{
    CountCall(RKS_CALL_FREE_REC_LIST);
    if (handle == nullptr || host.lists.erase(handle) == 0) {
        Breach("rkFreeRecList was given a RecordList that is not live (already freed, or never handed out).");
        return;
    }
    handle->magic = 0;
    delete handle;
}

RKAPI int RK_CALL rksLiveLists(void)
{
    return (int)host.lists.size();
}

} // extern "C"
