// rkhost validate PLUGIN...: its options, and the runner that takes each
// plug-in through the chosen checks, each in a child process of its own
// (or here, with --in-process), then through the fuzzer.
#include "help.h"
#include "printable.h"
#include "rkhost.h"
#include "validate.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

namespace {

// The steady clock never goes back, so a change of the system time cannot distort the result.
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The end of the text is handled like a comma, so the last item is kept too. Empty items are
// dropped: "uuid,,registers," gives two items, and "," gives none.
std::vector<std::string> SplitList(const char* text)
{
    std::vector<std::string> items;
    std::string item;
    for (const char* c = text;; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!item.empty())
                items.push_back(item);
            item.clear();
            if (*c == '\0')
                break;
        } else {
            item += *c;
        }
    }
    return items;
}

std::string CheckIds()
{
    std::string all;
    for (const Check& c : Checks())
        all += (all.empty() ? "" : ", ") + std::string(c.id);
    return all;
}

// The checks a list names; false, with the ids told, when one is unknown.
bool TakeCheckList(const char* option, const char* text, std::vector<const Check*>* checks)
{
    std::vector<std::string> ids = SplitList(text);
    if (ids.empty()) {
        std::fprintf(stderr, "rkhost validate: %s needs a list of check ids; the checks are: %s\n", option,
                     CheckIds().c_str());
        return false;
    }
    for (const std::string& id : ids) {
        const Check* c = FindCheck(id);
        if (c == nullptr) {
            std::fprintf(stderr, "rkhost validate: %s: \"%s\" is not a check; the checks are: %s\n", option,
                         PrintableText(id).c_str(), CheckIds().c_str());
            return false;
        }
        // ParseOptions and Plan compare checks by address, so FindCheck has to return the table's
        // own elements, not copies. An id named twice is added twice, which does no harm there.
        checks->push_back(c);
    }
    return true;
}

// from_chars takes no leading space or sign and reports a number beyond 64 bits as an error. The
// test of r.ptr refuses trailing text: "12x" stops after 12, short of the end.
bool TakeSeed(const char* text, uint64_t* seed)
{
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, *seed);
    return r.ec == std::errc() && r.ptr == end && end != text;
}

void PrintList()
{
    for (const Check& c : Checks())
        std::printf("%-26s %s\n", c.id, c.description);
    // The fuzzer is not in the table, so it needs a line of its own.
    std::printf("%-26s %s\n", FuzzCheck().id, FuzzCheck().description);
}

// Run goes on to the plug-ins; Done means --list has been answered; Error means the reason or the
// usage is already on stderr.
enum class Parsed { Run, Done, Error };

Parsed ParseOptions(int argc, char** argv, ValidateOptions* o, std::vector<std::string>* plugins)
{
    std::vector<const Check*> checks, skipped;
    bool list = false, chose = false;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        // Null after the last argument. Each option that uses it also steps i past it, or the
        // value would be taken for a plug-in path on the next turn.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto needs = [&](const char* what) {
            std::fprintf(stderr, "rkhost validate: %s needs %s\n", a, what);
            return Parsed::Error;
        };
        if (std::strcmp(a, "--timeout") == 0) {
            if (value == nullptr || !ParseTimeout(value, &o->timeout))
                return needs("a number of seconds above 0");
            ++i;
        } else if (std::strcmp(a, "--fuzz") == 0) {
            if (value == nullptr || !ParseTimeout(value, &o->fuzz.seconds))
                return needs("a number of seconds above 0");
            o->fuzz.on = true;
            ++i;
        } else if (std::strcmp(a, "--seed") == 0) {
            if (value == nullptr || !TakeSeed(value, &o->fuzz.seed))
                return needs("a whole number from 0 to 18446744073709551615");
            // A seed turns the fuzzer on by itself, without --fuzz, and asks for the one sequence
            // of that seed.
            o->fuzz.on = o->fuzz.replay = true;
            ++i;
        } else if (std::strcmp(a, "--check") == 0 || std::strcmp(a, "--skip") == 0) {
            // The third character tells the two options apart: 'c' in --check, 's' in --skip.
            // TakeCheckList tells its own errors, so only a missing value goes through needs.
            if (value == nullptr || !TakeCheckList(a, value, a[2] == 'c' ? &checks : &skipped))
                return value == nullptr ? needs("a list of check ids, as uuid,registers") : Parsed::Error;
            chose = chose || a[2] == 'c';
            ++i;
        } else if (std::strcmp(a, "--json") == 0) {
            o->json = true;
        } else if (std::strcmp(a, "--list") == 0) {
            list = true;
        } else if (std::strcmp(a, "--in-process") == 0) {
            o->inProcess = true;
        } else if (a[0] == '-' && a[1] == '-') {
            // Only two dashes make an option; an argument with a single dash is taken as a path.
            std::fprintf(stderr, "rkhost validate: unknown option %s\n", PrintableText(a).c_str());
            PrintUsage("validate", stderr);
            return Parsed::Error;
        } else {
            plugins->push_back(a);
        }
    }
    // Looked at after the whole loop, so a wrong option beside --list is still an error, and
    // before the test for plug-ins, since --list needs none.
    if (list) {
        PrintList();
        return Parsed::Done;
    }
    if (plugins->empty()) {
        PrintUsage("validate", stderr);
        return Parsed::Error;
    }
    // Walking the table, not the user's lists, puts the chosen checks in table order and drops
    // repeats. Without --check every check is wanted; --skip is applied last and wins: "--check
    // uuid,registers --skip uuid" leaves registers.
    for (const Check& c : Checks()) {
        bool wanted = !chose;
        for (const Check* k : checks)
            wanted = wanted || k == &c;
        for (const Check* k : skipped)
            wanted = wanted && k != &c;
        if (wanted)
            o->chosen.push_back(&c);
    }
    return Parsed::Run;
}

