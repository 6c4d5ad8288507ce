// A host-call sequence for rkhost validate --fuzz: models, selections, runs
// of the tools, undo, redo and discards, with host refusals and failed
// allocations at random calls. A sequence is a list of steps made from one
// seed; each step carries its own seed, so that a step left out changes no
// other.
#ifndef RKHOST_FUZZ_SEQUENCE_H
#define RKHOST_FUZZ_SEQUENCE_H

#include "validate.h"

#include <cstdint>
#include <string>
#include <vector>

enum class StepKind { Model, Select, Run, Undo, Redo, Discard };

// What the host does wrong on purpose during a run, an undo or a redo.
enum class Injection { None, MallocFails, HostAllocationFails, Refused };

struct Step {
    StepKind kind = StepKind::Model;
    uint64_t seed = 0;  // of a model or a selection
    int choice = 0;     // a model's or selection's kind, or the tool of a run
    Injection injection = Injection::None;
    int at = 0;  // the call that fails, for MallocFails and HostAllocationFails
    int polygons = 0;  // of a model: only its first this many, as shrinking leaves it; 0 for all
};

// The polygons a model step makes as generated, before any shrinking.
int PlannedPolygons(const Step& model);

// The steps of the sequence of this seed: always the same for the same seed.
std::vector<Step> MakeSequence(uint64_t seed);
// One line for a person: "select 40% of the vertices", "undo, with rkEditorAddRedo refused".
std::string DescribeStep(const Step& step);

// Runs the steps on the plug-in in this process, from load to unload,
// stopping at the first fault; each fault a sentence that starts with
// "step N (...): " or "the end (...): ". *calls gets a bit for each host call
// the plug-in made.
void RunSequence(const std::string& path, const std::vector<Step>& steps, Findings* f, uint64_t* calls);

// The fault a sentence tells, without where it was seen and without numbers:
// two sequences that show the same fault give the same text.
std::string FaultOf(const std::string& problem);

#endif
