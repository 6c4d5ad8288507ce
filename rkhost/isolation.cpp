// Plug-in code in a child process. The child writes messages to a pipe:
// a kind byte, a 32-bit little-endian length and that many bytes. A phase
// message names the phase it is entering, a text message carries a line
// of its findings, and the done message, sent only after the work
// returned, carries the work's status. A child that ends without it did
// not end cleanly, whatever its exit status.
#include "isolation.h"
#include "rkhost.h"
#include "rkstandin.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

enum : char { MESSAGE_PHASE = 'P', MESSAGE_TEXT = 'T', MESSAGE_DONE = 'D' };

int childTask = -1;
int lastPhaseSent = -1;
std::vector<std::string> commandLine;  // rkhost's own arguments, for a child rkhost.exe
std::vector<std::string> handedOver;

#if defined(_WIN32)
HANDLE childPipe = INVALID_HANDLE_VALUE;
#else
int childPipe = -1;
#endif

void WriteAll(const char* data, size_t size)
{
    while (size > 0) {
#if defined(_WIN32)
        DWORD wrote = 0;
        if (!WriteFile(childPipe, data, (DWORD)size, &wrote, nullptr) || wrote == 0)
            return;
#else
        ssize_t wrote = write(childPipe, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
#endif
        data += wrote;
        size -= (size_t)wrote;
    }
}

void Send(char kind, const std::string& payload)
{
    std::string message(5, '\0');
    message[0] = kind;
    uint32_t n = (uint32_t)payload.size();
    for (int i = 0; i < 4; ++i)
        message[(size_t)i + 1] = (char)(n >> (8 * i) & 0xff);
    message += payload;
    WriteAll(message.data(), message.size());
}

void RK_CALL SendPhase(int phase)
{
    if (phase == lastPhaseSent)
        return;
    lastPhaseSent = phase;
    Send(MESSAGE_PHASE, std::string(1, (char)phase));
}

const char* PhaseSubject(int phase)
{
    switch (phase) {
    case RKS_PHASE_LOADING: return "loading the module";
    case RKS_PHASE_INIT: return "rkpInit";
    case RKS_PHASE_START: return "the tool's start callback";
    case RKS_PHASE_UNDO: return "the undo callback";
    case RKS_PHASE_REDO: return "the redo callback";
    case RKS_PHASE_CLEANUP: return "the cleanup callback";
    case RKS_PHASE_EXIT: return "rkpExit";
    case RKS_PHASE_UNLOADING: return "unloading the module";
    default: return "the host, outside the plug-in's code,";
    }
}

// Reads the messages in buffer, keeping what is left of a partial one.
void Parse(std::string* buffer, ChildEnd* end, bool* done)
{
    size_t at = 0;
    while (buffer->size() - at >= 5) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= (uint32_t)(unsigned char)(*buffer)[at + 1 + (size_t)i] << (8 * i);
        if (buffer->size() - at - 5 < n)
            break;
        char kind = (*buffer)[at];
        std::string payload = buffer->substr(at + 5, n);
        at += 5 + n;
        if (kind == MESSAGE_PHASE && n == 1) {
            end->phase = (unsigned char)payload[0];
        } else if (kind == MESSAGE_TEXT) {
            end->texts.push_back(payload);
        } else if (kind == MESSAGE_DONE && n == 4) {
            int status = 0;
            for (int i = 0; i < 4; ++i)
                status |= (int)(unsigned char)payload[(size_t)i] << (8 * i);
            end->status = status;
            *done = true;
        }
    }
    buffer->erase(0, at);
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The time limit counts the time the child spends in the plug-in's code,
// as far as its phases tell: the host's own work on a large model is not a
// hang. Each stretch between two looks is put down to the phase the child
// was in at the first.
struct Budget {
    std::chrono::steady_clock::duration left;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    int phase = RKS_PHASE_HOST;

    explicit Budget(double seconds)
        : left(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)))
    {
    }
    // Counts the time since the last look; false once the limit is spent.
    bool Look(int nowIn)
    {
        auto now = std::chrono::steady_clock::now();
        if (phase != RKS_PHASE_HOST)
            left -= now - last;
        last = now;
        phase = nowIn;
        return left.count() > 0;
    }
    // How long to wait before looking again, in milliseconds.
    int Wait() const
    {
        if (phase == RKS_PHASE_HOST)
            return 100;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        return ms < 1 ? 1 : ms > 100 ? 100 : (int)ms;
    }
};

