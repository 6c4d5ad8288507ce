// Running a job: select, start the tool, perform the host steps, write.
#include "help.h"
#include "job.h"
#include "isolation.h"
#include "output_file.h"
#include "picture.h"
#include "printable.h"
#include "rkhost.h"

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>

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
    const ObjModel& m = job.model;
    const int positions = (int)(m.positions.size() / 3);
    // What is chosen, by position, face and corner: a byte each, not a set
    // of every handle.
    std::vector<char> positionChosen((size_t)positions), faceChosen(m.faces.size()), cornerChosen(m.corners.size());
    int positionCount = 0, faceCount = 0, vertices = 0;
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
            size_t i = (size_t)index - 1;
            if (option.faces) {
                faceCount += !faceChosen[i];
                faceChosen[i] = 1;
                chosen->push_back(records.polygons[i]);
                continue;
            }
            positionCount += !positionChosen[i];
            positionChosen[i] = 1;
            for (int u = start[i]; u < start[i + 1]; ++u) {
                size_t corner = (size_t)users[(size_t)u];
                vertices += !cornerChosen[corner];
                cornerChosen[corner] = 1;
                chosen->push_back(records.corners[corner]);
            }
        }
    }
    // A polygon record is a face; every corner's record is a vertex.
    *words = SelectionWords(positionCount, faceCount, vertices, faceCount);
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

void Append(std::string* out, const char* format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = out->size();
        out->resize(at + (size_t)n + 1);
        std::vsnprintf(&(*out)[at], (size_t)n + 1, format, again);
        out->resize(at + (size_t)n);
    }
    va_end(again);
}

// The report but its last field, "exit", which the parent adds once it
// knows the status rkhost ends with (ReportEnd).
void WriteReport(std::string* f, const Job& job, int selected, const std::string& selection, double runSeconds,
                 const std::vector<StepTime>& steps, const std::vector<std::string>& breaches)
{
    Append(f, "{\n  \"plugin\": %s,\n  \"model\": %s,\n  \"tool\": %s,\n  \"selected\": %d,\n",
           JsonString(job.pluginPath).c_str(), JsonString(job.modelPath).c_str(), JsonString(job.tool).c_str(),
           selected);
    Append(f, "  \"selection\": %s,\n", JsonString(selection).c_str());
    Append(f, "  \"messages\": [");
    for (int i = 0; i < rksMessageCount(); ++i) {
        int kind = 0;
        const char* text = rksMessage(i, &kind);
        Append(f, "%s\n    {\"kind\": \"%s\", \"text\": %s}", i ? "," : "", kind == RKS_ERROR ? "error" : "status",
               JsonString(text).c_str());
    }
    Append(f, "%s],\n  \"breaches\": [", rksMessageCount() ? "\n  " : "");
    for (size_t i = 0; i < breaches.size(); ++i)
        Append(f, "%s\n    %s", i ? "," : "", JsonString(breaches[i]).c_str());
    Append(f, "%s],\n  \"seconds\": {\n    \"load\": %.6f,\n    \"run\": %.6f,\n    \"steps\": [",
           breaches.empty() ? "" : "\n  ", job.loadSeconds, runSeconds);
    for (size_t i = 0; i < steps.size(); ++i)
        Append(f, "%s\n      {\"step\": %s, \"done\": %s, \"seconds\": %.6f}", i ? "," : "",
               JsonString(steps[i].step).c_str(), steps[i].done ? "true" : "false", steps[i].seconds);
    Append(f, "%s]\n  }", steps.empty() ? "" : "\n    ");
}

