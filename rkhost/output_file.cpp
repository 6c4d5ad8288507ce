/*
 * Replaces a file by way of a temporary beside it, so that a failed run leaves the old content
 * standing. OpenOutput follows the path's links, checks the destination and creates the temporary;
 * WriteOutput fills it or hands the bytes to a callback; CommitOutput closes it, checks the
 * destination again and renames it over the target, or rewrites the target when it has other hard
 * links. The steps share the OutputFile, whose first write error blocks later writes and makes the
 * commit fail. A fixed table of temporaries is shared with the signal handler, which deletes what
 * is registered there before the process ends.
 */
#include "output_file.h"
#include "input_file.h"
#include "printable.h"
#include "protocol.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <windows.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
// Where the platform lacks one of these flags it becomes 0, which adds nothing to the flags it is
// combined with, so the open calls below need no platform cases.
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOINHERIT
#define O_NOINHERIT 0  // Windows: a child rkhost.exe must not get the temporaries
#endif

namespace {

// Live temporaries, for the signal handler: fixed storage, so that it
// needs no allocation.
const int LIVE_SLOTS = 16;
const size_t LIVE_PATH = 4096;
// A nonzero entry promises that livePath at the same index holds a whole, terminated path.
// sig_atomic_t is the type a handler may access in one piece.
volatile std::sig_atomic_t liveUsed[LIVE_SLOTS];
char livePath[LIVE_SLOTS][LIVE_PATH];

int Register(const std::string& temporary)
{
    // The terminator needs a byte too: 4095 characters fit, 4096 do not.
    if (temporary.size() >= LIVE_PATH)
        return -1;
    for (int i = 0; i < LIVE_SLOTS; ++i)
        if (!liveUsed[i]) {
            // The path goes in before the flag, since the flag is what tells RemoveLive that the
            // path may be used.
            std::memcpy(livePath[i], temporary.c_str(), temporary.size() + 1);
            liveUsed[i] = 1;
            return i;
        }
    return -1;
}

// Finds the slot by path, not by the index Register returned; a path that was never registered
// changes nothing.
void Unregister(const std::string& temporary)
{
    for (int i = 0; i < LIVE_SLOTS; ++i)
        if (liveUsed[i] && temporary == livePath[i])
            liveUsed[i] = 0;
}

// Runs inside the signal handler as well as from DiscardLiveOutputs, so it must keep to calls
// allowed there: no allocation, no streams, no std::string.
void RemoveLive()
{
    for (int i = 0; i < LIVE_SLOTS; ++i)
        if (liveUsed[i]) {
#if defined(_WIN32)
            _unlink(livePath[i]);
#else
            unlink(livePath[i]);
#endif
            liveUsed[i] = 0;
        }
}

extern "C" void RemoveLiveOnSignal(int signal)
{
    RemoveLive();
    // The default action is restored before raising; otherwise the raise would come back here. The
    // process then ends by the signal itself, and its parent sees that in the exit status.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}


// path with its symlinks followed, up to a limit; a dangling link gives
// the file it would make.
std::string FollowLinks(const std::string& path)
{
    std::string at = path;
#if !defined(_WIN32)
    // The limit ends a cycle such as a -> b -> a. The result is then still a link, and
    // CheckDestination's stat refuses it with an errno other than ENOENT.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            break;
        // The size lstat reports is only a hint: some file systems give 0, and the link may change
        // in between. readlink cuts silently, so a completely filled buffer counts as cut and ends
        // the walk.
        std::vector<char> link((size_t)info.st_size + 256);
        ssize_t n = readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || (size_t)n >= link.size())
            break;
        std::string next(link.data(), (size_t)n);
        // A relative link counts from the folder that holds it: "out/a.obj" pointing to "b.obj"
        // gives "out/b.obj". This relies on FolderOf keeping the trailing separator.
        at = next[0] == '/' ? next : FolderOf(at) + next;
    }
#endif
    return at;
}

