/* The stand-in host's own side: what a host program (the tests, the demo,
 * rkhost) uses to drive the API library. It builds databases, selects,
 * loads plug-ins, starts tools, undoes and redoes, and reads back the
 * messages the user would see and every breach of the contract by a
 * plug-in. The plug-in itself never sees this header. */
#ifndef RKSTANDIN_H
#define RKSTANDIN_H

#include "rkapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings, for tests. */
RKAPI void RK_CALL rksSetVersionRefused(int refused);
/* The k-th rkMalloc of each start callback returns null; 0 for never. */
RKAPI void RK_CALL rksSetMallocFailure(int k);
/* The k-th of the host's own allocations in each start callback fails as
 * when memory runs out: rkGetSelectList and rkNewMatrix return null and
 * rkRecPutProperty returns 0. 0 for never. */
RKAPI void RK_CALL rksSetHostFailure(int k);
/* How many undo entries a database keeps; the oldest go first. 0: no limit. */
RKAPI void RK_CALL rksSetUndoDepth(int depth);

/* Databases. A polygon owns its vertices in the order they are added. */
RKAPI RecordHandle RK_CALL rksNewDatabase(void);
/* Discards every undo and redo entry, then frees the records. */
RKAPI void RK_CALL rksCloseDatabase(RecordHandle db);
RKAPI RecordHandle RK_CALL rksAddPolygon(RecordHandle db, int32_t textureIndex);
RKAPI RecordHandle RK_CALL rksAddVertex(RecordHandle poly, double x, double y, double z, float u, float v);
RKAPI int RK_CALL rksPolygonCount(RecordHandle db);
RKAPI RecordHandle RK_CALL rksPolygon(RecordHandle db, int index);
RKAPI int32_t RK_CALL rksPolygonTexture(RecordHandle poly);
RKAPI void RK_CALL rksVertexValues(RecordHandle vtx, Coord3d* position, TexCoord* texCoord);
RKAPI void RK_CALL rksSetVertexValues(RecordHandle vtx, const Coord3d* position, const TexCoord* texCoord);
/* How many properties all records carry, of every tool. */
RKAPI int RK_CALL rksPropertyCount(void);

/* Selection: an ordered list; selecting a record twice keeps the first. */
RKAPI void RK_CALL rksSelect(RecordHandle db, RecordHandle rec);
RKAPI void RK_CALL rksClearSelection(RecordHandle db);
RKAPI int RK_CALL rksSelectionCount(RecordHandle db);

/* Plug-ins. rksLoadPlugin opens a module and finds its six exports; on
 * failure it returns null and writes why into error. */
RKAPI PluginHandle RK_CALL rksLoadPlugin(const char* path, char* error, size_t errorSize);
/* Calls rkpInit; returns what it returned. */
RKAPI int RK_CALL rksInitPlugin(PluginHandle plugin);
/* Calls rkpExit, then checks that it left nothing behind. */
RKAPI void RK_CALL rksExitPlugin(PluginHandle plugin);
RKAPI void RK_CALL rksUnloadPlugin(PluginHandle plugin);

enum RksPluginString { RKS_VENDOR, RKS_ID_STRING, RKS_UUID_STRING, RKS_VERSION };
RKAPI const char* RK_CALL rksPluginString(PluginHandle plugin, int which);
/* The help file registered by the plug-in, or null. */
RKAPI const char* RK_CALL rksPluginHelpFile(PluginHandle plugin);
RKAPI int RK_CALL rksPluginVersionChecked(PluginHandle plugin);
RKAPI int RK_CALL rksLoadedResourceCount(PluginHandle plugin);

RKAPI int RK_CALL rksToolCount(PluginHandle plugin);
RKAPI ToolHandle RK_CALL rksTool(PluginHandle plugin, int index);
RKAPI ToolHandle RK_CALL rksFindTool(PluginHandle plugin, const char* name);
RKAPI const char* RK_CALL rksToolName(ToolHandle tool);
RKAPI void* RK_CALL rksToolUserData(ToolHandle tool);
/* Tag index of the tool's registration, in the order given; the value is a
 * string, or null for a tag whose value is not one (see rksToolTagPixmap). */
