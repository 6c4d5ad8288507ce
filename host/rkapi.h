/* The host's modelling interface, as a plug-in sees it.
 *
 * Every service a plug-in uses comes through these calls, implemented by the
 * host's API library (rkapilib.dll on Windows, librkapilib.so elsewhere).
 * Handles are opaque and pointer-sized; a null handle means none. All calls
 * and callbacks use the C calling convention. */
#ifndef RKAPI_H
#define RKAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define RK_CALL __cdecl
#define RK_DLL_EXPORT __declspec(dllexport)
#define RK_DLL_IMPORT __declspec(dllimport)
#else
#define RK_CALL
#define RK_DLL_EXPORT __attribute__((visibility("default")))
#define RK_DLL_IMPORT
#endif

/* RKAPI marks the API library's functions: exported when building the
 * library itself, imported everywhere else. RKP_EXPORT marks what a plug-in
 * exports to the host. */
#if defined(RKAPI_BUILDING_LIBRARY)
#define RKAPI RK_DLL_EXPORT
#else
#define RKAPI RK_DLL_IMPORT
#endif
#define RKP_EXPORT RK_DLL_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque host handles. */
typedef struct RkPlugin_* PluginHandle;
typedef struct RkModule_* ModuleHandle;
typedef struct RkResource_* ResourceHandle;
typedef struct RkPixmap_* PixmapHandle;
typedef struct RkTool_* ToolHandle;
typedef struct RkActivation_* ToolActivation;
typedef struct RkEditorContext_* EditorContext;
typedef struct RkRecord_* RecordHandle; /* database, polygon or vertex */
typedef struct RkRecordList_* RecordList;
typedef struct RkMatrix_* MatrixHandle;

/* A position in model space, or a point in texture space (x = u, y = v,
 * z = 0). */
typedef struct Coord3d {
    double x, y, z;
} Coord3d;

/* The difference of two Coord3d. */
typedef struct Vector3d {
    double x, y, z;
} Vector3d;

/* A vertex's texture coordinates, in the width the host keeps them. */
typedef struct TexCoord {
    float u, v;
} TexCoord;

/* Record codes, as rkGetCode returns them. */
#define CODE_DATABASE 1
#define CODE_POLYGON 2
#define CODE_VERTEX 367

/* Attribute codes. ATTR_POLY_TEXTURE: a polygon's texture index, int32_t,
 * negative when it has none. ATTR_VERTEX_U, ATTR_VERTEX_V: a vertex's
 * texture coordinates, float (passed as double to rkSetAttList). */
#define ATTR_POLY_TEXTURE 2501
#define ATTR_VERTEX_U 2546
#define ATTR_VERTEX_V 2549

/* What the host passes to a tool's start callback. The tool reads
 * activation and editorContext; the two result words are the tool's to
 * set. */
typedef struct EditorStartRecord {
    ToolActivation activation;
    int32_t firstResult;
    int32_t secondResult;
    EditorContext editorContext;
} EditorStartRecord;

typedef int(RK_CALL* EditorStartFunc)(ToolHandle tool, void* userData, EditorStartRecord* start);
/* An undo or redo callback; returns what its re-registration returns. */
typedef int(RK_CALL* EditorUndoFunc)(void* context, void* data);
/* Called only for an entry the host discards without running it. */
typedef void(RK_CALL* EditorCleanupFunc)(void* context, void* reserved, void* data);

/* Plug-in and resources. */
RKAPI int RK_CALL rkPluginIsVersionValid(PluginHandle plugin);
RKAPI ModuleHandle RK_CALL rkGetModuleHandle(PluginHandle plugin);
RKAPI ResourceHandle RK_CALL rkLoadResource(ModuleHandle module);
RKAPI void RK_CALL rkUnloadResource(ResourceHandle resource);
/* The pixmap of bitmap resource id; owned by the host. */
RKAPI PixmapHandle RK_CALL rkResourceGetPixmap(ResourceHandle resource, int id);
RKAPI void RK_CALL rkRegisterHelpFile(PluginHandle plugin, const char* fileName);
RKAPI void RK_CALL rkUnregisterAllTools(PluginHandle plugin);

/* Registers an editor tool. After userData come pairs of a tag string and
 * its value (a string, or a PixmapHandle for "PaletteIcon"), ended by a
 * null tag. Returns null on failure. */
RKAPI ToolHandle RK_CALL rkRegisterEditor(PluginHandle plugin, const char* name, EditorStartFunc startFunc,
                                          void* userData, ...);

/* Messages to the user. rkSendError shows text as it stands; rkSendStatus
 * formats printf-style. Texts are cut at 1,023 bytes. */
RKAPI void RK_CALL rkSendError(ToolHandle tool, const char* text);
RKAPI void RK_CALL rkSendStatus(ToolHandle tool, const char* format, ...);

