// rkhost validate's text output: a line for each check with its problems
// under it, the fuzzer's lines, and the summary "N passed, N failed".
#include "validate.h"
#include "printable.h"

#include <cstdio>

namespace {

// Prints results for a reader at the terminal: PrintCheckLine writes one check, and PrintSummary
// ends a plug-in with the fuzzer's lines and the counts. Label folds every status but passed and
// skipped into FAIL, so the problems beneath have to tell a crash from a failure. Problems and the
// path go through PrintableText on their way out.
const char* Label(Status s)
{
    return s == Status::Skipped ? "skip" : s == Status::Passed ? "pass" : "FAIL";
}

void PrintProblems(const std::vector<std::string>& problems)
{
    for (const std::string& p : problems)
        std::printf("         %s\n", PrintableText(p).c_str());
}

// With calls 0 and 2 of three made, the text is "2 of 3 (never called: ...)" with the name of call
// 1. The mask has 64 bits, so RKS_CALL_COUNT_ must not exceed 64.
std::string Covered(uint64_t calls)
{
    int covered = 0;
    std::string never;
    for (int i = 0; i < RKS_CALL_COUNT_; ++i) {
        if (calls >> i & 1)
            ++covered;
        else
            never += (never.empty() ? "" : ", ") + std::string(HostCallName(i));
    }
    std::string text = std::to_string(covered) + " of " + std::to_string(RKS_CALL_COUNT_);
    return never.empty() ? text : text + " (never called: " + never + ")";
}

void PrintFuzz(const FuzzOutcome& f, const std::string& path, const ValidateOptions& o)
{
    const char* what = FuzzCheck().description;
    // Returns before the figures, as there was no run to give a rate, coverage or seed.
    if (f.waitedOn != nullptr) {
        std::printf("  [skip] %-24s %s\n", "fuzz", what);
        std::printf("         waits on \"%s\", which did not pass.\n", f.waitedOn->id);
        return;
    }
    std::printf("  [%s] %-24s %s\n", f.found ? "FAIL" : "pass", "fuzz", what);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f", f.seconds > 0 ? (double)f.sequences / f.seconds : 0.0);
    std::printf("         %ld sequence%s in %.1f s (%s per second); host calls covered: %s\n", f.sequences,
                f.sequences == 1 ? "" : "s", f.seconds, rate, Covered(f.callsCovered).c_str());
    if (!f.found)
        return;
    std::printf("         the sequence of seed %llu (%s):\n", (unsigned long long)f.seed, StatusName(f.verdict.status));
    PrintProblems(f.verdict.problems);
    std::printf("         shrunk from %d to %d steps:\n", f.fullSteps, (int)f.steps.size());
    for (size_t i = 0; i < f.steps.size(); ++i)
        std::printf("           %d. %s\n", (int)i + 1, f.steps[i].c_str());
    char timeout[48] = "";
    // The limit is repeated only when it differs from the default, so that the replay runs under
    // the same one: 2.5 adds " --timeout 2.5".
    if (o.timeout != DEFAULT_TIMEOUT)
        std::snprintf(timeout, sizeof timeout, " --timeout %g", o.timeout);
    std::printf("         replay: rkhost validate %s --seed %llu%s%s\n", PrintableText(path).c_str(), (unsigned long long)f.seed, timeout, o.inProcess ? " --in-process" : "");
}

} // namespace

void PrintCheckLine(const CheckOutcome& c)
{
    std::printf("  [%s] %-24s %s", Label(c.verdict.status), c.check->id, c.check->description);
    // Tells why a check appears that was run for the sake of another.
    if (c.neededBy != nullptr)
        std::printf(" (run because \"%s\" waits on it)", c.neededBy->id);
    std::printf("\n");
    PrintProblems(c.verdict.problems);
}

void PrintSummary(const PluginOutcome& p, const ValidateOptions& o)
{
    if (o.fuzz.on)
        PrintFuzz(p.fuzz, p.path, o);
    // The skipped count appears only when there is one, so the usual line keeps its short form.
    if (p.skipped > 0)
        std::printf("%d passed, %d failed, %d skipped\n", p.passed, p.failed, p.skipped);
    else
        std::printf("%d passed, %d failed\n", p.passed, p.failed);
}
