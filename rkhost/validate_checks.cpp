// The checks of rkhost validate: what must hold for every plug-in of this
// host. Each check is a case of its own: it has an id and a one-line
// description, builds its own fixture, and passes or fails with precise
// sentences. A check runs only when the checks it waits on passed.
#include "validate.h"
#include "rkhost.h"

#include <cstring>
#include <set>

// Drives a plug-in through the host's own rks calls and turns what it finds into sentences in a
// Findings. Load and Start are the ways in; both return null once the problem is added, and the
// check then ends. Breaches gather in one host-wide list, so the moment of taking them matters:
// AddBreaches moves them into the check's problems, while a bare TakeBreaches drops those that
// another check reports. The run checks, UndoRedo, Discard and Exit build a new grid for each run
// through RunTool, and the table in Checks() ties the functions to their ids and to the checks
// they wait on.
void Findings::AddBreaches(const std::string& prefix)
{
    for (const std::string& b : TakeBreaches())
        problems.push_back(prefix + b);
}

namespace {

// The plug-in loaded afresh, the UUID left to its own check; null with the
// loader's sentence as the problem.
PluginHandle Load(const std::string& path, Findings* f)
{
    // Has to come before the load to have any effect on it. The setting is the host's and is not
    // put back here.
    rksSetUuidRequired(0);
    // Starts as an empty string, so that the problem is still a terminated text if the loader
    // writes nothing into it.
    char error[1024] = "";
    PluginHandle plugin = rksLoadPlugin(path.c_str(), error, sizeof error);
    if (plugin == nullptr)
        f->Add(error);
    // Stored at once, also when null, so that the findings hold the handle whatever the check does
    // next.
    f->plugin = plugin;
    return plugin;
}

// Loaded and started with its version accepted.
PluginHandle Start(const std::string& path, Findings* f)
{
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return nullptr;
    // Only 0 stops a check here. A return of 2, say, goes on, because Registers is the check that
    // demands exactly 1.
    int result = rksInitPlugin(plugin);
    if (result == 0) {
        f->Add("rkpInit returned 0 where the version was accepted.");
        // On failure the breaches follow the sentence as its detail. On success they stay in the
        // host's list, and the caller has to take or drop them.
        f->AddBreaches();
        return nullptr;
    }
    return plugin;
}

std::string ToolName(ToolHandle tool)
{
    return std::string("\"") + rksToolName(tool) + "\"";
}

// Builds k by k squares with sides of 0.5, tilted so that z rises with x. Neighbours share no
// vertices: each polygon gets four of its own, so k = 6 gives 36 polygons and 144 vertices. The
// caller owns the database and must close it.
RecordHandle TexturedGrid(int k)
{
    RecordHandle db = rksNewDatabase();
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            RecordHandle poly = rksAddPolygon(db, 0);
            const int corners[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
            // For k = 6 the corner (3, 2) becomes x 1.5, y 1.0, z 0.3 with texture coordinates 0.5
            // and 0.333. The cast to float comes before the division; in integers the quotient
            // would be 0 everywhere but on the far edge.
            for (const auto& c : corners)
                rksAddVertex(poly, c[0] * 0.5, c[1] * 0.5, 0.1 * c[0], (float)c[0] / k, (float)c[1] / k);
        }
    // Every corner at three interior positions, spread over the grid.
    const int picked[3][2] = {{1, 1}, {k - 1, 2}, {2, k - 1}};
    for (int p = 0; p < rksPolygonCount(db); ++p)
        for (RecordHandle v = rkGetChild(rksPolygon(db, p)); v != nullptr; v = rkGetNext(v)) {
            Coord3d c;
            rksVertexValues(v, &c, nullptr);
            // Exact comparison works because both sides are a small integer times 0.5, which
            // floating point holds without rounding. For k = 6 the positions are (1, 1), (5, 2)
            // and (2, 5); four polygons meet at each, so 12 vertices are selected.
            for (const auto& q : picked)
                if (c.x == q[0] * 0.5 && c.y == q[1] * 0.5)
                    rksSelect(db, v);
        }
    return db;
}

// A model that a tool meets, with what is selected in it.
struct Situation {
    // Completes the phrase "on ..." in the problems, so it is worded with its article.
    const char* what;
    void (*select)(RecordHandle db);  // null: the grid's own selection
};

// The function is empty but not null: RunTool then clears the grid's selection and puts nothing in
// its place. A null here would leave the 12 vertices selected.
const Situation EMPTY_SELECTION{"an empty selection", [](RecordHandle) {}};
const Situation ONE_VERTEX{"one vertex", [](RecordHandle db) { rksSelect(db, rkGetChild(rksPolygon(db, 0))); }};
// Mixes two kinds of record in one selection. The vertices are the first ones of polygons 0 and 5
// and the polygon is number 2, so the grid needs at least six polygons.
const Situation VERTICES_AND_POLYGON{"two vertices and a polygon", [](RecordHandle db) {
                                         rksSelect(db, rkGetChild(rksPolygon(db, 0)));
                                         rksSelect(db, rkGetChild(rksPolygon(db, 5)));
                                         rksSelect(db, rksPolygon(db, 2));
                                     }};
const Situation TEXTURED_GRID{"a textured grid", nullptr};
// UndoRedo and Discard go through all four in this order, and Discard's choice of which runs to
// undo depends on it.
const Situation* const SITUATIONS[] = {&EMPTY_SELECTION, &ONE_VERTEX, &VERTICES_AND_POLYGON, &TEXTURED_GRID};

// One run of a tool in its situation, with the model before and after.
struct Run {
    // Points at the caller's situation, which has to outlive the run; the constants above do.
    const Situation* situation;
    // Still open when RunTool returns. Nothing closes it by itself, so each user ends with Close
    // or rksCloseDatabase.
    RecordHandle db;
    // Both stay empty when the snapshots are skipped, and two empty snapshots compare equal, so a
    // comparison means something only after Snapshots::Taken.
    ModelSnapshot before, after;
    RksRunResult result;
};

// The snapshots only where they are compared.
enum class Snapshots { Taken, Skipped };

// Gives the tool a new grid, so no run sees what an earlier one changed. Breaches of the run are
// left in the host's list for the caller, who decides whether they count.
Run RunTool(ToolHandle tool, const Situation& s, Snapshots snapshots = Snapshots::Skipped)
{
    Run r{&s, TexturedGrid(6), {}, {}, {}};
    if (s.select != nullptr) {
        // TexturedGrid comes with vertices selected; without this they would be added to the
        // situation's own selection.
        rksClearSelection(r.db);
        s.select(r.db);
    }
    // Taken directly around the start of the tool, after the selection is made, so that the tool's
    // run is all that lies between the two snapshots.
    if (snapshots == Snapshots::Taken)
        r.before = TakeSnapshot(r.db);
    rksStartTool(tool, r.db, &r.result);
    if (snapshots == Snapshots::Taken)
        r.after = TakeSnapshot(r.db);
    return r;
}

// Closes a run's database; what that finds belongs to the discard check.
void Close(Run& r)
{
    rksCloseDatabase(r.db);
    // Left in the list, these breaches would be told under the name of the next tool that runs.
    TakeBreaches();
}

// The fixture of each check that runs every tool: the plug-in started, then
// each tool with its quoted name. The plug-in, or null when it did not start.
template <typename Each>
PluginHandle EveryTool(const std::string& path, Findings* f, Each each)
{
    PluginHandle plugin = Start(path, f);
    if (plugin == nullptr)
        return nullptr;
    // Breaches of a successful start are reported by Registers. Kept here, they would be blamed on
    // the first tool.
    TakeBreaches();
    const int tools = rksToolCount(plugin);
    for (int t = 0; t < tools; ++t) {
        ToolHandle tool = rksTool(plugin, t);
        each(tool, ToolName(tool));
    }
    return plugin;
}

void Loads(const std::string& path, Findings* f)
{
    // Load adds the loader's sentence itself, so a null result needs no further handling.
    Load(path, f);
}

void Identification(const std::string& path, Findings* f)
{
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return;
    // The order is that of the indexes rksPluginString takes: an empty string at index 2 is
    // reported as rkpUUIDString.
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
    // Must be set before rksInitPlugin, since the plug-in meets the refusal during rkpInit. It is
    // host-wide and stays on after this check until it is set back or rksReset runs.
    rksSetVersionRefused(1);
    PluginHandle plugin = Load(path, f);
    if (plugin == nullptr)
        return;
    int result = rksInitPlugin(plugin);
    if (result != 0)
        f->Add("rkpInit returned " + std::to_string(result) + " where the version was refused.");
    // Tested whatever rkpInit returned: a plug-in that returns 0 but has registered two tools is
    // still told about them.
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
    // Compared letter by letter, so "tooltip" counts as unknown. A tag that the host learns to
    // read has to be added here too, or the check reports it.
    static const char* const known[] = {"Version", "PaletteLocation", "PaletteIcon", "ToolTip", "HelpContext"};
    EveryTool(path, f, [&](ToolHandle tool, const std::string& name) {
        std::set<std::string> seen;
        for (int i = 0; i < rksToolTagCount(tool); ++i) {
            const char* value = nullptr;
            std::string tag = rksToolTag(tool, i, &value);
            bool isKnown = false;
            for (const char* k : known)
                isKnown = isKnown || tag == k;
            if (!isKnown)
                f->Add(name + " has the tag \"" + tag + "\", which the host does not know.");
            // The insertion fails for a tag already in the set, so a tag given three times yields
            // two problems.
            if (!seen.insert(tag).second)
                f->Add(name + " gives the tag \"" + tag + "\" more than once.");
            int w = 0, h = 0, bits = 0;
            if (tag == "PaletteIcon") {
                // The icon's value is a pixmap and not text, so it is judged by whether the host
                // can describe it. The sizes are only there to be filled in.
                if (!rksPixmapInfo(rksToolTagPixmap(tool, i), &w, &h, &bits))
                    f->Add(name + ": the value of \"PaletteIcon\" is not a pixmap of a bitmap resource.");
            } else if (isKnown && (value == nullptr || *value == '\0')) {
                f->Add(name + ": the tag \"" + tag + "\" has an empty value.");
            }
        }
        // These two are required; the other three known tags may be missing.
        for (const char* k : {"PaletteLocation", "PaletteIcon"})
            if (!seen.count(k))
                f->Add(name + " has no \"" + k + "\" tag.");
    });
}

void RunIn(const Situation& s, const std::string& path, Findings* f)
{
    EveryTool(path, f, [&](ToolHandle tool, const std::string& name) {
        Run r = RunTool(tool, s);
        std::string prefix = name + " on " + s.what + ": ";
        // Counted before the breaches are added, because the list also holds the problems of
        // earlier tools.
        size_t before = f->problems.size();
        f->AddBreaches(prefix);
        // The message count is judged only for a run without breaches. A tool that broke the
        // contract and then sent 0 messages gets the breach's sentence alone.
        if (r.result.messages != 1 && f->problems.size() == before)
            f->Add(prefix + "it sent " + std::to_string(r.result.messages) + " messages, not one.");
        Close(r);
    });
}

void UndoRedo(const std::string& path, Findings* f)
{
    EveryTool(path, f, [&](ToolHandle tool, const std::string& name) {
        for (const Situation* s : SITUATIONS) {
            Run r = RunTool(tool, *s, Snapshots::Taken);
            TakeBreaches();  // the run's own, the run checks' matter
            std::string prefix = "after the run of " + name + " on " + s->what + ": ";
            // A run that left no undo entry has nothing to undo, so its rounds are skipped without
            // a problem.
            bool ok = rksUndoCount(r.db) > 0;
            // Each round starts from the model as it was after the run, goes back to the first
            // snapshot and forward to the second. Comparing with the same two snapshots every time
            // also shows a drift that builds up over the rounds.
            for (int round = 1; round <= 10 && ok; ++round) {
                std::string step = prefix + "undo " + std::to_string(round) + ": ";
                size_t before = f->problems.size();
                if (!rksUndo(r.db))
                    f->Add(step + "there was no undo entry to run.");
                else if (!(TakeSnapshot(r.db) == r.before))
                    f->Add(step + "the model is not as it was before the run.");
                f->AddBreaches(step);
                // A redo from a model that was not restored would only add follow-on problems. The
                // break leaves the rounds, not the situation, so the database is still closed
                // below.
                if (f->problems.size() != before)
                    break;
                step = prefix + "redo " + std::to_string(round) + ": ";
                if (!rksRedo(r.db))
                    f->Add(step + "there was no redo entry: the undo callback registered none.");
                else if (!(TakeSnapshot(r.db) == r.after))
                    f->Add(step + "the model is not as it was after the run.");
                f->AddBreaches(step);
                // Ends the rounds at the first fault: if redo 3 fails, rounds 4 to 10 do not run
                // and the fault is told once for this situation.
                ok = f->problems.size() == before;
            }
            Close(r);
        }
    });
}

void Discard(const std::string& path, Findings* f)
{
    EveryTool(path, f, [&](ToolHandle tool, const std::string& name) {
        // Counts from 0 again for each tool, so it is always the second and fourth situations, one
        // vertex and the textured grid, that are undone.
        int n = 0;
        for (const Situation* s : SITUATIONS) {
            Run r = RunTool(tool, *s);
            // Every other one undone, so that redo entries are discarded too.
            if (n++ % 2 == 1)
                rksUndo(r.db);
            // Drops what the run and the undo caused, so that only breaches of the closing remain
            // to be reported.
            TakeBreaches();
            // Called directly and not through Close, which would throw away the very breaches this
            // check reports.
            rksCloseDatabase(r.db);
            f->AddBreaches("discarding the entries of " + name + " on " + s->what + ": ");
        }
    });
    // Looked at only when no other problem was found, which also covers a plug-in that did not
    // start. By now every run's database is closed.
    if (f->problems.empty() && rksLiveBlocks() > 0)
        f->Add(std::to_string(rksLiveBlocks()) + " rkMalloc blocks are still live after every entry was discarded.");
}

void Exit(const std::string& path, Findings* f)
{
    // As a session ends: each tool ran, its database was closed, then the
    // plug-in is told to go.
    PluginHandle plugin = EveryTool(path, f, [&](ToolHandle tool, const std::string&) {
        Run r = RunTool(tool, TEXTURED_GRID);
        Close(r);
    });
    if (plugin == nullptr)
        return;
    // Empties the list, so that what is added below comes from the exit alone.
    TakeBreaches();
    rksExitPlugin(plugin);
    f->AddBreaches();
}

} // namespace