/* Memory. rkMalloc returns null when it cannot supply the block;
 * rkFree(null) does nothing. */
RKAPI void* RK_CALL rkMalloc(size_t size);
RKAPI void RK_CALL rkFree(void* block);

RKAPI RecordHandle RK_CALL rkGetActivationDb(ToolActivation activation);

/* Undo. rkEditorAddUndo is called from a start callback, rkEditorAddRedo
 * from an undo callback and rkEditorAddUndoForRedo from a redo callback,
 * each exactly once there. Each returns non-zero when the entry was
 * added. */
RKAPI int RK_CALL rkEditorAddUndo(EditorContext context, void* reserved, EditorUndoFunc undoFunc,
                                  EditorCleanupFunc cleanupFunc, void* data);
RKAPI int RK_CALL rkEditorAddRedo(EditorUndoFunc redoFunc, EditorCleanupFunc cleanupFunc, void* data);
RKAPI int RK_CALL rkEditorAddUndoForRedo(EditorUndoFunc undoFunc, EditorCleanupFunc cleanupFunc, void* data);

/* Selection lists. A list from rkGetSelectList starts at its first record
 * and is given back with rkFreeRecList. rkGetNextRecInList takes null as
 * its second argument and returns null at the end. */
RKAPI RecordList RK_CALL rkGetSelectList(RecordHandle db);
RKAPI int RK_CALL rkGetRecListCount(RecordList list);
RKAPI RecordHandle RK_CALL rkGetNextRecInList(RecordList list, void* reserved);
RKAPI void RK_CALL rkResetRecList(RecordList list);
RKAPI void RK_CALL rkFreeRecList(RecordList list);

/* The record hierarchy: a database owns polygons, a polygon its vertices
 * in order. */
RKAPI int RK_CALL rkGetCode(RecordHandle rec);
RKAPI RecordHandle RK_CALL rkGetParent(RecordHandle rec);
RKAPI RecordHandle RK_CALL rkGetChild(RecordHandle rec);
RKAPI RecordHandle RK_CALL rkGetNext(RecordHandle rec);
RKAPI int RK_CALL rkCountChild(RecordHandle rec);

RKAPI int RK_CALL rkGetVtxCoord(RecordHandle vtx, double* x, double* y, double* z);
RKAPI int RK_CALL rkSetVtxCoord(RecordHandle vtx, double x, double y, double z);

/* Attribute lists: code, then a pointer (get) or a value (set), repeated,
 * ended by a code of 0. Both return how many values they handled, stopping
 * at the first code that is unknown or that the record lacks. */
RKAPI int RK_CALL rkGetAttList(RecordHandle rec, int code, ...);
RKAPI int RK_CALL rkSetAttList(RecordHandle rec, int code, ...);

/* Properties: one pointer per tool, record and name. */
RKAPI void* RK_CALL rkRecGetProperty(ToolHandle tool, RecordHandle rec, const char* name);
RKAPI int RK_CALL rkRecPutProperty(ToolHandle tool, RecordHandle rec, const char* name, void* value);
RKAPI int RK_CALL rkRecDeleteProperty(ToolHandle tool, RecordHandle rec, const char* name);

/* Matrices. rkMatrixFormQuadToQuad makes m take each s(i) onto d(i):
 * within the plane of the source quad it is affine for a parallelogram and
 * projective for a general quad; a point off that plane maps as its
 * orthogonal projection onto it. A degenerate source quad, one whose width
 * is under 1e-5 of its length (its corners on a line) or whose corners all
 * coincide, gets the least-squares affine fit along its length, or maps
 * everything to the centre of the destination: the matrix is always
 * finite. This holds at any scale and distance from the origin; a quad with
 * a corner that is not a number gives the identity, and a map no double can
 * hold sends every point to d0. */
RKAPI MatrixHandle RK_CALL rkNewMatrix(void);
RKAPI void RK_CALL rkFreeMatrix(MatrixHandle m);
RKAPI int RK_CALL rkMatrixFormQuadToQuad(MatrixHandle m, const Coord3d* s0, const Coord3d* s1, const Coord3d* s2,
                                         const Coord3d* s3, const Coord3d* d0, const Coord3d* d1, const Coord3d* d2,
                                         const Coord3d* d3);
RKAPI Coord3d RK_CALL rkCoord3dTransform(MatrixHandle m, const Coord3d* p);
/* Equal when every component differs by at most 1e-9 times the larger of
 * 1 and the two components' magnitudes. An infinity equals only the same
 * infinity; NaN equals nothing. */
RKAPI int RK_CALL rkCoord3dEqual(const Coord3d* a, const Coord3d* b);
/* to - from. */
RKAPI Vector3d RK_CALL rkMakeVectord(const Coord3d* from, const Coord3d* to);

#ifdef __cplusplus
}
#endif

#endif