void WorkOfCheck(const std::string& path, const std::vector<std::string>& handedOver, Findings* f)
{
    // handedOver holds the path, then the check's id, as ValidatePlugin passes them. A missing or
    // unknown id becomes a finding, so the part ends as failed rather than passing with nothing
    // run.
    const Check* check = handedOver.size() > 1 ? FindCheck(handedOver[1]) : nullptr;
    if (check == nullptr)
        f->Add("rkhost's child process was not told which check to run.");
    else
        check->run(path, f);
    if (f->plugin != nullptr) {
        rksUnloadPlugin(f->plugin);
        TakeBreaches();  // the check's own findings are told
    }
}

// The checks to run in table order: the chosen ones and, before them, each
// check a chosen one waits on, marked as needed by it.
std::vector<CheckOutcome> Plan(const ValidateOptions& o)
{
    // For each check that another waits on, the first one found waiting on it. That may itself be
    // only a needed check, or the fuzzer: if C is chosen, C waits on B and B on A, then A is
    // marked as needed by B.
    std::map<const Check*, const Check*> neededBy;
    std::vector<const Check*> wanted(o.chosen);
    if (o.fuzz.on)
        wanted.push_back(&FuzzCheck());
    // wanted grows while it is walked, which brings in indirect needs; hence the index, as
    // push_back may move the elements. A check is added here only when it first enters neededBy,
    // so the loop ends even if checks waited on each other in a circle.
    for (size_t i = 0; i < wanted.size(); ++i)
        for (const char* id : wanted[i]->waitsOn) {
            const Check* d = FindCheck(id);
            if (d != nullptr && !neededBy.count(d)) {
                neededBy[d] = wanted[i];
                wanted.push_back(d);
            }
        }
    std::vector<CheckOutcome> plan;
    // The plan follows the table, and ValidatePlugin looks only at outcomes before the current
    // one. So the table must list a check after those it waits on.
    for (const Check& c : Checks()) {
        bool chosen = false;
        for (const Check* k : o.chosen)
            chosen = chosen || k == &c;
        if (!chosen && !neededBy.count(&c))
            continue;
        CheckOutcome out;
        out.check = &c;
        // A check both chosen and waited on counts as chosen, so it carries no mark.
        out.neededBy = chosen ? nullptr : neededBy[&c];
        plan.push_back(out);
    }
    return plan;
}

// The check this one waits on that did not pass, or null.
const CheckOutcome* FirstUnpassed(const std::vector<CheckOutcome>& done, const Check& check)
{
    // An id with no outcome in done holds nothing back. The result points into done and is valid
    // only as long as that vector is.
    for (const char* id : check.waitsOn)
        for (const CheckOutcome& d : done)
            if (std::strcmp(d.check->id, id) == 0 && d.verdict.status != Status::Passed)
                return &d;
    return nullptr;
}

