// Plug-in modules and their files: the system's loader, a module's
// address ranges, reads of its data that cannot fault, and the headers of a
// module file checked before the loader maps it.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
static std::string ExecutablePath()
{
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}
void* OpenLibrary(const char* path, std::string* error)
{
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        char text[256];
        DWORD code = GetLastError();
        if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                            sizeof text, nullptr))
            snprintf(text, sizeof text, "Windows error %lu", (unsigned long)code);
        *error = text;
        while (!error->empty() && (error->back() == '\n' || error->back() == '\r' || error->back() == '.'))
            error->pop_back();
    }
    return (void*)module;
}
void* FindExport(void* library, const char* name)
{
    return (void*)GetProcAddress((HMODULE)library, name);
}
static void CloseLibrary(void* library)
{
    FreeLibrary((HMODULE)library);
}
#else
static std::string ExecutablePath()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? (size_t)n : 0);
}
void* OpenLibrary(const char* path, std::string* error)
{
    // A path without a slash would make dlopen search the library path.
    std::string full = std::strchr(path, '/') ? path : std::string("./") + path;
    void* library = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        *error = why ? why : "dlopen failed";
    }
    return library;
}
void* FindExport(void* library, const char* name)
{
    return dlsym(library, name);
}
static void CloseLibrary(void* library)
{
    dlclose(library);
}
#endif

// A plug-in's data is read only where it is readable: a stray pointer is a
// finding, never a crash.
#if defined(_WIN32)
// The readable bytes from p on, up to want.
static size_t ReadableFrom(const void* p, size_t want)
{
    size_t readable = 0;
    const char* at = (const char*)p;
    while (readable < want) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at + readable, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 ||
            (info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) == 0)
            break;
        readable = (size_t)((const char*)info.BaseAddress + info.RegionSize - at);
    }
    return readable < want ? readable : want;
}

bool CopyReadable(const void* p, void* into, size_t size)
{
    if (ReadableFrom(p, size) < size)
        return false;
    std::memcpy(into, p, size);
    return true;
}
#else
bool CopyReadable(const void* p, void* into, size_t size)
{
    iovec local{into, size}, remote{const_cast<void*>(p), size};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == (ssize_t)size)
        return true;
    if (got < 0 && errno != EFAULT && errno != ENOMEM) {
        // No way to probe here (the call is refused): read it as it is.
        std::memcpy(into, p, size);
        return true;
    }
    return false;
}
#endif

// The address ranges of a loaded module, each with whether it holds code.
// Reads inside a range need no probe.
#if defined(_WIN32)
std::vector<ModuleRange> ModuleRanges(void* library)
{
    std::vector<ModuleRange> ranges;
    const unsigned char* base = (const unsigned char*)library;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        uintptr_t size = section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData;
        uintptr_t start = (uintptr_t)base + section->VirtualAddress;
        DWORD c = section->Characteristics;
        bool readable = (c & IMAGE_SCN_MEM_READ) != 0 && (c & IMAGE_SCN_MEM_DISCARDABLE) == 0;
        ranges.push_back(ModuleRange{start, start + size, (c & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0,
                                     readable, readable && (c & IMAGE_SCN_MEM_WRITE) == 0});
    }
    return ranges;
}
#else
struct SegmentSearch {
    ElfW(Addr) bias;
    std::vector<ModuleRange>* ranges;
};

std::vector<ModuleRange> ModuleRanges(void* library)
{
    std::vector<ModuleRange> ranges;
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return ranges;
    SegmentSearch search{map->l_addr, &ranges};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            SegmentSearch* s = (SegmentSearch*)data;
            if (info->dlpi_addr != s->bias)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                bool readable = (ph.p_flags & PF_R) != 0;
                if (ph.p_type == PT_LOAD)
                    s->ranges->push_back(ModuleRange{start, start + ph.p_memsz, (ph.p_flags & PF_X) != 0, readable,
                                                     readable && (ph.p_flags & PF_W) == 0});
            }
            return 1;
        },
        &search);
    return ranges;
}
#endif

