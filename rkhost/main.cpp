// rkhost: load a plug-in, load a model, select, run a tool, undo and redo,
// save, look.
#include "output_file.h"
#include "printable.h"
#include "rkhost.h"

#include <cerrno>
#include <cstring>
#include <new>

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
        std::fprintf(out, "%s: %s\n", kind == RKS_ERROR ? "error" : "status", PrintableText(text).c_str());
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
    return JsonQuoted(text);
}

static char activity[512] = "starting";

void SetActivity(const char* doing, const std::string& what)
{
    std::snprintf(activity, sizeof activity, "%s %s", doing, PrintableText(what).c_str());
}

static void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage:\n"
                 "  rkhost demo [--out-dir DIR]\n"
                 "  rkhost info PLUGIN\n"
                 "  rkhost apply PLUGIN MODEL.obj --select LIST [--select-face LIST] [--tool NAME]\n"
                 "               [--steps undo,redo,...] [-o OUT.obj] [--picture OUT.png] [--report OUT.json]\n"
                 "  rkhost validate PLUGIN\n"
                 "LIST: 1-based indices and ranges, as in 2,3,7-9\n");
}

static int RunCommand(int argc, char** argv);

// Every command: out of memory is one line and its own exit status, with
// no temporary left; a failure to write standard output is an error.
int main(int argc, char** argv)
{
    InstallOutputCleanup();
    int status;
    try {
        status = RunCommand(argc, argv);
    } catch (const std::bad_alloc&) {
        DiscardLiveOutputs();
        std::fprintf(stderr, "rkhost: out of memory while %s; no output was changed\n", activity);
        return EXIT_NO_MEMORY;
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "rkhost: standard output cannot be written: %s\n", std::strerror(errno ? errno : EIO));
        return status == EXIT_RAN ? EXIT_INPUT : status;
    }
    return status;
}

static int RunCommand(int argc, char** argv)
{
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
