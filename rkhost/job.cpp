// Running a job: select, start the tool, perform the host steps, write.
#include "help.h"
#include "job.h"
#include "obj_text.h"
#include "options.h"
#include "isolation.h"
#include "output_file.h"
#include "picture.h"
#include "picture_source.h"
#include "report.h"
#include "printable.h"
#include "rkhost.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A model's corners by position, in file order: those of position i are
// users[start[i]] to users[start[i + 1] - 1].
struct CornerUsers {
    std::vector<int> start, users;
};

void FindCornerUsers(const ObjModel& m, CornerUsers* u)
{
    const size_t positions = m.positions.size() / 3, corners = CornerCount(m);
    std::vector<int>& start = u->start;
    start.assign(positions + 1, 0);
    u->users.resize(corners);
    for (size_t c = 0; c < corners; ++c)
        ++start[(size_t)CornerOf(m, c).position + 1];
    for (size_t i = 1; i < start.size(); ++i)
        start[i] += start[i - 1];
    // Each position's next place, in start's place: it ends as start moved
    // on by one position, which is put back.
    for (size_t c = 0; c < corners; ++c)
        u->users[(size_t)start[(size_t)CornerOf(m, c).position]++] = (int)c;
    for (size_t i = positions; i > 0; --i)
        start[i] = start[i - 1];
    start[0] = 0;
}

