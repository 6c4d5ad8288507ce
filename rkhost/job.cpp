// Running a job: select, start the tool, perform the host steps, write.
#include "job.h"
#include "output_file.h"
#include "picture.h"
#include "printable.h"
#include "rkhost.h"

#include <chrono>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The selection in option order: a position selects every vertex record
// that uses it, face by face, corner by corner.
bool BuildSelection(const Job& job, const ModelRecords& records, std::vector<RecordHandle>* chosen, std::string* error)
{
    const ObjModel& m = job.model;
    const int positions = (int)(m.positions.size() / 3);
    // Corners by position, in file order.
    std::vector<int> start((size_t)positions + 1, 0), users(m.corners.size());
    for (const ObjCorner& c : m.corners)
        ++start[(size_t)c.position + 1];
    for (size_t i = 1; i < start.size(); ++i)
        start[i] += start[i - 1];
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (size_t c = 0; c < m.corners.size(); ++c)
        users[(size_t)fill[(size_t)m.corners[c].position]++] = (int)c;

    for (const SelectOption& option : job.selections) {
        std::vector<int> indices;
        std::string why;
        int limit = option.faces ? (int)m.faces.size() : positions;
        if (!ParseIndexList(option.list, limit, &indices, &why)) {
            *error = job.modelPath + ": " + (option.faces ? "--select-face " : "--select ") + option.list + ": " + why;
            return false;
        }
        for (int index : indices) {
            if (option.faces) {
                chosen->push_back(records.polygons[(size_t)index - 1]);
                continue;
            }
            for (int u = start[(size_t)index - 1]; u < start[(size_t)index]; ++u)
                chosen->push_back(records.corners[(size_t)users[(size_t)u]]);
        }
    }
    return true;
}

// One line per run of records with the same values.
void PrintVertices(FILE* out, const char* title, const std::vector<RecordHandle>& vertices)
{
    std::fprintf(out, "%s\n", title);
    std::string last;
    int repeat = 0;
    auto flush = [&] {
        if (repeat > 0)
            std::fprintf(out, "  %2d x %s\n", repeat, last.c_str());
    };
    for (RecordHandle v : vertices) {
        if (rkGetCode(v) != CODE_VERTEX)
            continue;
        Coord3d p;
        TexCoord t;
        rksVertexValues(v, &p, &t);
        char line[160];
        std::snprintf(line, sizeof line, "(%.4f, %.4f, %.4f)  u,v (%.4f, %.4f)%s", p.x, p.y, p.z, t.u, t.v,
                      rksPolygonTexture(rkGetParent(v)) < 0 ? "  untextured" : "");
        if (line == last) {
            ++repeat;
            continue;
        }
        flush();
        last = line;
        repeat = 1;
    }
    flush();
}

struct StepTime {
    std::string step;
    double seconds;
    bool done;
};

bool WriteReport(const Job& job, int selected, double runSeconds, const std::vector<StepTime>& steps,
                 const std::vector<std::string>& breaches, int status, std::string* error)
{
    OutputFile out;
    if (!OpenOutput(job.outputReport, &out, error))
        return false;
    FILE* f = out.file;
    std::fprintf(f, "{\n  \"plugin\": %s,\n  \"model\": %s,\n  \"tool\": %s,\n  \"selected\": %d,\n",
                 JsonString(job.pluginPath).c_str(), JsonString(job.modelPath).c_str(), JsonString(job.tool).c_str(),
                 selected);
    std::fprintf(f, "  \"messages\": [");
    for (int i = 0; i < rksMessageCount(); ++i) {
        int kind = 0;
        const char* text = rksMessage(i, &kind);
        std::fprintf(f, "%s\n    {\"kind\": \"%s\", \"text\": %s}", i ? "," : "", kind == RKS_ERROR ? "error" : "status",
                     JsonString(text).c_str());
    }
    std::fprintf(f, "%s],\n  \"breaches\": [", rksMessageCount() ? "\n  " : "");
    for (size_t i = 0; i < breaches.size(); ++i)
        std::fprintf(f, "%s\n    %s", i ? "," : "", JsonString(breaches[i]).c_str());
    std::fprintf(f, "%s],\n  \"seconds\": {\n    \"load\": %.6f,\n    \"run\": %.6f,\n    \"steps\": [",
                 breaches.empty() ? "" : "\n  ", job.loadSeconds, runSeconds);
    for (size_t i = 0; i < steps.size(); ++i)
        std::fprintf(f, "%s\n      {\"step\": %s, \"done\": %s, \"seconds\": %.6f}", i ? "," : "",
                     JsonString(steps[i].step).c_str(), steps[i].done ? "true" : "false", steps[i].seconds);
    std::fprintf(f, "%s]\n  },\n  \"exit\": %d\n}\n", steps.empty() ? "" : "\n    ", status);
    return CommitOutput(&out, error);
}

} // namespace

