// rkhost: load a plug-in, load a model, select, run a tool, undo and redo,
// save, look.
#include "help.h"
#include "isolation.h"
#include "output_file.h"
#include "printable.h"
#include "rkhost.h"

#include <cerrno>
#include <cstring>
#include <new>

// Sends the command line to a command and turns the result into an exit status. main sets up
// standard output and the cleanup of outputs, hands the arguments to TakeChildArguments, runs
// RunCommand, then has CheckStandardOutput confirm that the printed text got out. The other
// functions are shared steps for code that runs plug-ins, such as starting one or collecting its
// breaches. SetActivity keeps the current step in a static buffer, which ReportOutOfMemory prints
// when memory runs out.
std::string DefaultPluginPath()
{
#if defined(_WIN32)
    return std::string(rksProgramFolder()) + "average_vertices.dll";
#else
    return std::string(rksProgramFolder()) + "average_vertices.so";
#endif
}

// On failure *plugin is null and *error holds the reason. On success the caller owns the handle
// and, as FinishRun does, exits the plug-in before unloading it.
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
        if (rksPluginVersionChecked(*plugin) == 0)
            *error += "; its version check refused it: this host speaks interface version " +
                      std::to_string(RKHOST_INTERFACE_VERSION) + " (rkpVersion " + std::to_string(RKHOST_INTERFACE_VERSION) +
                      ".x.y), and the plug-in gave rkpVersion \"" + PrintableText(rksPluginString(*plugin, RKS_VERSION)) + "\"";
        rksUnloadPlugin(*plugin);
        *plugin = nullptr;
        return false;
    }
    return true;
}

bool TakePluginArguments(const char* command, int argc, char** argv, double* timeout,
                         std::vector<std::string>* positional)
{
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--timeout") == 0) {
            if (i + 1 >= argc || !ParseTimeout(argv[i + 1], timeout)) {
                std::fprintf(stderr, "rkhost %s: --timeout needs a number of seconds above 0\n", command);
                return false;
            }
            // Steps over the value: in "--timeout 5 a.so" the 5 is not taken for a path.
            ++i;
        } else {
            positional->push_back(argv[i]);
        }
    }
    // Exactly one argument has to remain, so the caller passes in an empty list; "a.so b.so" makes
    // 2 and prints the usage.
    if (positional->size() != 1) {
        PrintUsage(command, stderr);
        return false;
    }
    return true;
}

// *shown is the caller's count of messages already printed. Kept between calls, it makes each call
// print just what came since: with 2 shown and 3 held, message 2 alone.
void PrintMessages(int* shown, FILE* out)
{
    for (; *shown < rksMessageCount(); ++*shown) {
        int kind = 0;
        const char* text = rksMessage(*shown, &kind);
        std::fprintf(out, "%s: %s\n", kind == RKS_ERROR ? "error" : "status", PrintableText(text).c_str());
    }
}

// Empties the host's list once it is copied, so breaches made later, such as during rksExitPlugin,
// come back from the next call without the earlier ones.
std::vector<std::string> TakeBreaches()
{
    std::vector<std::string> all;
    for (int i = 0; i < rksBreachCount(); ++i)
        all.emplace_back(rksBreach(i));
    rksClearBreaches();
    return all;
}

static char activity[512] = "starting";

void SetActivity(const char* doing, const std::string& what)
{
    // Cut to 511 characters and the terminator; printing a fixed buffer needs no new string when
    // memory has run out.
    std::snprintf(activity, sizeof activity, "%s %s", doing, PrintableText(what).c_str());
}

int CheckStandardOutput(int status)
{
    errno = 0;
    int failure = std::fflush(stdout) != 0 ? errno : 0;
    if (failure == 0 && std::ferror(stdout)) {
        // A line written earlier failed and its reason is gone: one more
        // write shows it.
        std::clearerr(stdout);
        errno = 0;
        if (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
            failure = errno;
        // The extra write went through or left no reason, yet earlier text was lost: still a
        // failure.
        if (failure == 0)
            failure = EIO;
    }
    if (failure == 0)
        return status;
    std::fprintf(stderr, "rkhost: standard output cannot be written: %s\n", std::strerror(failure));
    std::clearerr(stdout);
    // Only a success is downgraded; a status such as EXIT_BREACH says more and stays.
    return status == EXIT_RAN ? EXIT_INPUT : status;
}

void ReportOutOfMemory()
{
    DiscardLiveOutputs();
    std::fprintf(stderr, "rkhost: out of memory while %s; no output was changed\n", activity);
}

static int RunCommand(int argc, char** argv);

// Every command: out of memory is one line and its own exit status, with
// no temporary left; a failure to write standard output is an error.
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
    InstallOutputCleanup();
    int status;
    try {
        if (!TakeChildArguments(&argc, &argv)) {
            std::fprintf(stderr, "rkhost: malformed arguments for a child process\n");
            return EXIT_INPUT;
        }
        status = RunCommand(argc, argv);
    } catch (const std::bad_alloc&) {
        ReportOutOfMemory();
        return EXIT_NO_MEMORY;
    }
    return CheckStandardOutput(status);
}

static int RunCommand(int argc, char** argv)
{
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
        // An unknown topic gets the general help and still counts as success.
        if (!PrintHelp(argc > 2 ? argv[2] : nullptr, stdout))
            PrintHelp(nullptr, stdout);
        return EXIT_RAN;
    }
    // "rkhost apply ... --help": the command's help, whatever else is given.
    if (AsksForHelp(argc - 2, argv + 2) && PrintHelp(command, stdout))
        return EXIT_RAN;
    // argc is at least 2 here, so the count passed on cannot be negative.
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