bool IsModuleConstant(const void* p, size_t size)
{
    uintptr_t start = (uintptr_t)p;
    for (const RkPlugin_* plugin : host.plugins)
        for (const ModuleRange& r : plugin->ranges)
            if (r.constant && start >= r.start && start < r.end && size <= r.end - start)
                return true;
    return false;
}

SymbolKind KindOfSymbol(const std::vector<ModuleRange>& ranges, const void* symbol)
{
    uintptr_t at = (uintptr_t)symbol;
    for (const ModuleRange& r : ranges)
        if (at >= r.start && at < r.end)
            return r.code ? SymbolKind::Code : SymbolKind::Data;
    return SymbolKind::Outside;
}

// Copies the string at p into *text, reading at most bound bytes and
// never past readable memory. Inside the module's own readable ranges it
// reads directly; elsewhere it probes page by page.
ReadResult ReadBoundedString(const char* p, size_t bound, std::string* text, const std::vector<ModuleRange>* ranges)
{
    text->clear();
    if (p == nullptr)
        return ReadResult::Unreadable;
    if (ranges != nullptr)
        for (const ModuleRange& r : *ranges)
            if (r.readable && (uintptr_t)p >= r.start && (uintptr_t)p < r.end) {
                // The module may have made its own pages unreadable: read
                // by a copy that cannot fault.
                size_t avail = r.end - (uintptr_t)p < bound ? r.end - (uintptr_t)p : bound;
                char copy[STRING_BOUND];
                if (!CopyReadable(p, copy, avail))
                    break;  // probe page by page
                const char* nul = (const char*)std::memchr(copy, '\0', avail);
                if (nul != nullptr) {
                    text->assign(copy, (size_t)(nul - copy));
                    return ReadResult::Ok;
                }
                if (avail == bound) {
                    text->assign(copy, bound);
                    return ReadResult::Unterminated;
                }
                break;  // runs past the range: probe
            }
    // Page by page, so that a string near the end of its mapping is read.
    const size_t page = 4096;
    while (text->size() < bound) {
        const char* at = p + text->size();
        size_t chunk = page - ((uintptr_t)at % page);
        if (chunk > bound - text->size())
            chunk = bound - text->size();
        char buffer[4096];
        if (!CopyReadable(at, buffer, chunk))
            return text->empty() ? ReadResult::Unreadable : ReadResult::Unterminated;
        const char* nul = (const char*)std::memchr(buffer, '\0', chunk);
        if (nul != nullptr) {
            text->append(buffer, (size_t)(nul - buffer));
            return ReadResult::Ok;
        }
        text->append(buffer, chunk);
    }
    return ReadResult::Unterminated;
}

// A module whose headers promise more than the file holds would fault in
// the loader: found by reading the headers first. Only ELF and PE are
// looked at; anything else is left to the loader to refuse.
static uint64_t ReadLe(const std::string& file, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | (unsigned char)file[at + (size_t)i];
    return v;
}

