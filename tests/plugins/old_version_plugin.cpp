// A plug-in built for an older interface: its rkpVersion names another
// major version, so the host refuses it and rkpInit starts nothing.
#include "rkapi.h"

extern "C" {
RKP_EXPORT const char* rkpVendor = "Test Bench";
RKP_EXPORT const char* rkpIDString = "Old Version";
RKP_EXPORT const char* rkpUUIDString = "00000000-0000-4000-8000-0000000000bb";
RKP_EXPORT const char* rkpVersion = "2.7.1";

RKP_EXPORT int RK_CALL rkpInit(PluginHandle plugin, void*, void*)
{
    return rkPluginIsVersionValid(plugin) ? 1 : 0;
}

RKP_EXPORT void RK_CALL rkpExit(PluginHandle plugin)
{
    rkUnregisterAllTools(plugin);
}
}
