#include "input_file.h"
#include "printable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#if defined(_WIN32)
#define O_CLOEXEC _O_NOINHERIT  // a file kept open is not handed to a child
#else
#define O_CLOEXEC 0
#endif
#endif

std::string FolderOf(const std::string& path)
{
    // A path of this system: on Linux a backslash is part of a name.
#if defined(_WIN32)
    size_t slash = path.find_last_of("/\\");
#else
    size_t slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NotAFileKind(int mode)
{
    if (S_ISREG(mode))
        return std::string();
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
#if defined(S_ISBLK)
    if (S_ISBLK(mode))
        return "a block device";
#endif
#if defined(S_ISFIFO)
    if (S_ISFIFO(mode))
        return "a FIFO";
#endif
#if defined(S_ISSOCK)
    if (S_ISSOCK(mode))
        return "a socket";
#endif
    return "not a regular file";
}

namespace {

// Opens path for reading if it is a regular file; -1 with *error if not.
int OpenRegular(const std::string& path, struct stat* info, std::string* error)
{
    const std::string shown = PrintableText(path);
    if (stat(path.c_str(), info) != 0) {
        *error = shown + ": cannot be read: " + std::strerror(errno);
        return -1;
    }
    std::string kind = NotAFileKind((int)info->st_mode);
    if (!kind.empty()) {
        *error = shown + ": is " + kind + ", not a file";
        return -1;
    }
    // Non-blocking, in case something else was put there since stat.
    int fd = open(path.c_str(), O_RDONLY | O_BINARY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = shown + ": cannot be read: " + std::strerror(errno);
        return -1;
    }
    bool ok = fstat(fd, info) == 0;
    kind = ok ? NotAFileKind((int)info->st_mode) : std::string();
    if (!ok || !kind.empty()) {
        *error = shown + (ok ? ": is " + kind + ", not a file" : ": cannot be read: " + std::string(std::strerror(errno)));
        close(fd);
        return -1;
    }
    return fd;
}

// The bytes of the open file, at most size: a file that grows meanwhile is
// read to the size it had when opened. shown names it in *error.
bool ReadOpen(int fd, size_t size, const std::string& shown, std::string* bytes, std::string* error)
{
    std::string text;
    text.resize(size);
    size_t done = 0;
    while (done < size) {
        const size_t want = size - done < (1u << 30) ? size - done : (1u << 30);
        auto got = read(fd, &text[done], (unsigned)want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = shown + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;  // it shrank
        done += (size_t)got;
    }
    text.resize(done);
    *bytes = std::move(text);
    return true;
}

#if !defined(_WIN32)
// The mapped files, for the bus-error handler: a page of a file cut short
// faults when it is read. The handler maps zeros over the faulting page and
// marks the file, so that the fault is a sentence, not the end of rkhost.
// Only atomics here: the handler may run at any point of any thread.
struct WatchedMapping {
    std::atomic<uintptr_t> first{0}, last{0};
    std::atomic<bool> cut{false};
};
WatchedMapping g_watched[4];
std::atomic<bool> g_handlerInstalled{false};
struct sigaction g_previous;
uintptr_t g_page = 4096;

void OnBusError(int signal, siginfo_t* info, void* context)
{
    const uintptr_t at = (uintptr_t)info->si_addr;
    for (WatchedMapping& w : g_watched) {
        if (at < w.first.load() || at >= w.last.load())
            continue;
        void* page = (void*)(at & ~(g_page - 1));
        if (mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            w.cut.store(true);
            return;  // the read is made again, of zeros
        }
    }
    // Not a file of ours: as it would have been without this handler.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    std::signal(SIGBUS, SIG_DFL);  // the read faults again, and ends the process
}

// A slot for [at, at + size), or -1 when every slot is taken.
int Watch(void* at, size_t size)
{
    if (!g_handlerInstalled.exchange(true)) {
        g_page = (uintptr_t)sysconf(_SC_PAGESIZE);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previous);
    }
    for (int i = 0; i < (int)(sizeof g_watched / sizeof g_watched[0]); ++i) {
        uintptr_t none = 0;
        if (g_watched[i].first.compare_exchange_strong(none, (uintptr_t)at)) {
            g_watched[i].cut.store(false);
            g_watched[i].last.store((uintptr_t)at + size);
            return i;
        }
    }
    return -1;
}

void Unwatch(int slot)
{
    g_watched[slot].last.store(0);
    g_watched[slot].first.store(0);
}
#endif

} // namespace

FileBytes::~FileBytes()
{
#if !defined(_WIN32)
    if (mapped != nullptr)
        munmap(mapped, size);
    if (watch >= 0)
        Unwatch(watch);
#endif
    if (descriptor >= 0)
        close(descriptor);
}

bool BytesWereCut([[maybe_unused]] const FileBytes& bytes)
{
#if !defined(_WIN32)
    if (bytes.watch < 0)
        return false;
    struct stat now;
    const bool same = stat(bytes.path.c_str(), &now) == 0 && (unsigned long long)now.st_dev == bytes.device &&
                      (unsigned long long)now.st_ino == bytes.inode;
    return g_watched[bytes.watch].cut.load() || (same && (size_t)now.st_size < bytes.size);
#else
    return false;
#endif
}

bool MapRegularFile(const std::string& path, FileBytes* bytes, std::string* error)
{
#if !defined(_WIN32)
    struct stat info;
    int fd = OpenRegular(path, &info, error);
    if (fd < 0)
        return false;
    if (info.st_size > 0) {
        void* at = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        // Mapped only where a cut can be told: else read.
        const int slot = at != MAP_FAILED ? Watch(at, (size_t)info.st_size) : -1;
        if (at != MAP_FAILED && slot < 0)
            munmap(at, (size_t)info.st_size);
        if (slot >= 0) {
            close(fd);
            bytes->path = path;
            bytes->device = (unsigned long long)info.st_dev;
            bytes->inode = (unsigned long long)info.st_ino;
            bytes->watch = slot;
            bytes->mapped = at;
            bytes->data = (const char*)at;
            bytes->size = (size_t)info.st_size;
            return true;
        }
    }
    close(fd);
    if (!ReadRegularFile(path, &bytes->owned, error))
        return false;
#else
    // Read, and kept open, so that the text can be given back once read and
    // read again a piece at a time (LetGoOfText).
    struct stat info;
    const int fd = OpenRegular(path, &info, error);
    if (fd < 0)
        return false;
    if (!ReadOpen(fd, (size_t)info.st_size, PrintableText(path), &bytes->owned, error)) {
        close(fd);
        return false;
    }
    bytes->descriptor = fd;
#endif
    bytes->data = bytes->owned.data();
    bytes->size = bytes->owned.size();
    return true;
}

bool ReadRegularFile(const std::string& path, std::string* bytes, std::string* error)
{
    struct stat info;
    int fd = OpenRegular(path, &info, error);
    if (fd < 0)
        return false;
    const bool read = ReadOpen(fd, (size_t)info.st_size, PrintableText(path), bytes, error);
    close(fd);
    return read;
}

void LetGoOfText(FileBytes* bytes)
{
    ReleasePages(bytes->mapped, bytes->size);
    if (bytes->descriptor >= 0) {
        std::string().swap(bytes->owned);
        bytes->data = nullptr;
    }
}

const char* TextPiece(const FileBytes& bytes, size_t from, size_t to, std::vector<char>* buffer)
{
    if (bytes.data != nullptr)
        return bytes.data + from;
    buffer->resize(to - from + 1);  // never empty, so that its data is a place
#if defined(_WIN32)
    // At the piece's place, whatever another thread reads meanwhile.
    const HANDLE file = (HANDLE)_get_osfhandle(bytes.descriptor);
    size_t done = 0;
    while (done < to - from) {
        OVERLAPPED at;
        std::memset(&at, 0, sizeof at);
        const unsigned long long offset = from + done;
        at.Offset = (DWORD)offset;
        at.OffsetHigh = (DWORD)(offset >> 32);
        const size_t left = to - from - done;
        DWORD got = 0;
        if (!ReadFile(file, buffer->data() + done, (DWORD)std::min(left, (size_t)1 << 30), &got, &at) || got == 0)
            return nullptr;  // it shrank, or cannot be read now
        done += got;
    }
    return buffer->data();
#else
    return nullptr;
#endif
}

void ReleasePages(void* mapped, size_t size)
{
    ReleasePages(mapped, 0, size);
}

static const size_t PAGE = 4096;

// The pages from first to last, both multiples of PAGE.
static void ReleaseWholePages([[maybe_unused]] void* mapped, [[maybe_unused]] size_t first,
                              [[maybe_unused]] size_t last)
{
#if defined(MADV_DONTNEED)
    if (mapped != nullptr && last > first)
        madvise((char*)mapped + first, last - first, MADV_DONTNEED);
#endif
}

void ReleasePages(void* mapped, size_t from, size_t to)
{
    ReleaseWholePages(mapped, (from + PAGE - 1) / PAGE * PAGE, to / PAGE * PAGE);
}

void ReleaseLookedPages(void* mapped, size_t size, size_t from, size_t to)
{
    const size_t end = (size + PAGE - 1) / PAGE * PAGE;
    ReleaseWholePages(mapped, from / PAGE * PAGE, std::min(end, (to + PAGE - 1) / PAGE * PAGE));
}
