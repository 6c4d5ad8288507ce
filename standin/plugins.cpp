// Loading plug-in modules, their entry points, and tool registration.
#include "host.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <dlfcn.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

static const char* const STRING_EXPORTS[4] = {"rkpVendor", "rkpIDString", "rkpUUIDString", "rkpVersion"};

#if defined(_WIN32)
static std::string ExecutablePath()
{
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}
static void* OpenLibrary(const char* path, std::string* error)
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
static void* FindExport(void* library, const char* name)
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
static void* OpenLibrary(const char* path, std::string* error)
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
static void* FindExport(void* library, const char* name)
{
    return dlsym(library, name);
}
static void CloseLibrary(void* library)
{
    dlclose(library);
}
#endif

// A plug-in's data is read only where it is readable, a string only up to
// a bound: an unterminated string or a stray pointer is a finding, never a
// crash.
static const size_t STRING_BOUND = 256;

enum class ReadResult { Ok, Unterminated, Unreadable };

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

static bool CopyReadable(const void* p, void* into, size_t size)
{
    if (ReadableFrom(p, size) < size)
        return false;
    std::memcpy(into, p, size);
    return true;
}
#else
static bool CopyReadable(const void* p, void* into, size_t size)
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
static std::vector<ModuleRange> ModuleRanges(void* library)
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

static std::vector<ModuleRange> ModuleRanges(void* library)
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

// Where an exported symbol lies in its module.
enum class SymbolKind { Code, Data, Outside };

static SymbolKind KindOfSymbol(const std::vector<ModuleRange>& ranges, const void* symbol)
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
static ReadResult ReadBoundedString(const char* p, size_t bound, std::string* text,
                                    const std::vector<ModuleRange>* ranges = nullptr)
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

static bool CheckModuleFile(const char* path, std::string* why)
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
static bool IsRegularOrAbsent(const char* path, std::string* kind)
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

