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

// Polygon texture mapping. GetPolygonTextureMatrix sets *hostFailed when
// it found no matrix because the host could not supply one or keep it.
// The matrix is kept on its polygon as the property MATRIX_PROPERTY of
// registeredTool, which the caller passes; the look-up is here, inline, as
// it is made for every vertex that moves.
extern const char MATRIX_PROPERTY[];
// Returned by value, in registers: the caller's flag then needs no memory
// of its own, and a matrix found on the polygon leaves it untouched.
typedef struct FormedMatrix {
    MatrixHandle matrix;
    int hostFailed;
} FormedMatrix;
FormedMatrix FormPolygonTextureMatrix(RecordHandle poly);
static inline MatrixHandle GetPolygonTextureMatrix(ToolHandle tool, RecordHandle poly, int* hostFailed)
{
    MatrixHandle m = (MatrixHandle)rkRecGetProperty(tool, poly, MATRIX_PROPERTY);
    if (m != 0)
        return m;
    FormedMatrix formed = FormPolygonTextureMatrix(poly);
    if (formed.hostFailed)
        *hostFailed = 1;
    return formed.matrix;
}
void ClearPolygonMatrixCache(RecordList list);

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
