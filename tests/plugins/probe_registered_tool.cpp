// One export more than the plug-in has, so that a test can read the tool
// unit's registeredTool from outside the module.
#include "tool.h"

extern "C" RKP_EXPORT ToolHandle* RK_CALL rkpProbeRegisteredTool(void)
{
    return &registeredTool;
}
