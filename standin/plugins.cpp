// Plug-ins: loading a module as a plug-in by its exports, its entry
// points, unloading it with each group taking back its own share, and the
// host program's queries of a plug-in.
#include "host.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a module file into an RkPlugin_ record, runs its entry points and takes the record apart
// again. rksLoadPlugin checks the file, opens it, then tests its exported strings and functions,
// and only a module that passes every test joins host.plugins. AsPlugin looks each later handle up
// in that set, so a handle works from the end of loading until rksUnloadPlugin. The host loads,
// initialises, exits and unloads in that order. In between, the plug-in's version check and help
// file name are kept in its record, where the host reads them back.
static const char* const STRING_EXPORTS[4] = {"rkpVendor", "rkpIDString", "rkpUUIDString", "rkpVersion"};

// 8-4-4-4-12 lower-case hexadecimal digits.
static bool IsUuid(const char* text)
{
    // The length test comes first, so the loop below can index all 36 characters without meeting
    // the end.
    if (text == nullptr || std::strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        // The cast matters: isdigit is undefined for a negative char. Upper-case digits are
        // refused.
        if (hyphen ? c != '-' : !(std::isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// MAJOR.MINOR.PATCH, each a run of decimal digits: no sign, no space.
static bool IsVersion(const char* text)
{
    // "3.1.4" passes: two parts end at a dot, the last at the NUL. "3.1" fails at part 1, where a
    // dot is due. The text must not be null.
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

RkPlugin_* AsPlugin(PluginHandle plugin, const char* call)
{
    // The handle is only looked up, not followed, so a stale or foreign pointer is reported
    // without being read.
    if (plugin == nullptr || host.plugins.count(plugin) == 0) {
        Breach("%s was given a handle that is not a loaded plug-in.", call);
        return nullptr;
    }
    return plugin;
}

static void Fail(char* error, size_t size, const char* format, ...)
{
    // The error buffer is optional; a message too long for it is cut off and still ends in a NUL.
    if (error == nullptr || size == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}
extern "C" {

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
    // The phase returns to the host before the result is tested, so a failed open does not leave
    // it at loading.
    TellPhase(RKS_PHASE_LOADING);
    void* library = OpenLibrary(path, &why);
    TellPhase(RKS_PHASE_HOST);
    if (library == nullptr) {
        Fail(error, errorSize, "%s: cannot be loaded: %s", path, why.c_str());
        return nullptr;
    }
    // Every refusal once the module is open must unload it. Each format passed here takes three
    // strings, path, name and detail, so a caller with no detail passes "".
    auto refuse = [&](const char* format, const char* name, const char* detail) {
        Fail(error, errorSize, format, path, name, detail);
        UnloadModule(library);
        return nullptr;
    };
    std::vector<ModuleRange> ranges = ModuleRanges(library);
    std::string strings[4];
    for (int i = 0; i < 4; ++i) {
        const char* const* symbol = (const char* const*)FindExport(library, STRING_EXPORTS[i]);
        if (symbol == nullptr)
            return refuse("%s: is not a plug-in: it does not export %s%s", STRING_EXPORTS[i], "");
        // Tested before the read below, which would otherwise take a function's machine code for a
        // pointer.
        if (KindOfSymbol(ranges, symbol) == SymbolKind::Code)
            return refuse("%s: is not a plug-in: %s is code, where the host expects data: a pointer to a string%s",
                          STRING_EXPORTS[i], "");
        // The export is a variable that holds a pointer, so its address is read once to get the
        // text's own address.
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
    // When both are absent, rkpInit is the one named.
    const char* missing = init == nullptr ? "rkpInit" : exit == nullptr ? "rkpExit" : nullptr;
    if (missing != nullptr)
        return refuse("%s: is not a plug-in: it does not export the entry point %s%s", missing, "");
    for (const char* name : {"rkpInit", "rkpExit"}) {
        // Character 3 tells the two names apart: 'I' in rkpInit, 'E' in rkpExit.
        const void* entry = name[3] == 'I' ? (const void*)init : (const void*)exit;
        if (KindOfSymbol(ranges, entry) != SymbolKind::Code)
            return refuse("%s: is not a plug-in: %s is data, where the host expects code: a function%s", name, "");
    }
    // At most 64 characters of the bad string are quoted. This path bypasses refuse, so it unloads
    // the module itself.
    if (host.uuidRequired && !IsUuid(strings[RKS_UUID_STRING].c_str())) {
        Fail(error, errorSize,
             "%s: its rkpUUIDString \"%.64s\" is not a UUID in the 36-character form "
             "(8-4-4-4-12 lower-case hexadecimal digits)",
             path, strings[RKS_UUID_STRING].c_str());
        UnloadModule(library);
        return nullptr;
    }
    RkPlugin_* plugin = new RkPlugin_{};
    plugin->magic = OBJECT_MAGIC;
    plugin->path = path;
    plugin->library = library;
    plugin->module.plugin = plugin;
    // -1 stands until the plug-in calls rkPluginIsVersionValid, which stores 0 or 1.
    plugin->versionChecked = -1;
    for (int i = 0; i < 4; ++i)
        plugin->copies[i] = strings[i];
    // These pointers lead into the record's own copies, so the copies must not change while the
    // plug-in is loaded. The index follows the order of STRING_EXPORTS.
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
    // A result of 0 is only passed on: the plug-in stays loaded until the host unloads it.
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
    TellExitLeftovers(plugin);
}

RKAPI void RK_CALL rksUnloadPlugin(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksUnloadPlugin");
    if (plugin == nullptr)
        return;
    // Repeated here because unloading does not depend on rksExitPlugin having run.
    DiscardPluginEntries(plugin);
    // Properties keyed by its tools would outlive the tools.
    StripPluginProperties(plugin);
    // What a faulty plug-in never gave back is the host's to reclaim.
    ReleasePluginLists(plugin);
    ReleasePluginMatrices(plugin);
    ReleasePluginBlocks(plugin);
    // Must follow StripPluginProperties, which reads each property's tool to find the plug-in it
    // belongs to.
    BuryTools(plugin);
    ReleaseResources(plugin);
    // From here AsPlugin refuses the handle. The record itself must last until its library pointer
    // has been used.
    host.plugins.erase(plugin);
    UnloadModule(plugin->library);
    plugin->magic = 0;
    delete plugin;
}

RKAPI const char* RK_CALL rksPluginString(PluginHandle handle, int which)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksPluginString");
    // The text belongs to the record and goes when the plug-in is unloaded.
    return plugin && which >= 0 && which < 4 ? plugin->strings[which] : nullptr;
}

RKAPI const char* RK_CALL rksPluginHelpFile(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksPluginHelpFile");
    // The flag keeps an empty registered name apart from none at all.
    return plugin && plugin->hasHelpFile ? plugin->helpFile.c_str() : nullptr;
}

RKAPI int RK_CALL rksPluginVersionChecked(PluginHandle handle)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksPluginVersionChecked");
    return plugin ? plugin->versionChecked : -1;
}

RKAPI int RK_CALL rkPluginIsVersionValid(PluginHandle handle)
{
    CountCall(RKS_CALL_PLUGIN_IS_VERSION_VALID);
    RkPlugin_* plugin = AsPlugin(handle, "rkPluginIsVersionValid");
    if (plugin == nullptr)
        return 0;
    // This host speaks version 3 of the interface.
    const char* version = plugin->strings[RKS_VERSION];
    // atoi stops at the first dot, so "3.10.2" gives 3 and passes, while "4.0.0" does not.
    // IsVersion runs first, so "3" alone is refused.
    bool suits = IsVersion(version) && std::atoi(version) == 3;
    // host.versionRefused makes the answer 0 even for a version that suits.
    plugin->versionChecked = suits && !host.versionRefused ? 1 : 0;
    return plugin->versionChecked;
}

RKAPI ModuleHandle RK_CALL rkGetModuleHandle(PluginHandle handle)
{
    CountCall(RKS_CALL_GET_MODULE_HANDLE);
    RkPlugin_* plugin = AsPlugin(handle, "rkGetModuleHandle");
    // Points inside the plug-in's record, so it is not freed separately and ends with the record.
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
    // Caught here so that no C++ exception crosses the C interface into the plug-in. The flag is
    // set only after the copy succeeds, so a failure leaves any earlier name in force.
    try {
        plugin->helpFile = fileName;
        plugin->hasHelpFile = true;
    } catch (const std::bad_alloc&) {
        Breach("rkRegisterHelpFile could not keep the file name: the host is out of memory.");
    }
}

} // extern "C"