std::string ReportEnd(int status)
{
    return ",\n  \"exit\": " + std::to_string(status) + "\n}\n";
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

// The job's plug-in side, in the child: sends the content of each output
// it made, for the parent to write.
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
    // failed or broke the contract. No more runs: what the host keeps for
    // one goes back first.
    rksTrimMemory();
    std::vector<std::string> breaches = TakeBreaches();
    bool wrote = true;
    if (!toolError && breaches.empty()) {
        if (outputs.wanted[OUTPUT_MODEL]) {
            SetActivity("writing", job.outputModel);
            OutputFile o;
            o.path = job.outputModel;
            o.send = SendOutput;
            o.number = OUTPUT_MODEL;
            wrote = WriteObjTo(&o, job.model, records, &error);
            if (wrote)
                EndOutput(OUTPUT_MODEL);
        }
        if (wrote && picture) {
            PictureModel after = TakePicture(records.polygons, chosen);
            PictureNotes notes = NotesFor(job);
            std::string drawnWith, png;
            SetActivity("writing", job.outputPicture);
            wrote = EncodeBeforeAfterPng(&png, before, after, notes, &drawnWith);
            if (!wrote) {
                error = PrintableText(job.outputPicture) + ": the picture could not be encoded";
            } else {
                SendOutput(OUTPUT_PICTURE, png.data(), png.size());
                EndOutput(OUTPUT_PICTURE);
                SendTexture(drawnWith);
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
        std::string report;
        WriteReport(&report, job, selected, selection, runSeconds, steps, breaches);
        SendOutput(OUTPUT_REPORT, report.data(), report.size());
        EndOutput(OUTPUT_REPORT);
    }
    rksUnloadPlugin(plugin);
    return status;
}

// The parent's temporary, which holds what the child's code sent (and
// tail, written here), closed and checked on disk; false with the reason,
// as a failed write says it.
bool FinishFromChild(OutputFile* o, const ChildOutput& made, const std::string& tail, std::string* error)
{
    bool wrote = WriteOutput(o, tail.data(), tail.size());
    return FinishOutput(o, error) && wrote &&
           VerifyOutput(o, made.size + tail.size(), Checksum(tail.data(), tail.size(), made.checksum), error);
}

} // namespace

int RunJob(Job& job, FILE* out)
{
    const std::string* paths[OUTPUT_COUNT] = {&job.outputModel, &job.outputPicture, &job.outputReport};
    Outputs outputs;
    std::string error;
    if (ChildTask() >= 0) {
        // A child rkhost.exe: the parent opened the outputs.
        for (int k = 0; k < OUTPUT_COUNT; ++k)
            outputs.wanted[k] = !paths[k]->empty();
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
    // Each part goes to its temporary as it comes.
    auto sink = [&](int k, const char* data, size_t size) {
        if (k < OUTPUT_COUNT && outputs.wanted[k])
            WriteOutput(&outputs.files[k], data, size);
    };
    ChildEnd end = RunIsolated(0, job.timeout, [&] { return RunJobInChild(job, out, outputs); }, sink);
    int status = end.clean ? end.status : EXIT_BREACH;
    static const char* const what[OUTPUT_COUNT] = {"the model", "the before/after picture", "the report"};
    for (int k = 0; k < OUTPUT_COUNT; ++k) {
        if (!outputs.wanted[k])
            continue;
        // The model and the picture show a run that kept the contract; a
        // breach told after they were written (at rkpExit, say) withholds
        // them too. The report tells what happened, whatever it was.
        bool trusted = k == OUTPUT_REPORT || status == EXIT_RAN;
        const ChildOutput& made = end.outputs[k];
        OutputFile& o = outputs.files[k];
        // Filled from what the child's own code sent, and checked on disk
        // before it takes the destination's place.
        if (!end.clean || !made.filled || !trusted) {
            DiscardOutput(&o);
        } else if (!FinishFromChild(&o, made, k == OUTPUT_REPORT ? ReportEnd(status) : "", &error) ||
                   !CommitOutput(&o, &error)) {
            DiscardOutput(&o);
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            status = EXIT_INPUT;
        } else {
            std::fprintf(out, "Wrote %s to %s%s\n", what[k], PrintableText(*paths[k]).c_str(),
                         k == OUTPUT_PICTURE && !end.texture.empty() ? (" (texture: " + end.texture + ")").c_str() : "");
        }
    }
    if (!end.clean)
        std::fprintf(out, "rkhost: %s: %s Nothing was written.\n", PrintableText(job.pluginPath).c_str(),
                     end.verdict.c_str());
    std::fflush(out);
    return status;
}
