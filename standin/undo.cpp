// Running tools, and the undo stack. A new undo entry discards the redo
// stack; the depth limit discards the oldest entries; closing a database
// discards everything. A discarded entry's cleanup runs exactly once; an
// entry that ran is never cleaned up, since its data moved on to the entry
// its callback registered.
#include "host.h"

// The text starts in lower case to fit inside a sentence; rksStartTool raises the first letter
// when it opens one.
static std::string RunName(const RkTool_* tool)
{
    return "the run of \"" + tool->name + "\"";
}

// Works by the growth of the breach list, so the list must not be cleared between taking the
// earlier size and calling this.
static int CountBreachesSince(size_t before)
{
    return (int)(host.breaches.size() - before);
}

// Runs the entry's cleanup in a scope of its own, then tells two kinds of leak apart: blocks the
// entry already held that are still live, and blocks the cleanup itself allocated. Callers take
// the entry off its stack or rebuild the stack afterwards; this function removes nothing.
void DiscardEntry(Database* db, UndoEntry& entry)
{
    // The scope is opened even when there is no cleanup callback, so the checks below are the same
    // for both cases.
    OpenScope(ScopeKind::Cleanup, entry.plugin, nullptr, db);
    if (entry.cleanup != nullptr)
        entry.cleanup(&db->context, nullptr, entry.data);
    BlockList leaked = CloseScope("A cleanup callback");
    int left = 0;
    if (entry.blocks)
        for (void* b : *entry.blocks)
            if (host.blocks.count(b) != 0) {
                // The entry's list may name blocks freed long ago, so only those still in
                // host.blocks count. Marking them reported keeps the check for a plug-in's stray
                // blocks from telling them again.
                ++left;
                MarkReported(b);
            }
    for (void* b : leaked)
        MarkReported(b);
    if (left > 0)
        Breach("Discarding an undo entry of %s left %d of its rkMalloc %s live: its cleanup callback did not free %s.",
               DescribePlugin(entry.plugin).c_str(), left, Plural(left, "block", "blocks"),
               Plural(left, "it", "them"));
    if (!leaked.empty())
        Breach("A cleanup callback of %s allocated %lu rkMalloc %s and did not free %s.",
               DescribePlugin(entry.plugin).c_str(), (unsigned long)leaked.size(),
               Plural((long)leaked.size(), "block", "blocks"), Plural((long)leaked.size(), "it", "them"));
}

static void DiscardRedo(Database* db)
{
    while (!db->redo.empty()) {
        // The entry is copied and popped before its cleanup runs, so a callback never finds its
        // own entry still on the stack. The newest entry goes first.
        UndoEntry entry = db->redo.back();
        db->redo.pop_back();
        DiscardEntry(db, entry);
    }
}

// Adds the entry and then trims from the old end. It leaves the redo stack alone: rkEditorAddUndo
// empties that itself, while a redo callback must not lose the redo entries still waiting.
static void PushUndo(Database* db, const UndoEntry& entry)
{
    db->undo.push_back(entry);
    // A depth of 0 or less means no limit. With a depth of 2, a third entry makes the size 3, so
    // the front entry is discarded and the new one stays.
    while (host.undoDepth > 0 && db->undo.size() > (size_t)host.undoDepth) {
        UndoEntry oldest = db->undo.front();
        db->undo.pop_front();
        DiscardEntry(db, oldest);
    }
}

// Live blocks that nothing can hold any more: those of the database's runs
// once its entries are gone, or the plug-in's once it has ended. Each is
// told once.
void CheckNoStrayBlocks(const char* when, Database* db, const RkPlugin_* plugin)
{
    BlockList stray;
    if (db != nullptr) {
        // With a database given, its own block list decides and the plugin argument is ignored.
        stray.assign(db->blocks.begin(), db->blocks.end());
    } else {
        for (const auto& b : host.blocks)
            if (b.second.plugin != nullptr && b.second.plugin == plugin && !b.second.reported)
                stray.push_back(b.first);
    }
    size_t bytes = 0;
    for (void* b : stray) {
        bytes += host.blocks[b].size;
        MarkReported(b);
    }
    long n = (long)stray.size();
    if (n > 0)
        Breach("%s, %ld rkMalloc %s (%lu bytes) %s still live.", when, n, Plural(n, "block", "blocks"),
               (unsigned long)bytes, Plural(n, "is", "are"));
}

