// Memory the plug-in takes with rkMalloc and gives back with rkFree: every
// block in a ledger, so that a double or foreign free and a leak are found.
#include "host.h"

#include <cstdlib>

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

void FreeSpareBlocks()
{
    for (auto& b : host.spareBlocks)
        std::free(b.first);
    host.spareBlocks.clear();
    host.spareBytes = 0;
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

int CountLiveBlocks(const BlockList& blocks)
{
    int live = 0;
    for (void* b : blocks)
        live += host.blocks.count(b) != 0;
    return live;
}

// What a departing plug-in never gave back is the host's to reclaim; the
// breaches were told when the plug-in left it.
void ReleasePluginBlocks(const RkPlugin_* plugin)
{
    for (auto it = host.blocks.begin(); it != host.blocks.end();) {
        if (it->second.plugin == plugin) {
            if (it->second.db != nullptr)
                it->second.db->blocks.erase(it->first);
            std::free(it->first);
            it = host.blocks.erase(it);
        } else {
            ++it;
        }
    }
}

extern "C" {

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

RKAPI void RK_CALL rksTrimMemory(void)
{
    TrimMatrices(false);
    FreeSpareBlocks();
    FreeSpareProperties();
}

} // extern "C"