bool CheckModuleFile(const char* path, std::string* why)
{
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr)
        return true;  // the loader says why it cannot open it
    std::string file;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        file.append(chunk, got);
    std::fclose(in);
    const uint64_t size = file.size();
    char text[256];
    auto fail = [&](const char* format, uint64_t a, uint64_t b) {
        std::snprintf(text, sizeof text, format, (unsigned long long)a, (unsigned long long)b);
        *why = std::string("it is truncated or malformed: ") + text;
        return false;
    };
    if (size >= 4 && file.compare(0, 4, "\x7f" "ELF") == 0) {
        if (size < 52)
            return fail("its ELF header needs %llu bytes, the file has %llu", 52, size);
        bool wide = file[4] == 2;
        if (file[5] != 1)
            return true;  // big-endian: not for this host; the loader refuses it
        const uint64_t header = wide ? 64 : 52;
        if (size < header)
            return fail("its ELF header needs %llu bytes, the file has %llu", header, size);
        uint64_t phoff = wide ? ReadLe(file, 32, 8) : ReadLe(file, 28, 4);
        uint64_t shoff = wide ? ReadLe(file, 40, 8) : ReadLe(file, 32, 4);
        uint64_t phentsize = ReadLe(file, wide ? 54 : 42, 2), phnum = ReadLe(file, wide ? 56 : 44, 2);
        uint64_t shentsize = ReadLe(file, wide ? 58 : 46, 2), shnum = ReadLe(file, wide ? 60 : 48, 2);
        if (phoff > size || phnum * phentsize > size - phoff)
            return fail("its program headers end at byte %llu, the file has %llu", phoff + phnum * phentsize, size);
        if (phentsize < (wide ? 56u : 32u) && phnum > 0)
            return fail("its program headers are %llu bytes each, less than the %llu of one", phentsize, wide ? 56 : 32);
        for (uint64_t i = 0; i < phnum; ++i) {
            size_t at = (size_t)(phoff + i * phentsize);
            if (ReadLe(file, at, 4) != 1)  // PT_LOAD
                continue;
            uint64_t offset = wide ? ReadLe(file, at + 8, 8) : ReadLe(file, at + 4, 4);
            uint64_t filesz = wide ? ReadLe(file, at + 32, 8) : ReadLe(file, at + 16, 4);
            if (offset > size || filesz > size - offset)
                return fail("a loaded segment ends at byte %llu, the file has %llu", offset + filesz, size);
        }
        if (shnum > 0 && (shoff > size || shnum * shentsize > size - shoff))
            return fail("its section headers end at byte %llu, the file has %llu", shoff + shnum * shentsize, size);
        return true;
    }
    if (size >= 2 && file.compare(0, 2, "MZ") == 0) {
        if (size < 64)
            return fail("its DOS header needs %llu bytes, the file has %llu", 64, size);
        uint64_t pe = ReadLe(file, 60, 4);
        if (pe > size || size - pe < 24)
            return fail("its PE header at byte %llu lies past the end of the file of %llu bytes", pe, size);
        if (file.compare((size_t)pe, 4, std::string("PE\0\0", 4)) != 0)
            return true;  // not a PE image: the loader says so
        uint64_t sections = ReadLe(file, (size_t)pe + 6, 2), optional = ReadLe(file, (size_t)pe + 20, 2);
        uint64_t table = pe + 24 + optional;
        if (table > size || sections * 40 > size - table)
            return fail("its section table ends at byte %llu, the file has %llu", table + sections * 40, size);
        for (uint64_t i = 0; i < sections; ++i) {
            size_t at = (size_t)(table + i * 40);
            uint64_t rawSize = ReadLe(file, at + 16, 4), rawOffset = ReadLe(file, at + 20, 4);
            if (rawSize > 0 && (rawOffset > size || rawSize > size - rawOffset))
                return fail("a section ends at byte %llu, the file has %llu", rawOffset + rawSize, size);
        }
        return true;
    }
    return true;
}

// Only a regular file is read and loaded: a FIFO would block the loader
// and a device never end. A missing file is the loader's to tell.
bool IsRegularOrAbsent(const char* path, std::string* kind)
{
    struct stat info;
    if (stat(path, &info) != 0 || S_ISREG(info.st_mode))
        return true;
    *kind = S_ISDIR(info.st_mode) ? "a folder" : S_ISCHR(info.st_mode) ? "a device"
#if !defined(_WIN32)
          : S_ISFIFO(info.st_mode) ? "a FIFO" : S_ISBLK(info.st_mode) ? "a device" : S_ISSOCK(info.st_mode) ? "a socket"
#endif
          : "something else";
    return false;
}

// The one way a module leaves: the phase hook is told, so that a fault in
// the module's own finalizers is the plug-in's.
void UnloadModule(void* library)
{
    TellPhase(RKS_PHASE_UNLOADING);
    CloseLibrary(library);
    TellPhase(RKS_PHASE_HOST);
}

extern "C" {

RKAPI const char* RK_CALL rksProgramFolder(void)
{
    static std::string folder;
    if (folder.empty()) {
        std::string path = ExecutablePath();
        size_t slash = path.find_last_of("\\/");
        folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }
    return folder.c_str();
}

} // extern "C"
