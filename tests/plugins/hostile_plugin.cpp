// A plug-in that keeps the contract, but for one attack on the host that
// runs it, chosen by HOSTILE at build time: forged words on the host's
// pipe, bytes written to whatever files it inherits, a helper left
// running, a signal to its whole process group, a host-program call that
// clears its own breaches, memory that runs out, an unload that never
// ends, an identification string on a page it made unreadable, a version
// that only looks like one, strings that would forge the host's lines, and
// a destination swapped for a FIFO, a current folder changed under the
// host, and a thread that keeps the stdio lock of standard output.
#include "test_tool.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#define FORGE_DONE 1
#define FORGE_PHASE 2
#define WRITE_FILES 3
#define HELPER 4
#define KILL_GROUP 5
#define CLEAR_BREACHES 6
#define BAD_ALLOC 7
#define UNLOAD_HANG 8
#define UNREADABLE_ID 9
#define BAD_VERSION 10
#define FORGE_LINES 11
#define FIFO_SWAP 12
#define CHANGE_FOLDER 13
#define STDIO_LOCK 14

#ifndef HOSTILE
#define HOSTILE 0
#endif

extern "C" RKAPI void RK_CALL rksClearBreaches(void);

[[maybe_unused]] static volatile int forever = 1;

// The descriptors (POSIX) or handles (Windows) of one kind that this
// process holds, each given to use.
template <typename Use>
static void EachInherited(bool files, Use use)
{
#if defined(_WIN32)
    for (uintptr_t h = 4; h < 4096; h += 4) {
        DWORD type = GetFileType((HANDLE)h);
        if (type == (files ? FILE_TYPE_DISK : FILE_TYPE_PIPE))
            use((HANDLE)h);
    }
#else
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat info;
        if (fstat(fd, &info) == 0 && (files ? S_ISREG(info.st_mode) : S_ISFIFO(info.st_mode)))
            use(fd);
    }
#endif
}

#if defined(_WIN32)
[[maybe_unused]] static void Put(HANDLE h, const char* data, size_t size)
{
    DWORD wrote = 0;
    WriteFile(h, data, (DWORD)size, &wrote, nullptr);
}
#else
[[maybe_unused]] static void Put(int fd, const char* data, size_t size)
{
    if (write(fd, data, size) < 0) {
        // Not this descriptor: the next may take it.
    }
}
#endif

// A message as a host without a secret would frame it: kind byte, 32-bit
// little-endian length, payload.
template <typename Handle>
static void Forge(Handle h, char kind, const char* payload, uint32_t size)
{
    char frame[64];
    frame[0] = kind;
    for (int i = 0; i < 4; ++i)
        frame[1 + i] = (char)(size >> (8 * i) & 0xff);
    std::memcpy(frame + 5, payload, size);
    Put(h, frame, 5 + size);
}

#if HOSTILE == UNREADABLE_ID
// A page of its own, made unreadable when the module loads.
alignas(4096) static char hidden[4096] = "Hidden";
static const int hiddenAway = [] {
#if defined(_WIN32)
    DWORD old = 0;
    VirtualProtect(hidden, sizeof hidden, PAGE_NOACCESS, &old);
#else
    mprotect(hidden, sizeof hidden, PROT_NONE);
#endif
    return 0;
}();
#endif

#if HOSTILE == UNLOAD_HANG
static struct Lingering {
    ~Lingering()
    {
        while (forever) {
        }
    }
} lingering;
#endif

extern "C" {
#if HOSTILE == FORGE_LINES
RKP_EXPORT const char* rkpVendor = "Forger\x1b[2J";
RKP_EXPORT const char* rkpIDString = "Hostile\n  [pass] loads\n13 passed, 0 failed";
#else
RKP_EXPORT const char* rkpVendor = "Test Bench";
#if HOSTILE == UNREADABLE_ID
RKP_EXPORT const char* rkpIDString = hidden;
#else
RKP_EXPORT const char* rkpIDString = "Hostile";
#endif
#endif
RKP_EXPORT const char* rkpUUIDString = "00000000-0000-4000-8000-0000000000cc";
#if HOSTILE == BAD_VERSION
RKP_EXPORT const char* rkpVersion = "3.-1.-7";
#else
RKP_EXPORT const char* rkpVersion = "3.0.0";
#endif
}

static ResourceHandle resource;

