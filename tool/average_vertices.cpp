// The Average Vertices command: check the selection, move every selected
// vertex to the average position, report, and leave an undo entry.
#include "tool.h"

#include <cmath>

static const char* const NO_MEMORY = "Not enough memory to average the vertices.";
static const char* const NO_LIST = "The host gave no selection list; no vertices moved.";
static const char* const NOT_FINITE = "A selected vertex has a position that is not a finite number; no vertices moved.";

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
    int captured = state != 0 ? CaptureUndoState(db, state) : 0;
    if (captured != 1) {
        FreeUndoState(state);
        rkSendError(tool, captured == CAPTURE_NO_LIST ? NO_LIST : NO_MEMORY);
        return 0;
    }

    int moved = AverageSelectedVertices(db);
    if (moved == AVERAGE_NO_MATRIX) {
        // The state holds every selected vertex as it was: put them back.
        SwapUndoState(state);
        FreeUndoState(state);
        rkSendError(tool, NO_MEMORY);
        return 0;
    }
    if (moved == AVERAGE_NOT_FINITE || moved == AVERAGE_NO_LIST) {
        rkSendError(tool, moved == AVERAGE_NOT_FINITE ? NOT_FINITE : NO_LIST);
        FreeUndoState(state);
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

// Adds x to the sum with its rounding error kept in carry (Neumaier).
static void AddCompensated(double x, double* sum, double* carry)
{
    double t = *sum + x;
    if (std::fabs(*sum) >= std::fabs(x))
        *carry += (*sum - t) + x;
    else
        *carry += (x - t) + *sum;
    *sum = t;
}

// The second look at the positions when a list-order sum was not finite:
// returns 0 if a position is not a finite number; otherwise replaces each
// component of avg whose sum overflowed with one computed on the positions
// scaled by 2^-32, which cannot overflow for fewer than 2^32 vertices.
static int AverageWithoutOverflow(RecordList list, int n, const double sums[3], Coord3d* avg)
{
    double sum[3] = {0.0, 0.0, 0.0}, carry[3] = {0.0, 0.0, 0.0};
    rkResetRecList(list);
    RecordHandle v;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        double p[3];
        rkGetVtxCoord(v, &p[0], &p[1], &p[2]);
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(p[k]))
                return 0;
            AddCompensated(p[k] * 0x1p-32, &sum[k], &carry[k]);
        }
    }
    double* out[3] = {&avg->x, &avg->y, &avg->z};
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(sums[k]))
            *out[k] = (sum[k] + carry[k]) / (double)n * 0x1p32;
    return 1;
}

int AverageSelectedVertices(RecordHandle db)
{
    RecordList list = rkGetSelectList(db);
    if (list == 0)
        return AVERAGE_NO_LIST;

    int n = rkGetRecListCount(list);
    double sx = 0.0, sy = 0.0, sz = 0.0;
    RecordHandle v;
    while ((v = rkGetNextRecInList(list, 0)) != 0) {
        Coord3d p;
        rkGetVtxCoord(v, &p.x, &p.y, &p.z);
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    Coord3d avg = {sx / (double)n, sy / (double)n, sz / (double)n};
    // A sum that is not finite has a position that is not, or finite ones
    // that overflow; the finite sums stand as they are.
    if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(sz)) {
        const double sums[3] = {sx, sy, sz};
        if (!AverageWithoutOverflow(list, n, sums, &avg)) {
            rkFreeRecList(list);
            return AVERAGE_NOT_FINITE;
        }
    }

    int moved = MoveListedVertices(list, &avg);
    rkFreeRecList(list);
    return moved;
}
