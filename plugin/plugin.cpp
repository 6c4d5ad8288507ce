// The plug-in unit: who the plug-in is, and its two entry points.
#include "rkapi.h"
#include "tool.h"
#include "rk_version.h"

extern "C" {

// Exports the plug-in's identity as data and two entry points: rkpInit loads the resource module
// and passes it to the tool's initialisation, and rkpExit takes the tool down before unloading
// that same module.
RKP_EXPORT const char* rkpVendor = "Rakvel, Inc.";
RKP_EXPORT const char* rkpIDString = "Average Vertices";
RKP_EXPORT const char* rkpUUIDString = "5f0c2a7e-93d1-4b8e-a6f4-2d17c0e9b358";
RKP_EXPORT const char* rkpVersion = RK_PLUGIN_VERSION;

}

static ResourceHandle pluginResource;

extern "C" RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void* arg2, void* arg3)
{
    // A refused version returns 0 before anything is loaded or registered.
    if (!rkPluginIsVersionValid(plugin))
        return 0;
    pluginResource = rkLoadResource(rkGetModuleHandle(plugin));
    rkRegisterHelpFile(plugin, "rkvarnex.hlp");
    return InitAverageVerticesTool(plugin, pluginResource, arg2, arg3);
}

extern "C" RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
    ExitAverageVerticesTool(plugin);
    rkUnregisterAllTools(plugin);
    rkUnloadResource(pluginResource);
}
