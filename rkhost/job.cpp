// Running a job: select, start the tool, perform the host steps, write.
#include "help.h"
#include "job.h"
#include "options.h"
#include "isolation.h"
#include "output_file.h"
#include "picture.h"
#include "printable.h"
#include "rkhost.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The selection in option order: a position selects every vertex record
// that uses it, face by face, corner by corner.
bool BuildSelection(const Job& job, const ModelRecords& records, std::vector<RecordHandle>* chosen,
                    std::string* words, std::string* error)
{
    std::set<int> positionsChosen, facesChosen;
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
            (option.faces ? facesChosen : positionsChosen).insert(index);
            if (option.faces) {
                chosen->push_back(records.polygons[(size_t)index - 1]);
                continue;
            }
            for (int u = start[(size_t)index - 1]; u < start[(size_t)index]; ++u)
                chosen->push_back(records.corners[(size_t)users[(size_t)u]]);
        }
    }
    std::set<RecordHandle> distinct(chosen->begin(), chosen->end());
    int vertices = 0;
    for (RecordHandle r : distinct)
        vertices += rkGetCode(r) == CODE_VERTEX;
    *words = SelectionWords((int)positionsChosen.size(), (int)facesChosen.size(), vertices,
                            (int)distinct.size() - vertices);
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

void WriteReport(FILE* f, const Job& job, int selected, const std::string& selection, double runSeconds, const std::vector<StepTime>& steps,
                 const std::vector<std::string>& breaches, int status)
{
    std::fprintf(f, "{\n  \"plugin\": %s,\n  \"model\": %s,\n  \"tool\": %s,\n  \"selected\": %d,\n",
                 JsonString(job.pluginPath).c_str(), JsonString(job.modelPath).c_str(), JsonString(job.tool).c_str(),
                 selected);
    std::fprintf(f, "  \"selection\": %s,\n", JsonString(selection).c_str());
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
}

// The tool's message and the steps under "after"; each textured face's
// map_Kd image, as its material library named it.
PictureNotes NotesFor(const Job& job)
{
    PictureNotes notes;
    int kind = 0;
    if (rksMessageCount() > 0)
        notes.afterNote = rksMessage(0, &kind);
    for (size_t i = 0; i < job.steps.size(); ++i)
        notes.afterNote += (i ? ", " : "  Steps: ") + job.steps[i];
    const ObjModel& m = job.model;
    for (const ObjFace& face : m.faces) {
        if (face.texture < 0 || face.material < 0 || (size_t)face.material >= m.materialTextures.size() ||
            m.materialTextures[(size_t)face.material].empty() || notes.textureImages.count(face.texture))
            continue;
        notes.textureImages[face.texture] = m.materialTextures[(size_t)face.material];
    }
    return notes;
}

// The outputs of a job: opened by the parent before the child starts,
// filled by the child, committed or discarded by the parent.
enum OutputKind { OUTPUT_MODEL, OUTPUT_PICTURE, OUTPUT_REPORT, OUTPUT_COUNT };

struct Outputs {
    OutputFile files[OUTPUT_COUNT];
    bool wanted[OUTPUT_COUNT] = {};
};

// The child's stream on an output: after a fork the parent's own stream
// (the parent writes nothing to it), on Windows the temporary opened again
// by name. The child closes it with FinishOutput; the parent commits.
bool OpenInChild([[maybe_unused]] OutputFile& out, [[maybe_unused]] std::string* error)
{
#if defined(_WIN32)
    out.file = std::fopen(out.temporary.c_str(), "wb");
    if (out.file == nullptr) {
        *error = PrintableText(out.path) + ": cannot be written: " + std::strerror(errno);
        return false;
    }
#else
    (void)error;
#endif
    return true;
}