bool ModelSnapshot::operator==(const ModelSnapshot& o) const
{
    // The sizes are compared first because memcmp reads as many elements from both sides. The
    // comparison is by bytes, without tolerance: even 0.0 turned into -0.0 counts as a change. One
    // size is enough, since TakeSnapshot adds a position and a texture coordinate for each vertex.
    return positions.size() == o.positions.size() &&
           std::memcmp(positions.data(), o.positions.data(), positions.size() * sizeof(Coord3d)) == 0 &&
           std::memcmp(texCoords.data(), o.texCoords.data(), texCoords.size() * sizeof(TexCoord)) == 0;
}

ModelSnapshot TakeSnapshot(RecordHandle db)
{
    ModelSnapshot s;
    // Four vertices a polygon fits the grid. It only spares reallocations; a polygon with more is
    // still recorded in full.
    s.positions.reserve((size_t)rksPolygonCount(db) * 4);
    s.texCoords.reserve((size_t)rksPolygonCount(db) * 4);
    // Vertices are recorded in the order of the walk, so a model with the same vertices in another
    // order is a different snapshot.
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

const std::vector<Check>& Checks()
{
    // Built at the first call and constant from then on, so the pointers that FindCheck returns
    // stay valid. Every check stands after the ones it waits on.
    static const std::vector<Check> checks = {
        {"loads", "The module loads and exports rkpVendor, rkpIDString, rkpUUIDString, rkpVersion, rkpInit and rkpExit.",
         {}, Loads},
        {"identification", "The identification strings are non-empty.", {"loads"}, Identification},
        {"uuid", "rkpUUIDString is a UUID in its 36-character form.", {"loads"}, Uuid},
        {"refused-version", "With its version refused, rkpInit returns 0 and registers and loads nothing.",
         {"loads"}, RefusedVersion},
        {"registers", "With its version accepted, rkpInit returns 1 and registers at least one tool.",
         {"loads"}, Registers},
        {"tag-lists", "Every tool's tags are known, given once, with non-empty values and a bitmap palette icon.",
         {"registers"}, TagLists},
        {"run-empty-selection",
         "Every tool started on an empty selection keeps the contract and sends one message.", {"registers"},
         [](const std::string& path, Findings* f) { RunIn(EMPTY_SELECTION, path, f); }},
        {"run-one-vertex", "Every tool started on one vertex keeps the contract and sends one message.",
         {"registers"}, [](const std::string& path, Findings* f) { RunIn(ONE_VERTEX, path, f); }},
        {"run-vertices-and-polygon",
         "Every tool started on two vertices and a polygon keeps the contract and sends one message.", {"registers"},
         [](const std::string& path, Findings* f) { RunIn(VERTICES_AND_POLYGON, path, f); }},
        {"run-textured-grid",
         "Every tool started on vertices of a textured grid keeps the contract and sends one message.", {"registers"},
         [](const std::string& path, Findings* f) { RunIn(TEXTURED_GRID, path, f); }},
        {"undo-redo", "Every undo entry undoes and redoes ten times, restoring the model exactly each time.",
         {"registers"}, UndoRedo},
        {"discard", "Discarding every undo and redo entry frees every block the plug-in allocated.", {"registers"},
         Discard},
        {"exit", "After every tool ran, rkpExit unregisters every tool and releases its resources, leaving nothing behind.", {"registers"},
         Exit},
    };
    return checks;
}

const Check& FuzzCheck()
{
    // Has no function to call, hence the null, and is kept out of Checks(), so a loop over that
    // table does not meet it.
    static const Check fuzz{"fuzz", "With --fuzz: random host-call sequences, each in a child of its own, keep the contract.",
                            {"registers"}, nullptr};
    return fuzz;
}

const Check* FindCheck(const std::string& id)
{
    for (const Check& c : Checks())
        if (id == c.id)
            return &c;
    // An unknown id is no error here, so callers must test for null. "fuzz" gives null as well.
    return nullptr;
}