// Who a path is: the file's identity if it exists, else its folder's and
// its name's.
struct Identity {
    // An identity that could not be found stays false here, and SameFile then matches it with
    // nothing, not even another unknown one.
    bool known = false;
    unsigned long long device = 0, inode = 0;
    std::string name;  // empty for an existing file
};

Identity IdentityOf(const std::string& path)
{
    Identity id;
#if defined(_WIN32)
    char full[4096];
    if (_fullpath(full, path.c_str(), sizeof full) != nullptr) {
        // Here the normalised full path stands for the file, with device and inode left 0:
        // "C:/Out/A.obj" and "c:\out\a.obj" both become "c:\out\a.obj".
        id.known = true;
        id.name = full;
        for (char& c : id.name)
            c = c == '/' ? '\\' : (char)std::tolower((unsigned char)c);
    }
#else
    std::string target = FollowLinks(path);
    struct stat info;
    // With the name left empty, two hard links to one file compare equal although their paths
    // differ.
    if (stat(target.c_str(), &info) == 0) {
        id = Identity{true, (unsigned long long)info.st_dev, (unsigned long long)info.st_ino, std::string()};
        return id;
    }
    std::string folder = FolderOf(target);
    // For a file yet to be made, "x/new.obj" and "x/../x/new.obj" agree: the same folder inode and
    // the name "new.obj".
    if (stat(folder.empty() ? "." : folder.c_str(), &info) == 0)
        id = Identity{true, (unsigned long long)info.st_dev, (unsigned long long)info.st_ino,
                      target.substr(folder.size())};
#endif
    return id;
}

bool SameFile(const Identity& a, const Identity& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.name == b.name;
}

