// A plug-in whose run makes a matrix and keeps it, and registers an undo
// entry whose cleanup gives back the matrix it keeps. With an undo depth of
// 1 a run's entry discards the one before it, so a run's own matrix is
// given back inside the run, from the cleanup the discard runs.
#include "test_tool.h"

extern "C" {
RKP_EXPORT const char* rkpVendor = "Test Bench";
RKP_EXPORT const char* rkpIDString = "Matrix Scope";
RKP_EXPORT const char* rkpUUIDString = "00000000-0000-4000-8000-0000000000dd";
RKP_EXPORT const char* rkpVersion = "3.0.0";
}

static ResourceHandle resource;
static MatrixHandle kept;

static int RK_CALL Undo(void*, void*)
{
    return 0;
}

static void RK_CALL Cleanup(void*, void*, void* data)
{
    if (kept != nullptr)
        rkFreeMatrix(kept);
    kept = nullptr;
    rkFree(data);
}

static int RK_CALL Start(ToolHandle self, void*, EditorStartRecord* start)
{
    start->firstResult = 0;
    start->secondResult = 0;
    kept = rkNewMatrix();
    rkEditorAddUndo(start->editorContext, nullptr, Undo, Cleanup, rkMalloc(8));
    rkSendStatus(self, "done");
    return 0;
}

extern "C" RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void*, void*)
{
    return RegisterTestTool(plugin, &resource, "Matrix Scope Tool", Start, "Matrix Scope") != nullptr;
}

extern "C" RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
    UnregisterTestTools(plugin, resource);
}
