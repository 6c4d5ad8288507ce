// Files written whole or not at all: written to a temporary beside the
// target, then renamed into place.
#ifndef RKHOST_OUTPUT_FILE_H
#define RKHOST_OUTPUT_FILE_H

#include <cstdio>
#include <string>

struct OutputFile {
    std::string path;
    std::string temporary;
    FILE* file = nullptr;
};

// Opens the temporary; false with a reason naming path.
bool OpenOutput(const std::string& path, OutputFile* out, std::string* error);
// Closes and renames into place; on any failure removes the temporary and
// leaves path as it was.
bool CommitOutput(OutputFile* out, std::string* error);
// Closes and removes the temporary, leaving path as it was.
void DiscardOutput(OutputFile* out);

#endif
