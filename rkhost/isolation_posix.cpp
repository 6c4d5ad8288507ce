// The child on Linux: a fork in a process group of its own, so that
// nothing the plug-in does to its group (kill(0, ...)) reaches rkhost, and
// so that whatever it leaves running is stopped with it. The child keeps
// no descriptor but its standard streams and its pipe.
#if !defined(_WIN32)
#include "isolation_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int childPipe = -1;

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGPIPE: return "SIGPIPE";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    default: return nullptr;
    }
}

// Every descriptor above the standard streams closed but keep, which
// becomes descriptor 3: the outputs' temporaries and whatever else the
// parent holds are out of the plug-in's reach.
int KeepOnly(int keep)
{
    if (keep != 3) {
        if (dup2(keep, 3) < 0)
            return -1;
        close(keep);
    }
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // All at once, where the system can: not one call for each of
    // thousands of numbers that are not open.
    if (close_range(4, ~0u, 0) == 0)
        return 3;
#endif
    struct rlimit limit;
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
                   ? (int)limit.rlim_cur
                   : 65536;
    for (int fd = 4; fd < last; ++fd)
        close(fd);
    return 3;
}

// True once the child has ended, without reaping it: its group can still
// be told apart from any other.
bool HasEnded(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

void WriteToParent(const char* head, size_t headSize, const char* data, size_t size)
{
    iovec parts[2] = {{(void*)head, headSize}, {(void*)data, size}};
    iovec* at = parts;
    int count = size > 0 ? 2 : 1;
    while (count > 0) {
        ssize_t wrote = writev(childPipe, at, count);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        // Past what went, part by part.
        size_t done = (size_t)wrote;
        while (count > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = (char*)at->iov_base + done;
            at->iov_len -= done;
        }
    }
}

[[noreturn]] void EndChild()
{
    close(childPipe);
    _exit(0);
}

bool TakeWindowsChildArguments(int*, char***)
{
    return false;
}

ChildWatch WatchChild(int task, double timeout, const RunSecret& secret, const std::function<int()>& work,
                      const std::vector<std::string>&, Receiver* receiver)
{
    ChildWatch w;
    int fds[2];
    if (pipe(fds) != 0) {
        w.verdict = "rkhost could not make a pipe for its child process.";
        return w;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        w.verdict = "rkhost could not start its child process.";
        return w;
    }
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        childPipe = KeepOnly(fds[1]);
        BecomeChild(task, secret);
        // Its own standard output's failures are its own to tell: not a
        // failure of the parent's before it began.
        std::clearerr(stdout);
        // rkhost's own printing never waits for a lock that a plug-in's
        // thread may hold for ever.
        __fsetlocking(stdout, FSETLOCKING_BYCALLER);
        __fsetlocking(stderr, FSETLOCKING_BYCALLER);
        RunHere(work);
    }
    setpgid(pid, pid);  // also here: the group exists before the parent signals it
    w.started = true;
    close(fds[1]);
    // Read without waiting once the child has ended: a helper it started
    // may hold the pipe open for as long as it lives.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
#if defined(F_SETPIPE_SZ)
    fcntl(fds[0], F_SETPIPE_SZ, (int)OUTPUT_PART);  // an output's part in one go, where allowed
#endif
    Budget budget(timeout);
    const size_t chunk = 65536;
    bool open = true;
    for (;;) {
        bool ended = HasEnded(pid);
        size_t drained = 0;
        const uint64_t outputBefore = receiver->outputBytes;
        while (open) {
            // Straight into the reader's buffer, as much as it has room for.
            size_t room;
            char* into = ReadRoom(&receiver->reader, chunk, &room);
            ssize_t got = read(fds[0], into, room);
            if (got > 0) {
                drained += (size_t)got;
                if (!receiver->Took((size_t)got)) {
                    w.forged = true;
                    break;
                }
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            open = got < 0 && errno == EAGAIN;
            break;
        }
        if (w.forged || ended)
            break;
        if (!budget.Look(receiver->end->phase)) {
            if (HasEnded(pid))
                continue;  // finished but for its end: read what it sent
            w.timedOut = true;
            break;
        }
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            poll(&p, 1, budget.Wait());
            // Phases come in thousands; read them in batches rather than
            // wake for each. An output streams without a pause: while its
            // parts come, or a frame is part read.
            const bool streaming = receiver->outputBytes != outputBefore || receiver->reader.end > receiver->reader.begin;
            if (drained < chunk && !streaming)
                usleep(2000);
        } else {
            usleep(1000);
        }
    }
    // The child's whole group goes with it.
    killpg(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    w.crashed = WIFSIGNALED(status) && !w.timedOut && !w.forged;
    if (w.crashed) {
        const char* name = SignalName(WTERMSIG(status));
        w.crash = name ? name : "signal " + std::to_string(WTERMSIG(status));
    }
    w.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return w;
}

#endif