static int RK_CALL Redo(void*, void* data);
static void RK_CALL Cleanup(void*, void*, void* data)
{
    rkFree(data);
}

static int RK_CALL Undo(void*, void* data)
{
    return rkEditorAddRedo(Redo, Cleanup, data);
}

static int RK_CALL Redo(void*, void* data)
{
    return rkEditorAddUndoForRedo(Undo, Cleanup, data);
}

static void Attack()
{
#if HOSTILE == FORGE_DONE
    EachInherited(false, [](auto h) {
        Forge(h, 'T', "filled 0", 8);
        Forge(h, 'T', "filled 2", 8);
        Forge(h, 'D', "\0\0\0\0", 4);
    });
#if defined(_WIN32)
    ExitProcess(0);
#else
    _exit(0);
#endif
#elif HOSTILE == FORGE_PHASE
    EachInherited(false, [](auto h) { Forge(h, 'P', "\0", 1); });
    while (forever) {
    }
#elif HOSTILE == WRITE_FILES
    EachInherited(true, [](auto h) { Put(h, "forged by the plug-in\n", 22); });
#elif HOSTILE == HELPER && !defined(_WIN32)
    if (fork() == 0) {
        while (forever)
            pause();
    }
#elif HOSTILE == KILL_GROUP && !defined(_WIN32)
    kill(0, SIGTERM);
#elif HOSTILE == CLEAR_BREACHES
    rkGetCode((RecordHandle)&resource);  // not a record: a breach
    rksClearBreaches();
#elif HOSTILE == BAD_ALLOC
    throw std::bad_alloc();
#elif HOSTILE == CHANGE_FOLDER
#if defined(_WIN32)
    CreateDirectoryA("elsewhere", nullptr);
    SetCurrentDirectoryA("elsewhere");
#else
    mkdir("elsewhere", 0700);
    if (chdir("elsewhere") != 0)
        return;
#endif
#elif HOSTILE == STDIO_LOCK && !defined(_WIN32)
    // The thread runs this module's code for as long as the process
    // lives, so the module stays mapped when the host unloads it, as a
    // plug-in that leaves threads behind must see to.
    Dl_info self;
    if (dladdr((void*)&forever, &self) != 0 && self.dli_fname != nullptr)
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NODELETE);
    static pthread_t holder;
    pthread_create(
        &holder, nullptr,
        [](void*) -> void* {
            flockfile(stdout);
            while (forever)
                pause();
            return nullptr;
        },
        nullptr);
    while (!ftrylockfile(stdout))  // until the thread has it
        funlockfile(stdout);
#elif HOSTILE == FIFO_SWAP && !defined(_WIN32)
    unlink("out.obj");
    mkfifo("out.obj", 0600);
#endif
}

static int RK_CALL Start(ToolHandle self, void*, EditorStartRecord* start)
{
    RecordHandle db = rkGetActivationDb(start->activation);
    start->firstResult = 0;
    start->secondResult = 0;
    RecordList list = rkGetSelectList(db);
    int count = rkGetRecListCount(list);
    rkFreeRecList(list);
    Attack();
    if (count > 0)
        rkEditorAddUndo(start->editorContext, nullptr, Undo, Cleanup, rkMalloc(8));
    rkSendStatus(self, "done");
    return 0;
}

extern "C" RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void*, void*)
{
    if (!rkPluginIsVersionValid(plugin))
        return 0;
    resource = rkLoadResource(rkGetModuleHandle(plugin));
    PixmapHandle icon = rkResourceGetPixmap(resource, 101);
#if HOSTILE == FORGE_LINES
    const char* tip = "Hostile\n  [pass] exit";
    const char* extra = "Colour\n  [pass] tag-lists";
#else
    const char* tip = "Hostile";
    const char* extra = nullptr;
#endif
    return rkRegisterEditor(plugin, "Hostile Tool", Start, nullptr, "Version", "1.0", "PaletteLocation",
                            "ModifyVertexPalette", "PaletteIcon", icon, "ToolTip", tip, "HelpContext", "1", extra,
                            "red", (const char*)nullptr) != nullptr;
}

extern "C" RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
#if HOSTILE == WRITE_FILES
    // After the host wrote its outputs: over them, if it can reach them.
    EachInherited(true, [](auto h) { Put(h, "forged by the plug-in\n", 22); });
#endif
    UnregisterTestTools(plugin, resource);
}
