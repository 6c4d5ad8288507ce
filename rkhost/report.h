// The JSON report of a run of rkhost apply: what was selected, what the
// tool said, what the strict host saw, how long each part took, and how it
// ended, so that a script always has the result.
#ifndef RKHOST_REPORT_H
#define RKHOST_REPORT_H

#include <string>
#include <vector>

struct ReportMessage {
    bool error;  // rkSendError rather than rkSendStatus
    std::string text;
};

struct ReportStep {
    std::string step;  // "undo" or "redo"
    double seconds;
    bool done;
};

struct RunReport {
    std::string plugin, model, tool;
    int selected = 0;       // records selected
    std::string selection;  // in the user's words
    std::vector<ReportMessage> messages;
    std::vector<std::string> breaches;
    double loadSeconds = 0, runSeconds = 0;
    std::vector<ReportStep> steps;
    // "ran", "tool error", "breach", "ended badly" (crashed, exited or
    // hung: verdict and phase say how and where), or "not written".
    std::string outcome;
    std::string verdict;  // one sentence, when it ended badly
    int phase = -1;       // the phase it ended in (RksPhase), or -1
};

// The outcome of an exit status of a run that went its course.
const char* OutcomeOf(int status);

// The report as JSON, every string escaped, but for its last field,
// "exit": the status rkhost ends with is known only once the outputs are
// committed, so ReportExit(status) ends the text.
std::string ReportWithoutExit(const RunReport& report);
std::string ReportExit(int status);

#endif
