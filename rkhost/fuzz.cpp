// rkhost validate --fuzz: host-call sequences of seeds 1, 2, 3, ... each in
// a child of its own with the checks' time limit and verdicts, until the
// time is spent or one shows a fault; that one is then shrunk to the
// fewest steps that still show the same fault. --seed N runs only the
// sequence of seed N, so that a fault found is replayed exactly.
#include "fuzz_sequence.h"
#include "rkhost.h"
#include "validate.h"

#include <charconv>
#include <chrono>
#include <cstring>

namespace {

// A step of the sequence as made, kept by shrinking, with the polygons of a
// model that shrinking left (0: all).
struct Kept {
    int index = 0;
    int polygons = 0;
};
using KeptSteps = std::vector<Kept>;

// "0,1,4:3,7": the kept steps, a model's polygons after a colon.
std::string Encode(const KeptSteps& kept)
{
    std::string text;
    for (const Kept& k : kept)
        text += (text.empty() ? "" : ",") + std::to_string(k.index) +
                (k.polygons > 0 ? ":" + std::to_string(k.polygons) : "");
    return text;
}

KeptSteps Decode(const std::string& text)
{
    KeptSteps kept;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        Kept k;
        auto r = std::from_chars(p, end, k.index);
        if (r.ec != std::errc())
            break;
        p = r.ptr;
        if (p < end && *p == ':') {
            r = std::from_chars(p + 1, end, k.polygons);
            if (r.ec != std::errc())
                break;
            p = r.ptr;
        }
        kept.push_back(k);
        p += p < end && *p == ',';
    }
    return kept;
}

std::vector<Step> StepsOf(const std::vector<Step>& all, const KeptSteps& kept)
{
    std::vector<Step> steps;
    for (const Kept& k : kept)
        if (k.index >= 0 && (size_t)k.index < all.size()) {
            steps.push_back(all[(size_t)k.index]);
            steps.back().polygons = k.polygons;
        }
    return steps;
}

struct Trial {
    Verdict verdict;
    uint64_t calls = 0;
    bool Faulty() const { return verdict.status != Status::Passed; }
};

// The sequence of seed, only its kept steps, in a child.
Trial RunTrial(const ValidateOptions& o, const std::string& path, uint64_t seed, const KeptSteps& kept)
{
    Trial t;
    t.verdict = RunPart(o, TASK_SEQUENCE, {path, std::to_string((unsigned long long)seed), Encode(kept)},
                        RunSequenceChild, path);
    t.calls = t.verdict.calls;
    return t;
}

bool SameFault(const Trial& a, const Trial& b)
{
    if (a.verdict.status != b.verdict.status || a.verdict.problems.empty() || b.verdict.problems.empty())
        return false;
    return FaultOf(a.verdict.problems.back()) == FaultOf(b.verdict.problems.back()) &&
           FaultOf(a.verdict.problems.front()) == FaultOf(b.verdict.problems.front());
}

// The step a fault was seen at, from its sentence "step N (...)", or 0.
size_t StepSeen(const Trial& t)
{
    for (const std::string& p : t.verdict.problems)
        if (p.compare(0, 5, "step ") == 0) {
            size_t n = 0;
            std::from_chars(p.data() + 5, p.data() + p.size(), n);
            return n;
        }
    return 0;
}

