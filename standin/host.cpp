// The host's global state: breaches, scopes, settings and the call
// counters.
#include "host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

Host host;

// The sentence is formatted into a fixed buffer before anything is allocated, so one longer than
// 1023 characters is cut there rather than overflowing.
void Breach(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    try {
        host.breaches.emplace_back(text);
    } catch (const std::bad_alloc&) {
        // Out of memory even for the sentence: the count still shows it.
        if (!host.breaches.empty())
            host.breaches.back() = "More breaches were found than the host had memory to keep.";
    }
}

void TraceCall(int call)
{
    if (!host.tracing)
        return;
    try {
        host.trace.push_back(call);
    } catch (const std::bad_alloc&) {
        // Tracing goes off before the breach is recorded, so later calls return at the test above
        // instead of failing again. The calls traced so far stay readable.
        SetTracing(false);
        Breach("The call trace was stopped: the host is out of memory.");
    }
}

// Each call counter carries TRACE_MARK exactly while host.tracing is true. The mark is flipped by
// exclusive or, which leaves the count's other bits alone, so a repeated request must return
// early: a second flip would take the mark out again.
void SetTracing(bool on)
{
    if (on == host.tracing)
        return;
    for (uintptr_t& c : host.calls)
        c ^= TRACE_MARK;
    host.tracing = on;
}

// Searches from the innermost scope outwards. The id of a scope already closed gives null, since
// ids come from a running number that rksReset does not set back.
Scope* FindScope(uint64_t id)
{
    for (size_t i = host.scopes.size(); i-- > 0;)
        if (host.scopes[i].id == id)
            return &host.scopes[i];
    return nullptr;
}

std::string DescribePlugin(const RkPlugin_* plugin)
{
    if (plugin == nullptr)
        return "the host";
    const char* id = plugin->strings[RKS_ID_STRING];
    return std::string("plug-in \"") + (id ? id : plugin->path.c_str()) + "\"";
}

static int PhaseOf(ScopeKind kind)
{
    // Indexed by the value of ScopeKind, so the entries must stay in the order of that
    // enumeration.
    static const int phases[] = {RKS_PHASE_INIT, RKS_PHASE_EXIT, RKS_PHASE_START, RKS_PHASE_UNDO, RKS_PHASE_REDO,
                                 RKS_PHASE_CLEANUP};
    return phases[(int)kind];
}

void TellPhase(int phase)
{
    if (host.phaseHook != nullptr)
        host.phaseHook(phase);
}

// The reference returned holds only until the scope is closed or the vector has to grow, which the
// 65th nested scope would cause.
Scope& OpenScope(ScopeKind kind, RkPlugin_* plugin, RkTool_* tool, Database* db)
{
    TellPhase(PhaseOf(kind));
    // Reserved ahead, so that opening a scope cannot throw; nesting is shallow.
    if (host.scopes.capacity() == 0)
        host.scopes.reserve(64);
    host.scopes.push_back(Scope{kind, host.nextScope++, plugin, tool, db, 0, 0, nullptr, {}, 0, 0});
    return host.scopes.back();
}

// Needs an open scope. The scope is moved out and popped first, so the phase told is that of the
// scope around it, or RKS_PHASE_HOST when none is left, before the leftovers are reported.
BlockList CloseScope(const char* what)
{
    Scope scope = std::move(host.scopes.back());
    host.scopes.pop_back();
    TellPhase(host.scopes.empty() ? RKS_PHASE_HOST : PhaseOf(host.scopes.back().kind));

    TellScopeLeftovers(scope, what);

    BlockList live;
    // A block allocated in the scope may have been freed since; only those still in host.blocks
    // are returned.
    for (void* b : scope.allocated)
        if (host.blocks.count(b) != 0)
            live.push_back(b);
    TrimMatrices();
    TrimProperties();
    return live;
}

// An open scope is taken to mean that plug-in code is running. On true the breach is already
// recorded, and the caller has only to return without acting.
bool CalledFromPluginCode(const char* call)
{
    if (host.scopes.empty())
        return false;
    Breach("%s was called from the plug-in's code; it is the host program's own call.", call);
    return true;
}

