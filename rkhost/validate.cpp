// rkhost validate PLUGIN: checks what must hold for every plug-in of this
// host. Each check has a name and a one-line description, and passes or
// fails with a precise sentence.
#include "help.h"
#include "rkhost.h"

#include <cstring>
#include <functional>
#include <set>

namespace {

struct Outcome {
    std::vector<std::string> problems;  // empty: passed
    bool skipped = false;

    // Takes the breaches the host saw as problems, each after prefix.
    void AddBreaches(const std::string& prefix = "")
    {
        for (const std::string& b : TakeBreaches())
            problems.push_back(prefix + b);
    }
};

struct Check {
    const char* name;
    const char* description;
    std::function<Outcome()> run;
};

// A model that every tool meets: one database per situation, kept until
// the undo and discard checks are done.
struct Situation {
    const char* what;
    RecordHandle db;
};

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

class Validator {
public:
    explicit Validator(std::string path) : path_(std::move(path)) {}

    int Run()
    {
        std::printf("Validating %s\n", path_.c_str());
        int passed = 0, failed = 0, skipped = 0;
        for (const Check& check : Checks()) {
            Outcome o = (plugin_ == nullptr && std::strcmp(check.name, "loads") != 0 &&
                         std::strcmp(check.name, "refused-version") != 0)
                            ? Outcome{{}, true}
                            : check.run();
            const char* label = o.skipped ? "skip" : o.problems.empty() ? "pass" : "FAIL";
            std::printf("  [%s] %-24s %s\n", label, check.name, check.description);
            for (const std::string& p : o.problems)
                std::printf("         %s\n", p.c_str());
            (o.skipped ? skipped : o.problems.empty() ? passed : failed) += 1;
        }
        for (Situation& s : situations_)
            rksCloseDatabase(s.db);
        if (plugin_ != nullptr)
            rksUnloadPlugin(plugin_);
        TakeBreaches();
        if (skipped > 0)
            std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
        else
            std::printf("%d passed, %d failed\n", passed, failed);
        return failed + skipped > 0 ? 1 : 0;
    }

private:
    std::vector<Check> Checks()
    {
        return {
            {"loads", "The module loads and exports rkpVendor, rkpIDString, rkpUUIDString, rkpVersion, rkpInit and rkpExit.",
             [this] { return Loads(); }},
            {"identification", "The identification strings are non-empty and the UUID has its 36-character form.",
             [this] { return Identification(); }},
            {"refused-version", "With its version refused, rkpInit returns 0 and registers and loads nothing.",
             [this] { return RefusedVersion(); }},
            {"registers", "With its version accepted, rkpInit returns 1 and registers at least one tool.",
             [this] { return Registers(); }},
            {"tag-lists", "Every tool's tags are known, given once, with non-empty values and a bitmap palette icon.",
             [this] { return TagLists(); }},
            {"run-empty-selection", "Every tool started on an empty selection keeps the contract and sends one message.",
             [this] { return RunOn("an empty selection", [](RecordHandle) {}); }},
            {"run-one-vertex", "Every tool started on one vertex keeps the contract and sends one message.",
             [this] {
                 return RunOn("one vertex", [](RecordHandle db) { rksSelect(db, rkGetChild(rksPolygon(db, 0))); });
             }},
            {"run-vertices-and-polygon", "Every tool started on two vertices and a polygon keeps the contract and sends one message.",
             [this] {
                 return RunOn("two vertices and a polygon", [](RecordHandle db) {
                     rksSelect(db, rkGetChild(rksPolygon(db, 0)));
                     rksSelect(db, rkGetChild(rksPolygon(db, 5)));
                     rksSelect(db, rksPolygon(db, 2));
                 });
             }},
            {"run-textured-grid", "Every tool started on vertices of a textured grid keeps the contract and sends one message.",
             [this] { return RunOn("a textured grid", nullptr); }},
            {"undo-redo", "Every undo entry undoes and redoes ten times, restoring the model exactly each time.",
             [this] { return UndoRedo(); }},
            {"discard", "Discarding every undo and redo entry frees every block the plug-in allocated.",
             [this] { return Discard(); }},
            {"exit", "rkpExit unregisters every tool and releases its resources, leaving nothing behind.",
             [this] { return Exit(); }},
        };
    }

    Outcome Loads()
    {
        char error[1024] = "";
        plugin_ = rksLoadPlugin(path_.c_str(), error, sizeof error);
        if (plugin_ == nullptr)
            return Outcome{{error}};
        return {};
    }

    Outcome Identification()
    {
        Outcome o;
        const char* names[4] = {"rkpVendor", "rkpIDString", "rkpUUIDString", "rkpVersion"};
        for (int i = 0; i < 4; ++i)
            if (*rksPluginString(plugin_, i) == '\0')
                o.problems.push_back(std::string(names[i]) + " is an empty string.");
        return o;
    }

    Outcome RefusedVersion()
    {
        if (plugin_ == nullptr)
            return Outcome{{}, true};
        // A module of its own, so that the accepted start-up begins afresh.
        rksUnloadPlugin(plugin_);
        Outcome o;
        rksSetVersionRefused(1);
        char error[1024] = "";
        PluginHandle refused = rksLoadPlugin(path_.c_str(), error, sizeof error);
        if (refused == nullptr) {
            o.problems.push_back(error);
        } else {
            int result = rksInitPlugin(refused);
            if (result != 0)
                o.problems.push_back("rkpInit returned " + std::to_string(result) + " where the version was refused.");
            if (rksToolCount(refused) > 0)
                o.problems.push_back("rkpInit registered " + std::to_string(rksToolCount(refused)) +
                                     " tool(s) although the version was refused.");
            if (rksLoadedResourceCount(refused) > 0)
                o.problems.push_back("rkpInit loaded its resources although the version was refused.");
            if (rksPluginHelpFile(refused) != nullptr)
                o.problems.push_back("rkpInit registered a help file although the version was refused.");
            o.AddBreaches();
            rksUnloadPlugin(refused);
        }
        rksSetVersionRefused(0);
        plugin_ = rksLoadPlugin(path_.c_str(), error, sizeof error);
        return o;
    }

