// rkhost demo: a small textured model, a few vertices across several
// polygons, "Average Vertices", then an undo and a redo.
#include "help.h"
#include "isolation.h"
#include "job.h"
#include "output_file.h"
#include "rkhost.h"

#include <cstring>

// A 4x4 sheet of quads on z = 0 whose u,v follow x and y, and a tilted
// untextured strip beside it, as an OBJ text: the written model is that
// text with what the run changed.
static std::string DemoText()
{
    const int n = 4;
    std::string text = "# rkhost demo model\n";
    char line[96];
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            std::snprintf(line, sizeof line, "v %d %d 0\nvt %g %g\n", i, j, (double)i / n, (double)j / n);
            text += line;
        }
    for (int j = 0; j <= n; ++j) {
        std::snprintf(line, sizeof line, "v %d %d 0.5\n", n + 1, j);
        text += line;
    }
    auto at = [](int i, int j) { return j * (n + 1) + i + 1; };
    text += "g sheet\nusemtl checker\n";
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            text += "f";
            for (int c : {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)}) {
                std::snprintf(line, sizeof line, " %d/%d", c, c);
                text += line;
            }
            text += "\n";
        }
    text += "g strip\n";
    const int base = (n + 1) * (n + 1) + 1;
    for (int j = 0; j < n; ++j) {
        std::snprintf(line, sizeof line, "f %d %d %d %d\n", at(n, j), base + j, base + j + 1, at(n, j + 1));
        text += line;
    }
    return text;
}

int RunDemo(int argc, char** argv)
{
    std::string folder = ".";
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out-dir") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else {
            std::fprintf(stderr, "rkhost demo: %s\n", std::strcmp(argv[i], "--out-dir") == 0 ? "--out-dir needs a folder"
                                                                                       : "unknown argument");
            PrintUsage("demo", stderr);
            return EXIT_INPUT;
        }
    }
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += '/';

    Job job;
    job.pluginPath = DefaultPluginPath();
    job.modelPath = "demo model";
    ObjReadOptions noLibraries;
    noLibraries.readMaterials = false;
    std::string error;
    if (!ReadObjText(job.modelPath, DemoText(), &job.model, &error, noLibraries)) {
        std::fprintf(stderr, "rkhost demo: %s\n", error.c_str());
        return EXIT_INPUT;
    }
    // Positions (1,1), (3,1), (2,3) and (4,2): each shared by the quads
    // around it; (4,2) also by the untextured strip.
    job.selections = {{false, "7,9,18,15"}};
    job.steps = {"undo", "redo"};
    job.outputModel = folder + "demo_result.obj";
    job.outputPicture = folder + "demo_before_after.png";
    job.describeSelection = true;
    if (!CheckOutputPaths(std::string(), {{"--out-dir", job.outputModel}, {"--out-dir", job.outputPicture}}, &error)) {
        std::fprintf(stderr, "rkhost demo: %s\n", error.c_str());
        return EXIT_INPUT;
    }
    // A child rkhost.exe runs the command again: the parent has said this.
    if (ChildTask() < 0)
        std::printf("The demo model: a 4x4 sheet of textured quads (u,v follow x and y) and an untextured strip.\n"
                    "Selected: every vertex record at positions (1,1,0), (3,1,0), (2,3,0) and (4,2,0).\n");
    return RunJob(job, stdout);
}