PluginOutcome ValidatePlugin(const ValidateOptions& o, const std::string& path)
{
    PluginOutcome out;
    out.path = path;
    out.checks = Plan(o);
    for (size_t i = 0; i < out.checks.size(); ++i) {
        CheckOutcome& c = out.checks[i];
        // Only the checks already run, since those still to come have the default status, Passed.
        // w points into this copy, so what outlives the turn is w->check, not w.
        std::vector<CheckOutcome> done(out.checks.begin(), out.checks.begin() + (long)i);
        if (const CheckOutcome* w = FirstUnpassed(done, *c.check)) {
            c.waitedOn = w->check;
            // Skipped is not Passed, so a skip carries on down the chain: when A fails, B waiting
            // on A is skipped, and so is C waiting on B, whose line names B as skipped.
            c.verdict.status = Status::Skipped;
            c.verdict.problems.push_back(std::string("waits on \"") + w->check->id + "\", which " +
                                         (w->verdict.status == Status::Skipped ? "was skipped." : "failed."));
        } else {
            auto start = std::chrono::steady_clock::now();
            c.verdict = RunPart(o, TASK_CHECK, {path, c.check->id}, WorkOfCheck, path);
            c.seconds = SecondsSince(start);
        }
        (c.verdict.status == Status::Passed ? out.passed : c.verdict.status == Status::Skipped ? out.skipped
                                                                                               : out.failed) += 1;
        if (!o.json)
            PrintCheckLine(c);
    }
    // All outcomes are final by now, so the whole list can be searched for what the fuzzer waits
    // on.
    if (o.fuzz.on) {
        if (const CheckOutcome* w = FirstUnpassed(out.checks, FuzzCheck()))
            out.fuzz.waitedOn = w->check;
        else
            Fuzz(o, path, &out.fuzz);
    }
    // The fuzzer counts as one more check in the totals: skipped if held back, failed if it found
    // something, passed otherwise.
    if (o.fuzz.on)
        (out.fuzz.waitedOn != nullptr ? out.skipped : out.fuzz.found ? out.failed : out.passed) += 1;
    // A skipped check spoils the result as a failed one does. The loop below then raises the
    // status from 1 to EXIT_INPUT when "loads" has failed; if it crashed or timed out, the status
    // stays 1.
    out.exitStatus = out.failed + out.skipped > 0 ? 1 : 0;
    // A file that does not load as a module of this host is not a plug-in
    // with faults but a wrong input, as info says too.
    for (const CheckOutcome& c : out.checks)
        if (std::strcmp(c.check->id, "loads") == 0 && c.verdict.status == Status::Failed)
            out.exitStatus = EXIT_INPUT;
    return out;
}

// In a child rkhost.exe: the part its parent handed over, then the end.
int RunChildPart(const ValidateOptions& o)
{
    const std::vector<std::string>& h = HandedOver();
    if (h.empty())
        return EXIT_INPUT;
    if (ChildTask() == TASK_CHECK)
        RunPart(o, TASK_CHECK, h, WorkOfCheck, h[0]);
    else if (ChildTask() == TASK_SEQUENCE)
        RunPart(o, TASK_SEQUENCE, h, RunSequenceChild, h[0]);
    // Reached when the task is neither of the two, or when RunPart comes back.
    return EXIT_INPUT;
}

} // namespace

const char* StatusName(Status status)
{
    switch (status) {
    case Status::Passed: return "passed";
    case Status::Failed: return "failed";
    case Status::Skipped: return "skipped";
    case Status::Crashed: return "crashed";
    case Status::TimedOut: return "timed out";
    }
    return "failed";
}

// Null for a number that is no known phase, such as the -1 of a verdict without one, so callers
// must test for it. Some names differ from those of the apply report: "init" here, "rkpInit"
// there.
const char* PhaseName(int phase)
{
    switch (phase) {
    case RKS_PHASE_HOST: return "host";
    case RKS_PHASE_LOADING: return "loading";
    case RKS_PHASE_INIT: return "init";
    case RKS_PHASE_START: return "start";
    case RKS_PHASE_UNDO: return "undo";
    case RKS_PHASE_REDO: return "redo";
    case RKS_PHASE_CLEANUP: return "cleanup";
    case RKS_PHASE_EXIT: return "exit";
    case RKS_PHASE_UNLOADING: return "unloading";
    default: return nullptr;
    }
}