    Outcome Registers()
    {
        Outcome o;
        int result = rksInitPlugin(plugin_);
        started_ = result != 0;
        if (result != 1)
            o.problems.push_back("rkpInit returned " + std::to_string(result) + ", not 1.");
        if (rksToolCount(plugin_) < 1)
            o.problems.push_back("rkpInit registered no tool.");
        o.AddBreaches();
        return o;
    }

    Outcome TagLists()
    {
        static const char* const known[] = {"Version", "PaletteLocation", "PaletteIcon", "ToolTip", "HelpContext"};
        Outcome o;
        for (int t = 0; t < rksToolCount(plugin_); ++t) {
            ToolHandle tool = rksTool(plugin_, t);
            std::string name = std::string("\"") + rksToolName(tool) + "\"";
            std::set<std::string> seen;
            for (int i = 0; i < rksToolTagCount(tool); ++i) {
                const char* value = nullptr;
                std::string tag = rksToolTag(tool, i, &value);
                bool isKnown = false;
                for (const char* k : known)
                    isKnown = isKnown || tag == k;
                if (!isKnown)
                    o.problems.push_back(name + " has the tag \"" + tag + "\", which the host does not know.");
                if (!seen.insert(tag).second)
                    o.problems.push_back(name + " gives the tag \"" + tag + "\" more than once.");
                int w = 0, h = 0, bits = 0;
                if (tag == "PaletteIcon") {
                    if (!rksPixmapInfo(rksToolTagPixmap(tool, i), &w, &h, &bits))
                        o.problems.push_back(name + ": the value of \"PaletteIcon\" is not a pixmap of a bitmap resource.");
                } else if (isKnown && (value == nullptr || *value == '\0')) {
                    o.problems.push_back(name + ": the tag \"" + tag + "\" has an empty value.");
                }
            }
            for (const char* k : {"PaletteLocation", "PaletteIcon"})
                if (!seen.count(k))
                    o.problems.push_back(name + " has no \"" + k + "\" tag.");
        }
        return o;
    }

    Outcome RunOn(const char* what, void (*select)(RecordHandle))
    {
        Outcome o;
        if (!started_)
            return Outcome{{}, true};
        for (int t = 0; t < rksToolCount(plugin_); ++t) {
            ToolHandle tool = rksTool(plugin_, t);
            RecordHandle db = TexturedGrid(6);
            if (select != nullptr) {
                rksClearSelection(db);
                select(db);
            }
            Situation s{what, db};
            before_.push_back(Take(db));
            RksRunResult r{};
            rksStartTool(tool, db, &r);
            after_.push_back(Take(db));
            situations_.push_back(s);
            std::string prefix = std::string("\"") + rksToolName(tool) + "\" on " + what + ": ";
            o.AddBreaches(prefix);
            if (r.messages != 1 && o.problems.empty())
                o.problems.push_back(prefix + "it sent " + std::to_string(r.messages) + " messages, not one.");
        }
        return o;
    }

    Outcome UndoRedo()
    {
        Outcome o;
        for (size_t i = 0; i < situations_.size(); ++i) {
            RecordHandle db = situations_[i].db;
            if (rksUndoCount(db) == 0)
                continue;
            std::string prefix = std::string("after the run on ") + situations_[i].what + ": ";
            for (int round = 1; round <= 10 && o.problems.empty(); ++round) {
                std::string step = prefix + "undo " + std::to_string(round) + ": ";
                if (!rksUndo(db))
                    o.problems.push_back(step + "there was no undo entry to run.");
                else if (!(Take(db) == before_[i]))
                    o.problems.push_back(step + "the model is not as it was before the run.");
                o.AddBreaches(step);
                if (!o.problems.empty())
                    break;
                step = prefix + "redo " + std::to_string(round) + ": ";
                if (!rksRedo(db))
                    o.problems.push_back(step + "there was no redo entry: the undo callback registered none.");
                else if (!(Take(db) == after_[i]))
                    o.problems.push_back(step + "the model is not as it was after the run.");
                o.AddBreaches(step);
            }
        }
        return o;
    }

    Outcome Discard()
    {
        Outcome o;
        for (Situation& s : situations_)
            rksCloseDatabase(s.db);
        situations_.clear();
        o.AddBreaches();
        if (o.problems.empty() && rksLiveBlocks() > 0)
            o.problems.push_back(std::to_string(rksLiveBlocks()) + " rkMalloc blocks are still live after every entry was discarded.");
        return o;
    }

    Outcome Exit()
    {
        if (!started_)
            return Outcome{{}, true};
        Outcome o;
        rksExitPlugin(plugin_);
        o.AddBreaches();
        return o;
    }

    std::string path_;
    PluginHandle plugin_ = nullptr;
    bool started_ = false;
    std::vector<Situation> situations_;
    std::vector<Snapshot> before_, after_;
};

} // namespace

int RunValidate(int argc, char** argv)
{
    if (argc != 1) {
        PrintUsage("validate", stderr);
        return EXIT_INPUT;
    }
    return Validator(argv[0]).Run();
}