// The destination as it is now: refused if it is not a file or its
// folder is missing; *mode and *links of an existing file.
bool CheckDestination(const std::string& path, const std::string& target, int* mode, bool* inPlace, std::string* error)
{
    struct stat info;
    if (stat(target.c_str(), &info) == 0) {
        std::string kind = NotAFileKind((int)info.st_mode);
        if (!kind.empty()) {
            *error = PrintableText(path) + ": is " + kind + "; an output must be a regular file";
            return false;
        }
        *mode = (int)(info.st_mode & 07777);
        *inPlace = info.st_nlink > 1;
        return true;
    }
    // Only ENOENT can mean a new file; a failure such as EACCES is reported as it is. A missing
    // folder gives ENOENT too, hence the folder check that follows.
    if (errno != ENOENT) {
        *error = PrintableText(path) + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    const std::string folder = FolderOf(target);
    if (!folder.empty() && stat(folder.c_str(), &info) != 0) {
        *error = PrintableText(path) + ": cannot be written: the folder " + PrintableText(folder) + " does not exist";
        return false;
    }
    if (!folder.empty() && !S_ISDIR(info.st_mode)) {
        *error = PrintableText(path) + ": cannot be written: " + PrintableText(folder) + " is not a folder";
        return false;
    }
    *mode = -1;
    *inPlace = false;
    return true;
}

bool Rename(const std::string& from, const std::string& to)
{
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
    // Callers report failures through strerror, so the Windows error is reduced to an errno value.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Copies from's content over to's, in place (to keeps its identity and
// its other links); false with the errno of the first failure.
bool CopyInto(const std::string& from, const std::string& to, int* failure)
{
    int in = open(from.c_str(), O_RDONLY | O_BINARY | O_CLOEXEC | O_NOINHERIT);
    if (in < 0) {
        *failure = errno;
        return false;
    }
    // Neither created nor truncated on opening: the old bytes are overwritten from the start and
    // any surplus is cut off once all the new ones are in.
    int out = open(to.c_str(), O_WRONLY | O_BINARY | O_CLOEXEC | O_NOINHERIT);
    if (out < 0) {
        *failure = errno;
        close(in);
        return false;
    }
    std::vector<char> chunk(1 << 20);
    long long total = 0;
    bool ok = true;
    for (;;) {
        int n = (int)read(in, chunk.data(), (unsigned)chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A write may take only part: of 1000 bytes it takes 600, at becomes 600 and the next call
        // offers the other 400. A result of 0 counts as failure, or the loop might never end.
        for (int at = 0; ok && at < n;) {
            int wrote = (int)write(out, chunk.data() + at, (unsigned)(n - at));
            if (wrote < 0 && errno == EINTR)
                continue;
            ok = wrote > 0;
            at += ok ? wrote : 0;
        }
        if (!ok)
            break;
        total += n;
    }
    if (!ok)
        *failure = errno ? errno : EIO;
#if defined(_WIN32)
    ok = ok && _chsize_s(out, total) == 0;
#else
    // Drops the old tail: 4 MB written over a 10 MB file leaves 6 MB to cut. fsync brings delayed
    // write errors out while the caller can still undo the rewrite.
    ok = ok && ftruncate(out, (off_t)total) == 0 && fsync(out) == 0;
#endif
    // Tells whether a reason was already stored above, so *failure must be 0 when CopyInto is
    // called.
    if (!ok && *failure == 0)
        *failure = errno ? errno : EIO;
    if (close(out) != 0 && ok) {
        *failure = errno;
        ok = false;
    }
    close(in);
    return ok;
}

// A file made exclusively beside target, by this run alone: its
// descriptor, or -1 with errno.
int CreateTemporary(const std::string& target, int mode, std::string* temporary)
{
    static unsigned counter = 0;
    // Clock, process id and an address make runs started together unlikely to try the same names;
    // the counter separates calls within one run. Uniqueness itself comes from O_EXCL below.
    unsigned long long seed = (unsigned long long)std::chrono::steady_clock::now().time_since_epoch().count() ^
                              ((unsigned long long)getpid() << 32) ^ (unsigned long long)(size_t)temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull + ++counter;
        char suffix[32];
        // Eight hex digits from the middle of the seed: if they come to 0xbeef, "out.obj" gets
        // "out.obj.0000beef.tmp". Staying in the target's folder keeps the later rename within one
        // file system.
        std::snprintf(suffix, sizeof suffix, ".%08llx.tmp", (seed >> 24) & 0xffffffffull);
        *temporary = target + suffix;
        // O_EXCL fails if the name exists in any form, even as a dangling link, so an existing
        // file is never opened. Only that failure, EEXIST, is worth another name.
        fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_CLOEXEC | O_NOINHERIT, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    return fd;
}

// The new content over a file with other hard links, so that every link
// sees it. The old content is copied aside first and put back if the
// rewrite fails; without a backup the file is not touched. The signals
// that would end rkhost wait until the rewrite or its undoing is done.
bool ReplaceInPlace(const OutputFile* out, int* failure)
{
#if !defined(_WIN32)
    sigset_t ending, previous;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, s);
    sigprocmask(SIG_BLOCK, &ending, &previous);
#endif
    std::string backup;
    // The backup holds the old content, perhaps of a file others may not read, so only its owner
    // gets access.
    int fd = CreateTemporary(out->target, 0600, &backup);
    bool ok = fd >= 0, keepBackup = false;
    if (!ok)
        *failure = errno;
    else
        close(fd);
    if (ok && Register(backup) >= 0) {
        ok = CopyInto(out->target, backup, failure);
        if (ok && !CopyInto(out->temporary, out->target, failure)) {
            // The undo's errno goes here, so that *failure still tells why the rewrite failed.
            int ignored = 0;
            keepBackup = !CopyInto(backup, out->target, &ignored);  // then it stays, beside the file
            ok = false;
        }
    } else if (ok) {
        *failure = ENAMETOOLONG;
        ok = false;
    }
    if (fd >= 0 && !keepBackup) {
        std::remove(backup.c_str());
        Unregister(backup);
    }
#if !defined(_WIN32)
    // A signal that arrived meanwhile is delivered here, when the target is no longer half
    // written.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
#endif
    return ok;
}

} // namespace

void DiscardLiveOutputs()
{
    RemoveLive();
}

void InstallOutputCleanup()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    const int signals[] = {
        SIGINT, SIGTERM,
#if !defined(_WIN32)
        SIGHUP,
#endif
    };
    for (int s : signals) {
        auto previous = std::signal(s, RemoveLiveOnSignal);
        // std::signal can only report the old handler by replacing it, so a signal that was
        // ignored is set back to ignored afterwards.
        if (previous == SIG_IGN)
            std::signal(s, SIG_IGN);  // as nohup asked
    }
#if !defined(_WIN32)
    // By default this signal would end the process and leave the temporary behind; ignored, the
    // write fails and the usual error path cleans up.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed pipe on standard output is a write error, told in one line.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool CheckOutputPaths(const std::string& input, const std::vector<OutputPath>& outputs, std::string* error)
{
    std::vector<Identity> seen;
    // Without an input the identity stays unknown, and no output can clash with it.
    const Identity inputId = input.empty() ? Identity() : IdentityOf(input);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const OutputPath& o = outputs[i];
        if (o.path.empty()) {
            // A placeholder keeps seen[j] in step with outputs[j], which the message about two
            // equal outputs relies on.
            seen.emplace_back();
            continue;
        }
        int mode;
        bool inPlace;
        if (!CheckDestination(o.path, FollowLinks(o.path), &mode, &inPlace, error)) {
            *error = std::string(o.option) + " " + *error;
            return false;
        }
        Identity id = IdentityOf(o.path);
        if (SameFile(id, inputId)) {
            *error = std::string(o.option) + " " + PrintableText(o.path) + ": is the model being read";
            return false;
        }
        for (size_t j = 0; j < seen.size(); ++j)
            if (SameFile(id, seen[j])) {
                *error = std::string(outputs[j].option) + " " + PrintableText(outputs[j].path) + " and " + o.option + " " +
                         PrintableText(o.path) + " name the same file";
                return false;
            }
        seen.push_back(id);
    }
    return true;
}