// The job's plug-in side, in the child: sends "filled N" for each output
// whose content it wrote.
int RunJobInChild(Job& job, FILE* out, Outputs& outputs)
{
    std::string error;
    PluginHandle plugin = nullptr;
    auto loadStart = std::chrono::steady_clock::now();
    if (!StartPlugin(job.pluginPath, &plugin, &error)) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        std::vector<std::string> breaches = TakeBreaches();
        for (const std::string& b : breaches)
            std::fprintf(out, "breach: %s\n", b.c_str());
        return breaches.empty() ? EXIT_INPUT : EXIT_BREACH;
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
    std::string selection;
    if (!BuildSelection(job, records, &chosen, &selection, &error)) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        rksCloseDatabase(records.db);
        rksExitPlugin(plugin);
        rksUnloadPlugin(plugin);
        return EXIT_INPUT;
    }
    for (RecordHandle r : chosen)
        rksSelect(records.db, r);
    const int selected = rksSelectionCount(records.db);
    const int faces = (int)job.model.faces.size(), positions = (int)(job.model.positions.size() / 3);
    std::fprintf(out, "%s: %d %s, %d %s\n%s\n", job.modelPath.c_str(), faces, faces == 1 ? "face" : "faces", positions,
                 positions == 1 ? "position" : "positions", selection.c_str());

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
        if (outputs.wanted[OUTPUT_MODEL]) {
            SetActivity("writing", job.outputModel);
            OutputFile& o = outputs.files[OUTPUT_MODEL];
            wrote = OpenInChild(o, &error) && WriteObjTo(&o, job.model, records, &error) && FinishOutput(&o, &error);
            if (wrote)
                SendToParent("filled " + std::to_string(OUTPUT_MODEL));
        }
        if (wrote && picture) {
            PictureModel after = TakePicture(records.polygons, chosen);
            PictureNotes notes = NotesFor(job);
            std::string drawnWith;
            SetActivity("writing", job.outputPicture);
            OutputFile& o = outputs.files[OUTPUT_PICTURE];
            wrote = OpenInChild(o, &error);
            if (wrote && !WriteBeforeAfterPngTo(o.file, before, after, notes, &drawnWith)) {
                error = PrintableText(job.outputPicture) + ": the picture could not be encoded";
                wrote = false;
            }
            wrote = wrote && FinishOutput(&o, &error);
            if (wrote) {
                SendToParent("filled " + std::to_string(OUTPUT_PICTURE));
                SendToParent("texture " + drawnWith);
            }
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
    else
        std::fprintf(out, "rkhost: %s: broke the contract %d %s.\n", job.pluginPath.c_str(), (int)breaches.size(),
                     breaches.size() == 1 ? "time" : "times");

    int status = !breaches.empty() ? EXIT_BREACH : toolError ? EXIT_TOOL_ERROR : EXIT_RAN;
    if (!wrote) {
        std::fprintf(stderr, "rkhost: %s\n", error.c_str());
        status = EXIT_INPUT;
    }
    if (outputs.wanted[OUTPUT_REPORT] && status != EXIT_TOOL_ERROR) {
        SetActivity("writing", job.outputReport);
        OutputFile& o = outputs.files[OUTPUT_REPORT];
        bool opened = OpenInChild(o, &error);
        if (opened)
            WriteReport(o.file, job, selected, selection, runSeconds, steps, breaches, status);
        if (!opened || !FinishOutput(&o, &error)) {
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            status = EXIT_INPUT;
        } else {
            SendToParent("filled " + std::to_string(OUTPUT_REPORT));
        }
    }
    rksUnloadPlugin(plugin);
    return status;
}

} // namespace

int RunJob(Job& job, FILE* out)
{
    const std::string* paths[OUTPUT_COUNT] = {&job.outputModel, &job.outputPicture, &job.outputReport};
    Outputs outputs;
    std::string error;
    if (ChildTask() >= 0) {
        // A child rkhost.exe: the parent opened the outputs.
        const std::vector<std::string>& temporaries = HandedOver();
        for (int k = 0; k < OUTPUT_COUNT && (size_t)k < temporaries.size(); ++k) {
            outputs.wanted[k] = !paths[k]->empty();
            outputs.files[k].path = *paths[k];
            outputs.files[k].temporary = temporaries[(size_t)k];
        }
        RunIsolated(0, job.timeout, [&] { return RunJobInChild(job, out, outputs); });
        return EXIT_INPUT;
    }
    for (int k = 0; k < OUTPUT_COUNT; ++k) {
        outputs.wanted[k] = !paths[k]->empty();
        if (outputs.wanted[k] && !OpenOutput(*paths[k], &outputs.files[k], &error)) {
            for (int j = 0; j < k; ++j)
                if (outputs.wanted[j])
                    DiscardOutput(&outputs.files[j]);
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            return EXIT_INPUT;
        }
    }
    std::vector<std::string> temporaries;
    for (const OutputFile& f : outputs.files)
        temporaries.push_back(f.temporary);
    ChildEnd end = RunIsolated(0, job.timeout, [&] { return RunJobInChild(job, out, outputs); }, temporaries);
    bool filled[OUTPUT_COUNT] = {};
    std::string drawnWith;
    for (const std::string& text : end.texts) {
        for (int k = 0; k < OUTPUT_COUNT; ++k)
            if (text == "filled " + std::to_string(k))
                filled[k] = true;
        if (text.compare(0, 8, "texture ") == 0)
            drawnWith = text.substr(8);
    }
    int status = end.clean ? end.status : EXIT_BREACH;
    static const char* const what[OUTPUT_COUNT] = {"the model", "the before/after picture", "the report"};
    for (int k = 0; k < OUTPUT_COUNT; ++k) {
        if (!outputs.wanted[k])
            continue;
        // The model and the picture show a run that kept the contract; a
        // breach told after they were written (at rkpExit, say) withholds
        // them too. The report tells what happened, whatever it was.
        bool trusted = k == OUTPUT_REPORT || status == EXIT_RAN;
        if (!end.clean || !filled[k] || !trusted) {
            DiscardOutput(&outputs.files[k]);
        } else if (!CommitOutput(&outputs.files[k], &error)) {
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            status = EXIT_INPUT;
        } else {
            std::fprintf(out, "Wrote %s to %s%s\n", what[k], paths[k]->c_str(),
                         k == OUTPUT_PICTURE && !drawnWith.empty() ? (" (texture: " + drawnWith + ")").c_str() : "");
        }
    }
    if (!end.clean)
        std::fprintf(out, "rkhost: %s: %s Nothing was written.\n", job.pluginPath.c_str(), end.verdict.c_str());
    std::fflush(out);
    return status;
}
