// The host's global state: breaches, scopes, messages, memory and the call
// counters.
#include "host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

Host host;

// Large blocks given back are kept, a few and bounded, for the next run's
// arrays of the same size: a fresh mapping would fault in every page.
static const size_t SPARE_MIN_BYTES = 1 << 20;
static const size_t SPARE_MAX_BYTES = size_t(128) << 20;
static const size_t SPARE_MAX_BLOCKS = 8;

static void* TakeSpareBlock(size_t size)
{
    if (size < SPARE_MIN_BYTES)
        return nullptr;
    for (size_t i = 0; i < host.spareBlocks.size(); ++i) {
        auto [block, bytes] = host.spareBlocks[i];
        if (bytes >= size && bytes - size <= bytes / 8) {
            host.spareBlocks.erase(host.spareBlocks.begin() + (long)i);
            host.spareBytes -= bytes;
            // The ledger keeps the size asked for; the spare keeps its own.
            return block;
        }
    }
    return nullptr;
}

static void KeepSpareBlock(void* block, size_t size)
{
    if (size >= SPARE_MIN_BYTES && size <= SPARE_MAX_BYTES) {
        while (!host.spareBlocks.empty() &&
               (host.spareBlocks.size() >= SPARE_MAX_BLOCKS || host.spareBytes + size > SPARE_MAX_BYTES)) {
            std::free(host.spareBlocks.front().first);
            host.spareBytes -= host.spareBlocks.front().second;
            host.spareBlocks.erase(host.spareBlocks.begin());
        }
        try {
            host.spareBlocks.emplace_back(block, size);
            host.spareBytes += size;
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    std::free(block);
}

static void FreeSpareBlocks()
{
    for (auto& b : host.spareBlocks)
        std::free(b.first);
    host.spareBlocks.clear();
    host.spareBytes = 0;
}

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
    try {
        host.trace.push_back(call);
    } catch (const std::bad_alloc&) {
        host.tracing = false;
        Breach("The call trace was stopped: the host is out of memory.");
    }
}

void MarkReported(void* block)
{
    auto it = host.blocks.find(block);
    if (it == host.blocks.end())
        return;
    it->second.reported = true;
    if (it->second.db != nullptr)
        it->second.db->blocks.erase(block);
    it->second.db = nullptr;
}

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
    static const int phases[] = {RKS_PHASE_INIT, RKS_PHASE_EXIT, RKS_PHASE_START, RKS_PHASE_UNDO, RKS_PHASE_REDO,
                                 RKS_PHASE_CLEANUP};
    return phases[(int)kind];
}

void TellPhase(int phase)
{
    if (host.phaseHook != nullptr)
        host.phaseHook(phase);
}

Scope& OpenScope(ScopeKind kind, RkPlugin_* plugin, RkTool_* tool, Database* db)
{
    TellPhase(PhaseOf(kind));
    // Reserved ahead, so that opening a scope cannot throw; nesting is shallow.
    if (host.scopes.capacity() == 0)
        host.scopes.reserve(64);
    host.scopes.push_back(Scope{kind, host.nextScope++, plugin, tool, db, 0, 0, nullptr, {}, 0, 0});
    return host.scopes.back();
}

int CountLiveBlocks(const BlockList& blocks)
{
    int live = 0;
    for (void* b : blocks)
        live += host.blocks.count(b) != 0;
    return live;
}