RKAPI int RK_CALL rksToolTagCount(ToolHandle tool);
RKAPI const char* RK_CALL rksToolTag(ToolHandle tool, int index, const char** value);
RKAPI PixmapHandle RK_CALL rksToolTagPixmap(ToolHandle tool, int index);
/* Width, height and bits per pixel of a pixmap; 0 if it is not one. */
RKAPI int RK_CALL rksPixmapInfo(PixmapHandle pixmap, int* width, int* height, int* bitsPerPixel);
/* The device-independent bitmap as the module holds it: header, colour
 * table, pixels. */
RKAPI const unsigned char* RK_CALL rksPixmapBytes(PixmapHandle pixmap, size_t* size);
/* The colour of pixel (x, y), counted from the top left; 0 if outside. */
RKAPI int RK_CALL rksPixmapPixel(PixmapHandle pixmap, int x, int y, unsigned char rgb[3]);

/* Starts a tool on a database as a user's click would. */
typedef struct RksRunResult {
    int returned;         /* the start callback's return value */
    int32_t firstResult;  /* the two result words after the callback */
    int32_t secondResult;
    int messages;         /* messages sent during the run */
    int undoEntries;      /* undo entries added during the run */
    int breaches;         /* breaches found during or after the run */
} RksRunResult;
RKAPI int RK_CALL rksStartTool(ToolHandle tool, RecordHandle db, RksRunResult* result);

/* Undo and redo run the top entry; each returns 0 when there is none. */
RKAPI int RK_CALL rksUndo(RecordHandle db);
RKAPI int RK_CALL rksRedo(RecordHandle db);
RKAPI int RK_CALL rksUndoCount(RecordHandle db);
RKAPI int RK_CALL rksRedoCount(RecordHandle db);
/* Discards every undo and redo entry unrun, then checks that no block of
 * the plug-in's is live. */
RKAPI void RK_CALL rksDiscardUndo(RecordHandle db);

/* Messages, oldest first. */
enum RksMessageKind { RKS_ERROR = 1, RKS_STATUS = 2 };
RKAPI int RK_CALL rksMessageCount(void);
RKAPI const char* RK_CALL rksMessage(int index, int* kind);
RKAPI void RK_CALL rksClearMessages(void);

/* Breaches of the contract, oldest first, each one sentence. */
RKAPI int RK_CALL rksBreachCount(void);
RKAPI const char* RK_CALL rksBreach(int index);
RKAPI void RK_CALL rksClearBreaches(void);

/* The ledger. */
RKAPI int RK_CALL rksLiveBlocks(void);
RKAPI size_t RK_CALL rksLiveBlockBytes(void);
RKAPI int RK_CALL rksLiveLists(void);
RKAPI int RK_CALL rksLiveMatrices(void);
/* Gives back to the heap what the host keeps for the next run (spare matrix
 * slots, large blocks given back, spare property blocks): for a host
 * program that runs no more. */
RKAPI void RK_CALL rksTrimMemory(void);

