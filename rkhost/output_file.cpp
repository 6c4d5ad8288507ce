#include "output_file.h"

#include <cerrno>
#include <cstring>

bool OpenOutput(const std::string& path, OutputFile* out, std::string* error)
{
    out->path = path;
    out->temporary = path + ".tmp";
    out->file = std::fopen(out->temporary.c_str(), "wb");
    if (out->file == nullptr) {
        *error = path + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool CommitOutput(OutputFile* out, std::string* error)
{
    bool ok = std::ferror(out->file) == 0;
    ok = std::fclose(out->file) == 0 && ok;
    out->file = nullptr;
    if (!ok) {
        std::remove(out->temporary.c_str());
        *error = out->path + ": could not be written completely";
        return false;
    }
#if defined(_WIN32)
    std::remove(out->path.c_str());  // rename does not replace a file on Windows
#endif
    if (std::rename(out->temporary.c_str(), out->path.c_str()) != 0) {
        *error = out->path + ": cannot be written: " + std::strerror(errno);
        std::remove(out->temporary.c_str());
        return false;
    }
    return true;
}

void DiscardOutput(OutputFile* out)
{
    if (out->file != nullptr)
        std::fclose(out->file);
    out->file = nullptr;
    std::remove(out->temporary.c_str());
}