static const char* Plural(long n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

BlockList CloseScope(const char* what)
{
    Scope scope = std::move(host.scopes.back());
    host.scopes.pop_back();
    TellPhase(host.scopes.empty() ? RKS_PHASE_HOST : PhaseOf(host.scopes.back().kind));

    long lists = scope.lists, matrices = scope.matrices;
    if (lists > 0)
        Breach("%s did not give back %ld %s from rkGetSelectList with rkFreeRecList.", what, lists,
               Plural(lists, "RecordList", "RecordLists"));
    if (matrices > 0)
        Breach("%s did not give back %ld %s from rkNewMatrix with rkFreeMatrix.", what, matrices,
               Plural(matrices, "matrix", "matrices"));
    if (scope.kind != ScopeKind::Init) {
        long properties = 0;
        std::string first = DescribeLeftProperties(nullptr, &properties);
        if (properties > 0)
            Breach("%s left %ld %s behind, the first %s.", what, properties,
                   Plural(properties, "property", "properties"), first.c_str());
    }

    BlockList live;
    for (void* b : scope.allocated)
        if (host.blocks.count(b) != 0)
            live.push_back(b);
    TrimMatrices();
    TrimProperties();
    return live;
}


extern "C" {

RKAPI void RK_CALL rksSetPhaseHook(RksPhaseHook hook)
{
    host.phaseHook = hook;
}

RKAPI void RK_CALL rksSetHostFailure(int k)
{
    host.hostFailure = k;
}

RKAPI void* RK_CALL rkMalloc(size_t size)
{
    CountCall(RKS_CALL_MALLOC);
    Scope* scope = CurrentScope();
    if (scope != nullptr && !host.scopes.empty() && host.scopes.front().kind == ScopeKind::Start) {
        if (++host.runMallocs == host.mallocFailure)
            return nullptr;
    }
    void* block = TakeSpareBlock(size);
    if (block == nullptr)
        block = std::malloc(size > 0 ? size : 1);
    if (block == nullptr)
        return nullptr;
    Database* db = scope ? scope->db : nullptr;
    try {
        host.blocks[block] = Block{size, scope ? scope->plugin : nullptr, db};
        if (scope != nullptr)
            scope->allocated.push_back(block);
        if (db != nullptr)
            db->blocks.insert(block);
    } catch (const std::bad_alloc&) {
        if (db != nullptr)
            db->blocks.erase(block);
        if (scope != nullptr && !scope->allocated.empty() && scope->allocated.back() == block)
            scope->allocated.pop_back();
        host.blocks.erase(block);
        std::free(block);
        return nullptr;
    }
    host.freedBlocks.erase(block);
    return block;
}

RKAPI void RK_CALL rkFree(void* block)
{
    CountCall(RKS_CALL_FREE);
    if (block == nullptr)
        return;
    auto it = host.blocks.find(block);
    if (it == host.blocks.end()) {
        if (host.freedBlocks.count(block) != 0)
            Breach("rkFree was given a block that was already freed.");
        else
            Breach("rkFree was given a block that rkMalloc never handed out.");
        return;
    }
    size_t size = it->second.size;
    if (it->second.db != nullptr)
        it->second.db->blocks.erase(block);
    host.blocks.erase(it);
    try {
        host.freedBlocks.insert(block);
    } catch (const std::bad_alloc&) {
        // Without the record a second free reads as a foreign one: still caught.
    }
    KeepSpareBlock(block, size);
}

RKAPI int RK_CALL rksLiveBlocks(void)
{
    return (int)host.blocks.size();
}

RKAPI size_t RK_CALL rksLiveBlockBytes(void)
{
    size_t bytes = 0;
    for (const auto& b : host.blocks)
        bytes += b.second.size;
    return bytes;
}

static void SendMessage(ToolHandle tool, int kind, const char* call, const char* text)
{
    Scope* scope = CurrentScope();
    if (scope != nullptr) {
        ++scope->messages;
        if (scope->kind == ScopeKind::Start && tool != scope->tool)
            Breach("%s was given a tool handle other than the one the host passed to the start callback.", call);
    }
    try {
        host.messages.push_back(Message{kind, text});
    } catch (const std::bad_alloc&) {
        Breach("A message could not be kept: the host is out of memory.");
    }
}

RKAPI void RK_CALL rkSendError(ToolHandle tool, const char* text)
{
    CountCall(RKS_CALL_SEND_ERROR);
    if (text == nullptr) {
        Breach("rkSendError was given a null text.");
        text = "";
    }
    char bounded[1024];
    snprintf(bounded, sizeof bounded, "%s", text);
    SendMessage(tool, RKS_ERROR, "rkSendError", bounded);
}

RKAPI void RK_CALL rkSendStatus(ToolHandle tool, const char* format, ...)
{
    CountCall(RKS_CALL_SEND_STATUS);
    char text[1024] = "";
    if (format == nullptr) {
        Breach("rkSendStatus was given a null format.");
    } else {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    SendMessage(tool, RKS_STATUS, "rkSendStatus", text);
}

RKAPI int RK_CALL rksMessageCount(void)
{
    return (int)host.messages.size();
}

RKAPI const char* RK_CALL rksMessage(int index, int* kind)
{
    if (index < 0 || (size_t)index >= host.messages.size())
        return nullptr;
    if (kind)
        *kind = host.messages[(size_t)index].kind;
    return host.messages[(size_t)index].text.c_str();
}

RKAPI void RK_CALL rksClearMessages(void)
{
    host.messages.clear();
}

RKAPI int RK_CALL rksBreachCount(void)
{
    return (int)host.breaches.size();
}

RKAPI const char* RK_CALL rksBreach(int index)
{
    if (index < 0 || (size_t)index >= host.breaches.size())
        return nullptr;
    return host.breaches[(size_t)index].c_str();
}

RKAPI void RK_CALL rksClearBreaches(void)
{
    host.breaches.clear();
}

RKAPI long RK_CALL rksCallCount(int call)
{
    return call >= 0 && call < RKS_CALL_COUNT_ ? host.calls[call] : 0;
}

RKAPI void RK_CALL rksResetCallCounts(void)
{
    for (long& c : host.calls)
        c = 0;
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
    host.tracing = on != 0;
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
    while (!host.databases.empty())
        rksCloseDatabase((*host.databases.begin())->self);
    while (!host.plugins.empty())
        rksUnloadPlugin(*host.plugins.begin());
    ReleaseAllLists();
    ReleaseAllMatrices();
    TrimProperties();
    for (auto& b : host.blocks)
        std::free(b.first);
    FreeSpareBlocks();
    host.blocks.clear();
    host.freedBlocks.clear();
    host.scopes.clear();
    host.messages.clear();
    host.breaches.clear();
    host.versionRefused = false;
    host.uuidRequired = true;
    host.mallocFailure = 0;
    host.hostFailure = 0;
    host.undoDepth = 0;
    host.tracing = false;
    for (bool& r : host.refused)
        r = false;
    host.lastCallbackReturn = 0;
    host.recordingNames = false;
    host.phaseHook = nullptr;
    rksResetCallCounts();
}

} // extern "C"
