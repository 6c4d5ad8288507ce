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

// The coverage line leads a sequence child's texts: "calls " and the bits
// in hexadecimal.
const char COVERAGE[] = "calls ";

std::string Indices(const std::vector<int>& kept)
{
    std::string text;
    for (int i : kept)
        text += (text.empty() ? "" : ",") + std::to_string(i);
    return text;
}

std::vector<int> ParseIndices(const std::string& text)
{
    std::vector<int> kept;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
        int i = 0;
        auto r = std::from_chars(p, end, i);
        if (r.ec != std::errc())
            break;
        kept.push_back(i);
        p = r.ptr + (r.ptr < end && *r.ptr == ',');
    }
    return kept;
}

std::vector<Step> Kept(const std::vector<Step>& all, const std::vector<int>& kept)
{
    std::vector<Step> steps;
    for (int i : kept)
        if (i >= 0 && (size_t)i < all.size())
            steps.push_back(all[(size_t)i]);
    return steps;
}

struct Trial {
    Verdict verdict;
    uint64_t calls = 0;
    bool Faulty() const { return verdict.status != Status::Passed; }
};

// The sequence of seed, only its kept steps, in a child.
Trial RunTrial(const ValidateOptions& o, const std::string& path, uint64_t seed, const std::vector<int>& kept)
{
    Trial t;
    t.verdict = RunPart(o, TASK_SEQUENCE, {path, std::to_string((unsigned long long)seed), Indices(kept)},
                        RunSequenceChild, path);
    std::vector<std::string>& texts = t.verdict.problems;
    if (!texts.empty() && texts[0].compare(0, sizeof COVERAGE - 1, COVERAGE) == 0) {
        const std::string& hex = texts[0];
        std::from_chars(hex.data() + sizeof COVERAGE - 1, hex.data() + hex.size(), t.calls, 16);
        texts.erase(texts.begin());
        if (texts.empty() && t.verdict.status == Status::Failed)
            t.verdict.status = Status::Passed;
    }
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
// still shows; first every step after the one it was seen at. A bounded
// number of trials, so that a hang cannot make it endless.
std::vector<int> Shrink(const ValidateOptions& o, const std::string& path, uint64_t seed, const Trial& found,
                        std::vector<int> kept, Trial* last)
{
    *last = found;
    int trials = 0;
    const int MAX_TRIALS = 200;
    size_t seen = StepSeen(found);
    if (seen > 0 && seen < kept.size()) {
        std::vector<int> cut(kept.begin(), kept.begin() + (long)seen);
        Trial t = RunTrial(o, path, seed, cut);
        ++trials;
        if (SameFault(t, found)) {
            kept = cut;
            *last = t;
        }
    }
    for (bool shrank = true; shrank && trials < MAX_TRIALS;) {
        shrank = false;
        for (size_t i = kept.size(); i-- > 0 && trials < MAX_TRIALS;) {
            std::vector<int> fewer = kept;
            fewer.erase(fewer.begin() + (long)i);
            Trial t = RunTrial(o, path, seed, fewer);
            ++trials;
            if (SameFault(t, found)) {
                kept = fewer;
                *last = t;
                shrank = true;
            }
        }
    }
    return kept;
}

std::vector<int> Every(size_t n)
{
    std::vector<int> all;
    for (size_t i = 0; i < n; ++i)
        all.push_back((int)i);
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
    std::vector<Step> steps = Kept(MakeSequence(seed), ParseIndices(handedOver[2]));
    Findings found;
    uint64_t calls = 0;
    RunSequence(path, steps, &found, &calls);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%s%llx", COVERAGE, (unsigned long long)calls);
    f->Add(hex);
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
    std::vector<int> kept = Shrink(o, path, out->seed, found, Every(all.size()), &shrunk);
    out->verdict = shrunk.verdict;
    for (const Step& s : Kept(all, kept))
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