// 8-4-4-4-12 lower-case hexadecimal digits.
static bool IsUuid(const char* text)
{
    if (text == nullptr || std::strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (hyphen ? c != '-' : !(std::isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// MAJOR.MINOR.PATCH, each a run of decimal digits: no sign, no space.
static bool IsVersion(const char* text)
{
    for (int part = 0; part < 3; ++part) {
        if (!std::isdigit((unsigned char)*text))
            return false;
        while (std::isdigit((unsigned char)*text))
            ++text;
        if (*text != (part < 2 ? '.' : '\0'))
            return false;
        ++text;
    }
    return true;
}

static RkPlugin_* AsPlugin(PluginHandle plugin, const char* call)
{
    if (plugin == nullptr || host.plugins.count(plugin) == 0) {
        Breach("%s was given a handle that is not a loaded plug-in.", call);
        return nullptr;
    }
    return plugin;
}

static void Fail(char* error, size_t size, const char* format, ...)
{
    if (error == nullptr || size == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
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

RKAPI void RK_CALL rksSetUuidRequired(int required)
{
    host.uuidRequired = required != 0;
}

RKAPI int RK_CALL rksIsUuid(const char* text)
{
    return IsUuid(text);
}

RKAPI PluginHandle RK_CALL rksLoadPlugin(const char* path, char* error, size_t errorSize)
{
    if (path == nullptr) {
        Fail(error, errorSize, "no plug-in path was given");
        return nullptr;
    }
    std::string why;
    if (!IsRegularOrAbsent(path, &why)) {
        Fail(error, errorSize, "%s: cannot be loaded: it is %s, not a regular file", path, why.c_str());
        return nullptr;
    }
    if (!CheckModuleFile(path, &why)) {
        Fail(error, errorSize, "%s: cannot be loaded: %s", path, why.c_str());
        return nullptr;
    }
    TellPhase(RKS_PHASE_LOADING);
    void* library = OpenLibrary(path, &why);
    TellPhase(RKS_PHASE_HOST);
    if (library == nullptr) {
        Fail(error, errorSize, "%s: cannot be loaded: %s", path, why.c_str());
        return nullptr;
    }
    auto refuse = [&](const char* format, const char* name, const char* detail) {
        Fail(error, errorSize, format, path, name, detail);
        TellPhase(RKS_PHASE_UNLOADING);
        CloseLibrary(library);
        TellPhase(RKS_PHASE_HOST);
        return nullptr;
    };
    std::vector<ModuleRange> ranges = ModuleRanges(library);
    std::string strings[4];
    for (int i = 0; i < 4; ++i) {
        const char* const* symbol = (const char* const*)FindExport(library, STRING_EXPORTS[i]);
        if (symbol == nullptr)
            return refuse("%s: is not a plug-in: it does not export %s%s", STRING_EXPORTS[i], "");
        if (KindOfSymbol(ranges, symbol) == SymbolKind::Code)
            return refuse("%s: is not a plug-in: %s is code, where the host expects data: a pointer to a string%s",
                          STRING_EXPORTS[i], "");
        const char* text = nullptr;
        if (!CopyReadable(symbol, &text, sizeof text) || text == nullptr)
            return refuse("%s: is not a plug-in: it does not export %s as a string%s", STRING_EXPORTS[i], "");
        switch (ReadBoundedString(text, STRING_BOUND, &strings[i], &ranges)) {
        case ReadResult::Ok:
            break;
        case ReadResult::Unterminated:
            return refuse("%s: %s does not end within %s bytes: the string has no terminating NUL", STRING_EXPORTS[i],
                          "256");
        case ReadResult::Unreadable:
            return refuse("%s: is not a plug-in: %s does not point to a string%s", STRING_EXPORTS[i],
                          ": its pointer leads to memory that cannot be read");
        }
    }
    PluginInitFunc init = (PluginInitFunc)FindExport(library, "rkpInit");
    PluginExitFunc exit = (PluginExitFunc)FindExport(library, "rkpExit");
    const char* missing = init == nullptr ? "rkpInit" : exit == nullptr ? "rkpExit" : nullptr;
    if (missing != nullptr)
        return refuse("%s: is not a plug-in: it does not export the entry point %s%s", missing, "");
    for (const char* name : {"rkpInit", "rkpExit"}) {
        const void* entry = name[3] == 'I' ? (const void*)init : (const void*)exit;
        if (KindOfSymbol(ranges, entry) != SymbolKind::Code)
            return refuse("%s: is not a plug-in: %s is data, where the host expects code: a function%s", name, "");
    }
    if (host.uuidRequired && !IsUuid(strings[RKS_UUID_STRING].c_str())) {
        Fail(error, errorSize,
             "%s: its rkpUUIDString \"%.64s\" is not a UUID in the 36-character form "
             "(8-4-4-4-12 lower-case hexadecimal digits)",
             path, strings[RKS_UUID_STRING].c_str());
        TellPhase(RKS_PHASE_UNLOADING);
        CloseLibrary(library);
        TellPhase(RKS_PHASE_HOST);
        return nullptr;
    }
    RkPlugin_* plugin = new RkPlugin_{};
    plugin->magic = OBJECT_MAGIC;
    plugin->path = path;
    plugin->library = library;
    plugin->module.plugin = plugin;
    plugin->versionChecked = -1;
    for (int i = 0; i < 4; ++i)
        plugin->copies[i] = strings[i];
    for (int i = 0; i < 4; ++i)
        plugin->strings[i] = plugin->copies[i].c_str();
    plugin->init = init;
    plugin->exit = exit;
    plugin->ranges = std::move(ranges);
    host.plugins.insert(plugin);
    return plugin;
}

RKAPI int RK_CALL rksInitPlugin(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksInitPlugin");
    if (plugin == nullptr)
        return 0;
    OpenScope(ScopeKind::Init, plugin, nullptr, nullptr);
    int result = plugin->init(plugin, nullptr, nullptr);
    CloseScope("rkpInit");
    return result;
}

RKAPI void RK_CALL rksExitPlugin(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksExitPlugin");
    if (plugin == nullptr)
        return;
    // Its callbacks leave with the module, so its undo entries go first.
    DiscardPluginEntries(plugin);
    OpenScope(ScopeKind::Exit, plugin, nullptr, nullptr);
    plugin->exit(plugin);
    CloseScope("rkpExit");

    int tools = 0;
    for (const auto& t : plugin->tools)
        tools += t->registered;
    if (tools > 0)
        Breach("After rkpExit, %d %s of %s %s still registered.", tools, tools == 1 ? "tool" : "tools",
               DescribePlugin(plugin).c_str(), tools == 1 ? "is" : "are");
    int resources = rksLoadedResourceCount(plugin);
    if (resources > 0)
        Breach("After rkpExit, %d %s of %s %s still loaded: rkUnloadResource was not called.", resources,
               resources == 1 ? "resource" : "resources", DescribePlugin(plugin).c_str(),
               resources == 1 ? "is" : "are");
    long properties = 0;
    std::string first = DescribeLeftProperties(plugin, &properties);
    if (properties > 0)
        Breach("After rkpExit, %s leaves %ld %s on records, the first %s.", DescribePlugin(plugin).c_str(),
               properties, properties == 1 ? "property" : "properties", first.c_str());
    long lists = 0, matrices = 0;
    CountPluginObjects(plugin, &lists, &matrices);
    if (lists > 0 || matrices > 0)
        Breach("After rkpExit, %s holds %ld RecordLists and %ld matrices it never gave back.",
               DescribePlugin(plugin).c_str(), lists, matrices);
    CheckNoStrayBlocks(("After rkpExit of " + DescribePlugin(plugin)).c_str(), nullptr, plugin);
}

RKAPI void RK_CALL rksUnloadPlugin(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksUnloadPlugin");
    if (plugin == nullptr)
        return;
    DiscardPluginEntries(plugin);
    // Properties keyed by its tools would outlive the tools.
    StripPluginProperties(plugin);
    // What a faulty plug-in never gave back is the host's to reclaim; the
    // breaches were told when the plug-in left it.
    ReleasePluginObjects(plugin);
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
    BuryTools(plugin);
    ReleaseResources(plugin);
    host.plugins.erase(plugin);
    TellPhase(RKS_PHASE_UNLOADING);
    CloseLibrary(plugin->library);
    TellPhase(RKS_PHASE_HOST);
    plugin->magic = 0;
    delete plugin;
}

RKAPI const char* RK_CALL rksPluginString(PluginHandle handle, int which)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksPluginString");
    return plugin && which >= 0 && which < 4 ? plugin->strings[which] : nullptr;
}

RKAPI const char* RK_CALL rksPluginHelpFile(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksPluginHelpFile");
    return plugin && plugin->hasHelpFile ? plugin->helpFile.c_str() : nullptr;
}

RKAPI int RK_CALL rksPluginVersionChecked(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksPluginVersionChecked");
    return plugin ? plugin->versionChecked : -1;
}

RKAPI int RK_CALL rksToolCount(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksToolCount");
    return plugin ? (int)(plugin->tools.size() - plugin->firstRegistered) : 0;
}

RKAPI ToolHandle RK_CALL rksTool(PluginHandle handle, int index)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksTool");
    if (plugin == nullptr || index < 0 || (size_t)index >= plugin->tools.size() - plugin->firstRegistered)
        return nullptr;
    return plugin->tools[plugin->firstRegistered + (size_t)index].get();
}

RKAPI ToolHandle RK_CALL rksFindTool(PluginHandle handle, const char* name)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksFindTool");
    if (plugin == nullptr || name == nullptr)
        return nullptr;
    for (const auto& t : plugin->tools)
        if (t->registered && t->name == name)
            return t.get();
    return nullptr;
}

RKAPI const char* RK_CALL rksToolName(ToolHandle tool)
{
    return IsLiveTool(tool) ? tool->name.c_str() : nullptr;
}

RKAPI void* RK_CALL rksToolUserData(ToolHandle tool)
{
    return IsLiveTool(tool) ? tool->userData : nullptr;
}

RKAPI ResourceHandle RK_CALL rksPluginResource(PluginHandle plugin, int index)
{
    if (plugin == nullptr || host.plugins.count(plugin) == 0 || index < 0 ||
        (size_t)index >= plugin->resources.size())
        return nullptr;
    return plugin->resources[(size_t)index].get();
}

RKAPI int RK_CALL rksToolTagCount(ToolHandle tool)
{
    return IsLiveTool(tool) ? (int)tool->tags.size() : 0;
}

RKAPI const char* RK_CALL rksToolTag(ToolHandle tool, int index, const char** value)
{
    if (!IsLiveTool(tool) || index < 0 || (size_t)index >= tool->tags.size())
        return nullptr;
    const ToolTag& tag = tool->tags[(size_t)index];
    if (value)
        *value = tag.isString ? tag.text.c_str() : nullptr;
    return tag.tag.c_str();
}

RKAPI PixmapHandle RK_CALL rksToolTagPixmap(ToolHandle tool, int index)
{
    if (!IsLiveTool(tool) || index < 0 || (size_t)index >= tool->tags.size())
        return nullptr;
    const ToolTag& tag = tool->tags[(size_t)index];
    return !tag.isString && IsPixmap(tag.value) ? (PixmapHandle)const_cast<void*>(tag.value) : nullptr;
}

RKAPI int RK_CALL rkPluginIsVersionValid(PluginHandle handle)
{
    CountCall(RKS_CALL_PLUGIN_IS_VERSION_VALID);
    RkPlugin_* plugin = AsPlugin(handle, "rkPluginIsVersionValid");
    if (plugin == nullptr)
        return 0;
    // This host speaks version 3 of the interface.
    const char* version = plugin->strings[RKS_VERSION];
    bool suits = IsVersion(version) && std::atoi(version) == 3;
    plugin->versionChecked = suits && !host.versionRefused ? 1 : 0;
    return plugin->versionChecked;
}

RKAPI ModuleHandle RK_CALL rkGetModuleHandle(PluginHandle handle)
{
    CountCall(RKS_CALL_GET_MODULE_HANDLE);
    RkPlugin_* plugin = AsPlugin(handle, "rkGetModuleHandle");
    return plugin ? &plugin->module : nullptr;
}

RKAPI void RK_CALL rkRegisterHelpFile(PluginHandle handle, const char* fileName)
{
    CountCall(RKS_CALL_REGISTER_HELP_FILE);
    RkPlugin_* plugin = AsPlugin(handle, "rkRegisterHelpFile");
    if (plugin == nullptr)
        return;
    if (fileName == nullptr) {
        Breach("rkRegisterHelpFile was given a null file name.");
        return;
    }
    try {
        plugin->helpFile = fileName;
        plugin->hasHelpFile = true;
    } catch (const std::bad_alloc&) {
        Breach("rkRegisterHelpFile could not keep the file name: the host is out of memory.");
    }
}

RKAPI void RK_CALL rkUnregisterAllTools(PluginHandle handle)
{
    CountCall(RKS_CALL_UNREGISTER_ALL_TOOLS);
    RkPlugin_* plugin = AsPlugin(handle, "rkUnregisterAllTools");
    if (plugin == nullptr)
        return;
    for (auto& t : plugin->tools)
        t->registered = false;
    plugin->firstRegistered = plugin->tools.size();
}

static bool IsStringTag(const char* tag)
{
    static const char* const names[] = {"Version", "PaletteLocation", "ToolTip", "HelpContext"};
    for (const char* n : names)
        if (std::strcmp(tag, n) == 0)
            return true;
    return false;
}

// A tag list longer than this has lost its terminating null.
static const int MAX_TAGS = 64;

static ToolHandle RegisterEditor(PluginHandle handle, const char* name, EditorStartFunc startFunc, void* userData,
                                 va_list args)
{
    RkPlugin_* plugin = AsPlugin(handle, "rkRegisterEditor");
    if (plugin == nullptr)
        return nullptr;
    std::string toolName;
    ReadResult named = ReadBoundedString(name, STRING_BOUND, &toolName, &plugin->ranges);
    if (named == ReadResult::Unterminated) {
        Breach("rkRegisterEditor was given a tool name that does not end within %d bytes: it has no terminating NUL.",
               (int)STRING_BOUND);
        return nullptr;
    }
    if (named == ReadResult::Unreadable && name != nullptr) {
        Breach("rkRegisterEditor was given a tool name that points to memory that cannot be read.");
        return nullptr;
    }
    if (toolName.empty() || startFunc == nullptr) {
        Breach("rkRegisterEditor was given %s.", toolName.empty() ? "no tool name" : "no start callback");
        return nullptr;
    }
    if (host.refused[RKS_CALL_REGISTER_EDITOR])
        return nullptr;
    // Out of memory is a failed registration, never an exception.
    std::unique_ptr<RkTool_> tool;
    try {
        tool = std::make_unique<RkTool_>();
        tool->name = toolName;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    tool->magic = OBJECT_MAGIC;
    tool->plugin = plugin;
    tool->registered = true;
    tool->start = startFunc;
    tool->userData = userData;

    int count = 0;
    bool kept = true;
    for (;;) {
        const char* tagText = va_arg(args, const char*);
        if (tagText == nullptr)
            break;
        if (++count > MAX_TAGS) {
            Breach("rkRegisterEditor for \"%s\" read %d tags without finding the null that ends the list.",
                   toolName.c_str(), MAX_TAGS);
            break;
        }
        std::string tag;
        ReadResult read = ReadBoundedString(tagText, STRING_BOUND, &tag, &plugin->ranges);
        if (read != ReadResult::Ok) {
            Breach("rkRegisterEditor for \"%s\": tag %d %s; the null that ends the list may be missing.",
                   toolName.c_str(), count,
                   read == ReadResult::Unreadable ? "points to memory that cannot be read"
                                                  : "does not end within 256 bytes");
            break;
        }
        const void* value = va_arg(args, const void*);
        try {
            ToolTag t{tag, false, "", value};
            // The tags this host knows carry strings, but for the icon's
            // pixmap; an unknown tag's value is kept as it came.
            if (IsStringTag(tag.c_str()) && value != nullptr) {
                ReadResult r = ReadBoundedString((const char*)value, STRING_BOUND, &t.text, &plugin->ranges);
                if (r != ReadResult::Ok) {
                    Breach("rkRegisterEditor for \"%s\": the value of the tag \"%s\" %s.", toolName.c_str(),
                           tag.c_str(),
                           r == ReadResult::Unreadable ? "points to memory that cannot be read"
                                                       : "does not end within 256 bytes: it has no terminating NUL");
                    t.value = nullptr;
                } else {
                    t.isString = true;
                }
            }
            tool->tags.push_back(t);
        } catch (const std::bad_alloc&) {
            kept = false;
            break;
        }
    }
    if (!kept)
        return nullptr;
    try {
        host.liveTools.insert(tool.get());
        plugin->tools.push_back(std::move(tool));
    } catch (const std::bad_alloc&) {
        host.liveTools.erase(tool.get());
        return nullptr;
    }
    return plugin->tools.back().get();
}

RKAPI ToolHandle RK_CALL rkRegisterEditor(PluginHandle handle, const char* name, EditorStartFunc startFunc,
                                          void* userData, ...)
{
    CountCall(RKS_CALL_REGISTER_EDITOR);
    va_list args;
    va_start(args, userData);
    ToolHandle tool = nullptr;
    // Out of memory anywhere in a registration is its failure, never an
    // exception through the plug-in.
    try {
        tool = RegisterEditor(handle, name, startFunc, userData, args);
    } catch (const std::bad_alloc&) {
        tool = nullptr;
    }
    va_end(args);
    return tool;
}

} // extern "C"
