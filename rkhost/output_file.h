// Files written whole or not at all: written to a temporary created
// exclusively beside the file that is replaced, then renamed into place.
// A symlinked destination is written through to its target, an existing
// file keeps its mode, and a device, FIFO or directory is never replaced.
// The content may come from another process: it writes out.temporary, and
// this one commits or discards it.
#ifndef RKHOST_OUTPUT_FILE_H
#define RKHOST_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct OutputFile {
    std::string path;       // as given
    std::string target;     // the file replaced: path with its symlinks followed
    std::string temporary;  // beside target, made by this run alone
    FILE* file = nullptr;   // open on temporary; set it to null once closed elsewhere
    int mode = -1;          // the existing file's permission bits, or -1 for a new file
    bool inPlace = false;   // the target has other hard links: its content is replaced, not the file
    int writeError = 0;     // errno of the first failed WriteOutput
    uint64_t written = 0;   // bytes WriteOutput put in file
    // When set, WriteOutput gives the bytes to send (as output number)
    // rather than to file.
    void (*send)(int number, const void* data, size_t size) = nullptr;
    // With send, when set: the same with the bytes' checksum taken apart
    // (Checksum(data, size, 0)), so that it need not be taken here.
    void (*sendSummed)(int number, const void* data, size_t size, uint64_t sum) = nullptr;
    int number = -1;
};

struct OutputPath {
    const char* option;  // as the user named it, e.g. "-o"
    std::string path;    // empty: not asked for
};

// Before any work: each output's folder exists, none is a device, FIFO or
// directory, no two name the same file and none names the input. False
// with one line in *error.
bool CheckOutputPaths(const std::string& input, const std::vector<OutputPath>& outputs, std::string* error);

// Checks the destination and creates the temporary; false with a reason
// naming path.
bool OpenOutput(const std::string& path, OutputFile* out, std::string* error);
// Writes through out->file, keeping the reason of a failure.
bool WriteOutput(OutputFile* out, const void* data, size_t size);
// The same, with sum = Checksum(data, size, 0) for out->sendSummed.
bool WriteOutputSummed(OutputFile* out, const void* data, size_t size, uint64_t sum);
// After FinishOutput: false, with the reason, unless exactly size bytes
// went to the temporary, every write of them and its close succeeding.
// Their content is checked where it comes from (the protocol's reader
// checks each output's parts against its end); only this process holds
// the temporary open, so nothing else wrote to it.
bool VerifyOutput(const OutputFile* out, uint64_t size, std::string* error);
// Closes out->file if open, then puts the temporary in place. A file with
// other hard links gets the new content in place, with a backup of the
// old content that is put back if the rewrite fails. On any
// failure removes the temporary and leaves path as it was, with the
// reason (strerror) in *error.
bool CommitOutput(OutputFile* out, std::string* error);
// Flushes and closes out->file, leaving the temporary for another process
// to commit; false with the reason (strerror) in *error.
bool FinishOutput(OutputFile* out, std::string* error);
// Closes and removes the temporary.
void DiscardOutput(OutputFile* out);

// Removes every live temporary, as when memory ran out mid-write.
void DiscardLiveOutputs();

// Removes every live temporary on SIGINT, SIGTERM and SIGHUP before the
// signal takes its course, and turns SIGXFSZ (EFBIG) and SIGPIPE (EPIPE)
// into write errors.
// Called at start and by OpenOutput.
void InstallOutputCleanup();

#endif
