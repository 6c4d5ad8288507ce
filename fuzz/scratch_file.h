// A file for a fuzz target to write and read back, in a folder of its own
// made once a process and removed when it ends: a fuzzer run from any
// folder leaves nothing there.
#ifndef RKHOST_FUZZ_SCRATCH_FILE_H
#define RKHOST_FUZZ_SCRATCH_FILE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

struct ScratchFolder {
    std::string path;
    std::string file;
    ScratchFolder(const char* name)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rk_fuzz_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::perror("fuzz: no scratch folder");
            std::abort();
        }
        path = pattern;
        file = path + "/" + name;
    }
    ~ScratchFolder()
    {
        std::remove(file.c_str());
        rmdir(path.c_str());
    }
};

// The path of the scratch file name, the same for the whole process.
inline const char* ScratchFile(const char* name)
{
    static ScratchFolder folder(name);
    return folder.file.c_str();
}

#endif
