// rkhost info PLUGIN: who the plug-in is and what it registers.
#include "help.h"
#include "isolation.h"
#include "printable.h"
#include "rkhost.h"

#include <cstring>

// Every string from outside (the path, the plug-in's) on one line, escaped.
static std::string Shown(const char* text)
{
    // Null becomes an empty text, so a string the plug-in does not give leaves its field blank.
    return PrintableText(text != nullptr ? text : "");
}

// Runs in the child: the plug-in's code runs here.
static int ShowPlugin(const std::string& path)
{
    char error[1024] = "";
    PluginHandle plugin = rksLoadPlugin(path.c_str(), error, sizeof error);
    // Nothing was loaded, so there is nothing to exit or unload, and the reason goes to standard
    // error.
    if (plugin == nullptr) {
        std::fprintf(stderr, "rkhost: %s\n", Shown(error).c_str());
        return EXIT_INPUT;
    }
    std::printf("%s\n", Shown(path.c_str()).c_str());
    std::printf("  vendor        %s\n", Shown(rksPluginString(plugin, RKS_VENDOR)).c_str());
    std::printf("  name          %s\n", Shown(rksPluginString(plugin, RKS_ID_STRING)).c_str());
    std::printf("  UUID          %s\n", Shown(rksPluginString(plugin, RKS_UUID_STRING)).c_str());
    std::printf("  version       %s\n", Shown(rksPluginString(plugin, RKS_VERSION)).c_str());
    int started = rksInitPlugin(plugin);
    // Read after rkpInit has run: 0 means refused, a negative value that the plug-in never asked,
    // and a positive one passed.
    int checked = rksPluginVersionChecked(plugin);
    if (checked == 0)
        std::printf("  version check refused: this host speaks interface version %d (rkpVersion %d.x.y); the plug-in "
                    "gave rkpVersion \"%s\"\n",
                    RKHOST_INTERFACE_VERSION, RKHOST_INTERFACE_VERSION, PrintableText(rksPluginString(plugin, RKS_VERSION), true).c_str());
    else
        std::printf("  version check %s\n", checked < 0 ? "not asked for" : "passed");
    std::printf("  rkpInit       returned %d\n", started);
    const char* help = rksPluginHelpFile(plugin);
    std::printf("  help file     %s\n", help ? Shown(help).c_str() : "(none)");
    int tools = rksToolCount(plugin);
    std::printf("  tools         %d\n", tools);
    for (int t = 0; t < tools; ++t) {
        ToolHandle tool = rksTool(plugin, t);
        std::printf("  tool \"%s\"\n", PrintableText(rksToolName(tool), true).c_str());
        for (int i = 0; i < rksToolTagCount(tool); ++i) {
            // Reset for each tag. If it stays null, the tag holds no string, and its value is
            // tried as a pixmap next.
            const char* value = nullptr;
            const char* tag = rksToolTag(tool, i, &value);
            int w = 0, h = 0, bits = 0;
            if (value != nullptr)
                std::printf("    %-16s %s\n", Shown(tag).c_str(), Shown(value).c_str());
            else if (rksPixmapInfo(rksToolTagPixmap(tool, i), &w, &h, &bits))
                std::printf("    %-16s bitmap, %d x %d, %d bits per pixel\n", Shown(tag).c_str(), w, h, bits);
            else
                std::printf("    %-16s (not a string or a bitmap)\n", Shown(tag).c_str());
        }
    }
    // rkpExit is called only after an rkpInit that returned nonzero.
    if (started)
        rksExitPlugin(plugin);
    // Taken after the exit call, so that breaches seen during it are listed too.
    std::vector<std::string> breaches = TakeBreaches();
    for (const std::string& b : breaches)
        std::printf("breach: %s\n", Shown(b.c_str()).c_str());
    rksUnloadPlugin(plugin);
    // A refused version or a failed start does not change the status; only breaches do. The list
    // is the function's own, so it can still be read after the unload.
    return breaches.empty() ? EXIT_RAN : EXIT_BREACH;
}

int RunInfo(int argc, char** argv)
{
    double timeout = DEFAULT_TIMEOUT;
    std::vector<std::string> positional;
    if (!TakePluginArguments("info", argc, argv, &timeout, &positional))
        return EXIT_INPUT;
    const std::string path = positional[0];
    // The lambda takes path by reference, which holds because path lives until RunInfo returns.
    ChildEnd end = RunIsolated(0, timeout, [&] { return ShowPlugin(path); });
    // A clean end passes on the status ShowPlugin returned. Otherwise there is none to use: the
    // verdict is printed and the end counts as a breach.
    if (end.clean)
        return end.status;
    std::printf("rkhost: %s: %s\n", Shown(path.c_str()).c_str(), end.verdict.c_str());
    std::fflush(stdout);
    return EXIT_BREACH;
}
