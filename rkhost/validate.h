// rkhost validate, shared by its parts: the table of checks, the runner,
// the fuzzer of host-call sequences and the two ways of telling results
// (text and JSON).
#ifndef RKHOST_VALIDATE_H
#define RKHOST_VALIDATE_H

#include "isolation.h"
#include "rkstandin.h"

#include <cstdint>
#include <string>
#include <vector>

// What one check (or one sequence) found: sentences, in order.
struct Findings {
    std::vector<std::string> problems;
    uint64_t calls = 0;  // the host calls a fuzzed sequence made, one bit each
    PluginHandle plugin = nullptr;  // the check's, unloaded once it is done, as apply unloads

    void Add(const std::string& problem) { problems.push_back(problem); }
    // Takes the breaches the host saw as problems, each after prefix.
    void AddBreaches(const std::string& prefix = "");
};

// Every vertex's position and texture coordinates, to compare exactly.
struct ModelSnapshot {
    std::vector<Coord3d> positions;
    std::vector<TexCoord> texCoords;
    bool operator==(const ModelSnapshot& o) const;
};
ModelSnapshot TakeSnapshot(RecordHandle db);

struct Check {
    const char* id;
    const char* description;
    std::vector<const char*> waitsOn;  // ids
    void (*run)(const std::string& path, Findings* findings);
};

// Every check, in the order they run.
const std::vector<Check>& Checks();
// The fuzzer, told as a check: its id and what it waits on. It is not in
// the table: it runs only with --fuzz, after every check.
const Check& FuzzCheck();
// The check with this id, or null.
const Check* FindCheck(const std::string& id);

// How a check, or the fuzzer, ended. The names are those of the JSON
// output and never change.
enum class Status { Passed, Failed, Skipped, Crashed, TimedOut };
const char* StatusName(Status status);

// A run in a child, as a status with the phase and signal of a crash.
struct Verdict {
    Status status = Status::Passed;
    std::vector<std::string> problems;
    int phase = -1;      // RksPhase of a crash or hang, -1 when none
    std::string signal;  // the signal or exception of a crash, empty if none
    uint64_t calls = 0;  // of a fuzzed sequence: the host calls it made
};
Verdict VerdictOf(const ChildEnd& end);
// The phase's name in the JSON output: "start", "undo", ...
const char* PhaseName(int phase);

struct CheckOutcome {
    const Check* check = nullptr;
    Verdict verdict;
    const Check* waitedOn = nullptr;  // the check it waited on, which did not pass
    const Check* neededBy = nullptr;  // run only because this chosen check waits on it
    double seconds = 0;
};

// The fuzzer's settings and what it found.
struct FuzzOptions {
    bool on = false;
    double seconds = 0;
    bool replay = false;  // --seed: the one sequence of that seed
    uint64_t seed = 0;
};

struct FuzzOutcome {
    bool ran = false;
    const Check* waitedOn = nullptr;  // the fuzzer waits on registration
    double seconds = 0;
    long sequences = 0;
    uint64_t callsCovered = 0;  // bit i: the plug-in made host call i (RksCall)
    bool found = false;
    uint64_t seed = 0;
    Verdict verdict;
    int fullSteps = 0;               // steps of the sequence as generated
    std::vector<std::string> steps;  // the shrunk sequence, one step a line
};

struct PluginOutcome {
    std::string path;
    std::vector<CheckOutcome> checks;
    FuzzOutcome fuzz;
    int passed = 0, failed = 0, skipped = 0;  // crashed and timed out count as failed
    int exitStatus = 0;
};

struct ValidateOptions {
    double timeout = DEFAULT_TIMEOUT;
    bool json = false;
    bool inProcess = false;
    std::vector<const Check*> chosen;  // the checks to run, before those they wait on
    FuzzOptions fuzz;
};

// Runs work isolated in a child, or here with --in-process; the work's
// sentences and the child's verdict. handOver as RunIsolated takes it.
Verdict RunPart(const ValidateOptions& options, int task, const std::vector<std::string>& handOver,
                void (*work)(const std::string& path, const std::vector<std::string>& handedOver, Findings* f),
                const std::string& path);

// The fuzzer, after the checks.
void Fuzz(const ValidateOptions& options, const std::string& path, FuzzOutcome* outcome);
// In a child started for a sequence: runs it (handed over by the parent).
void RunSequenceChild(const std::string& path, const std::vector<std::string>& handedOver, Findings* f);
// The name of host call i (RksCall), as the plug-in calls it.
const char* HostCallName(int call);

// Text output: a check's lines as it ends; the fuzzer's lines and the
// summary after the last check.
void PrintCheckLine(const CheckOutcome& c);
void PrintSummary(const PluginOutcome& outcome, const ValidateOptions& options);
// JSON output: one document for every plug-in, at the end.
void PrintJson(const std::vector<PluginOutcome>& outcomes, const ValidateOptions& options);

// Task numbers of validate's isolated parts: the parent hands over which
// check or sequence, so a child finds it by name, never by position.
enum { TASK_CHECK = 1, TASK_SEQUENCE = 2 };

#endif