// Rebuilds both stacks of each database without this plug-in's entries, running the cleanup of
// each one dropped. The other plug-ins' entries keep their order.
void DiscardPluginEntries(RkPlugin_* plugin)
{
    for (Database* db : host.databases) {
        std::vector<UndoEntry> keep;
        // Testing before the decrement lets an unsigned index count down to 0 and stop. Walking
        // from the newest and inserting at the front restores the order: from [a, P, b], b is
        // kept, P is discarded and a goes in front, giving [a, b].
        for (size_t i = db->redo.size(); i-- > 0;) {
            if (db->redo[i].plugin == plugin)
                DiscardEntry(db, db->redo[i]);
            else
                keep.insert(keep.begin(), db->redo[i]);
        }
        db->redo = keep;
        std::deque<UndoEntry> keepUndo;
        for (size_t i = db->undo.size(); i-- > 0;) {
            if (db->undo[i].plugin == plugin)
                DiscardEntry(db, db->undo[i]);
            else
                keepUndo.push_front(db->undo[i]);
        }
        db->undo = keepUndo;
    }
}

// Returns the innermost scope if it is of the wanted kind; otherwise reports the breach and
// returns null, so callers only have to stop. A cleanup callback that tries to register is caught
// here, as its scope is the innermost one.
static Scope* RegistrationScope(ScopeKind kind, const char* call, const char* where)
{
    Scope* scope = CurrentScope();
    if (scope == nullptr || scope->kind != kind) {
        Breach("%s was called outside %s.", call, where);
        return nullptr;
    }
    return scope;
}

