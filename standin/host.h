// The stand-in host's inner state, shared by its source files. Nothing
// outside standin/ includes this.
#ifndef STANDIN_HOST_H
#define STANDIN_HOST_H

#include "chunked.h"
#include "pool.h"
#include "rkstandin.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr uint16_t RECORD_MAGIC = 0x5244;
constexpr uint32_t OBJECT_MAGIC = 0x524b4f42;
constexpr uint16_t FLAG_SELECTED = 1;

struct Property {
    Property* next;
    ToolHandle tool;
    void* value;
    std::string name;
};

// Every record starts with this header; the handle is its address.
struct RkRecord_ {
    int32_t code;
    uint16_t magic;
    uint16_t flags;
    RkRecord_* parent;
    RkRecord_* next;
    Property* properties;
};

struct VertexRecord : RkRecord_ {
    double x, y, z;
    float u, v;
};

struct PolygonRecord : RkRecord_ {
    RkRecord_* firstChild;
    int32_t childCount;
    int32_t texture;
};

using Selection = std::vector<RkRecord_*>;
using BlockList = std::vector<void*>;

struct RkPlugin_;

struct UndoEntry {
    EditorUndoFunc func;
    EditorCleanupFunc cleanup;
    void* data;
    RkPlugin_* plugin;
    // The rkMalloc blocks that travel with this entry's data.
    std::shared_ptr<BlockList> blocks;
};

struct RkActivation_ {
    uint32_t magic;
    struct Database* db;
};

struct RkEditorContext_ {
    uint32_t magic;
    struct Database* db;
};

struct Database : RkRecord_ {
    RkRecord_* firstChild = nullptr;
    Chunked<PolygonRecord> polygons;
    Chunked<VertexRecord> vertices;
    // Where the last vertex went, so building a polygon corner by corner
    // does not walk its vertices.
    PolygonRecord* appendPolygon = nullptr;
    VertexRecord* appendVertex = nullptr;
    // Shared with the lists handed out; copied before a change while shared.
    std::shared_ptr<Selection> selection = std::make_shared<Selection>();
    std::deque<UndoEntry> undo;
    std::vector<UndoEntry> redo;
    RkActivation_ activation;
    RkEditorContext_ context;
};

struct RkRecordList_ {
    uint32_t magic;
    std::shared_ptr<const Selection> records;
    size_t position;
    uint64_t scope;
    RkPlugin_* plugin;
};

struct RkMatrix_ {
    uint32_t magic;
    double m[4][4];
    uint64_t scope;
    RkPlugin_* plugin;
    // The live matrices, linked, so a scope's end finds those it left.
    RkMatrix_* livePrev;
    RkMatrix_* liveNext;
};

struct RkPixmap_ {
    uint32_t magic;
    int width, height, bitsPerPixel;
    // The layout of the pixels, worked out once from the header.
    bool bottomUp;
    size_t colours;  // entries in the colour table
    size_t stride;   // bytes a row
    std::vector<unsigned char> dib;
};

struct RkResource_ {
    uint32_t magic;
    RkPlugin_* plugin;
    bool loaded;
    std::vector<std::unique_ptr<RkPixmap_>> pixmaps;
};

struct RkModule_ {
    RkPlugin_* plugin;
};

struct ToolTag {
    std::string tag;
    bool isString;
    std::string text;
    const void* value;
};

struct RkTool_ {
    uint32_t magic;
    RkPlugin_* plugin;
    bool registered;
    std::string name;
    EditorStartFunc start;
    void* userData;
    std::vector<ToolTag> tags;
};

// An address range of a loaded module: a segment or section.
struct ModuleRange {
    uintptr_t start, end;
    bool code;      // executable
    bool readable;  // mapped readable for as long as the module is loaded
};

typedef int(RK_CALL* PluginInitFunc)(PluginHandle plugin, void* arg2, void* arg3);
typedef void(RK_CALL* PluginExitFunc)(PluginHandle plugin);

struct RkPlugin_ {
    uint32_t magic;
    std::string path;
    void* library;
    RkModule_ module;
    const char* strings[4];
    std::string copies[4];  // the strings, read with a bound at loading
    std::vector<ModuleRange> ranges;
    PluginInitFunc init;
    PluginExitFunc exit;
    int versionChecked;
    bool hasHelpFile;
    std::string helpFile;
    std::vector<std::unique_ptr<RkTool_>> tools;
    // Unregistering ends every tool at once, so the registered ones are
    // those from here on.
    size_t firstRegistered = 0;
    std::vector<std::unique_ptr<RkResource_>> resources;
};

