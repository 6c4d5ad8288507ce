// A plug-in that keeps the contract but for one fault, chosen by BROKEN at
// build time, so that the host's checks can be seen to catch each fault.
#include "test_tool.h"

// Builds a small editor tool whose behaviour is varied at compile time by comparing BROKEN with
// the numbers below. rkpInit registers the tool with Start as its action; Start reads the
// selection, may queue an undo step, and reports through a status message. Undo and Redo
// re-register each other around one data block, which Cleanup frees. The numbers start at 1
// because an undefined name counts as 0 in #if, so a build without BROKEN matches none of them.
#define LIST_LEAK 1
#define TWO_MESSAGES 2
#define PROPERTY_LEFT 3
#define MATRIX_LEAK 4
#define BLOCK_LEAK 5
#define DOUBLE_FREE 6
#define FOREIGN_FREE 7
#define NO_MESSAGE 8
#define UNDO_NO_REDO 9
#define CLEANUP_LEAK 10
#define EXIT_LEAVES 11
#define NO_EXIT 12
#define BAD_UUID 13
#define WRONG_TOOL 14
#define UNDO_OUTSIDE 15

extern "C" {
RKP_EXPORT const char* rkpVendor = "Test Bench";
RKP_EXPORT const char* rkpIDString = "Broken";
#if BROKEN == BAD_UUID
RKP_EXPORT const char* rkpUUIDString = "not-a-uuid";
#else
RKP_EXPORT const char* rkpUUIDString = "00000000-0000-4000-8000-0000000000aa";
#endif
RKP_EXPORT const char* rkpVersion = "3.0.0";
}

static ResourceHandle resource;
static ToolHandle tool;
// Only its address matters: a property value in one build, a pointer that rkMalloc never returned
// in another.
[[maybe_unused]] static int dummy;

// Declared early because Undo and Redo name each other; the UNDO_NO_REDO build leaves it
// unreferenced.
[[maybe_unused]] static int RK_CALL Redo(void*, void* data);
static void RK_CALL Cleanup(void*, void*, void* data);

static int RK_CALL Undo(void*, void* data)
{
#if BROKEN == UNDO_NO_REDO
    (void)data;
    return 1;
#else
    return rkEditorAddRedo(Redo, Cleanup, data);
#endif
}

[[maybe_unused]] static int RK_CALL Redo(void*, void* data)
{
    return rkEditorAddUndoForRedo(Undo, Cleanup, data);
}

static void RK_CALL Cleanup(void*, void*, void* data)
{
#if BROKEN == CLEANUP_LEAK
    (void)data;
#else
    rkFree(data);
#endif
}

static int RK_CALL Start([[maybe_unused]] ToolHandle self, void*, EditorStartRecord* start)
{
    RecordHandle db = rkGetActivationDb(start->activation);
    start->firstResult = 0;
    start->secondResult = 0;
    RecordList list = rkGetSelectList(db);
    RecordHandle first = rkGetNextRecInList(list, nullptr);
#if BROKEN != LIST_LEAK
    // Freed only after the first record has been fetched through it.
    rkFreeRecList(list);
#endif
#if BROKEN == PROPERTY_LEFT
    if (first != nullptr)
        rkRecPutProperty(self, first, "Mark", &dummy);
#else
    (void)first;
#endif
#if BROKEN == MATRIX_LEAK
    rkNewMatrix();
#endif
#if BROKEN == BLOCK_LEAK
    rkMalloc(16);
#endif
#if BROKEN == DOUBLE_FREE
    void* block = rkMalloc(16);
    rkFree(block);
    rkFree(block);
#endif
#if BROKEN == FOREIGN_FREE
    rkFree(&dummy);
#endif
#if BROKEN == UNDO_NO_REDO || BROKEN == CLEANUP_LEAK
    rkEditorAddUndo(start->editorContext, nullptr, Undo, Cleanup, rkMalloc(8));
#endif
#if BROKEN == UNDO_OUTSIDE
    // Called straight from Start, whereas the other builds reach this call only inside Undo.
    rkEditorAddRedo(Redo, Cleanup, nullptr);
#endif
#if BROKEN == WRONG_TOOL
    (void)self;
    rkSendStatus(nullptr, "done");
#elif BROKEN != NO_MESSAGE
    rkSendStatus(self, "done");
#endif
#if BROKEN == TWO_MESSAGES
    rkSendStatus(self, "done again");
#endif
    return 0;
}

extern "C" RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void*, void*)
{
    tool = RegisterTestTool(plugin, &resource, "Broken Tool", Start, "Broken");
    return tool != nullptr;
}

#if BROKEN != NO_EXIT
// With NO_EXIT the symbol is not exported at all, rather than left empty.
extern "C" RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
    tool = nullptr;
#if BROKEN == EXIT_LEAVES
    (void)plugin;
#else
    UnregisterTestTools(plugin, resource);
#endif
}
#endif