// Leaves out steps, one at a time from the last, for as long as the fault
// still shows, first every step after the one it was seen at; then halves
// each model's polygons while it still shows. A bounded number of trials,
// so that a hang cannot make it endless.
KeptSteps Shrink(const ValidateOptions& o, const std::string& path, uint64_t seed, const Trial& found,
                 KeptSteps kept, Trial* last)
{
    *last = found;
    int trials = 0;
    const int MAX_TRIALS = 200;
    auto keeps = [&](const KeptSteps& fewer) {
        ++trials;
        Trial t = RunTrial(o, path, seed, fewer);
        if (!SameFault(t, found))
            return false;
        *last = t;
        return true;
    };
    size_t seen = StepSeen(found);
    if (seen > 0 && seen < kept.size()) {
        KeptSteps cut(kept.begin(), kept.begin() + (long)seen);
        if (keeps(cut))
            kept = cut;
    }
    for (bool shrank = true; shrank && trials < MAX_TRIALS;) {
        shrank = false;
        for (size_t i = kept.size(); i-- > 0 && trials < MAX_TRIALS;) {
            KeptSteps fewer = kept;
            fewer.erase(fewer.begin() + (long)i);
            if (keeps(fewer)) {
                kept = fewer;
                shrank = true;
            }
        }
    }
    const std::vector<Step> all = MakeSequence(seed);
    for (Kept& k : kept) {
        if (all[(size_t)k.index].kind != StepKind::Model)
            continue;
        for (int n = PlannedPolygons(all[(size_t)k.index]) / 2; n >= 1 && trials < MAX_TRIALS; n /= 2) {
            KeptSteps fewer = kept;
            for (Kept& f : fewer)
                if (f.index == k.index)
                    f.polygons = n;
            if (!keeps(fewer))
                break;
            kept = fewer;
            k.polygons = n;
        }
    }
    return kept;
}

KeptSteps Every(size_t n)
{
    KeptSteps all;
    for (size_t i = 0; i < n; ++i)
        all.push_back(Kept{(int)i, 0});
    return all;
}

} // namespace

void RunSequenceChild(const std::string& path, const std::vector<std::string>& handedOver, Findings* f)
{
    uint64_t seed = 0;
    if (handedOver.size() < 3 ||
        std::from_chars(handedOver[1].data(), handedOver[1].data() + handedOver[1].size(), seed).ec != std::errc()) {
        f->Add("rkhost's child process was not told which sequence to run.");
        return;
    }
    std::vector<Step> steps = StepsOf(MakeSequence(seed), Decode(handedOver[2]));
    Findings found;
    RunSequence(path, steps, &found, &f->calls);
    for (const std::string& p : found.problems)
        f->Add(p);
}

void Fuzz(const ValidateOptions& o, const std::string& path, FuzzOutcome* out)
{
    out->ran = true;
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    Trial found;
    for (uint64_t seed = o.fuzz.replay ? o.fuzz.seed : 1;; ++seed) {
        std::vector<Step> steps = MakeSequence(seed);
        Trial t = RunTrial(o, path, seed, Every(steps.size()));
        out->sequences += 1;
        out->callsCovered |= t.calls;
        if (t.Faulty()) {
            out->found = true;
            out->seed = seed;
            out->fullSteps = (int)steps.size();
            found = t;
            break;
        }
        if (o.fuzz.replay || elapsed() >= o.fuzz.seconds)
            break;
    }
    out->seconds = elapsed();
    if (!out->found)
        return;
    std::vector<Step> all = MakeSequence(out->seed);
    Trial shrunk;
    KeptSteps kept = Shrink(o, path, out->seed, found, Every(all.size()), &shrunk);
    out->verdict = shrunk.verdict;
    for (const Step& s : StepsOf(all, kept))
        out->steps.push_back(DescribeStep(s));
}

const char* HostCallName(int call)
{
    static const char* const names[RKS_CALL_COUNT_] = {
        "rkPluginIsVersionValid", "rkGetModuleHandle", "rkLoadResource", "rkUnloadResource", "rkResourceGetPixmap",
        "rkRegisterHelpFile", "rkUnregisterAllTools", "rkRegisterEditor", "rkSendError", "rkSendStatus", "rkMalloc",
        "rkFree", "rkGetActivationDb", "rkEditorAddUndo", "rkEditorAddRedo", "rkEditorAddUndoForRedo",
        "rkGetSelectList", "rkGetRecListCount", "rkGetNextRecInList", "rkResetRecList", "rkFreeRecList", "rkGetCode",
        "rkGetParent", "rkGetChild", "rkGetNext", "rkCountChild", "rkGetVtxCoord", "rkSetVtxCoord", "rkGetAttList",
        "rkSetAttList", "rkRecGetProperty", "rkRecPutProperty", "rkRecDeleteProperty", "rkNewMatrix", "rkFreeMatrix",
        "rkMatrixFormQuadToQuad", "rkCoord3dTransform", "rkCoord3dEqual", "rkMakeVectord"};
    return call >= 0 && call < RKS_CALL_COUNT_ ? names[call] : "?";
}
