// A plug-in that keeps the contract but for one fault that would take a
// host down with it, chosen by FAULT at build time: a crash, an exit, a
// hang, a bad export, a stale handle, or a message that would forge a line
// of the host's own. Built without a fault it registers
// RK_TOOL_COUNT tools (from the environment, default 1), for the
// validator's benchmark.
#include "test_tool.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#define CRASH 1
#define EXIT_CALL 2
#define CONSTRUCTOR_EXIT 3
#define HANG_START 4
#define HANG_INIT 5
#define HANG_UNDO 6
#define ABORT_CALL 7
#define STACK_OVERFLOW 8
#define UNTERMINATED_ID 9
#define UNTERMINATED_VENDOR 10
#define UNTERMINATED_TOOL_NAME 11
#define UNTERMINATED_TAG 12
#define VERSION_INTEGER 13
#define VENDOR_FUNCTION 14
#define NO_TAG_TERMINATOR 15
#define STALE_LIST 16
#define STALE_RECORD 17
#define MESSAGE_NEWLINE 18

#ifndef FAULT
#define FAULT 0
#endif

// Text without a terminating NUL: filled when the module loads, longer
// than any bound a host reads with.
[[maybe_unused]] static char unterminated[1024];
[[maybe_unused]] static const int filled = (std::memset(unterminated, 'x', sizeof unterminated), 0);

extern "C" {
#if FAULT == VENDOR_FUNCTION
RKP_EXPORT void rkpVendor(void) {}
#elif FAULT == UNTERMINATED_VENDOR
RKP_EXPORT const char* rkpVendor = unterminated;
#else
RKP_EXPORT const char* rkpVendor = "Test Bench";
#endif
#if FAULT == UNTERMINATED_ID
RKP_EXPORT const char* rkpIDString = unterminated;
#else
RKP_EXPORT const char* rkpIDString = "Faulty";
#endif
RKP_EXPORT const char* rkpUUIDString = "00000000-0000-4000-8000-0000000000bb";
#if FAULT == VERSION_INTEGER
RKP_EXPORT int rkpVersion = 3;
#else
RKP_EXPORT const char* rkpVersion = "3.0.0";
#endif
}

#if FAULT == CONSTRUCTOR_EXIT
[[maybe_unused]] static const int ended = (_exit(0), 0);
#endif

static ResourceHandle resource;
[[maybe_unused]] static RecordHandle kept;
[[maybe_unused]] static volatile int forever = 1;

static int RK_CALL Redo(void*, void* data);
static void RK_CALL Cleanup(void*, void*, void* data)
{
    rkFree(data);
}

static int RK_CALL Undo(void*, void* data)
{
#if FAULT == HANG_UNDO
    while (forever) {
    }
#endif
    return rkEditorAddRedo(Redo, Cleanup, data);
}

static int RK_CALL Redo(void*, void* data)
{
    return rkEditorAddUndoForRedo(Undo, Cleanup, data);
}

#if FAULT == STACK_OVERFLOW
static int Deeper(volatile int depth)
{
    volatile char frame[512];
    frame[0] = (char)depth;
    return Deeper(depth + 1) + frame[0];
}
#endif

static int RK_CALL Start(ToolHandle self, void*, EditorStartRecord* start)
{
    RecordHandle db = rkGetActivationDb(start->activation);
    start->firstResult = 0;
    start->secondResult = 0;
    RecordList list = rkGetSelectList(db);
    int count = rkGetRecListCount(list);
    RecordHandle first = rkGetNextRecInList(list, nullptr);
    rkFreeRecList(list);
#if FAULT == STALE_LIST
    count = rkGetRecListCount(list);
#endif
#if FAULT == STALE_RECORD
    if (first != nullptr && kept == nullptr)
        kept = first;
#endif
#if FAULT == CRASH
    *(volatile int*)nullptr = count;
#elif FAULT == EXIT_CALL
    std::exit(0);
#elif FAULT == HANG_START
    while (forever) {
    }
#elif FAULT == ABORT_CALL
    std::abort();
#elif FAULT == STACK_OVERFLOW
    count += Deeper(count);
#endif
    (void)first;
    if (count > 0)
        rkEditorAddUndo(start->editorContext, nullptr, Undo, Cleanup, rkMalloc(8));
#if FAULT == MESSAGE_NEWLINE
    rkSendStatus(self, "done\nbreach: a line the plug-in forged");
#else
    rkSendStatus(self, "done");
#endif
    return 0;
}

#define TAGS8 "Version", "1.0", "Version", "1.0", "Version", "1.0", "Version", "1.0", \
              "Version", "1.0", "Version", "1.0", "Version", "1.0", "Version", "1.0"

extern "C" RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void*, void*)
{
#if FAULT == HANG_INIT
    while (forever) {
    }
#endif
    if (!rkPluginIsVersionValid(plugin))
        return 0;
    resource = rkLoadResource(rkGetModuleHandle(plugin));
    PixmapHandle icon = rkResourceGetPixmap(resource, 101);
#if FAULT == UNTERMINATED_TOOL_NAME
    const char* name = unterminated;
#else
    const char* name = "Faulty Tool";
#endif
#if FAULT == UNTERMINATED_TAG
    const char* tip = unterminated;
#else
    const char* tip = "Faulty";
#endif
#if FAULT == NO_TAG_TERMINATOR
    // Sixty-five tags and no null after them.
    ToolHandle tool = rkRegisterEditor(plugin, name, Start, nullptr, TAGS8, TAGS8, TAGS8, TAGS8, TAGS8, TAGS8,
                                       TAGS8, TAGS8, "ToolTip", tip);
    (void)icon;
    return tool != nullptr;
#else
    int tools = 1;
    if (FAULT == 0 && std::getenv("RK_TOOL_COUNT") != nullptr)
        tools = std::atoi(std::getenv("RK_TOOL_COUNT"));
    int registered = 0;
    for (int i = 0; i < tools; ++i)
        registered += rkRegisterEditor(plugin, name, Start, nullptr, "Version", "1.0", "PaletteLocation",
                                       "ModifyVertexPalette", "PaletteIcon", icon, "ToolTip", tip, "HelpContext",
                                       "1", (const char*)nullptr) != nullptr;
    return registered > 0;
#endif
}

extern "C" RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
#if FAULT == STALE_RECORD
    // The vertex's database was closed before the host called rkpExit.
    if (kept != nullptr) {
        double x, y, z;
        rkGetVtxCoord(kept, &x, &y, &z);
    }
#endif
    UnregisterTestTools(plugin, resource);
}