extern "C" {

RKAPI void RK_CALL rksSetPhaseHook(RksPhaseHook hook)
{
    if (CalledFromPluginCode("rksSetPhaseHook"))
        return;
    host.phaseHook = hook;
}

RKAPI void RK_CALL rksSetHostFailure(int k)
{
    // Zero or a negative k stores UINT64_MAX, the same value rksReset puts back.
    host.hostFailureAt = k > 0 ? (uint64_t)k : UINT64_MAX;
}

RKAPI int RK_CALL rksBreachCount(void)
{
    return (int)host.breaches.size();
}

// The pointer is into the host's own string: recording another breach or clearing them can make it
// invalid, so copy the text to keep it.
RKAPI const char* RK_CALL rksBreach(int index)
{
    if (index < 0 || (size_t)index >= host.breaches.size())
        return nullptr;
    return host.breaches[(size_t)index].c_str();
}

RKAPI void RK_CALL rksClearBreaches(void)
{
    if (CalledFromPluginCode("rksClearBreaches"))
        return;
    host.breaches.clear();
}

RKAPI long RK_CALL rksCallCount(int call)
{
    // The mark is masked off, so the count reads the same whether or not tracing is on.
    return call >= 0 && call < RKS_CALL_COUNT_ ? (long)(host.calls[call] & ~TRACE_MARK) : 0;
}

RKAPI void RK_CALL rksResetCallCounts(void)
{
    // While tracing is on, a cleared counter must keep the mark, or the next SetTracing(false)
    // would flip it in rather than out.
    for (uintptr_t& c : host.calls)
        c = host.tracing ? TRACE_MARK : 0;
    host.trace.clear();
    host.namesGiven.clear();
}

RKAPI void RK_CALL rksSetCallRefused(int call, int refused)
{
    if (call >= 0 && call < RKS_CALL_COUNT_)
        host.refused[call] = refused != 0;
}

RKAPI int RK_CALL rksLastCallbackReturn(void)
{
    return host.lastCallbackReturn;
}

RKAPI void RK_CALL rksSetPropertyNameRecord(int on)
{
    host.recordingNames = on != 0;
    UpdateUsualKey();
}

RKAPI int RK_CALL rksPropertyNameCount(void)
{
    return (int)host.namesGiven.size();
}

RKAPI const char* RK_CALL rksPropertyName(int index)
{
    return index >= 0 && (size_t)index < host.namesGiven.size() ? host.namesGiven[(size_t)index].c_str()
                                                                     : nullptr;
}

RKAPI void RK_CALL rksSetCallTrace(int on)
{
    // Turning the trace off keeps what was recorded; rksResetCallCounts is what empties it.
    SetTracing(on != 0);
}

RKAPI int RK_CALL rksCallTraceLength(void)
{
    return (int)host.trace.size();
}

RKAPI int RK_CALL rksCallTraceAt(int index)
{
    return index >= 0 && (size_t)index < host.trace.size() ? host.trace[(size_t)index] : -1;
}

RKAPI void RK_CALL rksSetVersionRefused(int refused)
{
    host.versionRefused = refused != 0;
}

RKAPI void RK_CALL rksSetMallocFailure(int k)
{
    host.mallocFailure = k;
}

RKAPI void RK_CALL rksSetUndoDepth(int depth)
{
    host.undoDepth = depth > 0 ? depth : 0;
}

RKAPI void RK_CALL rksReset(void)
{
    // Both loops end only because each call takes its entry out of the set, so the first entry is
    // fetched anew every time.
    while (!host.databases.empty())
        rksCloseDatabase((*host.databases.begin())->self);
    while (!host.plugins.empty())
        rksUnloadPlugin(*host.plugins.begin());
    ReleaseAllLists();
    ReleaseAllMatrices();
    TrimProperties();
    // The map's keys are the blocks themselves; they dangle from here until the map is cleared
    // below.
    for (auto& b : host.blocks)
        std::free(b.first);
    FreeSpareBlocks();
    FreeSpareProperties();
    host.blocks.clear();
    host.freedBlocks.clear();
    host.scopes.clear();
    host.messages.clear();
    host.breaches.clear();
    host.versionRefused = false;
    host.uuidRequired = true;
    host.mallocFailure = 0;
    host.hostFailureAt = UINT64_MAX;
    host.undoDepth = 0;
    // Goes through SetTracing rather than setting the flag, so that the counters lose their mark
    // too.
    SetTracing(false);
    for (bool& r : host.refused)
        r = false;
    host.lastCallbackReturn = 0;
    host.recordingNames = false;
    UpdateUsualKey();
    host.phaseHook = nullptr;
    rksResetCallCounts();
}

} // extern "C"
