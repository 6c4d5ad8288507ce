// The Average Vertices tool: what the plug-in unit and the tool's own files
// share.
#ifndef AVERAGE_VERTICES_TOOL_H
#define AVERAGE_VERTICES_TOOL_H

#include "rkapi.h"

#define PALETTE_ICON_BITMAP 101

// Set by InitAverageVerticesTool, cleared by ExitAverageVerticesTool; keys
// the per-polygon "Matrix" property.
extern ToolHandle registeredTool;

int InitAverageVerticesTool(PluginHandle plugin, ResourceHandle resource, void* arg2, void* arg3);
void ExitAverageVerticesTool(PluginHandle plugin);

// The command.
int RK_CALL StartAverageVertices(ToolHandle tool, void* userData, EditorStartRecord* start);
int CheckVertexSelection(ToolHandle tool, RecordHandle db);
// The number of vertices moved, or one of the AVERAGE_ codes below.
int AverageSelectedVertices(RecordHandle db);
// The pass had to stop because the host could not supply a matrix; the
// model is then part moved.
#define AVERAGE_NO_MATRIX (-1)
// A selected vertex's position is not a finite number; nothing moved.
#define AVERAGE_NOT_FINITE (-2)
// The host gave no selection list; nothing moved.
#define AVERAGE_NO_LIST (-3)

// Moves every vertex of list not already at to there, each vertex's u,v
// following its polygon's texture (texture_mapping.cpp): the number moved,
// or AVERAGE_NO_MATRIX. Every matrix it made is freed.
int MoveListedVertices(RecordList list, const Coord3d* to);

// Undo and redo state: entry i of the three arrays belongs to one vertex.
typedef struct UndoState {
    int32_t count;
    RecordHandle* vertices;
    Coord3d* coords;
    TexCoord* texCoords;
} UndoState;

// 1 when captured; 0 when memory ran out, CAPTURE_NO_LIST when the host
// gave no selection list; the state is then empty.
int CaptureUndoState(RecordHandle db, UndoState* state);
#define CAPTURE_NO_LIST (-1)
void SwapUndoState(UndoState* state);
int RK_CALL UndoAverageVertices(void* x, void* state);
int RK_CALL RedoAverageVertices(void* x, void* state);
void RK_CALL CleanupUndoState(void* x, void* y, void* state);
void FreeUndoState(UndoState* state);

#endif
