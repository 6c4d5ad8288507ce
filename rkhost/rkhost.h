// rkhost: a command-line host that runs plug-in tools on models.
#ifndef RKHOST_H
#define RKHOST_H

#include <string>

// The folder this program lives in, with a trailing separator.
std::string ProgramFolder();
// The plug-in built beside this program.
std::string DefaultPluginPath();

int RunDemo(int argc, char** argv);

#endif
