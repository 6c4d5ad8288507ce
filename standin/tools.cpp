// Tools: registration with its tags, the host program's queries, and the
// dead tools an unloaded plug-in leaves as the host's.
#include "host.h"

#include <cstdarg>
#include <cstring>

extern "C" {

RKAPI int RK_CALL rksToolCount(PluginHandle handle)
{
    // Each unregister-all moves firstRegistered up to the end of the list, so the difference
    // counts just the tools registered since. With 3 tools, unregistering gives 3 - 3 = 0, and one
    // more registration gives 4 - 3 = 1.
    RkPlugin_* plugin = AsPlugin(handle, "rksToolCount");
    return plugin ? (int)(plugin->tools.size() - plugin->firstRegistered) : 0;
}

RKAPI ToolHandle RK_CALL rksTool(PluginHandle handle, int index)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksTool");
    // The sign test comes before the cast to size_t, since a negative index would turn into a huge
    // unsigned one.
    if (plugin == nullptr || index < 0 || (size_t)index >= plugin->tools.size() - plugin->firstRegistered)
        return nullptr;
    // Index 0 is the first tool registered since the last unregister-all: with firstRegistered at
    // 3 it reads tools[3].
    return plugin->tools[plugin->firstRegistered + (size_t)index].get();
}

RKAPI ToolHandle RK_CALL rksFindTool(PluginHandle handle, const char* name)
{
    RkPlugin_* plugin = AsPlugin(handle, "rksFindTool");
    // A null name has to stop here, because comparing a std::string with a null pointer is
    // undefined.
    if (plugin == nullptr || name == nullptr)
        return nullptr;
    // The search covers the whole list, older tools included, so it relies on the registered flag
    // and not on firstRegistered. If two registered tools share a name, the one registered first
    // is found.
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
    // On a dead tool or an index out of range the caller's value is left untouched, so the null
    // return is what has to be tested.
    if (!IsLiveTool(tool) || index < 0 || (size_t)index >= tool->tags.size())
        return nullptr;
    const ToolTag& tag = tool->tags[(size_t)index];
    // A value that was not read as a string is given as null, while the tag's name is still
    // returned. Both pointers lead into the tool's own strings and last only as long as its tag
    // list, which BuryTools empties.
    if (value)
        *value = tag.isString ? tag.text.c_str() : nullptr;
    return tag.tag.c_str();
}

RKAPI PixmapHandle RK_CALL rksToolTagPixmap(ToolHandle tool, int index)
{
    if (!IsLiveTool(tool) || index < 0 || (size_t)index >= tool->tags.size())
        return nullptr;
    const ToolTag& tag = tool->tags[(size_t)index];
    // A value kept as a string is never offered as a pixmap, and any other must pass IsPixmap
    // before the cast, since an unknown tag may carry any pointer.
    return !tag.isString && IsPixmap(tag.value) ? (PixmapHandle)const_cast<void*>(tag.value) : nullptr;
}

RKAPI void RK_CALL rkUnregisterAllTools(PluginHandle handle)
{
    // The call is counted before the handle is checked, so a call with a bad handle counts too.
    CountCall(RKS_CALL_UNREGISTER_ALL_TOOLS);
    RkPlugin_* plugin = AsPlugin(handle, "rkUnregisterAllTools");
    if (plugin == nullptr)
        return;
    // The tools stay in the list and in host.liveTools: their handles still answer name and tag
    // queries, but rksStartTool refuses them by this flag.
    for (auto& t : plugin->tools)
        t->registered = false;
    plugin->firstRegistered = plugin->tools.size();
}

} // extern "C"

// These are the tags whose value RegisterEditor may read as text. The match is exact and
// case-sensitive; any other tag's value stays a bare pointer that is not followed there.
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

