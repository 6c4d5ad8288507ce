// Loaded with LD_PRELOAD: the disk fills up midway through the first
// rewrite of a file named RK_FULL_DISK_NAME, after RK_FULL_DISK_AFTER
// bytes. Later writes, to it or any other file, go through: a rewrite that
// is undone writes only where the old content already was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

int failingFd = -1;
bool failed = false;
long long written = 0;

bool IsTheFile(int fd)
{
    const char* name = std::getenv("RK_FULL_DISK_NAME");
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (name == nullptr || n <= 0)
        return false;
    path[n] = '\0';
    const char* base = std::strrchr(path, '/');
    return std::strcmp(base ? base + 1 : path, name) == 0;
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static Write real = (Write)dlsym(RTLD_NEXT, "write");
    if (failed || !(fd == failingFd || (failingFd < 0 && IsTheFile(fd))))
        return real(fd, data, size);
    failingFd = fd;
    const char* after = std::getenv("RK_FULL_DISK_AFTER");
    long long room = (after ? std::atoll(after) : 0) - written;
    if (room <= 0) {
        failed = true;
        errno = ENOSPC;
        return -1;
    }
    ssize_t got = real(fd, data, (long long)size > room ? (size_t)room : size);
    if (got > 0)
        written += got;
    return got;
}
