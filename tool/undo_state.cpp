// The state that makes a run undoable: the position and texture coordinates
// of every selected vertex. Undo and redo are the same exchange of stored
// and current values, so one record serves any number of steps.
#include "tool.h"

static void FreeUndoArrays(UndoState* state)
{
    if (state->vertices != 0) {
        rkFree(state->vertices);
        state->vertices = 0;
    }
    if (state->coords != 0) {
        rkFree(state->coords);
        state->coords = 0;
    }
    if (state->texCoords != 0) {
        rkFree(state->texCoords);
        state->texCoords = 0;
    }
}

// Fails, with the state left empty, when the host cannot supply the
// selection list or an array cannot be allocated: the selection was just
// checked, so a missing list is a failure, and an empty state would make
// an undo entry that restores nothing.
int CaptureUndoState(RecordHandle db, UndoState* state)
{
    RecordList list = rkGetSelectList(db);
    state->count = 0;
    state->vertices = 0;
    state->coords = 0;
    state->texCoords = 0;
    if (list == 0)
        return CAPTURE_NO_LIST;

    int count = rkGetRecListCount(list);
    if (count > 0) {
        state->vertices = (RecordHandle*)rkMalloc((size_t)count * sizeof(RecordHandle));
        state->coords = (Coord3d*)rkMalloc((size_t)count * sizeof(Coord3d));
        state->texCoords = (TexCoord*)rkMalloc((size_t)count * sizeof(TexCoord));
        if (state->vertices == 0 || state->coords == 0 || state->texCoords == 0) {
            FreeUndoArrays(state);
            rkFreeRecList(list);
            return 0;
        }
    }

    // Held apart from the state, so that no call in the loop makes them be
    // read again. The loop stops at the count the host gave; one pointer
    // for each array, and the end of one, keep it.
    RecordHandle* const vertices = state->vertices;
    RecordHandle* const end = count > 0 ? vertices + count : vertices;
    RecordHandle* at = vertices;
    Coord3d* c = state->coords;
    TexCoord* t = state->texCoords;
    RecordHandle v;
    while (at != end && (v = rkGetNextRecInList(list, 0)) != 0) {
        rkGetVtxCoord(v, &c->x, &c->y, &c->z);
        *at++ = v;
        rkGetAttList(v, ATTR_VERTEX_U, &t->u, ATTR_VERTEX_V, &t->v, 0);
        ++c;
        ++t;
    }
    state->count = (int32_t)(at - vertices);
    rkFreeRecList(list);
    return 1;
}

void SwapUndoState(UndoState* state)
{
    // Held apart from the state, so that no call in the loop makes them be
    // read again.
    const int32_t count = state->count;
    RecordHandle* const vertices = state->vertices;
    Coord3d* const coords = state->coords;
    TexCoord* const texCoords = state->texCoords;
    for (int32_t i = 0; i < count; ++i) {
        RecordHandle v = vertices[i];
        Coord3d* c = &coords[i];
        TexCoord* t = &texCoords[i];
        // The stored values are taken first; the current ones are then read
        // straight into their place.
        Coord3d stored = *c;
        TexCoord storedTex = *t;
        rkGetVtxCoord(v, &c->x, &c->y, &c->z);
        rkGetAttList(v, ATTR_VERTEX_U, &t->u, ATTR_VERTEX_V, &t->v, 0);

        rkSetVtxCoord(v, stored.x, stored.y, stored.z);
        rkSetAttList(v, ATTR_VERTEX_U, (double)storedTex.u, ATTR_VERTEX_V, (double)storedTex.v, 0);
    }
}

// A host that refuses the opposite entry leaves the state with no entry to
// hold it: it is freed here, or it would never be.
int RK_CALL UndoAverageVertices(void* x, void* state)
{
    (void)x;
    SwapUndoState((UndoState*)state);
    int registered = rkEditorAddRedo(RedoAverageVertices, CleanupUndoState, state);
    if (!registered)
        FreeUndoState((UndoState*)state);
    return registered;
}

int RK_CALL RedoAverageVertices(void* x, void* state)
{
    (void)x;
    SwapUndoState((UndoState*)state);
    int registered = rkEditorAddUndoForRedo(UndoAverageVertices, CleanupUndoState, state);
    if (!registered)
        FreeUndoState((UndoState*)state);
    return registered;
}

void RK_CALL CleanupUndoState(void* x, void* y, void* state)
{
    (void)x;
    (void)y;
    FreeUndoState((UndoState*)state);
}

void FreeUndoState(UndoState* state)
{
    if (state == 0)
        return;
    FreeUndoArrays(state);
    rkFree(state);
}