void Judge(ChildEnd* end, bool done, bool timedOut, double timeout, bool crashed, const std::string& crash,
           int exitStatus)
{
    std::string subject = PhaseSubject(end->phase);
    if (timedOut) {
        end->verdict = subject + " did not return within " + Seconds(timeout) + " s, and was stopped.";
    } else if (crashed) {
        end->verdict = subject + " crashed with " + crash + ".";
    } else if (!done) {
        end->verdict = subject + " ended the process with exit status " + std::to_string(exitStatus) + ".";
    } else if (exitStatus != 0) {
        end->verdict = "the child process ended with exit status " + std::to_string(exitStatus) +
                       " after its work was done.";
    } else {
        end->clean = true;
    }
}

// Runs work in this process, which is the child, and ends it.
[[noreturn]] void RunHere(const std::function<int()>& work)
{
    rksSetPhaseHook(SendPhase);
    SendPhase(RKS_PHASE_HOST);
    int status;
    try {
        status = work();
    } catch (const std::bad_alloc&) {
        // rkhost's own work ran out of memory: told here, so that the parent
        // gets the status rather than a child that ended early.
        ReportOutOfMemory();
        status = EXIT_NO_MEMORY;
    }
    rksSetPhaseHook(nullptr);
    status = CheckStandardOutput(status);
    std::fflush(stderr);
    std::string payload(4, '\0');
    for (int i = 0; i < 4; ++i)
        payload[(size_t)i] = (char)((unsigned)status >> (8 * i) & 0xff);
    Send(MESSAGE_DONE, payload);
#if defined(_WIN32)
    CloseHandle(childPipe);
    ExitProcess(0);
#else
    close(childPipe);
    _exit(0);
#endif
}

#if defined(_WIN32)

const char* ExceptionName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000409: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC0000374: return "STATUS_HEAP_CORRUPTION";
    default: return nullptr;
    }
}

// An unhandled exception ends the child at once with its code, so that
// no debugger or dialog waits for a user.
LONG WINAPI EndOnException(EXCEPTION_POINTERS* info)
{
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Quoted as the C runtime splits a command line.
std::string Quote(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

ChildEnd RunChild(int task, double timeout, const std::vector<std::string>& handOver)
{
    ChildEnd end;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        end.verdict = "rkhost could not make a pipe for its child process.";
        return end;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string line = Quote(self) + " --isolated-child " + std::to_string((unsigned long long)(uintptr_t)writeEnd) +
                       " " + std::to_string(task) + " " + std::to_string(handOver.size());
    for (const std::string& text : handOver)
        line += " " + Quote(text);
    for (const std::string& arg : commandLine)
        line += " " + Quote(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process{};
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    BOOL started = CreateProcessA(self, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        end.verdict = "rkhost could not start its child process.";
        return end;
    }
    Budget budget(timeout);
    std::string buffer;
    bool done = false, timedOut = false, exited = false;
    char chunk[4096];
    for (;;) {
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) ||
                got == 0)
                break;
            buffer.append(chunk, got);
            Parse(&buffer, &end, &done);
        }
        if (exited)
            break;
        exited = WaitForSingleObject(process.hProcess, 2) == WAIT_OBJECT_0;
        if (!budget.Look(end.phase) && !exited) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            timedOut = true;
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readEnd);
    const char* exception = ExceptionName(code);
    bool crashed = exception != nullptr || (code & 0xF0000000u) == 0xC0000000u;
    char hex[32];
    std::snprintf(hex, sizeof hex, "exception 0x%08lX", (unsigned long)code);
    Judge(&end, done, timedOut, timeout, crashed && !done, exception ? exception : hex, (int)code);
    return end;
}

#else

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

