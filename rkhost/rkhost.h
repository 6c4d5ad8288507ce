// rkhost: a command-line host that runs plug-in tools on models.
#ifndef RKHOST_H
#define RKHOST_H

#include "rkstandin.h"

#include <cstdio>
#include <string>
#include <vector>

// Exit statuses.
enum {
    EXIT_RAN = 0,       // the tool ran and sent a status
    EXIT_TOOL_ERROR = 1, // the tool sent an error
    EXIT_INPUT = 2,     // usage or input error
    EXIT_BREACH = 3,    // the strict host saw a breach of the contract
    EXIT_NO_MEMORY = 4, // memory ran out; no output was changed
};

// What the command is doing, for the one line said when memory runs out:
// "reading", "model.obj". Kept without allocating.
void SetActivity(const char* doing, const std::string& what);
// The one line for memory that ran out during the current activity; removes
// every live temporary.
void ReportOutOfMemory();
// A failure to write standard output makes a run that succeeded an error:
// told in one line, and the status to end with returned.
int CheckStandardOutput(int status);

// The arguments of a command that takes one plug-in and --timeout: false,
// with the reason or the usage told, when they are not just that.
bool TakePluginArguments(const char* command, int argc, char** argv, double* timeout,
                         std::vector<std::string>* positional);

// The plug-in built beside this program.
std::string DefaultPluginPath();

// Loads a plug-in and calls rkpInit; false with one line naming the file.
bool StartPlugin(const std::string& path, PluginHandle* plugin, std::string* error);
// Prints the messages sent since *shown, as "error: TEXT" or "status: TEXT".
void PrintMessages(int* shown, FILE* out);
// The breaches seen so far, taken out of the host.
std::vector<std::string> TakeBreaches();

int RunDemo(int argc, char** argv);
int RunApply(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunValidate(int argc, char** argv);

#endif
