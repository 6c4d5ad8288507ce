// The Average Vertices command: check the selection, move every selected
// vertex to the average position, report, and leave an undo entry.
#include "tool.h"

int RK_CALL StartAverageVertices(ToolHandle tool, void* userData, EditorStartRecord* start)
{
    (void)userData;
    RecordHandle db = rkGetActivationDb(start->activation);
    start->firstResult = 0;
    start->secondResult = 0;

    if (!CheckVertexSelection(tool, db))
        return 0;

    // Captured before anything moves, so undo restores the model as it was.
    UndoState* state = (UndoState*)rkMalloc(sizeof(UndoState));
    if (state == 0 || !CaptureUndoState(db, state)) {
        FreeUndoState(state);
        rkSendError(tool, "Not enough memory to average the vertices.");
        return 0;
    }

    int moved = AverageSelectedVertices(db);
    if (moved < 0) {
        // The state holds every selected vertex as it was: put them back.
        SwapUndoState(state);
        FreeUndoState(state);
        rkSendError(tool, "Not enough memory to average the vertices.");
        return 0;
    }
    if (moved < 1) {
        rkSendError(tool, "No vertices moved.");
        FreeUndoState(state);
        return 0;
    }
    rkSendStatus(tool, "%d %s moved.", moved, moved == 1 ? "vertex" : "vertices");
    // A host that refuses the entry leaves the state with us.
    if (!rkEditorAddUndo(start->editorContext, 0, UndoAverageVertices, CleanupUndoState, state))
        FreeUndoState(state);
    return 0;
}

int CheckVertexSelection(ToolHandle tool, RecordHandle db)
{
    RecordList list = rkGetSelectList(db);
    int count = list != 0 ? rkGetRecListCount(list) : 0;
    int result = 0;

    if (list == 0 || count < 1) {
        rkSendError(tool, "No vertices selected.");
    } else if (count == 1) {
        rkSendError(tool, "Need more than 1 vertex selected.");
    } else {
        RecordHandle rec;
        while ((rec = rkGetNextRecInList(list, 0)) != 0 && rkGetCode(rec) == CODE_VERTEX) {
        }
        if (rec != 0)
            rkSendError(tool, "Must have only vertices selected.");
        else
            result = 1;
    }
    if (list != 0)
        rkFreeRecList(list);
    return result;
}

int AverageSelectedVertices(RecordHandle db)
{
    RecordList list = rkGetSelectList(db);
    if (list == 0)
        return 0;

    int n = rkGetRecListCount(list);
    double sx = 0.0, sy = 0.0, sz = 0.0;
    RecordHandle v;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        double x, y, z;
        rkGetVtxCoord(v, &x, &y, &z);
        sx += x;
        sy += y;
        sz += z;
    }
    Coord3d avg = {sx / (double)n, sy / (double)n, sz / (double)n};

    rkResetRecList(list);
    int moved = 0;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        Coord3d p;
        rkGetVtxCoord(v, &p.x, &p.y, &p.z);
        if (rkCoord3dEqual(&p, &avg))
            continue;
        ++moved;
        // Asked for before the vertex moves: the matrix reflects the polygon
        // as it was before any of its vertices moved.
        MatrixHandle m = GetPolygonTextureMatrix(rkGetParent(v));
        if (m == 0 && TakeMatrixFailure()) {
            moved = -1;
            break;
        }
        rkSetVtxCoord(v, avg.x, avg.y, avg.z);
        if (m != 0) {
            Coord3d t = rkCoord3dTransform(m, &avg);
            rkSetAttList(v, ATTR_VERTEX_U, t.x, ATTR_VERTEX_V, t.y, 0);
        }
    }

    ClearPolygonMatrixCache(list);
    rkFreeRecList(list);
    return moved;
}
