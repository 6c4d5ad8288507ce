// rkhost demo: a small textured model, a few vertices across several
// polygons, "Average Vertices", then an undo and a redo.
#include "help.h"
#include "job.h"
#include "output_file.h"
#include "rkhost.h"

#include <cstring>

// A 4x4 sheet of quads on z = 0 whose u,v follow x and y, and a tilted
// untextured strip beside it.
static ObjModel DemoModel()
{
    const int n = 4;
    ObjModel m;
    m.groups = {"sheet", "strip"};
    m.materialNames = {"checker"};
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            m.positions.insert(m.positions.end(), {(double)i, (double)j, 0.0});
            m.texcoords.insert(m.texcoords.end(), {(double)i / n, (double)j / n});
        }
    auto at = [](int i, int j) { return j * (n + 1) + i; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            m.faces.push_back(ObjFace{0, 0, 0, (int)m.corners.size(), 4});
            for (int c : {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)})
                m.corners.push_back(ObjCorner{c, c, -1});
        }
    const int base = (int)(m.positions.size() / 3);
    for (int j = 0; j <= n; ++j)
        m.positions.insert(m.positions.end(), {(double)n + 1.0, (double)j, 0.5});
    for (int j = 0; j < n; ++j) {
        m.faces.push_back(ObjFace{1, -1, -1, (int)m.corners.size(), 4});
        for (int c : {at(n, j), base + j, base + j + 1, at(n, j + 1)})
            m.corners.push_back(ObjCorner{c, -1, -1});
    }
    return m;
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
    job.model = DemoModel();
    // Positions (1,1), (3,1), (2,3) and (4,2): each shared by the quads
    // around it; (4,2) also by the untextured strip.
    job.selections = {{false, "7,9,18,15"}};
    job.steps = {"undo", "redo"};
    job.outputModel = folder + "demo_result.obj";
    job.outputPicture = folder + "demo_before_after.png";
    job.describeSelection = true;
    std::string error;
    if (!CheckOutputPaths(std::string(), {{"--out-dir", job.outputModel}, {"--out-dir", job.outputPicture}}, &error)) {
        std::fprintf(stderr, "rkhost demo: %s\n", error.c_str());
        return EXIT_INPUT;
    }
    std::printf("The demo model: a 4x4 sheet of textured quads (u,v follow x and y) and an untextured strip.\n"
                "Selected: every vertex record at positions (1,1,0), (3,1,0), (2,3,0) and (4,2,0).\n");
    return RunJob(job, stdout);
}
