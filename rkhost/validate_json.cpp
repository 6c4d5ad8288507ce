// rkhost validate --json: one document for every plug-in validated. Its
// fields are told in the README and stay: a field may be added, never
// renamed or removed.
#include "printable.h"
#include "rkhost.h"
#include "validate.h"

#include <cstdio>

namespace {

// Prints the JSON document straight to standard output in one pass, from PrintJson through
// PrintPlugin down to the checks and the fuzzer. The order of the printf calls is therefore the
// order of the fields, and each object is told whether it is the last so that it can leave out its
// comma. The helpers return finished JSON pieces, with null for an absent text or check. Totals
// are counted along the way and so follow the items they count.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string StringOrNull(const std::string& text)
{
    return text.empty() ? "null" : JsonQuoted(text);
}

std::string Strings(const std::vector<std::string>& texts, const char* indent)
{
    if (texts.empty())
        return "[]";
    std::string out = "[";
    // The separator goes in front of each item, so none trails. With an indent of 8 spaces the
    // items stand at 10 and the closing bracket at 8.
    for (size_t i = 0; i < texts.size(); ++i)
        out += (i ? ",\n" : "\n") + std::string(indent) + "  " + JsonQuoted(texts[i]);
    return out + "\n" + indent + "]";
}

std::string CheckId(const Check* c)
{
    return c == nullptr ? "null" : JsonQuoted(c->id);
}

// The fields a check and the fuzzer share: status, problems, phase, signal.
std::string VerdictFields(const Verdict& v, const char* indent)
{
    // A negative phase means that there is none; a phase without a name is written as null too.
    const char* phase = v.phase >= 0 ? PhaseName(v.phase) : nullptr;
    // Ends with a comma, so the caller has to print at least one more field after it.
    return std::string(indent) + "\"status\": " + JsonQuoted(StatusName(v.status)) + ",\n" + indent +
           "\"problems\": " + Strings(v.problems, indent) + ",\n" + indent +
           "\"phase\": " + (phase ? JsonQuoted(phase) : "null") + ",\n" + indent +
           "\"signal\": " + StringOrNull(v.signal) + ",\n";
}

void PrintCheck(const CheckOutcome& c, bool last)
{
    const char* in = "          ";
    std::printf("        {\n%s\"id\": %s,\n%s\"description\": %s,\n%s", in, JsonQuoted(c.check->id).c_str(), in,
                JsonQuoted(c.check->description).c_str(), VerdictFields(c.verdict, in).c_str());
    std::printf("%s\"waited_on\": %s,\n%s\"needed_by\": %s,\n%s\"seconds\": %s\n        }%s\n", in,
                CheckId(c.waitedOn).c_str(), in, CheckId(c.neededBy).c_str(), in, Number(c.seconds).c_str(),
                last ? "" : ",");
}

void PrintFuzz(const FuzzOutcome& f)
{
    const char* in = "        ";
    // A copy, because the status is replaced below when the fuzzer did not run.
    Verdict v = f.verdict;
    if (f.waitedOn != nullptr)
        v.status = Status::Skipped;
    std::vector<std::string> covered;
    // Bit i stands for host call i: a value of 5 has bits 0 and 2 set and lists the calls 0 and 2.
    for (int i = 0; i < RKS_CALL_COUNT_; ++i)
        if (f.callsCovered >> i & 1)
            covered.push_back(HostCallName(i));
    std::printf("      \"fuzz\": {\n%s", VerdictFields(v, in).c_str());
    // The rate is 0 when no time was measured, which avoids a division by zero; 500 sequences in
    // 2.5 seconds give 200.
    std::printf("%s\"waited_on\": %s,\n%s\"seconds\": %s,\n%s\"sequences\": %ld,\n%s\"sequences_per_second\": %s,\n",
                in, CheckId(f.waitedOn).c_str(), in, Number(f.seconds).c_str(), in, f.sequences, in,
                Number(f.seconds > 0 ? (double)f.sequences / f.seconds : 0).c_str());
    std::printf("%s\"calls_covered\": %s,\n%s\"calls_total\": %d,\n", in, Strings(covered, in).c_str(), in,
                RKS_CALL_COUNT_);
    // Null and not 0 when nothing was found, since 0 would read as a seed.
    std::string seed = f.found ? std::to_string((unsigned long long)f.seed) : "null";
    std::printf("%s\"seed\": %s,\n%s\"full_steps\": %d,\n%s\"steps\": %s\n      },\n", in, seed.c_str(), in,
                f.found ? f.fullSteps : 0, in, Strings(f.steps, in).c_str());
}

void PrintPlugin(const PluginOutcome& p, const ValidateOptions& o, bool last)
{
    // Indexed by the value of Status, so those values must stay within 0 to 4; a sixth status
    // needs a larger array and a field of its own in the totals.
    int counts[5] = {0, 0, 0, 0, 0};
    std::printf("    {\n      \"path\": %s,\n      \"checks\": [\n", JsonQuoted(p.path).c_str());
    for (size_t i = 0; i < p.checks.size(); ++i) {
        PrintCheck(p.checks[i], i + 1 == p.checks.size());
        counts[(int)p.checks[i].verdict.status] += 1;
    }
    std::printf("      ],\n");
    if (o.fuzz.on) {
        PrintFuzz(p.fuzz);
        // The fuzzer counts as one more check. Its verdict is consulted only when a sequence was
        // found; otherwise it is skipped or passed.
        counts[(int)(p.fuzz.waitedOn ? Status::Skipped : p.fuzz.found ? p.fuzz.verdict.status : Status::Passed)] += 1;
    }
    else
        std::printf("      \"fuzz\": null,\n");
    std::printf("      \"totals\": {\"passed\": %d, \"failed\": %d, \"skipped\": %d, \"crashed\": %d, \"timed_out\": %d},\n",
                counts[(int)Status::Passed], counts[(int)Status::Failed], counts[(int)Status::Skipped],
                counts[(int)Status::Crashed], counts[(int)Status::TimedOut]);
    std::printf("      \"exit_status\": %d\n    }%s\n", p.exitStatus, last ? "" : ",");
}

} // namespace

void PrintJson(const std::vector<PluginOutcome>& outcomes, const ValidateOptions& o)
{
    // Exit statuses of 0, 2 and 1 give one passed, two failed and an overall status of 2, the
    // largest. Without plug-ins all of them are 0.
    int passed = 0, worst = 0;
    std::printf("{\n  \"plugins\": [\n");
    for (size_t i = 0; i < outcomes.size(); ++i) {
        PrintPlugin(outcomes[i], o, i + 1 == outcomes.size());
        passed += outcomes[i].exitStatus == 0;
        worst = std::max(worst, outcomes[i].exitStatus);
    }
    std::printf("  ],\n  \"totals\": {\"plugins\": %d, \"passed\": %d, \"failed\": %d},\n  \"exit_status\": %d\n}\n",
                (int)outcomes.size(), passed, (int)outcomes.size() - passed, worst);
}
