// rkhost validate PLUGIN: checks what must hold for every plug-in of this
// host. Each check is a case of its own: it has a name and a one-line
// description, builds its own fixture in a child process of its own, and
// passes or fails with precise sentences. A check runs only when the checks
// it waits on passed.
#include "help.h"
#include "isolation.h"
#include "printable.h"
#include "rkhost.h"

#include <cstring>
#include <set>

namespace {

enum CheckId {
    LOADS,
    IDENTIFICATION,
    UUID,
    REFUSED_VERSION,
    REGISTERS,
    TAG_LISTS,
    RUN_EMPTY_SELECTION,
    RUN_ONE_VERTEX,
    RUN_VERTICES_AND_POLYGON,
    RUN_TEXTURED_GRID,
    UNDO_REDO,
    DISCARD,
    EXIT,
    CHECK_COUNT
};

struct Findings {
    std::vector<std::string> problems;
    PluginHandle plugin = nullptr;  // the check's, unloaded once it is done, as apply unloads

    void Add(const std::string& problem) { problems.push_back(problem); }
    // Takes the breaches the host saw as problems, each after prefix.
    void AddBreaches(const std::string& prefix = "")
    {
        for (const std::string& b : TakeBreaches())
            problems.push_back(prefix + b);
    }
};

struct Check {
    CheckId id;
    const char* name;
    const char* description;
    std::vector<CheckId> waitsOn;
    void (*run)(const std::string& path, Findings* findings);
};

// The plug-in loaded afresh, the UUID left to its own check; null with the
// loader's sentence as the problem.
PluginHandle Load(const std::string& path, Findings* f)
{
    rksSetUuidRequired(0);
    char error[1024] = "";
    PluginHandle plugin = rksLoadPlugin(path.c_str(), error, sizeof error);
    if (plugin == nullptr)
        f->Add(error);
    f->plugin = plugin;
    return plugin;
}

// Loaded and started with its version accepted.
PluginHandle Start(const std::string& path, Findings* f)
{
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return nullptr;
    int result = rksInitPlugin(plugin);
    if (result == 0) {
        f->Add("rkpInit returned 0 where the version was accepted.");
        f->AddBreaches();
        return nullptr;
    }
    return plugin;
}

std::string ToolName(ToolHandle tool)
{
    return std::string("\"") + rksToolName(tool) + "\"";
}

RecordHandle TexturedGrid(int k)
{
    RecordHandle db = rksNewDatabase();
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            RecordHandle poly = rksAddPolygon(db, 0);
            const int corners[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
            for (const auto& c : corners)
                rksAddVertex(poly, c[0] * 0.5, c[1] * 0.5, 0.1 * c[0], (float)c[0] / k, (float)c[1] / k);
        }
    // Every corner at three interior positions, spread over the grid.
    const int picked[3][2] = {{1, 1}, {k - 1, 2}, {2, k - 1}};
    for (int p = 0; p < rksPolygonCount(db); ++p)
        for (RecordHandle v = rkGetChild(rksPolygon(db, p)); v != nullptr; v = rkGetNext(v)) {
            Coord3d c;
            rksVertexValues(v, &c, nullptr);
            for (const auto& q : picked)
                if (c.x == q[0] * 0.5 && c.y == q[1] * 0.5)
                    rksSelect(db, v);
        }
    return db;
}

struct Snapshot {
    std::vector<Coord3d> positions;
    std::vector<TexCoord> texCoords;
    bool operator==(const Snapshot& o) const
    {
        return positions.size() == o.positions.size() &&
               std::memcmp(positions.data(), o.positions.data(), positions.size() * sizeof(Coord3d)) == 0 &&
               std::memcmp(texCoords.data(), o.texCoords.data(), texCoords.size() * sizeof(TexCoord)) == 0;
    }
};

Snapshot Take(RecordHandle db)
{
    Snapshot s;
    s.positions.reserve((size_t)rksPolygonCount(db) * 4);
    s.texCoords.reserve((size_t)rksPolygonCount(db) * 4);
    for (int p = 0; p < rksPolygonCount(db); ++p)
        for (RecordHandle v = rkGetChild(rksPolygon(db, p)); v != nullptr; v = rkGetNext(v)) {
            Coord3d c;
            TexCoord t;
            rksVertexValues(v, &c, &t);
            s.positions.push_back(c);
            s.texCoords.push_back(t);
        }
    return s;
}

// A model that a tool meets, with what is selected in it.
struct Situation {
    const char* what;
    void (*select)(RecordHandle db);  // null: the grid's own selection
};

const Situation EMPTY_SELECTION{"an empty selection", [](RecordHandle) {}};
const Situation ONE_VERTEX{"one vertex", [](RecordHandle db) { rksSelect(db, rkGetChild(rksPolygon(db, 0))); }};
const Situation VERTICES_AND_POLYGON{"two vertices and a polygon", [](RecordHandle db) {
                                         rksSelect(db, rkGetChild(rksPolygon(db, 0)));
                                         rksSelect(db, rkGetChild(rksPolygon(db, 5)));
                                         rksSelect(db, rksPolygon(db, 2));
                                     }};
const Situation TEXTURED_GRID{"a textured grid", nullptr};
const Situation* const SITUATIONS[] = {&EMPTY_SELECTION, &ONE_VERTEX, &VERTICES_AND_POLYGON, &TEXTURED_GRID};

// One run of a tool in its situation, with the model before and after.
struct Run {
    const Situation* situation;
    RecordHandle db;
    Snapshot before, after;
    RksRunResult result;
};

// The snapshots only where they are compared.
enum class Snapshots { Taken, Skipped };

Run RunTool(ToolHandle tool, const Situation& s, Snapshots snapshots = Snapshots::Skipped)
{
    Run r{&s, TexturedGrid(6), {}, {}, {}};
    if (s.select != nullptr) {
        rksClearSelection(r.db);
        s.select(r.db);
    }
    if (snapshots == Snapshots::Taken)
        r.before = Take(r.db);
    rksStartTool(tool, r.db, &r.result);
    if (snapshots == Snapshots::Taken)
        r.after = Take(r.db);
    return r;
}

// Closes a run's database; what that finds belongs to the discard check.
void Close(Run& r)
{
    rksCloseDatabase(r.db);
    TakeBreaches();
}

void Loads(const std::string& path, Findings* f)
{
    Load(path, f);
}

void Identification(const std::string& path, Findings* f)
{
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return;
    const char* names[4] = {"rkpVendor", "rkpIDString", "rkpUUIDString", "rkpVersion"};
    for (int i = 0; i < 4; ++i)
        if (*rksPluginString(plugin, i) == '\0')
            f->Add(std::string(names[i]) + " is an empty string.");
}

void Uuid(const std::string& path, Findings* f)
{
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return;
    const char* uuid = rksPluginString(plugin, RKS_UUID_STRING);
    if (!rksIsUuid(uuid))
        f->Add(std::string("rkpUUIDString \"") + uuid +
               "\" is not a UUID in its 36-character form (8-4-4-4-12 lower-case hexadecimal digits).");
}

void RefusedVersion(const std::string& path, Findings* f)
{
    rksSetVersionRefused(1);
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return;
    int result = rksInitPlugin(plugin);
    if (result != 0)
        f->Add("rkpInit returned " + std::to_string(result) + " where the version was refused.");
    if (rksToolCount(plugin) > 0)
        f->Add("rkpInit registered " + std::to_string(rksToolCount(plugin)) + " tool(s) although the version was refused.");
    if (rksLoadedResourceCount(plugin) > 0)
        f->Add("rkpInit loaded its resources although the version was refused.");
    if (rksPluginHelpFile(plugin) != nullptr)
        f->Add("rkpInit registered a help file although the version was refused.");
    f->AddBreaches();
}

void Registers(const std::string& path, Findings* f)
{
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return;
    int result = rksInitPlugin(plugin);
    f->AddBreaches();  // the cause, when there is one, first
    if (result != 1)
        f->Add("rkpInit returned " + std::to_string(result) + ", not 1.");
    if (rksToolCount(plugin) < 1)
        f->Add("rkpInit registered no tool.");
}

void TagLists(const std::string& path, Findings* f)
{
    static const char* const known[] = {"Version", "PaletteLocation", "PaletteIcon", "ToolTip", "HelpContext"};
    PluginHandle plugin = Start(path, f);
    if (plugin == nullptr)
        return;
    const int tools = rksToolCount(plugin);
    for (int t = 0; t < tools; ++t) {
        ToolHandle tool = rksTool(plugin, t);
        std::string name = ToolName(tool);
        std::set<std::string> seen;
        for (int i = 0; i < rksToolTagCount(tool); ++i) {
            const char* value = nullptr;
            std::string tag = rksToolTag(tool, i, &value);
            bool isKnown = false;
            for (const char* k : known)
                isKnown = isKnown || tag == k;
            if (!isKnown)
                f->Add(name + " has the tag \"" + tag + "\", which the host does not know.");
            if (!seen.insert(tag).second)
                f->Add(name + " gives the tag \"" + tag + "\" more than once.");
            int w = 0, h = 0, bits = 0;
            if (tag == "PaletteIcon") {
                if (!rksPixmapInfo(rksToolTagPixmap(tool, i), &w, &h, &bits))
                    f->Add(name + ": the value of \"PaletteIcon\" is not a pixmap of a bitmap resource.");
            } else if (isKnown && (value == nullptr || *value == '\0')) {
                f->Add(name + ": the tag \"" + tag + "\" has an empty value.");
            }
        }
        for (const char* k : {"PaletteLocation", "PaletteIcon"})
            if (!seen.count(k))
                f->Add(name + " has no \"" + k + "\" tag.");
    }
}

void RunIn(const Situation& s, const std::string& path, Findings* f)
{
    PluginHandle plugin = Start(path, f);
    if (plugin == nullptr)
        return;
    TakeBreaches();
    const int tools = rksToolCount(plugin);
    for (int t = 0; t < tools; ++t) {
        ToolHandle tool = rksTool(plugin, t);
        Run r = RunTool(tool, s);
        std::string prefix = ToolName(tool) + " on " + s.what + ": ";
        size_t before = f->problems.size();
        f->AddBreaches(prefix);
        if (r.result.messages != 1 && f->problems.size() == before)
            f->Add(prefix + "it sent " + std::to_string(r.result.messages) + " messages, not one.");
        Close(r);
    }
}

void UndoRedo(const std::string& path, Findings* f)
{
    PluginHandle plugin = Start(path, f);
    if (plugin == nullptr)
        return;
    const int tools = rksToolCount(plugin);
    for (int t = 0; t < tools; ++t) {
        ToolHandle tool = rksTool(plugin, t);
        for (const Situation* s : SITUATIONS) {
            Run r = RunTool(tool, *s, Snapshots::Taken);
            TakeBreaches();  // the run's own, the run checks' matter
            std::string prefix = "after the run of " + ToolName(tool) + " on " + s->what + ": ";
            bool ok = rksUndoCount(r.db) > 0;
            for (int round = 1; round <= 10 && ok; ++round) {
                std::string step = prefix + "undo " + std::to_string(round) + ": ";
                size_t before = f->problems.size();
                if (!rksUndo(r.db))
                    f->Add(step + "there was no undo entry to run.");
                else if (!(Take(r.db) == r.before))
                    f->Add(step + "the model is not as it was before the run.");
                f->AddBreaches(step);
                if (f->problems.size() != before)
                    break;
                step = prefix + "redo " + std::to_string(round) + ": ";
                if (!rksRedo(r.db))
                    f->Add(step + "there was no redo entry: the undo callback registered none.");
                else if (!(Take(r.db) == r.after))
                    f->Add(step + "the model is not as it was after the run.");
                f->AddBreaches(step);
                ok = f->problems.size() == before;
            }
            Close(r);
        }
    }
}

void Discard(const std::string& path, Findings* f)
{
    PluginHandle plugin = Start(path, f);
    if (plugin == nullptr)
        return;
    const int tools = rksToolCount(plugin);
    for (int t = 0; t < tools; ++t) {
        ToolHandle tool = rksTool(plugin, t);
        int n = 0;
        for (const Situation* s : SITUATIONS) {
            Run r = RunTool(tool, *s);
            // Every other one undone, so that redo entries are discarded too.
            if (n++ % 2 == 1)
                rksUndo(r.db);
            TakeBreaches();
            rksCloseDatabase(r.db);
            f->AddBreaches("discarding the entries of " + ToolName(tool) + " on " + s->what + ": ");
        }
    }
    if (f->problems.empty() && rksLiveBlocks() > 0)
        f->Add(std::to_string(rksLiveBlocks()) + " rkMalloc blocks are still live after every entry was discarded.");
}

void Exit(const std::string& path, Findings* f)
{
    PluginHandle plugin = Start(path, f);
    if (plugin == nullptr)
        return;
    // As a session ends: each tool ran, its database was closed, then the
    // plug-in is told to go.
    const int tools = rksToolCount(plugin);
    for (int t = 0; t < tools; ++t) {
        Run r = RunTool(rksTool(plugin, t), TEXTURED_GRID);
        Close(r);
    }
    TakeBreaches();
    rksExitPlugin(plugin);
    f->AddBreaches();
}

const std::vector<Check>& Checks()
{
    static const std::vector<Check> checks = {
        {LOADS, "loads", "The module loads and exports rkpVendor, rkpIDString, rkpUUIDString, rkpVersion, rkpInit and rkpExit.",
         {}, Loads},
        {IDENTIFICATION, "identification", "The identification strings are non-empty.", {LOADS}, Identification},
        {UUID, "uuid", "rkpUUIDString is a UUID in its 36-character form.", {LOADS}, Uuid},
        {REFUSED_VERSION, "refused-version", "With its version refused, rkpInit returns 0 and registers and loads nothing.",
         {LOADS}, RefusedVersion},
        {REGISTERS, "registers", "With its version accepted, rkpInit returns 1 and registers at least one tool.",
         {LOADS}, Registers},
        {TAG_LISTS, "tag-lists", "Every tool's tags are known, given once, with non-empty values and a bitmap palette icon.",
         {REGISTERS}, TagLists},
        {RUN_EMPTY_SELECTION, "run-empty-selection",
         "Every tool started on an empty selection keeps the contract and sends one message.", {REGISTERS},
         [](const std::string& path, Findings* f) { RunIn(EMPTY_SELECTION, path, f); }},
        {RUN_ONE_VERTEX, "run-one-vertex", "Every tool started on one vertex keeps the contract and sends one message.",
         {REGISTERS}, [](const std::string& path, Findings* f) { RunIn(ONE_VERTEX, path, f); }},
        {RUN_VERTICES_AND_POLYGON, "run-vertices-and-polygon",
         "Every tool started on two vertices and a polygon keeps the contract and sends one message.", {REGISTERS},
         [](const std::string& path, Findings* f) { RunIn(VERTICES_AND_POLYGON, path, f); }},
        {RUN_TEXTURED_GRID, "run-textured-grid",
         "Every tool started on vertices of a textured grid keeps the contract and sends one message.", {REGISTERS},
         [](const std::string& path, Findings* f) { RunIn(TEXTURED_GRID, path, f); }},
        {UNDO_REDO, "undo-redo", "Every undo entry undoes and redoes ten times, restoring the model exactly each time.",
         {REGISTERS}, UndoRedo},
        {DISCARD, "discard", "Discarding every undo and redo entry frees every block the plug-in allocated.", {REGISTERS},
         Discard},
        {EXIT, "exit", "After every tool ran, rkpExit unregisters every tool and releases its resources, leaving nothing behind.", {REGISTERS},
         Exit},
    };
    return checks;
}

// A check's work in its child: its findings go to the parent line by line.
int RunInChild(const Check& check, const std::string& path)
{
    Findings f;
    check.run(path, &f);
    if (f.plugin != nullptr) {
        rksUnloadPlugin(f.plugin);
        TakeBreaches();  // the check's own findings are told
    }
    for (const std::string& p : f.problems)
        SendToParent(p);
    return 0;
}

enum class Result { Passed, Failed, Skipped };

int Validate(const std::string& path, double timeout)
{
    const std::vector<Check>& checks = Checks();
    if (ChildTask() >= 0) {
        // A child rkhost.exe, started for one check.
        if (ChildTask() >= (int)checks.size())
            return EXIT_INPUT;
        const Check& check = checks[(size_t)ChildTask()];
        RunIsolated(check.id, timeout, [&] { return RunInChild(check, path); });
        return EXIT_INPUT;
    }
    std::printf("Validating %s\n", PrintableText(path).c_str());
    std::vector<Result> results(CHECK_COUNT, Result::Skipped);
    int passed = 0, failed = 0, skipped = 0;
    for (const Check& check : checks) {
        const Check* waited = nullptr;
        for (CheckId d : check.waitsOn)
            if (results[d] != Result::Passed && waited == nullptr)
                waited = &checks[(size_t)d];
        std::vector<std::string> problems;
        Result result = Result::Skipped;
        if (waited != nullptr) {
            problems.push_back(std::string("waits on \"") + waited->name + "\", which " +
                               (results[waited->id] == Result::Failed ? "failed." : "was skipped."));
        } else {
            ChildEnd end = RunIsolated(check.id, timeout, [&] { return RunInChild(check, path); });
            problems = end.texts;
            if (!end.clean)
                problems.push_back(end.verdict);
            else if (end.status == EXIT_NO_MEMORY)
                problems.push_back("memory ran out while the check ran.");
            else if (end.status != 0)
                problems.push_back("the check ended with status " + std::to_string(end.status) + ".");
            result = problems.empty() ? Result::Passed : Result::Failed;
        }
        results[check.id] = result;
        const char* label = result == Result::Skipped ? "skip" : result == Result::Passed ? "pass" : "FAIL";
        std::printf("  [%s] %-24s %s\n", label, check.name, check.description);
        for (const std::string& p : problems)
            std::printf("         %s\n", PrintableText(p).c_str());
        (result == Result::Skipped ? skipped : result == Result::Passed ? passed : failed) += 1;
    }
    if (skipped > 0)
        std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    else
        std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed + skipped > 0 ? 1 : 0;
}

} // namespace

int RunValidate(int argc, char** argv)
{
    double timeout = DEFAULT_TIMEOUT;
    std::vector<std::string> positional;
    if (!TakePluginArguments("validate", argc, argv, &timeout, &positional))
        return EXIT_INPUT;
    return Validate(positional[0], timeout);
}
