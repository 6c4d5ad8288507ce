// What rkhost says about itself: --help for the program and each command,
// --version, and the short usage shown after a wrong call.
#ifndef RKHOST_HELP_H
#define RKHOST_HELP_H

#include <cstdio>
#include <string>

// rkhost's own version.
extern const char* const RKHOST_VERSION;
// The major version of rkpVersion that the stand-in host accepts: the
// interface version it speaks.
const int RKHOST_INTERFACE_VERSION = 3;

// True when argv holds -h or --help.
bool AsksForHelp(int argc, char** argv);

// The full help of a command ("demo", "apply", "info", "validate"), or of
// rkhost itself for null; false for an unknown command.
bool PrintHelp(const char* command, FILE* out);
// The usage lines of a command (or of rkhost for null) and where to read
// more, after a wrong call.
void PrintUsage(const char* command, FILE* out);
void PrintVersion(FILE* out);

// The selection in the user's terms: "4 positions selected: 16 vertex
// records (one for each face corner there)", with faces and polygon records
// when there are any.
std::string SelectionWords(int positions, int faces, int vertexRecords, int polygonRecords);

#endif
