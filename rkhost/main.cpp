// rkhost: load a plug-in, load a model, select, run a tool, undo and redo,
// save, look.
#include "rkhost.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

std::string ProgramFolder()
{
    char path[4096];
#if defined(_WIN32)
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n < sizeof path ? n : 0);
    size_t slash = p.find_last_of("\\/");
#else
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? (size_t)n : 0);
    size_t slash = p.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string DefaultPluginPath()
{
#if defined(_WIN32)
    return ProgramFolder() + "average_vertices.dll";
#else
    return ProgramFolder() + "average_vertices.so";
#endif
}

static void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: rkhost demo [--out-dir DIR]\n");
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        Usage(stderr);
        return 2;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "demo") == 0)
        return RunDemo(argc - 2, argv + 2);
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "help") == 0) {
        Usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "rkhost: unknown command \"%s\"\n", command);
    Usage(stderr);
    return 2;
}