bool OpenOutput(const std::string& path, OutputFile* out, std::string* error)
{
    InstallOutputCleanup();
    out->path = path;
    out->target = FollowLinks(path);
    out->file = nullptr;
    out->writeError = 0;
    if (!CheckDestination(path, out->target, &out->mode, &out->inPlace, error))
        return false;
    // A replacement starts private until it has the old file's owner and mode; a new file gets
    // 0666 less the umask.
    int fd = CreateTemporary(out->target, out->mode >= 0 ? 0600 : 0666, &out->temporary);
    if (fd < 0) {
        *error = PrintableText(path) + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    Register(out->temporary);
#if !defined(_WIN32)
    struct stat info;
    if (out->mode >= 0 && stat(out->target.c_str(), &info) == 0) {
        if (fchown(fd, info.st_uid, info.st_gid) != 0) {
            // Not the owner: the file becomes this user's, as any new one.
        }
        // After fchown, because a change of owner may clear the set-user-ID and set-group-ID bits,
        // which mode includes.
        fchmod(fd, (mode_t)out->mode);
    }
#endif
    out->file = fdopen(fd, "wb");
    if (out->file == nullptr) {
        *error = PrintableText(path) + ": cannot be written: " + std::strerror(errno);
        // fdopen did not take over the descriptor, so it is closed here; DiscardOutput sees a null
        // file and only removes the name.
        close(fd);
        DiscardOutput(out);
        return false;
    }
    return true;
}

bool WriteOutput(OutputFile* out, const void* data, size_t size)
{
    if (out->writeError != 0)
        return false;
    // Bytes handed on are not counted in written, and a failure to deliver them does not show in
    // the result.
    if (out->send != nullptr) {
        out->send(out->number, data, size);
        return true;
    }
    // Cleared so that an errno left by some earlier call is not taken for this write's; if none is
    // set, EIO stands in.
    errno = 0;
    if (std::fwrite(data, 1, size, out->file) == size) {
        out->written += size;
        return true;
    }
    out->writeError = errno != 0 ? errno : EIO;
    return false;
}

bool WriteOutputSummed(OutputFile* out, const void* data, size_t size, uint64_t sum)
{
    if (out->writeError == 0 && out->send != nullptr && out->sendSummed != nullptr) {
        out->sendSummed(out->number, data, size, sum);
        return true;
    }
    return WriteOutput(out, data, size);
}

// Flushes and closes out->file if open: the errno of the first failure, or 0.
static int CloseStream(OutputFile* out)
{
    // The earliest failure wins: an error kept by WriteOutput is not replaced by what flushing or
    // closing reports.
    int failure = out->writeError;
    if (out->file != nullptr) {
        errno = 0;
        if (std::fflush(out->file) != 0 && failure == 0)
            failure = errno != 0 ? errno : EIO;
        // Catches writers that use out->file directly, such as WriteBeforeAfterPngTo, whose failed
        // fwrite leaves only the stream's error flag. The extra newline does no harm, as failure
        // always ends nonzero here and the temporary is not committed.
        if (std::ferror(out->file) && failure == 0) {
            // The failed write's reason is gone: one more write shows it.
            std::clearerr(out->file);
            errno = 0;
            if (std::fputc('\n', out->file) == EOF || std::fflush(out->file) != 0)
                failure = errno;
            if (failure == 0)
                failure = EIO;
        }
        errno = 0;
        if (std::fclose(out->file) != 0 && failure == 0)
            failure = errno != 0 ? errno : EIO;
        out->file = nullptr;
    }
    return failure;
}

bool FinishOutput(OutputFile* out, std::string* error)
{
    // On failure the temporary stays on disk and registered; removing it is left to the caller,
    // through DiscardOutput.
    int failure = CloseStream(out);
    if (failure != 0) {
        *error = PrintableText(out->path) + ": cannot be written: " + std::strerror(failure);
        return false;
    }
    return true;
}

bool VerifyOutput(const OutputFile* out, uint64_t size, std::string* error)
{
    if (out->writeError == 0 && out->written == size)
        return true;
    *error = PrintableText(out->path) + ": was not written: " + std::to_string(out->written) + " of its " +
             std::to_string(size) + " bytes reached its temporary";
    return false;
}

bool CommitOutput(OutputFile* out, std::string* error)
{
    // Closed before the target is touched: buffered bytes may fail only at the flush, and a short
    // temporary must not replace a good file.
    int failure = CloseStream(out);
    if (failure == 0) {
#if !defined(_WIN32)
        if (out->mode >= 0)
            chmod(out->temporary.c_str(), (mode_t)out->mode);
#endif
        // Looked at again: the destination may have become a FIFO or a
        // device since it was opened.
        int mode = -1;
        bool inPlace = false;
        if (!CheckDestination(out->path, out->target, &mode, &inPlace, error)) {
            DiscardOutput(out);
            return false;
        }
        // Either look is enough: a hard link added after OpenOutput also leads to the rewrite,
        // since a rename would leave that link with the old content.
        if (out->inPlace || inPlace) {
            out->inPlace = true;
            if (!ReplaceInPlace(out, &failure) && failure == 0)
                failure = EIO;
        } else if (!Rename(out->temporary, out->target)) {
            failure = errno != 0 ? errno : EIO;
        }
    }
    if (failure != 0) {
        // failure already holds the reason, so it does not matter that the clean-up may change
        // errno.
        DiscardOutput(out);
        *error = PrintableText(out->path) + ": cannot be written: " + std::strerror(failure);
        return false;
    }
    // The rewrite only copied from the temporary, so it still exists; after a rename its name is
    // already gone.
    if (out->inPlace)
        std::remove(out->temporary.c_str());
    Unregister(out->temporary);
    return true;
}

void DiscardOutput(OutputFile* out)
{
    // Closed before it is removed, since Windows does not normally delete an open file. A repeated
    // call is harmless: file is null by then, and a failed remove is ignored.
    if (out->file != nullptr) {
        std::fclose(out->file);
        out->file = nullptr;
    }
    if (!out->temporary.empty()) {
        std::remove(out->temporary.c_str());
        Unregister(out->temporary);
    }
}