extern "C" {

RKAPI RecordHandle RK_CALL rkGetActivationDb(ToolActivation activation)
{
    CountCall(RKS_CALL_GET_ACTIVATION_DB);
    // The null test must come first, since reading the magic follows the pointer.
    if (activation == nullptr || activation->magic != OBJECT_MAGIC) {
        Breach("rkGetActivationDb was given a handle that is not a tool activation.");
        return nullptr;
    }
    return activation->db->self;
}

// Registers an undo entry for the running tool and empties the redo stack. Several calls in one
// run are allowed, each adding an entry. It returns 1 when the entry was taken and 0 otherwise,
// and on 0 the data remains the plug-in's to free.
RKAPI int RK_CALL rkEditorAddUndo(EditorContext context, void* reserved, EditorUndoFunc undoFunc,
                                  EditorCleanupFunc cleanupFunc, void* data)
{
    (void)reserved;
    CountCall(RKS_CALL_EDITOR_ADD_UNDO);
    Scope* scope = RegistrationScope(ScopeKind::Start, "rkEditorAddUndo", "a tool's start callback");
    if (scope == nullptr)
        return 0;
    // Each database has one context, so comparing addresses is enough to catch a context of
    // another database.
    if (context != &scope->db->context) {
        Breach("rkEditorAddUndo was given an editor context other than the one of the running tool.");
        return 0;
    }
    if (undoFunc == nullptr) {
        Breach("rkEditorAddUndo was given a null undo callback.");
        return 0;
    }
    if (host.refused[RKS_CALL_EDITOR_ADD_UNDO])
        return 0;
    Database* db = scope->db;
    RkPlugin_* plugin = scope->plugin;
    // Out of memory is a refusal: the state stays the plug-in's.
    std::shared_ptr<BlockList> blocks;
    try {
        // The list is allocated before anything is changed, so that running out of memory here
        // leaves the redo stack as it was.
        blocks = std::make_shared<BlockList>();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ++scope->registrations;
    // The scope shares this list with the entry. rksStartTool adds the run's unfreed blocks to it
    // after the callback returns, and the entry already on the stack sees them. After several
    // registrations, the last entry's list gets them.
    scope->entryBlocks = blocks;
    // Discarding may call back into the plug-in; the scope pointer may move.
    DiscardRedo(db);
    try {
        PushUndo(db, UndoEntry{undoFunc, cleanupFunc, data, plugin, blocks});
    } catch (const std::bad_alloc&) {
        // The scope is fetched again because the discarding above opened and closed others. The
        // count and the list are taken back so that the run does not appear to have handed its
        // blocks to an entry.
        Scope& now = host.scopes.back();
        --now.registrations;
        now.entryBlocks = nullptr;
        return 0;
    }
    return 1;
}

// The common path of rkEditorAddRedo and rkEditorAddUndoForRedo: an undo callback feeds the redo
// stack, and a redo callback feeds the undo stack.
static int Reregister(ScopeKind kind, const char* call, const char* where, EditorUndoFunc func,
                      EditorCleanupFunc cleanup, void* data)
{
    Scope* scope = RegistrationScope(kind, call, where);
    if (scope == nullptr)
        return 0;
    if (func == nullptr) {
        Breach("%s was given a null callback.", call);
        return 0;
    }
    // The call is counted before it is judged, so a second one makes the count 2 and is turned
    // away while the first entry stays.
    if (++scope->registrations > 1) {
        Breach("%s was called more than once in one callback; only the first entry was kept.", call);
        return 0;
    }
    // Refused after it counts as the callback's one registration.
    if (host.refused[kind == ScopeKind::Undo ? RKS_CALL_EDITOR_ADD_REDO : RKS_CALL_EDITOR_ADD_UNDO_FOR_REDO])
        return 0;
    // The new entry takes over the block list of the entry now running, which RunEntry put into
    // the scope. One list thus follows the data back and forth between undo and redo.
    UndoEntry entry{func, cleanup, data, scope->plugin, scope->entryBlocks};
    try {
        // Only the undo stack has a depth limit, so the redo entry is pushed directly.
        if (kind == ScopeKind::Undo)
            scope->db->redo.push_back(entry);
        else
            PushUndo(scope->db, entry);
    } catch (const std::bad_alloc&) {
        // After a failed push the count is taken back, so RunEntry reports that nothing was
        // registered.
        --host.scopes.back().registrations;
        return 0;
    }
    return 1;
}

RKAPI int RK_CALL rkEditorAddRedo(EditorUndoFunc redoFunc, EditorCleanupFunc cleanupFunc, void* data)
{
    CountCall(RKS_CALL_EDITOR_ADD_REDO);
    return Reregister(ScopeKind::Undo, "rkEditorAddRedo", "an undo callback", redoFunc, cleanupFunc, data);
}

RKAPI int RK_CALL rkEditorAddUndoForRedo(EditorUndoFunc undoFunc, EditorCleanupFunc cleanupFunc, void* data)
{
    CountCall(RKS_CALL_EDITOR_ADD_UNDO_FOR_REDO);
    return Reregister(ScopeKind::Redo, "rkEditorAddUndoForRedo", "a redo callback", undoFunc, cleanupFunc, data);
}

// Runs one tool in a Start scope and then judges the run: exactly one message, and no block left
// that was neither freed nor handed to an undo entry. It returns 1 if the tool ran, whatever the
// tool returned, and 0 with result untouched if it did not.
RKAPI int RK_CALL rksStartTool(ToolHandle tool, RecordHandle dbRec, RksRunResult* result)
{
    Database* db = AsDatabase(dbRec, "rksStartTool");
    if (db == nullptr || !IsLiveTool(tool) || !tool->registered)
        return 0;
    size_t breachesBefore = host.breaches.size();
    // Non-zero, so that a tool which forgets to clear them shows.
    EditorStartRecord start = {&db->activation, 0x5a5a5a5a, 0x5a5a5a5a, &db->context};
    // Both counters start afresh, so allocation numbers are counted within one run.
    host.runMallocs = 0;
    host.runHostAllocations = 0;
    OpenScope(ScopeKind::Start, tool->plugin, tool, db);
    int returned = tool->start(tool, tool->userData, &start);
    // The scope is looked up after the callback, and what is needed is copied out before
    // CloseScope ends it. Copying the shared pointer keeps the block list reachable.
    Scope& scope = host.scopes.back();
    int messages = scope.messages;
    int entries = scope.registrations;
    std::shared_ptr<BlockList> entryBlocks = scope.entryBlocks;
    std::string name = RunName(tool);
    name[0] = 'T';
    BlockList live = CloseScope(name.c_str());
    if (messages != 1)
        Breach("%s sent %d messages; a run sends exactly one.", name.c_str(), messages);
    if (!live.empty()) {
        // Blocks still live are no leak if the run registered an undo entry: they become that
        // entry's, and DiscardEntry checks them later.
        if (entryBlocks != nullptr) {
            entryBlocks->insert(entryBlocks->end(), live.begin(), live.end());
        } else {
            size_t bytes = 0;
            for (void* b : live)
                bytes += host.blocks[b].size;
            Breach("%s did not free %lu rkMalloc %s (%lu bytes) and handed none to an undo entry.", name.c_str(),
                   (unsigned long)live.size(), Plural((long)live.size(), "block", "blocks"), (unsigned long)bytes);
            for (void* b : live)
                MarkReported(b);
        }
    }
    if (result != nullptr)
        *result = RksRunResult{returned, start.firstResult, start.secondResult, messages, entries,
                               CountBreachesSince(breachesBefore)};
    return 1;
}

// Takes the newest entry off one stack and runs its callback, which should register the
// counterpart on the other. It returns 0 only when the stack is empty.
static int RunEntry(Database* db, bool undo)
{
    UndoEntry entry;
    if (undo) {
        if (db->undo.empty())
            return 0;
        entry = db->undo.back();
        // Popping first means the callback sees the stack without the entry being run. Its cleanup
        // is not called from here.
        db->undo.pop_back();
    } else {
        if (db->redo.empty())
            return 0;
        entry = db->redo.back();
        db->redo.pop_back();
    }
    Scope& scope = OpenScope(undo ? ScopeKind::Undo : ScopeKind::Redo, entry.plugin, nullptr, db);
    scope.entryBlocks = entry.blocks;
    // The callback's return value is only recorded; it does not affect the result of rksUndo or
    // rksRedo.
    host.lastCallbackReturn = entry.func(&db->context, entry.data);
    // Read from host.scopes again and not through the reference above, because a redo callback
    // that pushes past the depth limit opens a cleanup scope in between.
    int registered = host.scopes.back().registrations;
    const char* what = undo ? "An undo callback" : "A redo callback";
    BlockList live = CloseScope(what);
    if (registered == 0)
        Breach("%s of %s registered no %s entry with %s.", what, DescribePlugin(entry.plugin).c_str(),
               undo ? "redo" : "undo", undo ? "rkEditorAddRedo" : "rkEditorAddUndoForRedo");
    // This is the same list that a newly registered entry holds, so blocks allocated by the
    // callback now belong to that entry.
    if (!live.empty())
        entry.blocks->insert(entry.blocks->end(), live.begin(), live.end());
    return 1;
}

RKAPI int RK_CALL rksUndo(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksUndo");
    return db ? RunEntry(db, true) : 0;
}

RKAPI int RK_CALL rksRedo(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksRedo");
    return db ? RunEntry(db, false) : 0;
}

RKAPI int RK_CALL rksUndoCount(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksUndoCount");
    return db ? (int)db->undo.size() : 0;
}

RKAPI int RK_CALL rksRedoCount(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksRedoCount");
    return db ? (int)db->redo.size() : 0;
}

RKAPI void RK_CALL rksDiscardUndo(RecordHandle dbRec)
{
    Database* db = AsDatabase(dbRec, "rksDiscardUndo");
    if (db == nullptr)
        return;
    // Redo entries go first, then undo entries from newest to oldest. Only after both stacks are
    // empty can a live block of this database be called stray.
    DiscardRedo(db);
    while (!db->undo.empty()) {
        UndoEntry entry = db->undo.back();
        db->undo.pop_back();
        DiscardEntry(db, entry);
    }
    CheckNoStrayBlocks("After every undo and redo entry was discarded", db, nullptr);
}

} // extern "C"
