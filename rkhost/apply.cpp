// rkhost apply PLUGIN MODEL.obj --select LIST [--select-face LIST]
//   [--tool NAME] [--steps undo,redo,...] [-o OUT.obj] [--picture OUT.png]
//   [--report OUT.json] [--timeout SECONDS]
#include "help.h"
#include "input_file.h"
#include "isolation.h"
#include "job.h"
#include "options.h"
#include "output_file.h"
#include "printable.h"
#include "rkhost.h"

#include <chrono>
#include <cstring>
#include <sys/stat.h>

// Turns the command line of apply into a Job and hands it to RunJob. RunApply checks the options,
// the two positional arguments, the selections and the output paths before it reads the model, so
// a mistake there is reported without waiting for a large file. Mistakes of usage go through
// UsageError, which also prints the usage text; a swapped pair of files, a bad output path and an
// unreadable model print only their reason. Each of these returns EXIT_INPUT.
static int UsageError(const std::string& why)
{
    std::fprintf(stderr, "rkhost apply: %s\n", why.c_str());
    PrintUsage("apply", stderr);
    return EXIT_INPUT;
}

// Whether path is a file that begins as a module does (ELF, or the MZ of
// a PE file). Only a regular file is opened: a FIFO would block.
static bool LooksLikeModule(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !NotAFileKind((int)info.st_mode).empty())
        return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char head[4] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. ELF needs all four bytes, MZ only two, so n is tested with each.
    return (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == 'M' && head[1] == 'Z');
}

// --steps undo,redo: false with the reason.
static bool TakeSteps(const std::string& text, std::vector<std::string>* steps, std::string* error)
{
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        // With "undo,redo" the first comma is at 4, giving "undo" and pos 5; the second search
        // finds none and takes the rest. An empty text or a trailing comma gives an empty step,
        // which is refused.
        std::string step = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (step != "undo" && step != "redo") {
            *error = "--steps: \"" + step + "\" is not undo or redo";
            return false;
        }
        steps->push_back(step);
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

int RunApply(int argc, char** argv)
{
    static const std::vector<OptionRule> RULES = {
        {"--select", true}, {"--select-face", true}, {"--tool", false},   {"--steps", false},
        {"-o", false},      {"--picture", false},    {"--report", false}, {"--timeout", false},
    };
    Job job;
    std::vector<GivenOption> options;
    std::vector<std::string> positional;
    std::string error;
    if (!ParseOptions(argc, argv, RULES, &options, &positional, &error))
        return UsageError(error);
    // A --steps or --timeout value that parses well makes its condition false, and the later tests
    // then fail on the name, so the loop just goes on.
    for (const GivenOption& o : options) {
        if (o.name == "--select" || o.name == "--select-face")
            job.selections.push_back(SelectOption{o.name == "--select-face", o.value});
        else if (o.name == "--tool")
            job.tool = o.value;
        else if (o.name == "--steps" && !TakeSteps(o.value, &job.steps, &error))
            return UsageError(error);
        else if (o.name == "-o")
            job.outputModel = o.value;
        else if (o.name == "--picture")
            job.outputPicture = o.value;
        else if (o.name == "--report")
            job.outputReport = o.value;
        else if (o.name == "--timeout" && !ParseTimeout(o.value.c_str(), &job.timeout))
            return UsageError("--timeout needs a number of seconds above 0");
    }
    if (positional.size() != 2)
        return UsageError("it takes a plug-in and a model");
    if (job.selections.empty())
        return UsageError("--select or --select-face is needed");
    job.pluginPath = positional[0];
    job.modelPath = positional[1];
    // Both tests are needed to tell a swap: two modules, or two files that are not modules, pass
    // here and are left to the steps that open them.
    if (LooksLikeModule(job.modelPath) && !LooksLikeModule(job.pluginPath)) {
        std::fprintf(stderr, "rkhost apply: %s is an OBJ model and %s a module: PLUGIN comes first, as in "
                             "rkhost apply PLUGIN MODEL.obj\n",
                     PrintableText(job.pluginPath).c_str(), PrintableText(job.modelPath).c_str());
        return EXIT_INPUT;
    }

    if (!CheckOutputPaths(job.modelPath,
                          {{"-o", job.outputModel}, {"--picture", job.outputPicture}, {"--report", job.outputReport}}, &error)) {
        std::fprintf(stderr, "rkhost apply: %s\n", error.c_str());
        return EXIT_INPUT;
    }

    // A steady clock, so that setting the system time cannot distort loadSeconds. The span covers
    // the reading and the printing of its warnings.
    auto start = std::chrono::steady_clock::now();
    SetActivity("reading", job.modelPath);
    if (!ReadObj(job.modelPath, &job.model, &error)) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        return EXIT_INPUT;
    }
    // A child rkhost.exe reads the model again: the parent has warned.
    if (ChildTask() < 0)
        for (const std::string& warning : job.model.warnings)
            std::fprintf(stderr, "rkhost: warning: %s\n", warning.c_str());
    job.loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return RunJob(job, stdout);
}