// Checks the arguments, builds the tool in a unique_ptr and hands it to the plug-in only as the
// last step, so each early return frees it. It reads the variable arguments but leaves va_end to
// rkRegisterEditor, which started them.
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
    // A null name is let through here so that the check for an empty name below reports it as a
    // missing name, not as bad memory.
    if (named == ReadResult::Unreadable && name != nullptr) {
        Breach("rkRegisterEditor was given a tool name that points to memory that cannot be read.");
        return nullptr;
    }
    if (toolName.empty() || startFunc == nullptr) {
        Breach("rkRegisterEditor was given %s.", toolName.empty() ? "no tool name" : "no start callback");
        return nullptr;
    }
    // A refusal set by the host comes after the argument checks, so faulty arguments are still
    // reported, and the refusal itself is no breach.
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
        // 64 tags are accepted; the 65th name that is not null ends the reading. The tool is still
        // registered, with the 64 tags already read.
        if (++count > MAX_TAGS) {
            Breach("rkRegisterEditor for \"%s\" read %d tags without finding the null that ends the list.",
                   toolName.c_str(), MAX_TAGS);
            break;
        }
        std::string tag;
        ReadResult read = ReadBoundedString(tagText, STRING_BOUND, &tag, &plugin->ranges);
        // A bad tag name ends the list before its value is fetched, because nothing after it can
        // be relied on. The earlier tags are kept and the registration goes on.
        if (read != ReadResult::Ok) {
            Breach("rkRegisterEditor for \"%s\": tag %d %s; the null that ends the list may be missing.",
                   toolName.c_str(), count,
                   read == ReadResult::Unreadable ? "points to memory that cannot be read"
                                                  : "does not end within 256 bytes");
            break;
        }
        const void* value = va_arg(args, const void*);
        try {
            // The tag starts as a plain pointer with no text; only a string tag whose value reads
            // well is switched to isString below.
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
                    // The unreadable pointer is dropped but the tag stays, so rksToolTagCount
                    // counts it and rksToolTag gives its name with a null value.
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
    // A tag lost to lack of memory fails the whole registration, unlike a malformed tag, which
    // only shortens the list.
    if (!kept)
        return nullptr;
    try {
        // The tool enters the live set first and the plug-in's list second. If the second step
        // throws, push_back has not yet taken the pointer, so tool.get() is still valid for the
        // erase, and the unique_ptr then frees the tool.
        host.liveTools.insert(tool.get());
        plugin->tools.push_back(std::move(tool));
    } catch (const std::bad_alloc&) {
        host.liveTools.erase(tool.get());
        return nullptr;
    }
    return plugin->tools.back().get();
}

extern "C" {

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
        // The exception is caught before va_end, so that va_end runs on every path in the same
        // function as va_start, as C requires.
        tool = RegisterEditor(handle, name, startFunc, userData, args);
    } catch (const std::bad_alloc&) {
        tool = nullptr;
    }
    va_end(args);
    return tool;
}

} // extern "C"

bool FindLiveTool(ToolHandle tool)
{
    // The handle is looked up by its address alone and never dereferenced, so a stale or made-up
    // pointer is simply not found.
    if (tool == nullptr || host.liveTools.count(tool) == 0)
        return false;
    host.lastTool = tool;
    UpdateUsualKey();
    return true;
}

// The tools stay, emptied, as the host's memory: a stale handle to one
// still reads a dead object, never freed memory.
void BuryTools(RkPlugin_* plugin)
{
    // The remembered tool is forgotten first, as it may be one of those about to die.
    host.lastTool = nullptr;
    UpdateUsualKey();
    for (auto& t : plugin->tools) {
        host.liveTools.erase(t.get());
        // With the magic cleared and the plug-in pointer null, the object that outlives its
        // plug-in neither passes for a live tool nor points back to it.
        t->magic = 0;
        t->registered = false;
        t->plugin = nullptr;
        t->tags.clear();
        // clear() alone would keep the vector's capacity for as long as the dead tool is held.
        t->tags.shrink_to_fit();
        try {
            host.deadTools.push_back(std::move(t));
        } catch (const std::bad_alloc&) {
            // If the dead list cannot grow, push_back has not taken the tool, and the clear()
            // below would free it. Releasing it gives up the memory but keeps stale handles
            // readable.
            t.release();
        }
    }
    // Each pointer here has been moved out or released, so this frees no tool.
    plugin->tools.clear();
}