// What the host is doing when the plug-in calls in: each callback into the
// plug-in opens a scope, and its end is where the host checks the contract.
enum class ScopeKind { Init, Exit, Start, Undo, Redo, Cleanup };

struct Scope {
    ScopeKind kind;
    uint64_t id;
    RkPlugin_* plugin;
    RkTool_* tool;
    Database* db;
    int messages;
    int registrations;
    std::shared_ptr<BlockList> entryBlocks;  // the blocks of the entry registered in this scope
    BlockList allocated;
};

struct Block {
    size_t size;
    RkPlugin_* plugin;
};

struct Message {
    int kind;
    std::string text;
};

struct Host {
    bool versionRefused = false;
    bool uuidRequired = true;
    int mallocFailure = 0;
    int undoDepth = 0;
    int runMallocs = 0;
    int hostFailure = 0;
    int runHostAllocations = 0;

    std::unordered_set<Database*> databases;
    std::unordered_set<RkPlugin_*> plugins;
    std::unordered_set<RkRecordList_*> lists;
    Pool<RkMatrix_> matrixPool;
    RkMatrix_* liveMatrices = nullptr;
    size_t liveMatrixCount = 0;
    Pool<Property> propertyPool;
    std::unordered_map<void*, Block> blocks;
    std::unordered_set<void*> freedBlocks;
    long properties = 0;

    std::vector<Scope> scopes;
    uint64_t nextScope = 1;

    std::vector<Message> messages;
    std::vector<std::string> breaches;
    long calls[RKS_CALL_COUNT_] = {};
    bool tracing = false;
    std::vector<int> trace;
    bool refused[RKS_CALL_COUNT_] = {};
    int lastCallbackReturn = 0;
    bool recordingNames = false;
    std::vector<std::string> propertyNames;
};

extern Host host;

inline void CountCall(int call)
{
    ++host.calls[call];
    if (host.tracing)
        host.trace.push_back(call);
}

inline void RecordPropertyName(const char* name)
{
    if (host.recordingNames && name != nullptr)
        host.propertyNames.emplace_back(name);
}

// The host's own allocations that a plug-in can see fail (a record list, a
// matrix, a property): true when the failure setting picks this one. Real
// exhaustion is caught where each allocates.
bool HostAllocationFails();

inline Scope* CurrentScope()
{
    return host.scopes.empty() ? nullptr : &host.scopes.back();
}

// Breaches.
void Breach(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string DescribeRecord(const RkRecord_* rec);
std::string DescribePlugin(const RkPlugin_* plugin);

// Record handles as the API receives them: null, with a breach naming the
// call, when the handle is not a record of the kind asked for.
RkRecord_* AsRecord(RecordHandle rec, const char* call);
VertexRecord* AsVertex(RecordHandle rec, const char* call);
Database* AsDatabase(RecordHandle rec, const char* call);

// Scopes. Opening and closing one tells the phase hook.
void TellPhase(int phase);
Scope& OpenScope(ScopeKind kind, RkPlugin_* plugin, RkTool_* tool, Database* db);
// Checks what the callback left behind and closes the scope; returns the
// blocks it allocated that are still live.
BlockList CloseScope(const char* what);
int CountLiveBlocks(const BlockList& blocks);

// Undo.
void DiscardEntry(Database* db, UndoEntry& entry);
void DiscardPluginEntries(RkPlugin_* plugin);
void CheckNoStrayBlocks(const char* when, const RkPlugin_* plugin);

// Matrices.
bool IsLiveMatrix(const RkMatrix_* m);
void ReleaseMatrix(RkMatrix_* m);

// Properties.
void FreeProperties(RkRecord_* rec);
void ReleaseProperty(Property* p);
std::string DescribeLeftProperties(const RkPlugin_* plugin, long* count);

// Plug-in resources.
bool ReadModuleResources(RkPlugin_* plugin, RkResource_* resource);
RkPixmap_* FindPixmap(RkResource_* resource, int id);
bool IsPixmap(const void* pixmap);
void ReleaseResources(RkPlugin_* plugin);

// The quad-to-quad map, row-major, acting on (x, y, z, 1).
void FormQuadToQuad(const Coord3d source[4], const Coord3d dest[4], double m[4][4]);
Coord3d TransformPoint(const double m[4][4], const Coord3d& p);

#endif