// The selection in option order, each record selected as it is found: a
// position selects every vertex record that uses it (by.users), face by
// face, corner by corner. The records chosen go to *chosen too, when it is
// given.
bool BuildSelection(const Job& job, const ModelRecords& records, const CornerUsers& by,
                    std::vector<RecordHandle>* chosen, std::string* words, std::string* error)
{
    const ObjModel& m = job.model;
    const int positions = (int)(m.positions.size() / 3);
    // Every list read before anything is selected.
    std::vector<std::vector<int>> lists(job.selections.size());
    for (size_t k = 0; k < job.selections.size(); ++k) {
        const SelectOption& option = job.selections[k];
        std::string why;
        int limit = option.faces ? (int)FaceCount(m) : positions;
        if (!ParseIndexList(option.list, limit, &lists[k], &why)) {
            *error = job.modelPath + ": " + (option.faces ? "--select-face " : "--select ") + option.list + ": " + why;
            return false;
        }
    }
    // What is chosen, by position, face and corner: a byte each, not a set
    // of every handle.
    const size_t corners = CornerCount(m);
    std::vector<char> positionChosen((size_t)positions), faceChosen(FaceCount(m)), cornerChosen(corners);
    int positionCount = 0, faceCount = 0, vertices = 0;
    const std::vector<int>& start = by.start;
    const std::vector<int>& users = by.users;

    auto select = [&](RecordHandle record) {
        rksSelect(records.db, record);
        if (chosen != nullptr)
            chosen->push_back(record);
    };
    for (size_t k = 0; k < job.selections.size(); ++k) {
        const bool faces = job.selections[k].faces;
        for (int index : lists[k]) {
            size_t i = (size_t)index - 1;
            if (faces) {
                faceCount += !faceChosen[i];
                faceChosen[i] = 1;
                select(records.polygons[i]);
                continue;
            }
            positionCount += !positionChosen[i];
            positionChosen[i] = 1;
            for (int u = start[i]; u < start[i + 1]; ++u) {
                size_t corner = (size_t)users[(size_t)u];
                vertices += !cornerChosen[corner];
                cornerChosen[corner] = 1;
                select(records.corners[corner]);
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
// filled by the parent with what the child's code sends through the
// protocol, checked and committed or discarded by the parent.
enum OutputKind { OUTPUT_MODEL, OUTPUT_PICTURE, OUTPUT_REPORT, OUTPUT_COUNT };

struct Outputs {
    OutputFile files[OUTPUT_COUNT];
    bool wanted[OUTPUT_COUNT] = {};
};

// The job's plug-in side, in the child, step by step: what the steps
// share, and what the report tells.
struct ChildRun {
    ChildRun(Job& j, FILE* o, Outputs& outs) : job(j), out(o), outputs(outs) {}
    Job& job;
    FILE* out;
    Outputs& outputs;
    PluginHandle plugin = nullptr;
    ToolHandle tool = nullptr;
    RecordHandle db = nullptr;
    ModelRecords records;
    std::vector<RecordHandle> chosen;
    bool ran = false;  // the tool was started: the report is written
    RunReport report;
    std::string error;  // what to tell on standard error
};

int LoadPlugin(ChildRun& r)
{
    auto loadStart = std::chrono::steady_clock::now();
    if (!StartPlugin(r.job.pluginPath, &r.plugin, &r.error)) {
        r.plugin = nullptr;
        r.report.breaches = TakeBreaches();
        return r.report.breaches.empty() ? EXIT_INPUT : EXIT_BREACH;
    }
    r.job.loadSeconds += SecondsSince(loadStart);
    r.tool = rksFindTool(r.plugin, r.job.tool.c_str());
    if (r.tool == nullptr) {
        r.error = PrintableText(r.job.pluginPath) + ": has no tool named \"" + PrintableText(r.job.tool) + "\"; it has ";
        const int tools = rksToolCount(r.plugin);
        for (int t = 0; t < tools; ++t)
            r.error += (t == 0 ? "\"" : t + 1 == tools ? "\" and \"" : "\", \"") + PrintableText(rksToolName(rksTool(r.plugin, t)));
        r.error += tools == 0 ? "none" : "\"";
        return EXIT_INPUT;
    }
    return EXIT_RAN;
}

int BuildAndSelect(ChildRun& r)
{
    auto loadStart = std::chrono::steady_clock::now();
    SetActivity("building the database of", r.job.modelPath);
    // Only the picture and the printed vertices read the model again but
    // for the writer: without them it need not be held whole while the
    // tool runs. Held compact before the selection is made, so that what
    // the selection frees is there for the tool's run to take. The compact
    // form and the corners by position, which the selection needs, are
    // made from the model on another thread while the database is built.
    const bool compact = r.job.outputPicture.empty() && !r.job.describeSelection;
    ObjCompact held;
    bool made = false, outOfMemory = false;
    CornerUsers by;
    InParts(2, WorkThreads(2, 1), [&](unsigned, size_t first, size_t last) {
        try {
            for (size_t task = first; task < last; ++task) {
                if (task == 0) {
                    r.records = BuildDatabase(r.job.model);
                } else {
                    made = compact && MakeCompact(r.job.model, &held);
                    FindCornerUsers(r.job.model, &by);
                }
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    });
    if (outOfMemory)
        throw std::bad_alloc();
    r.db = r.records.db;
    if (made)
        HoldCompact(&r.job.model, &held);
    r.job.loadSeconds += SecondsSince(loadStart);
    // Only the picture and the printed vertices read the chosen records
    // again: without them their handles are not kept beside the model.
    const bool keepChosen = !r.job.outputPicture.empty() || r.job.describeSelection;
    const bool selected = BuildSelection(r.job, r.records, by, keepChosen ? &r.chosen : nullptr, &r.report.selection, &r.error);
    by = CornerUsers();
    if (!selected)
        return EXIT_INPUT;
    r.report.selected = rksSelectionCount(r.db);
    const ObjModel& m = r.job.model;
    const int faces = (int)FaceCount(m), positions = (int)(m.positions.size() / 3);
    std::fprintf(r.out, "%s: %d %s, %d %s\n%s\n", r.job.modelPath.c_str(), faces, faces == 1 ? "face" : "faces", positions,
                 positions == 1 ? "position" : "positions", r.report.selection.c_str());
    if (r.job.describeSelection)
        PrintVertices(r.out, "Before:", r.chosen);
    return EXIT_RAN;
}

// The tool once, then the steps; the status they come to.
int RunToolAndSteps(ChildRun& r)
{
    int shown = 0;
    SetActivity("running the tool on", r.job.modelPath);
    r.ran = true;
    auto runStart = std::chrono::steady_clock::now();
    rksStartTool(r.tool, r.db, nullptr);
    r.report.runSeconds = SecondsSince(runStart);
    std::fprintf(r.out, "Ran \"%s\":\n", r.job.tool.c_str());
    PrintMessages(&shown, r.out);
    if (r.job.describeSelection)
        PrintVertices(r.out, "After the run:", r.chosen);
    for (const std::string& step : r.job.steps) {
        auto stepStart = std::chrono::steady_clock::now();
        bool done = step == "undo" ? rksUndo(r.db) != 0 : rksRedo(r.db) != 0;
        r.report.steps.push_back(ReportStep{step, SecondsSince(stepStart), done});
        std::fprintf(r.out, "%s: %s\n", step.c_str(), done ? "done" : step == "undo" ? "nothing to undo" : "nothing to redo");
        PrintMessages(&shown, r.out);
        if (r.job.describeSelection && done)
            PrintVertices(r.out, step == "undo" ? "After undo:" : "After redo:", r.chosen);
    }
    bool toolError = false;
    for (int i = 0; i < rksMessageCount(); ++i) {
        int kind = 0;
        const char* text = rksMessage(i, &kind);
        toolError = toolError || kind == RKS_ERROR;
        r.report.messages.push_back(ReportMessage{kind == RKS_ERROR, text});
    }
    r.report.breaches = TakeBreaches();
    return !r.report.breaches.empty() ? EXIT_BREACH : toolError ? EXIT_TOOL_ERROR : EXIT_RAN;
}

// The model and the picture, before the host lets go of the model; false
// with r.error when one cannot be written.
bool WriteModelAndPicture(ChildRun& r)
{
    Outputs& outputs = r.outputs;
    // No more runs: what the host keeps for one goes back first.
    rksTrimMemory();
    if (outputs.wanted[OUTPUT_MODEL]) {
        SetActivity("writing", r.job.outputModel);
        OutputFile o;
        o.path = r.job.outputModel;
        o.send = SendOutput;
        o.sendSummed = SendOutputSummed;
        o.number = OUTPUT_MODEL;
        if (!WriteObjTo(&o, r.job.model, r.records, &r.error))
            return false;
        EndOutput(OUTPUT_MODEL);
    }
    if (outputs.wanted[OUTPUT_PICTURE]) {
        // Before, the model as read; after, the records: neither copied.
        RunPicture run;
        const PictureSource source = SourceOfRun(&run, r.job.model, r.records, r.chosen);
        PictureNotes notes = NotesFor(r.job);
        std::string drawnWith, png;
        SetActivity("writing", r.job.outputPicture);
        if (!EncodeSourcePng(&png, source, notes, &drawnWith)) {
            r.error = PrintableText(r.job.outputPicture) + ": the picture could not be encoded";
            return false;
        }
        SendOutput(OUTPUT_PICTURE, png.data(), png.size());
        EndOutput(OUTPUT_PICTURE);
        SendTexture(drawnWith);
    }
    return true;
}

// The one way out of the child: the database closed, the plug-in exited,
// the breaches told, the report written once the tool ran, the plug-in
// unloaded.
int FinishRun(ChildRun& r, int status)
{
    if (!r.error.empty())
        std::fprintf(stderr, "rkhost: %s\n", r.error.c_str());
    std::vector<std::string>& breaches = r.report.breaches;
    if (r.plugin != nullptr) {
        if (r.db != nullptr)
            rksCloseDatabase(r.db);
        rksExitPlugin(r.plugin);
        std::vector<std::string> later = TakeBreaches();
        breaches.insert(breaches.end(), later.begin(), later.end());
        if (!later.empty() && status != EXIT_INPUT)
            status = EXIT_BREACH;
    }
    for (const std::string& b : breaches)
        std::fprintf(r.out, "breach: %s\n", PrintableText(b).c_str());
    if (r.ran) {
        if (breaches.empty())
            std::fprintf(r.out, "The strict host saw no breach of the contract.\n");
        else
            std::fprintf(r.out, "rkhost: %s: broke the contract %d %s.\n", PrintableText(r.job.pluginPath).c_str(), (int)breaches.size(),
                         breaches.size() == 1 ? "time" : "times");
    }
    // The plug-in's code ran: its tool, or its rkpInit that broke the contract.
    // Its "exit" is the parent's to add, once it knows how rkhost ends.
    if ((r.ran || status == EXIT_BREACH) && r.outputs.wanted[OUTPUT_REPORT]) {
        SetActivity("writing", r.job.outputReport);
        r.report.outcome = OutcomeOf(status);
        r.report.loadSeconds = r.job.loadSeconds;
        const std::string text = ReportWithoutExit(r.report);
        SendOutput(OUTPUT_REPORT, text.data(), text.size());
        EndOutput(OUTPUT_REPORT);
    }
    if (r.plugin != nullptr)
        rksUnloadPlugin(r.plugin);
    return status;
}

// Sends the content of each output it made, for the parent to write.
int RunJobInChild(Job& job, FILE* out, Outputs& outputs)
{
    ChildRun r(job, out, outputs);
    r.report.plugin = job.pluginPath;
    r.report.model = job.modelPath;
    r.report.tool = job.tool;
    int status = LoadPlugin(r);
    if (status == EXIT_RAN)
        status = BuildAndSelect(r);
    if (status == EXIT_RAN) {
        status = RunToolAndSteps(r);
        if (status == EXIT_RAN && !WriteModelAndPicture(r))
            status = EXIT_INPUT;
    }
    return FinishRun(r, status);
}

// The parent's temporary, which holds what the child's code sent (its
// parts checked against their end as they came), and tail, written here;
// closed, and every byte of them written; false with the reason, as a
// failed write says it.
bool FinishFromChild(OutputFile* o, const ChildOutput& made, const std::string& tail, std::string* error)
{
    bool wrote = WriteOutput(o, tail.data(), tail.size());
    return FinishOutput(o, error) && wrote &&
           VerifyOutput(o, made.size + tail.size(), error);
}

// A child that ended badly sent no report, or only part of one: the
// parent's report tells how it ended, in place of what arrived.
bool WriteReportOfBadEnd(const Job& job, const ChildEnd& end, int status, OutputFile* o, std::string* error)
{
    RunReport report;
    report.plugin = job.pluginPath;
    report.model = job.modelPath;
    report.tool = job.tool;
    report.outcome = "ended badly";
    report.verdict = end.verdict;
    report.phase = end.phase;
    const std::string text = ReportWithoutExit(report) + ReportExit(status);
    DiscardOutput(o);
    *o = OutputFile();
    if (!OpenOutput(job.outputReport, o, error))
        return false;
    bool wrote = WriteOutput(o, text.data(), text.size());
    if (FinishOutput(o, error) && wrote && VerifyOutput(o, text.size(), error))
        return true;
    DiscardOutput(o);
    return false;
}

} // namespace

int RunJob(Job& job, FILE* out)
{
    const std::string* paths[OUTPUT_COUNT] = {&job.outputModel, &job.outputPicture, &job.outputReport};
    Outputs outputs;
    std::string error;
    if (ChildTask() >= 0) {
        // A child rkhost.exe: the parent opened the outputs, and this child
        // sends their content.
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
    bool badEndReport = false;
    if (!end.clean && outputs.wanted[OUTPUT_REPORT]) {
        badEndReport = WriteReportOfBadEnd(job, end, status, &outputs.files[OUTPUT_REPORT], &error);
        if (!badEndReport) {
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            outputs.wanted[OUTPUT_REPORT] = false;
        }
    }
    static const char* const what[OUTPUT_COUNT] = {"the model", "the before/after picture", "the report"};
    bool reportWritten = false;
    for (int k = 0; k < OUTPUT_COUNT; ++k) {
        if (!outputs.wanted[k])
            continue;
        const ChildOutput& made = end.outputs[k];
        OutputFile& o = outputs.files[k];
        // The model and the picture show a run that kept the contract; a
        // breach told after they were written (at rkpExit, say) withholds
        // them too. The report tells what happened, whatever it was, once
        // the plug-in ran. Each is filled from what the child's own code
        // sent, checked against its end, every byte of it written before it
        // takes the destination's place.
        bool trusted = k == OUTPUT_REPORT || status == EXIT_RAN;
        bool filled = k == OUTPUT_REPORT && badEndReport ? true : end.clean && made.filled;
        bool finished = k == OUTPUT_REPORT && badEndReport;
        if (!filled || !trusted) {
            DiscardOutput(&o);
        } else if ((!finished && !FinishFromChild(&o, made, k == OUTPUT_REPORT ? ReportExit(status) : "", &error)) ||
                   !CommitOutput(&o, &error)) {
            DiscardOutput(&o);
            std::fprintf(stderr, "rkhost: %s\n", error.c_str());
            status = EXIT_INPUT;
        } else {
            reportWritten = reportWritten || k == OUTPUT_REPORT;
            std::fprintf(out, "Wrote %s to %s%s\n", what[k], PrintableText(*paths[k]).c_str(),
                         k == OUTPUT_PICTURE && !end.texture.empty() ? (" (texture: " + end.texture + ")").c_str() : "");
        }
    }
    if (!end.clean)
        std::fprintf(out, "rkhost: %s: %s %s\n", PrintableText(job.pluginPath).c_str(), end.verdict.c_str(),
                     reportWritten ? "Only the report was written." : "Nothing was written.");
    std::fflush(out);
    return status;
}
