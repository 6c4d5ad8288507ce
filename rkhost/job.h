// One job of the host: a model, a selection, a tool run, host steps and
// what to write. rkhost apply and rkhost demo both run one.
#ifndef RKHOST_JOB_H
#define RKHOST_JOB_H

#include "obj_model.h"

#include <string>
#include <vector>

struct SelectOption {
    bool faces;        // --select-face rather than --select
    std::string list;  // as given, "2,3,7-9"
};

struct Job {
    std::string pluginPath;
    std::string modelPath;
    ObjModel model;
    double loadSeconds = 0;
    std::vector<SelectOption> selections;
    std::string tool = "Average Vertices";
    std::vector<std::string> steps;  // "undo" or "redo"
    std::string outputModel, outputPicture, outputReport;
    bool describeSelection = false;  // print each selected vertex before and after
    double timeout = 10;             // seconds the plug-in may take, all told
};

// Runs the job with the plug-in in a child process, printing what happens
// to out; returns the exit status. The outputs are committed only when the
// child ended cleanly.
int RunJob(Job& job, FILE* out);

#endif