ChildEnd RunChild(int task, double timeout, const std::function<int()>& work)
{
    ChildEnd end;
    int fds[2];
    if (pipe(fds) != 0) {
        end.verdict = "rkhost could not make a pipe for its child process.";
        return end;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        end.verdict = "rkhost could not start its child process.";
        return end;
    }
    if (pid == 0) {
        close(fds[0]);
        childPipe = fds[1];
        childTask = task;
        signal(SIGPIPE, SIG_DFL);
        RunHere(work);
    }
    close(fds[1]);
    Budget budget(timeout);
    std::string buffer;
    bool done = false, timedOut = false, open = true;
    char chunk[4096];
    int status = 0;
    for (;;) {
        if (!budget.Look(end.phase)) {
            // Finished but for its end: let waitpid tell.
            if (waitpid(pid, &status, WNOHANG) == pid)
                break;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timedOut = true;
            break;
        }
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            int ready = poll(&p, 1, budget.Wait());
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0) {
                ssize_t got = read(fds[0], chunk, sizeof chunk);
                if (got > 0) {
                    buffer.append(chunk, (size_t)got);
                    Parse(&buffer, &end, &done);
                    // Phases come in thousands; read them in batches
                    // rather than wake for each.
                    if (got < (ssize_t)sizeof chunk)
                        usleep(2000);
                } else if (got == 0 || errno != EINTR) {
                    open = false;
                }
            }
            continue;
        }
        // The pipe closed: the child has ended, or soon will.
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        usleep(1000);
    }
    close(fds[0]);
    bool crashed = WIFSIGNALED(status) && !timedOut;
    std::string crash;
    if (crashed) {
        const char* name = SignalName(WTERMSIG(status));
        crash = name ? name : "signal " + std::to_string(WTERMSIG(status));
    }
    Judge(&end, done, timedOut, timeout, crashed, crash, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return end;
}

#endif

} // namespace

ChildEnd RunIsolated(int task, double timeout, const std::function<int()>& work,
                     [[maybe_unused]] const std::vector<std::string>& handOver)
{
    if (childTask >= 0) {
        if (task == childTask)
            RunHere(work);
        ChildEnd end;
        end.verdict = "rkhost's child process was started for another task.";
        return end;
    }
#if defined(_WIN32)
    return RunChild(task, timeout, handOver);
#else
    return RunChild(task, timeout, work);
#endif
}

void SendToParent(const std::string& text)
{
    Send(MESSAGE_TEXT, text);
}

const std::vector<std::string>& HandedOver()
{
    return handedOver;
}

int ChildTask()
{
    return childTask;
}

bool TakeChildArguments(int* argc, char*** argv)
{
    char** args = *argv;
    if (*argc >= 2 && std::strcmp(args[1], "--isolated-child") == 0) {
#if defined(_WIN32)
        unsigned long long handle = 0;
        int task = -1, count = -1;
        auto number = [](const char* text, auto* value) {
            return std::from_chars(text, text + std::strlen(text), *value).ec == std::errc();
        };
        if (*argc < 5 || !number(args[2], &handle) || !number(args[3], &task) || !number(args[4], &count) ||
            task < 0 || count < 0 || *argc < 5 + count)
            return false;
        childPipe = (HANDLE)(uintptr_t)handle;
        childTask = task;
        handedOver.assign(args + 5, args + 5 + count);
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
        SetUnhandledExceptionFilter(EndOnException);
        // The command as the parent had it, the program's name first.
        int skip = 4 + count;
        args[skip] = args[0];
        *argv = args + skip;
        *argc -= skip;
        return true;
#else
        return false;
#endif
    }
    commandLine.assign(args + 1, args + *argc);
    return true;
}

bool ParseTimeout(const char* text, double* seconds)
{
    const char* end = text + std::strlen(text);
    double value = 0;
    auto r = std::from_chars(text, end, value);
    if (r.ec != std::errc() || r.ptr != end || !(value > 0) || value > 86400)
        return false;
    *seconds = value;
    return true;
}

// Told from the verdict's sentence, which Judge writes in one of its forms.
ChildEnding HowChildEnded(const ChildEnd& end, std::string* crash)
{
    if (end.clean)
        return ChildEnding::Clean;
    const std::string& v = end.verdict;
    if (v.find(" did not return within ") != std::string::npos)
        return ChildEnding::TimedOut;
    size_t at = v.find(" crashed with ");
    if (at != std::string::npos) {
        if (crash != nullptr) {
            *crash = v.substr(at + 14);
            if (!crash->empty() && crash->back() == '.')
                crash->pop_back();
        }
        return ChildEnding::Crashed;
    }
    if (v.find(" ended the process with exit status ") != std::string::npos)
        return ChildEnding::Exited;
    return ChildEnding::Other;
}