/* How often the plug-in called each API function since the last reset. */
enum RksCall {
    RKS_CALL_PLUGIN_IS_VERSION_VALID,
    RKS_CALL_GET_MODULE_HANDLE,
    RKS_CALL_LOAD_RESOURCE,
    RKS_CALL_UNLOAD_RESOURCE,
    RKS_CALL_RESOURCE_GET_PIXMAP,
    RKS_CALL_REGISTER_HELP_FILE,
    RKS_CALL_UNREGISTER_ALL_TOOLS,
    RKS_CALL_REGISTER_EDITOR,
    RKS_CALL_SEND_ERROR,
    RKS_CALL_SEND_STATUS,
    RKS_CALL_MALLOC,
    RKS_CALL_FREE,
    RKS_CALL_GET_ACTIVATION_DB,
    RKS_CALL_EDITOR_ADD_UNDO,
    RKS_CALL_EDITOR_ADD_REDO,
    RKS_CALL_EDITOR_ADD_UNDO_FOR_REDO,
    RKS_CALL_GET_SELECT_LIST,
    RKS_CALL_GET_REC_LIST_COUNT,
    RKS_CALL_GET_NEXT_REC_IN_LIST,
    RKS_CALL_RESET_REC_LIST,
    RKS_CALL_FREE_REC_LIST,
    RKS_CALL_GET_CODE,
    RKS_CALL_GET_PARENT,
    RKS_CALL_GET_CHILD,
    RKS_CALL_GET_NEXT,
    RKS_CALL_COUNT_CHILD,
    RKS_CALL_GET_VTX_COORD,
    RKS_CALL_SET_VTX_COORD,
    RKS_CALL_GET_ATT_LIST,
    RKS_CALL_SET_ATT_LIST,
    RKS_CALL_REC_GET_PROPERTY,
    RKS_CALL_REC_PUT_PROPERTY,
    RKS_CALL_REC_DELETE_PROPERTY,
    RKS_CALL_NEW_MATRIX,
    RKS_CALL_FREE_MATRIX,
    RKS_CALL_MATRIX_FORM_QUAD_TO_QUAD,
    RKS_CALL_COORD3D_TRANSFORM,
    RKS_CALL_COORD3D_EQUAL,
    RKS_CALL_MAKE_VECTORD,
    RKS_CALL_COUNT_
};
RKAPI long RK_CALL rksCallCount(int call);
RKAPI void RK_CALL rksResetCallCounts(void);
/* While tracing, every call is also logged in order; a reset clears it. */
RKAPI void RK_CALL rksSetCallTrace(int on);
RKAPI int RK_CALL rksCallTraceLength(void);
RKAPI int RK_CALL rksCallTraceAt(int index);
/* Makes the host refuse one kind of call: rkRegisterEditor returns null;
 * rkEditorAddUndo, rkEditorAddRedo and rkEditorAddUndoForRedo return 0 and
 * make no entry. call is an RksCall; 0 accepts it again. */
RKAPI void RK_CALL rksSetCallRefused(int call, int refused);
/* What the last undo or redo callback returned. */
RKAPI int RK_CALL rksLastCallbackReturn(void);
/* While recording, each property name given to rkRecGetProperty,
 * rkRecPutProperty and rkRecDeleteProperty is kept in order; a reset of
 * the call counts clears them. */
RKAPI void RK_CALL rksSetPropertyNameRecord(int on);
RKAPI int RK_CALL rksPropertyNameCount(void);
RKAPI const char* RK_CALL rksPropertyName(int index);
/* The index-th resource a plug-in loaded with rkLoadResource, or null. */
RKAPI ResourceHandle RK_CALL rksPluginResource(PluginHandle plugin, int index);

/* The folder of the running program, with a trailing separator: where a
 * host finds the plug-ins built beside it. */
RKAPI const char* RK_CALL rksProgramFolder(void);

/* Which of the plug-in's code the host is running, told to a hook each time
 * it changes, so that a host which runs plug-ins in a child process can name
 * where one crashed or hung. */
enum RksPhase {
    RKS_PHASE_HOST,      /* the host's own code */
    RKS_PHASE_LOADING,   /* opening the module, its constructors */
    RKS_PHASE_INIT,      /* rkpInit */
    RKS_PHASE_START,     /* a tool's start callback */
    RKS_PHASE_UNDO,      /* an undo callback */
    RKS_PHASE_REDO,      /* a redo callback */
    RKS_PHASE_CLEANUP,   /* a cleanup callback */
    RKS_PHASE_EXIT,      /* rkpExit */
    RKS_PHASE_UNLOADING  /* closing the module, its destructors */
};
typedef void(RK_CALL* RksPhaseHook)(int phase);
RKAPI void RK_CALL rksSetPhaseHook(RksPhaseHook hook);

/* Loading refuses a plug-in whose rkpUUIDString is not a UUID in its
 * 36-character form; a validator that reports the UUID by itself turns
 * that off. 1 by default. */
RKAPI void RK_CALL rksSetUuidRequired(int required);
/* Non-zero if text is a UUID in the 36-character form, 8-4-4-4-12
 * lower-case hexadecimal digits. */
RKAPI int RK_CALL rksIsUuid(const char* text);

/* Ends every plug-in, database and setting: a host started anew. */
RKAPI void RK_CALL rksReset(void);

#ifdef __cplusplus
}
#endif

#endif