Verdict VerdictOf(const ChildEnd& end)
{
    Verdict v;
    v.problems = end.texts;
    v.calls = end.calls;
    // A child that ended cleanly passes only if it sent no text and returned 0. Any text is a
    // problem, so one finding with status 0 still gives Failed.
    if (end.clean) {
        if (end.status == EXIT_NO_MEMORY)
            v.problems.push_back("memory ran out while the check ran.");
        else if (end.status != 0)
            v.problems.push_back("the check did not finish: rkhost's child ended it with status " +
                                 std::to_string(end.status) + ".");
        v.status = v.problems.empty() ? Status::Passed : Status::Failed;
        return v;
    }
    // The child's findings from before its bad end stay in front of this sentence.
    v.problems.push_back(end.verdict);
    switch (HowChildEnded(end, &v.signal)) {
    case ChildEnding::Crashed:
    case ChildEnding::Exited: v.status = Status::Crashed; break;
    case ChildEnding::TimedOut: v.status = Status::TimedOut; break;
    default: v.status = Status::Failed; break;
    }
    // The phase is kept only for a crash, an exit or a timeout; for other endings it stays -1.
    if (v.status != Status::Failed)
        v.phase = end.phase;
    return v;
}

Verdict RunPart(const ValidateOptions& options, int task, const std::vector<std::string>& handOver,
                void (*work)(const std::string& path, const std::vector<std::string>& handedOver, Findings* f),
                const std::string& path)
{
    // Every check shares this one process, so the host is reset before and after the work, and
    // leftover breaches are taken out and dropped, lest the next check be blamed for them.
    if (options.inProcess) {
        // Not isolated: a crash here ends rkhost, for a debugger to catch.
        rksReset();
        Findings f;
        work(path, handOver, &f);
        rksReset();
        TakeBreaches();
        Verdict v;
        v.problems = f.problems;
        v.calls = f.calls;
        v.status = v.problems.empty() ? Status::Passed : Status::Failed;
        return v;
    }
    // The work's findings reach the parent as messages, and VerdictOf rebuilds the verdict from
    // them. The 0 returned says only that the work finished, not that it found nothing.
    ChildEnd end = RunIsolated(
        task, options.timeout,
        [&] {
            Findings f;
            work(path, handOver, &f);
            if (f.calls != 0)
                SendCalls(f.calls);
            for (const std::string& p : f.problems)
                SendToParent(p);
            return 0;
        },
        {}, handOver);
    return VerdictOf(end);
}

int RunValidate(int argc, char** argv)
{
    ValidateOptions o;
    std::vector<std::string> plugins;
    Parsed parsed = ParseOptions(argc, argv, &o, &plugins);
    if (parsed != Parsed::Run)
        return parsed == Parsed::Done ? EXIT_RAN : EXIT_INPUT;
    // A child comes through the same parsing, so its command line must be one that ParseOptions
    // accepts with Run. It has to branch off before the loop, which would otherwise validate every
    // plug-in again inside the child.
    if (ChildTask() >= 0)
        return RunChildPart(o);
    std::vector<PluginOutcome> outcomes;
    int status = 0;
    for (const std::string& path : plugins) {
        if (!o.json)
            std::printf("%sValidating %s\n", outcomes.empty() ? "" : "\n", PrintableText(path).c_str());
        outcomes.push_back(ValidatePlugin(o, path));
        if (!o.json)
            PrintSummary(outcomes.back(), o);
        // The highest status wins: plug-ins ending with 0, 2 and 1 make the command end with 2.
        status = std::max(status, outcomes.back().exitStatus);
    }
    if (o.json)
        PrintJson(outcomes, o);
    else if (outcomes.size() > 1) {
        int passed = 0;
        // Passed means exit status 0, so a plug-in with a skipped check, or one that did not load,
        // counts among the failed.
        for (const PluginOutcome& p : outcomes)
            passed += p.exitStatus == 0;
        std::printf("\n%d plug-ins: %d passed, %d failed\n", (int)outcomes.size(), passed,
                    (int)outcomes.size() - passed);
    }
    std::fflush(stdout);
    return status;
}
