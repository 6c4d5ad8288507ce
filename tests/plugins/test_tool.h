// What the test plug-ins share: their one tool registered as a real
// plug-in registers its own (the host's version checked, the module's
// icon, the usual tags), and given back at exit.
#ifndef RK_TEST_TOOL_H
#define RK_TEST_TOOL_H

#include "rkapi.h"

// The tool, or null when the version is refused or it is not registered;
// the module's resources are in *resource once the version is valid.
static inline ToolHandle RegisterTestTool(PluginHandle plugin, ResourceHandle* resource, const char* name,
                                          EditorStartFunc start, const char* tip)
{
    if (!rkPluginIsVersionValid(plugin))
        return nullptr;
    *resource = rkLoadResource(rkGetModuleHandle(plugin));
    PixmapHandle icon = rkResourceGetPixmap(*resource, 101);
    return rkRegisterEditor(plugin, name, start, nullptr, "Version", "1.0", "PaletteLocation", "ModifyVertexPalette",
                            "PaletteIcon", icon, "ToolTip", tip, "HelpContext", "1", (const char*)nullptr);
}

static inline void UnregisterTestTools(PluginHandle plugin, ResourceHandle resource)
{
    rkUnregisterAllTools(plugin);
    rkUnloadResource(resource);
}

#endif
