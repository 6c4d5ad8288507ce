// rkhost: load a plug-in, load a model, select, run a tool, undo and redo,
// save, look.
#include "help.h"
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
        PrintUsage(nullptr, stderr);
        return EXIT_INPUT;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--version") == 0) {
        PrintVersion(stdout);
        return EXIT_RAN;
    }
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 || std::strcmp(command, "help") == 0) {
        if (!PrintHelp(argc > 2 ? argv[2] : nullptr, stdout))
            PrintHelp(nullptr, stdout);
        return EXIT_RAN;
    }
    // "rkhost apply ... --help": the command's help, whatever else is given.
    if (AsksForHelp(argc - 2, argv + 2) && PrintHelp(command, stdout))
        return EXIT_RAN;
    if (std::strcmp(command, "demo") == 0)
        return RunDemo(argc - 2, argv + 2);
    if (std::strcmp(command, "apply") == 0)
        return RunApply(argc - 2, argv + 2);
    if (std::strcmp(command, "info") == 0)
        return RunInfo(argc - 2, argv + 2);
    if (std::strcmp(command, "validate") == 0)
        return RunValidate(argc - 2, argv + 2);
    std::fprintf(stderr, "rkhost: unknown command \"%s\"\n", command);
    PrintUsage(nullptr, stderr);
    return EXIT_INPUT;
}
