// Host-call sequences: made from a seed, told to a person, and run on a
// plug-in in this process. Everything random comes from SplitMix64 on the
// seed, so that a sequence is the same on every platform and build.
#include "fuzz_sequence.h"
#include "rkhost.h"

#include <cmath>
#include <cstring>

namespace {

// Makes, words and runs seeded sequences of host calls. MakeSequence gives each step a seed of its
// own, so a step can be left out or its model cut without changing what the others draw, and
// DescribeStep plans a model again from that seed to word it. RunSequence loads the plug-in and
// passes the steps in order to RunStep, which keeps in Session the models before and after each
// run and compares them with what undo and redo bring back. It stops at the first step with a
// problem; FaultOf reduces the sentence to a form that can be compared between runs.
struct Random {
    uint64_t state;

    uint64_t Next()
    {
        // The state moves by a fixed odd constant, so it passes through all 2^64 values before
        // repeating; the mixing below works on the copy z and leaves the state alone.
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // n must be above 0: zero would divide by zero, and a negative n would become a huge unsigned
    // divisor.
    int Below(int n) { return (int)(Next() % (uint64_t)n); }
    bool Chance(int percent) { return Below(100) < percent; }
    // The top 53 bits fit a double exactly and the divisor is 2^53, so the result is at least 0
    // and never rounds up to 1.
    double Unit() { return (double)(Next() >> 11) * (1.0 / 9007199254740992.0); }
};

// A model's shape, from its step's seed; the positions come from a second
// stream of the same seed.
enum class Scale { Unit, Huge, Tiny, Thin };
// The order matters here and in Scale: PlanModel casts a drawn number to the enum and
// DescribeModel indexes its words by it.
enum class Texturing { None, All, Some };

struct ModelPlan {
    std::vector<int> corners;  // of each polygon
    Scale scale = Scale::Unit;
    Texturing texturing = Texturing::None;
};

// Of 100 draws about 35 give a triangle, 25 a quad, 32 a polygon of 5 to 12 corners and 8 one of
// 13 to 300.
int CornerCount(Random& r)
{
    int k = r.Below(100);
    if (k < 35)
        return 3;
    if (k < 60)
        return 4;
    if (k < 92)
        return 5 + r.Below(8);
    return 13 + r.Below(288);
}

ModelPlan PlanModel(uint64_t seed, int limit)
{
    Random r{seed};
    ModelPlan plan;
    // A quarter of the plans draw from 1 to 60 polygons, the others from 1 to 10.
    int polygons = 1 + r.Below(r.Chance(25) ? 60 : 10);
    for (int i = 0; i < polygons; ++i)
        plan.corners.push_back(CornerCount(r));
    plan.scale = (Scale)r.Below(4);
    plan.texturing = (Texturing)r.Below(3);
    // The cut comes after every draw, so a plan of 9 polygons limited to 4 keeps its first four
    // and the same scale and texturing. A limit of 0 keeps all.
    if (limit > 0 && (size_t)limit < plan.corners.size())
        plan.corners.resize((size_t)limit);
    return plan;
}

// Thin counts as 1 here; BuildModel flattens its y itself.
double ScaleOf(Scale s)
{
    return s == Scale::Huge ? 1e9 : s == Scale::Tiny ? 1e-9 : 1;
}

// The polygons of the plan: corners on a ring, some repeated, some in a
// line, some on a position of an earlier polygon.
RecordHandle BuildModel(uint64_t seed, int limit)
{
    ModelPlan plan = PlanModel(seed, limit);
    // Polygons are built in order from this stream, so those that a limit keeps have the same
    // positions as in the full model.
    Random r{seed ^ 0x5eed5eed5eed5eedull};
    const double s = ScaleOf(plan.scale);
    RecordHandle db = rksNewDatabase();
    std::vector<Coord3d> earlier;
    for (int corners : plan.corners) {
        bool textured = plan.texturing == Texturing::All || (plan.texturing == Texturing::Some && r.Chance(50));
        RecordHandle poly = rksAddPolygon(db, textured ? r.Below(4) : -1);
        // Braced initialisers are evaluated from left to right, so x, y and z take the same draws
        // with every compiler; function arguments would not promise that.
        Coord3d centre{r.Unit() * 10 * s, r.Unit() * 10 * s, r.Unit() * 2 * s};
        // At least 0.2 * s and so never zero: u and v are divided by it below.
        double radius = (0.2 + r.Unit()) * s;
        bool collinear = r.Chance(8);
        Coord3d last = centre;
        for (int i = 0; i < corners; ++i) {
            // A full turn shared among the corners: four of them stand at 0, 90, 180 and 270
            // degrees.
            double angle = 6.283185307179586 * i / corners;
            Coord3d c{centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle), centre.z};
            if (plan.scale == Scale::Thin)
                c.y = centre.y + (c.y - centre.y) * 1e-7;
            // This replaces the ring position, and the thin squeeze with it, by steps of radius
            // along x and half of that along y.
            if (collinear)
                c = Coord3d{centre.x + radius * i, centre.y + radius * i * 0.5, centre.z};
            // The test of i keeps the centre, which last holds at first, from becoming a corner.
            // The other branch can also pick a corner of this same polygon, since earlier grows
            // with each vertex.
            if (i > 0 && r.Chance(8))
                c = last;
            else if (!earlier.empty() && r.Chance(12))
                c = earlier[(size_t)r.Below((int)earlier.size())];
            // Maps the ring to 0..1: the corner at angle 0 gets u 1 and v 0.5. Corners in a line
            // or taken from elsewhere can fall outside, as i = 3 in a line gives u 2.
            float u = (float)((c.x - centre.x) / radius * 0.5 + 0.5), v = (float)((c.y - centre.y) / radius * 0.5 + 0.5);
            rksAddVertex(poly, c.x, c.y, c.z, textured ? u : 0.0f, textured ? v : 0.0f);
            last = c;
            earlier.push_back(c);
        }
    }
    return db;
}

// MakeStep draws below SELECTION_KINDS and DescribeSelection's words are in this order, so a new
// kind goes before the last name and its words in the same place.
enum SelectionKind { EMPTY, WHOLE, SOME_VERTICES, SOME_POLYGONS, MIXED, ONE_POLYGONS_VERTICES, FEW_VERTICES, SELECTION_KINDS };

void Select(RecordHandle db, const Step& step)
{
    Random r{step.seed};
    rksClearSelection(db);
    int share = 5 + r.Below(90);
    int polygons = rksPolygonCount(db);
    // Below must not be given 0, so a model without polygons skips the draw.
    int only = polygons > 0 ? r.Below(polygons) : 0;
    int few = 2 + r.Below(4);
    for (int p = 0; p < polygons; ++p) {
        RecordHandle poly = rksPolygon(db, p);
        if ((step.choice == SOME_POLYGONS || step.choice == MIXED) && r.Below(100) < share)
            rksSelect(db, poly);
        for (RecordHandle v = rkGetChild(poly); v != nullptr; v = rkGetNext(v)) {
            bool pick = step.choice == WHOLE || (step.choice == ONE_POLYGONS_VERTICES && p == only) ||
                        ((step.choice == SOME_VERTICES || step.choice == MIXED) && r.Below(100) < share) ||
                        (step.choice == FEW_VERTICES && few > 0 && r.Chance(30));
            if (pick) {
                rksSelect(db, v);
                // The comparison counts as 1 for FEW_VERTICES, so the limit of two to five falls
                // with each pick. A small model may end with fewer picked.
                few -= step.choice == FEW_VERTICES;
            }
        }
    }
}

// Seventy steps in 100 get no injection. With k = 15 a run gets MallocFails, but an undo or redo
// gets Refused, the one kind of failure they are given.
Injection MakeInjection(Random& r, StepKind kind, int* at)
{
    int k = r.Below(100);
    *at = 1 + r.Below(6);
    if (k >= 30)
        return Injection::None;
    if (kind != StepKind::Run || k < 10)
        return Injection::Refused;
    return k < 20 ? Injection::MallocFails : Injection::HostAllocationFails;
}

Step MakeStep(Random& r, StepKind kind)
{
    Step s;
    s.kind = kind;
    s.seed = r.Next();
    // The tool count is not known yet, so a run gets a wide number that RunStep takes modulo the
    // count.
    s.choice = kind == StepKind::Select ? r.Below(SELECTION_KINDS) : r.Below(1 << 16);
    if (kind == StepKind::Run || kind == StepKind::Undo || kind == StepKind::Redo)
        s.injection = MakeInjection(r, kind, &s.at);
    return s;
}

// The limits are cumulative: of 100 draws about 24 are runs, 16 selections, 22 undos, 24 redos, 8
// discards and 6 new models.
StepKind NextKind(Random& r)
{
    int k = r.Below(100);
    return k < 24   ? StepKind::Run
           : k < 40 ? StepKind::Select
           : k < 62 ? StepKind::Undo
           : k < 86 ? StepKind::Redo
           : k < 94 ? StepKind::Discard
                    : StepKind::Model;
}

// Must agree with RefusedCallId for each kind: this name is what the reader is told, that id is
// what the host refuses.
const char* RefusedCall(StepKind kind)
{
    return kind == StepKind::Run ? "rkEditorAddUndo" : kind == StepKind::Undo ? "rkEditorAddRedo" : "rkEditorAddUndoForRedo";
}

int RefusedCallId(StepKind kind)
{
    return kind == StepKind::Run    ? RKS_CALL_EDITOR_ADD_UNDO
           : kind == StepKind::Undo ? RKS_CALL_EDITOR_ADD_REDO
                                    : RKS_CALL_EDITOR_ADD_UNDO_FOR_REDO;
}

std::string Ordinal(int n)
{
    const char* suffix = n % 10 == 1 && n != 11 ? "st" : n % 10 == 2 && n != 12 ? "nd" : n % 10 == 3 && n != 13 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

std::string DescribeModel(const Step& step)
{
    ModelPlan plan = PlanModel(step.seed, step.polygons);
    // The first element exists: a plan has at least one polygon, and only a limit above 0 cuts it.
    int least = plan.corners[0], most = plan.corners[0], vertices = 0;
    for (int c : plan.corners) {
        least = c < least ? c : least;
        most = c > most ? c : most;
        vertices += c;
    }
    static const char* const scales[] = {"unit size", "huge", "tiny", "thin"};
    static const char* const textures[] = {"untextured", "textured", "partly textured"};
    std::string corners = least == most ? std::to_string(least) : std::to_string(least) + " to " + std::to_string(most);
    int planned = PlannedPolygons(step);
    // A model of 9 polygons cut to 4 reads "the first 4 of 9 polygons"; an uncut one gives only
    // its count.
    std::string first = (int)plan.corners.size() < planned ? "the first " : "";
    std::string of = first.empty() ? "" : " of " + std::to_string(planned);
    return "a new model of " + first + std::to_string(plan.corners.size()) + of +
           (plan.corners.size() == 1 && of.empty() ? " polygon" : " polygons") + " of " + corners + " corners, " +
           std::to_string(vertices) + " vertices, " + scales[(int)plan.scale] + ", " + textures[(int)plan.texturing] +
           ", seed " + std::to_string((unsigned long long)step.seed);
}

std::string DescribeSelection(const Step& step)
{
    static const char* const kinds[] = {"select nothing", "select every vertex", "select some vertices",
                                        "select some polygons", "select some vertices and polygons",
                                        "select the vertices of one polygon", "select a few vertices"};
    return std::string(kinds[step.choice % SELECTION_KINDS]) + ", seed " + std::to_string((unsigned long long)step.seed);
}

// The host's state as the sequence sees it: the model, and beside each of
// the host's undo and redo entries what it must bring back. An entry that a
// refusal or a change without an entry has put out of step is not known,
// and not compared.
struct Session {
    PluginHandle plugin = nullptr;
    RecordHandle db = nullptr;
    // Live blocks after rkpInit; only blocks above this number count as left over.
    int baseBlocks = 0;
    struct Entry {
        bool known = false;
        ModelSnapshot before, after;
    };
    // The back of each list is the entry that the next undo or redo takes.
    std::vector<Entry> undo, redo;
    // The caller's mask, with one bit for each host call seen.
    uint64_t* calls = nullptr;
    long counted[RKS_CALL_COUNT_] = {};
};

void Unknown(std::vector<Session::Entry>& entries)
{
    // The entries stay in place, so that their number still matches the host's.
    for (Session::Entry& e : entries)
        e.known = false;
}

// The entries as many as the host's, every one unknown if they were not.
void Reconcile(Session& s)
{
    for (auto [entries, count] : {std::pair{&s.undo, rksUndoCount(s.db)}, std::pair{&s.redo, rksRedoCount(s.db)}})
        if (entries->size() != (size_t)count) {
            // Once the numbers differ, no entry can be matched with the host's for certain, so
            // both lists lose what they knew.
            entries->resize((size_t)count);
            Unknown(s.undo);
            Unknown(s.redo);
        }
}

// Calls of the plug-in's, counted only while its code may run: the host's
// own walks of the model are not the plug-in's calls.
template <typename Work>
auto Counted(Session& s, Work work)
{
    for (int i = 0; i < RKS_CALL_COUNT_; ++i)
        s.counted[i] = rksCallCount(i);
    // The result is stored, so work must return a value; callers with nothing to tell return 0.
    auto result = work();
    // Each call id is a bit of a 64-bit mask, so the ids must stay below 64.
    for (int i = 0; i < RKS_CALL_COUNT_; ++i)
        if (rksCallCount(i) != s.counted[i])
            *s.calls |= 1ull << i;
    return result;
}

void SetInjection(const Step& step, bool on)
{
    switch (step.injection) {
    case Injection::MallocFails: rksSetMallocFailure(on ? step.at : 0); break;
    case Injection::HostAllocationFails: rksSetHostFailure(on ? step.at : 0); break;
    case Injection::Refused: rksSetCallRefused(RefusedCallId(step.kind), on ? 1 : 0); break;
    case Injection::None: break;
    }
}

void CloseModel(Session& s)
{
    if (s.db != nullptr)
        Counted(s, [&] {
            rksCloseDatabase(s.db);
            return 0;
        });
    // The snapshots must go with the database, or the next model's undo would be compared with
    // this one's.
    s.db = nullptr;
    s.undo.clear();
    s.redo.clear();
}

// Means something only after the entries are discarded or the model closed, as at both calls,
// since an entry may hold blocks until then.
std::string BlocksLeft(const Session& s)
{
    int left = rksLiveBlocks() - s.baseBlocks;
    if (left <= 0)
        return "";
    return std::to_string(left) + " rkMalloc " + (left == 1 ? "block is" : "blocks are") +
           " still live after every undo and redo entry was discarded.";
}

// One step; a sentence when the model is not what undo or redo must bring back.
std::string RunStep(Session& s, const Step& step)
{
    if (step.kind == StepKind::Model) {
        CloseModel(s);
        s.db = BuildModel(step.seed, step.polygons);
        return "";
    }
    // Shrinking can leave out the step that made the model; the steps after it then do nothing.
    if (s.db == nullptr)
        return "";
    // Taken before the step, so that the growth of either count shows whether an entry was added.
    const int undoBefore = rksUndoCount(s.db), redoBefore = rksRedoCount(s.db);
    switch (step.kind) {
    case StepKind::Select: Select(s.db, step); return "";
    case StepKind::Discard: {
        Counted(s, [&] {
            rksDiscardUndo(s.db);
            return 0;
        });
        s.undo.clear();
        s.redo.clear();
        return BlocksLeft(s);
    }
    case StepKind::Run: {
        int tools = rksToolCount(s.plugin);
        // This also keeps the modulo below from dividing by zero.
        if (tools == 0)
            return "";
        Session::Entry e{true, TakeSnapshot(s.db), {}};
        RksRunResult result{};
        SetInjection(step, true);
        Counted(s, [&] { return rksStartTool(rksTool(s.plugin, step.choice % tools), s.db, &result); });
        // Switched off before the snapshot, so that the failure can strike only during the tool's
        // run.
        SetInjection(step, false);
        e.after = TakeSnapshot(s.db);
        if (rksUndoCount(s.db) == undoBefore + 1) {
            s.undo.push_back(e);
            // The host may drop redo entries when a run adds an undo entry, and the list follows
            // its count.
            s.redo.resize((size_t)rksRedoCount(s.db));
        } else if (!(e.after == e.before)) {
            // Changed without an entry: no entry's model is known now.
            Unknown(s.undo);
            Unknown(s.redo);
        }
        Reconcile(s);
        return "";
    }
    case StepKind::Undo:
    case StepKind::Redo: {
        bool undo = step.kind == StepKind::Undo;
        std::vector<Session::Entry>& from = undo ? s.undo : s.redo;
        std::vector<Session::Entry>& to = undo ? s.redo : s.undo;
        SetInjection(step, true);
        int ran = Counted(s, [&] { return undo ? rksUndo(s.db) : rksRedo(s.db); });
        SetInjection(step, false);
        if (!ran || from.empty())
            return "";
        // If a run took model A to B, undo must bring back A and redo B. The entry holds both, so
        // it can move between the lists and be checked each time.
        Session::Entry e = from.back();
        from.pop_back();
        std::string problem;
        if (e.known && !(TakeSnapshot(s.db) == (undo ? e.before : e.after)))
            problem = undo ? "the model is not as it was before the run that the entry undoes."
                           : "the model is not as it was after the run that the entry redoes.";
        // Growth by exactly one means that the opposite entry was added; after a refusal it is 0
        // and the entry is lost.
        int opposite = undo ? rksRedoCount(s.db) - redoBefore : rksUndoCount(s.db) - undoBefore;
        if (opposite == 1)
            to.push_back(e);
        else
            Unknown(to);  // they start from the model the missing entry would have brought back
        Reconcile(s);
        return problem;
    }
    default: return "";
    }
}

} // namespace

// Plans with no limit, so the answer is the full count even for a model that shrinking has cut.
int PlannedPolygons(const Step& model)
{
    return (int)PlanModel(model.seed, 0).corners.size();
}

std::vector<Step> MakeSequence(uint64_t seed)
{
    // The multiplier is odd, so different seeds give different starting states.
    Random r{seed * 0x2545f4914f6cdd1dull + 1};
    std::vector<Step> steps;
    steps.push_back(MakeStep(r, StepKind::Model));
    int count = 4 + r.Below(28);
    for (int i = 1; i < count; ++i) {
        // A new model is mostly followed by a selection, so that the runs after it have something
        // to work on.
        StepKind kind = steps.back().kind == StepKind::Model && r.Chance(85) ? StepKind::Select : NextKind(r);
        steps.push_back(MakeStep(r, kind));
    }
    return steps;
}

std::string DescribeStep(const Step& step)
{
    std::string text;
    switch (step.kind) {
    case StepKind::Model: return DescribeModel(step);
    case StepKind::Select: return DescribeSelection(step);
    case StepKind::Discard: return "discard every undo and redo entry";
    case StepKind::Run: text = "run tool " + std::to_string(step.choice) + " modulo the tool count"; break;
    case StepKind::Undo: text = "undo"; break;
    case StepKind::Redo: text = "redo"; break;
    }
    switch (step.injection) {
    case Injection::MallocFails: return text + ", the " + Ordinal(step.at) + " rkMalloc failing";
    case Injection::HostAllocationFails: return text + ", the host's " + Ordinal(step.at) + " allocation failing";
    case Injection::Refused: return text + ", with " + RefusedCall(step.kind) + " refused";
    case Injection::None: return text;
    }
    return text;
}

void RunSequence(const std::string& path, const std::vector<Step>& steps, Findings* f, uint64_t* calls)
{
    Session s;
    s.calls = calls;
    rksSetUuidRequired(0);
    char error[1024] = "";
    s.plugin = Counted(s, [&] { return rksLoadPlugin(path.c_str(), error, sizeof error); });
    if (s.plugin == nullptr) {
        f->Add(std::string("the start (loading the plug-in): ") + error);
        return;
    }
    if (Counted(s, [&] { return rksInitPlugin(s.plugin); }) == 0) {
        f->Add("the start (rkpInit): rkpInit returned 0 where the version was accepted.");
        return;
    }
    TakeBreaches();  // registration is the checks' matter
    // Must follow rkpInit and come before the first step, so that blocks held since the start are
    // not taken for leftovers.
    s.baseBlocks = rksLiveBlocks();
    for (size_t i = 0; i < steps.size(); ++i) {
        // The wording is read back: StepSeen takes the number after "step ", and FaultOf cuts at
        // the first "): ".
        std::string prefix = "step " + std::to_string(i + 1) + " (" + DescribeStep(steps[i]) + "): ";
        std::string problem = RunStep(s, steps[i]);
        f->AddBreaches(prefix);
        if (!problem.empty())
            f->Add(prefix + problem);
        // Later steps would run on a state already at fault, and SameFault compares the first and
        // last problem, so nothing more is added.
        if (!f->problems.empty())
            return;
    }
    CloseModel(s);
    f->AddBreaches("the end (the model closed): ");
    std::string left = BlocksLeft(s);
    if (!left.empty())
        f->Add("the end (the model closed): " + left);
    if (!f->problems.empty())
        return;
    Counted(s, [&] {
        // rkpExit is code of the module, so it must run before the unload.
        rksExitPlugin(s.plugin);
        rksUnloadPlugin(s.plugin);
        return 0;
    });
    f->AddBreaches("the end (rkpExit): ");
}

// "step 7 (undo): 3 rkMalloc blocks are" and "step 2 (undo): 5 rkMalloc blocks are" both become "
// rkMalloc blocks are", so a fault is known again after shrinking has changed step numbers and
// counts.
std::string FaultOf(const std::string& problem)
{
    size_t at = problem.find("): ");
    std::string fault = at == std::string::npos ? problem : problem.substr(at + 3);
    std::string out;
    for (char c : fault)
        if (c < '0' || c > '9')
            out += c;
    return out;
}
