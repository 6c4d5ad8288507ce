// Loading plug-in modules, their entry points, and tool registration.
#include "host.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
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

// 8-4-4-4-12 lower-case hexadecimal digits.
static bool IsUuid(const char* text)
{
    if (std::strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (hyphen ? c != '-' : !(std::isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')))
            return false;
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

RKAPI PluginHandle RK_CALL rksLoadPlugin(const char* path, char* error, size_t errorSize)
{
    if (path == nullptr) {
        Fail(error, errorSize, "no plug-in path was given");
        return nullptr;
    }
    std::string why;
    void* library = OpenLibrary(path, &why);
    if (library == nullptr) {
        Fail(error, errorSize, "%s: cannot be loaded: %s", path, why.c_str());
        return nullptr;
    }
    RkPlugin_* plugin = new RkPlugin_{};
    plugin->magic = OBJECT_MAGIC;
    plugin->path = path;
    plugin->library = library;
    plugin->module.plugin = plugin;
    plugin->versionChecked = -1;
    for (int i = 0; i < 4; ++i) {
        const char* const* symbol = (const char* const*)FindExport(library, STRING_EXPORTS[i]);
        if (symbol == nullptr || *symbol == nullptr) {
            Fail(error, errorSize, "%s: is not a plug-in: it does not export %s%s", path, STRING_EXPORTS[i],
                 symbol ? " as a string" : "");
            CloseLibrary(library);
            delete plugin;
            return nullptr;
        }
        plugin->strings[i] = *symbol;
    }
    plugin->init = (PluginInitFunc)FindExport(library, "rkpInit");
    plugin->exit = (PluginExitFunc)FindExport(library, "rkpExit");
    const char* missing = plugin->init == nullptr ? "rkpInit" : plugin->exit == nullptr ? "rkpExit" : nullptr;
    if (missing == nullptr && !IsUuid(plugin->strings[RKS_UUID_STRING])) {
        Fail(error, errorSize,
             "%s: its rkpUUIDString \"%.64s\" is not a UUID in the 36-character form "
             "(8-4-4-4-12 lower-case hexadecimal digits)",
             path, plugin->strings[RKS_UUID_STRING]);
        CloseLibrary(library);
        delete plugin;
        return nullptr;
    }
    if (missing != nullptr) {
        Fail(error, errorSize, "%s: is not a plug-in: it does not export the entry point %s", path, missing);
        CloseLibrary(library);
        delete plugin;
        return nullptr;
    }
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
    CloseLibrary(plugin->library);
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
    int count = 0;
    if (plugin)
        for (const auto& t : plugin->tools)
            count += t->registered;
    return count;
}

RKAPI ToolHandle RK_CALL rksTool(PluginHandle handle, int index)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksTool");
    if (plugin == nullptr)
        return nullptr;
    for (const auto& t : plugin->tools)
        if (t->registered && index-- == 0)
            return t.get();
    return nullptr;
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
    int major = 0, minor = 0, patch = 0;
    char tail = 0;
    bool suits = std::sscanf(version, "%d.%d.%d%c", &major, &minor, &patch, &tail) == 3 && major == 3;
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

RKAPI ToolHandle RK_CALL rkRegisterEditor(PluginHandle handle, const char* name, EditorStartFunc startFunc,
                                          void* userData, ...)
{
    CountCall(RKS_CALL_REGISTER_EDITOR);
    RkPlugin_* plugin = AsPlugin(handle, "rkRegisterEditor");
    if (plugin == nullptr)
        return nullptr;
    if (name == nullptr || *name == '\0' || startFunc == nullptr) {
        Breach("rkRegisterEditor was given %s.", name == nullptr || *name == '\0' ? "no tool name" : "no start callback");
        return nullptr;
    }
    // Out of memory is a failed registration, never an exception.
    std::unique_ptr<RkTool_> tool;
    try {
        tool = std::make_unique<RkTool_>();
        tool->name = name;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    tool->magic = OBJECT_MAGIC;
    tool->plugin = plugin;
    tool->registered = true;
    tool->start = startFunc;
    tool->userData = userData;

    va_list args;
    va_start(args, userData);
    int count = 0;
    bool kept = true;
    for (;;) {
        const char* tag = va_arg(args, const char*);
        if (tag == nullptr)
            break;
        if (++count > MAX_TAGS) {
            Breach("rkRegisterEditor for \"%s\" read %d tags without finding the null that ends the list.", name,
                   MAX_TAGS);
            break;
        }
        const void* value = va_arg(args, const void*);
        try {
            ToolTag t{tag, false, "", value};
            // The tags this host knows carry strings, but for the icon's
            // pixmap; an unknown tag's value is kept as it came.
            if (IsStringTag(tag) && value != nullptr) {
                t.isString = true;
                t.text = (const char*)value;
            }
            tool->tags.push_back(t);
        } catch (const std::bad_alloc&) {
            kept = false;
            break;
        }
    }
    va_end(args);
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

} // extern "C"
