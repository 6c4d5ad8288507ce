// Registration of the tool with the host.
#include "tool.h"
#include "rk_version.h"

ToolHandle registeredTool;

int InitAverageVerticesTool(PluginHandle plugin, ResourceHandle resource, void* arg2, void* arg3)
{
    (void)arg2;
    (void)arg3;
    // The pixmap goes to the host with the registration; we never release it.
    PixmapHandle icon = rkResourceGetPixmap(resource, PALETTE_ICON_BITMAP);
    registeredTool = rkRegisterEditor(plugin, "Average Vertices", StartAverageVertices, resource,
                                      "Version", RK_TOOL_VERSION,
                                      "PaletteLocation", "ModifyVertexPalette",
                                      "PaletteIcon", icon,
                                      "ToolTip", "Average Vertices",
                                      "HelpContext", "22500",
                                      (const char*)0);
    return registeredTool != 0 ? 1 : 0;
}

void ExitAverageVerticesTool(PluginHandle plugin)
{
    (void)plugin;
    registeredTool = 0;
}
