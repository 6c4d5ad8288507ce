// A plug-in that passes every fixed check of rkhost validate but for one
// fault that only a sequence of host calls shows, chosen by SEQUENCE_FAULT
// at build time:
//   MANY_RECORDS   more than 37 records selected overrun its table of 37
//                  into the list handle kept after it;
//   REDO_LEAK      once its redo callback has run twice, its cleanup
//                  callback no longer frees the state;
//   SEVEN_CORNERS  it crashes on a polygon of seven corners;
//   THIRD_MALLOC   when its third rkMalloc of a run fails, it gives back
//                  neither of the first two.
// Otherwise a run takes three blocks, keeps one as its undo state and
// moves nothing.
#include "test_tool.h"

#define MANY_RECORDS 1
#define REDO_LEAK 2
#define SEVEN_CORNERS 3
#define THIRD_MALLOC 4

extern "C" {
RKP_EXPORT const char* rkpVendor = "Test Bench";
RKP_EXPORT const char* rkpIDString = "Sequence";
RKP_EXPORT const char* rkpUUIDString = "00000000-0000-4000-8000-0000000000cc";
RKP_EXPORT const char* rkpVersion = "3.0.0";
}

static ResourceHandle resource;
[[maybe_unused]] static int redone;

// The records of a run, with the list they came from kept after them.
struct Scratch {
    RecordHandle records[37];
    RecordList list;
};
[[maybe_unused]] static Scratch scratch;

static int RK_CALL Redo(void*, void* data);
static void RK_CALL Cleanup(void*, void*, void* data)
{
#if SEQUENCE_FAULT == REDO_LEAK
    if (redone >= 2)
        return;
#endif
    rkFree(data);
}

static int RK_CALL Undo(void*, void* data)
{
    if (!rkEditorAddRedo(Redo, Cleanup, data)) {
        rkFree(data);
        return 0;
    }
    return 1;
}

static int RK_CALL Redo(void*, void* data)
{
    ++redone;
    if (!rkEditorAddUndoForRedo(Undo, Cleanup, data)) {
        rkFree(data);
        return 0;
    }
    return 1;
}

// Looks at each selected record; false if the host ran out of memory.
static int ReadSelection(RecordHandle db, int* count)
{
    scratch.list = rkGetSelectList(db);
    if (scratch.list == nullptr)
        return 0;
    *count = rkGetRecListCount(scratch.list);
    int n = 0;
    for (RecordHandle r = rkGetNextRecInList(scratch.list, nullptr); r != nullptr;
         r = rkGetNextRecInList(scratch.list, nullptr)) {
        RecordHandle poly = rkGetCode(r) == CODE_VERTEX ? rkGetParent(r) : r;
#if SEQUENCE_FAULT == SEVEN_CORNERS
        if (rkCountChild(poly) == 7)
            *(volatile int*)nullptr = n;
#else
        (void)poly;
#endif
#if SEQUENCE_FAULT == MANY_RECORDS
        // The bound is off by one: the 38th record lands on the list handle.
        if (n <= 37)
            ((RecordHandle*)&scratch)[n++] = r;
#else
        if (n < 37)
            scratch.records[n++] = r;
#endif
    }
    rkFreeRecList(scratch.list);
    return 1;
}

static int RK_CALL Start(ToolHandle self, void*, EditorStartRecord* start)
{
    RecordHandle db = rkGetActivationDb(start->activation);
    start->firstResult = 0;
    start->secondResult = 0;
    int count = 0;
    if (!ReadSelection(db, &count)) {
        rkSendError(self, "Out of memory.");
        return 0;
    }
    void* blocks[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        blocks[i] = rkMalloc(16);
        if (blocks[i] == nullptr) {
#if SEQUENCE_FAULT != THIRD_MALLOC
            for (int j = 0; j < i; ++j)
                rkFree(blocks[j]);
#else
            for (int j = 0; j < i && i != 2; ++j)
                rkFree(blocks[j]);
#endif
            rkSendError(self, "Out of memory.");
            return 0;
        }
    }
    rkFree(blocks[1]);
    rkFree(blocks[2]);
    if (count == 0 || !rkEditorAddUndo(start->editorContext, nullptr, Undo, Cleanup, blocks[0]))
        rkFree(blocks[0]);
    rkSendStatus(self, "%d records looked at.", count);
    return 0;
}

extern "C" RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void*, void*)
{
    return RegisterTestTool(plugin, &resource, "Sequence Tool", Start, "Sequence") != nullptr;
}

extern "C" RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
    UnregisterTestTools(plugin, resource);
}