int RunJob(Job& job, FILE* out)
{
    std::string error;
    PluginHandle plugin = nullptr;
    auto loadStart = std::chrono::steady_clock::now();
    if (!StartPlugin(job.pluginPath, &plugin, &error)) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        return EXIT_INPUT;
    }
    job.loadSeconds += SecondsSince(loadStart);
    ToolHandle tool = rksFindTool(plugin, job.tool.c_str());
    if (tool == nullptr) {
        std::fprintf(stderr, "rkhost: %s: has no tool named \"%s\"\n", job.pluginPath.c_str(), job.tool.c_str());
        rksExitPlugin(plugin);
        rksUnloadPlugin(plugin);
        return EXIT_INPUT;
    }

    loadStart = std::chrono::steady_clock::now();
    SetActivity("building the database of", job.modelPath);
    ModelRecords records = BuildDatabase(job.model);
    job.loadSeconds += SecondsSince(loadStart);
    std::vector<RecordHandle> chosen;
    if (!BuildSelection(job, records, &chosen, &error)) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        rksCloseDatabase(records.db);
        rksExitPlugin(plugin);
        rksUnloadPlugin(plugin);
        return EXIT_INPUT;
    }
    for (RecordHandle r : chosen)
        rksSelect(records.db, r);
    const int selected = rksSelectionCount(records.db);
    std::fprintf(out, "%s: %d faces, %d positions; %d records selected\n", job.modelPath.c_str(),
                 (int)job.model.faces.size(), (int)(job.model.positions.size() / 3), selected);

    bool picture = !job.outputPicture.empty();
    PictureModel before;
    if (picture)
        before = TakePicture(records.polygons, chosen);
    if (job.describeSelection)
        PrintVertices(out, "Before:", chosen);

    int shown = 0;
    SetActivity("running the tool on", job.modelPath);
    auto runStart = std::chrono::steady_clock::now();
    rksStartTool(tool, records.db, nullptr);
    double runSeconds = SecondsSince(runStart);
    std::fprintf(out, "Ran \"%s\":\n", job.tool.c_str());
    PrintMessages(&shown, out);
    if (job.describeSelection)
        PrintVertices(out, "After the run:", chosen);
    bool toolError = false;
    for (int i = 0; i < rksMessageCount(); ++i) {
        int kind = 0;
        rksMessage(i, &kind);
        toolError = toolError || kind == RKS_ERROR;
    }

    std::vector<StepTime> steps;
    for (const std::string& step : job.steps) {
        auto stepStart = std::chrono::steady_clock::now();
        bool done = step == "undo" ? rksUndo(records.db) != 0 : rksRedo(records.db) != 0;
        steps.push_back(StepTime{step, SecondsSince(stepStart), done});
        std::fprintf(out, "%s: %s\n", step.c_str(), done ? "done" : step == "undo" ? "nothing to undo" : "nothing to redo");
        PrintMessages(&shown, out);
        if (job.describeSelection && done)
            PrintVertices(out, step == "undo" ? "After undo:" : "After redo:", chosen);
    }

    // Written before the host lets go of the model; nothing when the tool
    // failed or broke the contract.
    std::vector<std::string> breaches = TakeBreaches();
    bool wrote = true;
    if (!toolError && breaches.empty()) {
        if (!job.outputModel.empty()) {
            SetActivity("writing", job.outputModel);
            wrote = WriteObj(job.outputModel, job.model, records, &error);
            if (wrote)
                std::fprintf(out, "Wrote the model to %s\n", job.outputModel.c_str());
        }
        if (wrote && picture) {
            PictureModel after = TakePicture(records.polygons, chosen);
            std::string caption = "after";
            int kind = 0;
            if (rksMessageCount() > 0)
                caption += std::string(": ") + rksMessage(0, &kind);
            SetActivity("writing", job.outputPicture);
            wrote = WriteBeforeAfterPng(job.outputPicture, before, after, caption, &error);
            if (wrote)
                std::fprintf(out, "Wrote the before/after picture to %s\n", job.outputPicture.c_str());
        }
    }

    rksCloseDatabase(records.db);
    rksExitPlugin(plugin);
    std::vector<std::string> later = TakeBreaches();
    breaches.insert(breaches.end(), later.begin(), later.end());
    for (const std::string& b : breaches)
        std::fprintf(out, "breach: %s\n", PrintableText(b).c_str());
    if (breaches.empty())
        std::fprintf(out, "The strict host saw no breach of the contract.\n");

    int status = !breaches.empty() ? EXIT_BREACH : toolError ? EXIT_TOOL_ERROR : EXIT_RAN;
    if (!wrote) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        status = EXIT_INPUT;
    }
    if (!job.outputReport.empty() && status != EXIT_TOOL_ERROR) {
        SetActivity("writing", job.outputReport);
        if (!WriteReport(job, selected, runSeconds, steps, breaches, status, &error)) {
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            status = EXIT_INPUT;
        } else {
            std::fprintf(out, "Wrote the report to %s\n", job.outputReport.c_str());
        }
    }
    rksUnloadPlugin(plugin);
    return status;
}
