// rkhost: load a plug-in, load a model, select, run a tool, undo and redo,
// save, look.
#include "isolation.h"
#include "rkhost.h"

#include <cstring>

std::string DefaultPluginPath()
{
#if defined(_WIN32)
    return std::string(rksProgramFolder()) + "average_vertices.dll";
#else
    return std::string(rksProgramFolder()) + "average_vertices.so";
#endif
}

bool StartPlugin(const std::string& path, PluginHandle* plugin, std::string* error)
{
    char text[1024] = "";
    *plugin = rksLoadPlugin(path.c_str(), text, sizeof text);
    if (*plugin == nullptr) {
        *error = text;
        return false;
    }
    if (!rksInitPlugin(*plugin)) {
        *error = path + ": rkpInit returned 0: the plug-in did not start";
        rksUnloadPlugin(*plugin);
        *plugin = nullptr;
        return false;
    }
    return true;
}

void PrintMessages(int* shown, FILE* out)
{
    for (; *shown < rksMessageCount(); ++*shown) {
        int kind = 0;
        const char* text = rksMessage(*shown, &kind);
        std::fprintf(out, "%s: %s\n", kind == RKS_ERROR ? "error" : "status", text);
    }
}

std::vector<std::string> TakeBreaches()
{
    std::vector<std::string> all;
    for (int i = 0; i < rksBreachCount(); ++i)
        all.emplace_back(rksBreach(i));
    rksClearBreaches();
    return all;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

static void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage:\n"
                 "  rkhost demo [--out-dir DIR]\n"
                 "  rkhost info PLUGIN [--timeout SECONDS]\n"
                 "  rkhost apply PLUGIN MODEL.obj --select LIST [--select-face LIST] [--tool NAME]\n"
                 "               [--steps undo,redo,...] [-o OUT.obj] [--picture OUT.png] [--report OUT.json]\n"
                 "               [--timeout SECONDS]\n"
                 "  rkhost validate PLUGIN [--timeout SECONDS]\n"
                 "LIST: 1-based indices and ranges, as in 2,3,7-9\n");
}

int main(int argc, char** argv)
{
    // Each line out as it is written, so that nothing is lost when a
    // child ends badly or the output goes to a file. The Windows C runtime
    // has no line buffering.
#if defined(_WIN32)
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
    if (!TakeChildArguments(&argc, &argv)) {
        std::fprintf(stderr, "rkhost: malformed arguments for a child process\n");
        return EXIT_INPUT;
    }
    if (argc < 2) {
        Usage(stderr);
        return EXIT_INPUT;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "demo") == 0)
        return RunDemo(argc - 2, argv + 2);
    if (std::strcmp(command, "apply") == 0)
        return RunApply(argc - 2, argv + 2);
    if (std::strcmp(command, "info") == 0)
        return RunInfo(argc - 2, argv + 2);
    if (std::strcmp(command, "validate") == 0)
        return RunValidate(argc - 2, argv + 2);
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "help") == 0) {
        Usage(stdout);
        return EXIT_RAN;
    }
    std::fprintf(stderr, "rkhost: unknown command \"%s\"\n", command);
    Usage(stderr);
    return EXIT_INPUT;
}
