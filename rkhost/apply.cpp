// rkhost apply PLUGIN MODEL.obj --select LIST [--select-face LIST]
//   [--tool NAME] [--steps undo,redo,...] [-o OUT.obj] [--picture OUT.png]
//   [--report OUT.json]
#include "help.h"
#include "isolation.h"
#include "job.h"
#include "output_file.h"
#include "rkhost.h"

#include <chrono>
#include <cstring>

static int UsageError(const std::string& why)
{
    std::fprintf(stderr, "rkhost apply: %s\n", why.c_str());
    PrintUsage("apply", stderr);
    return EXIT_INPUT;
}

int RunApply(int argc, char** argv)
{
    Job job;
    std::vector<std::string> positional;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--select" || arg == "--select-face") {
            if (!value(&text))
                return UsageError(arg + " needs a list, as in 2,3,7-9");
            job.selections.push_back(SelectOption{arg == "--select-face", text});
        } else if (arg == "--tool") {
            if (!value(&job.tool))
                return UsageError("--tool needs a name");
        } else if (arg == "--steps") {
            if (!value(&text))
                return UsageError("--steps needs a list, as in undo,redo");
            size_t pos = 0;
            while (true) {
                size_t comma = text.find(',', pos);
                std::string step = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                if (step != "undo" && step != "redo")
                    return UsageError("--steps: \"" + step + "\" is not undo or redo");
                job.steps.push_back(step);
                if (comma == std::string::npos)
                    break;
                pos = comma + 1;
            }
        } else if (arg == "-o") {
            if (!value(&job.outputModel))
                return UsageError("-o needs a file name");
        } else if (arg == "--picture") {
            if (!value(&job.outputPicture))
                return UsageError("--picture needs a file name");
        } else if (arg == "--timeout") {
            if (!value(&text) || !ParseTimeout(text.c_str(), &job.timeout))
                return UsageError("--timeout needs a number of seconds above 0");
        } else if (arg == "--report") {
            if (!value(&job.outputReport))
                return UsageError("--report needs a file name");
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return UsageError("it takes a plug-in and a model");
    if (job.selections.empty())
        return UsageError("--select or --select-face is needed");
    job.pluginPath = positional[0];
    job.modelPath = positional[1];

    std::string error;
    if (!CheckOutputPaths(job.modelPath,
                          {{"-o", job.outputModel}, {"--picture", job.outputPicture}, {"--report", job.outputReport}}, &error)) {
        std::fprintf(stderr, "rkhost apply: %s\n", error.c_str());
        return EXIT_INPUT;
    }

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
