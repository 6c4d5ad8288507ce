// The child on Windows: a second rkhost.exe, started with hidden
// arguments (its pipe, its task and its run secret), in a job object that ends whatever it leaves running with it.
#if defined(_WIN32)
#include "isolation_child.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <windows.h>

namespace {

// Stays invalid in the parent. In a child, TakeWindowsChildArguments sets it from the command
// line, WriteToParent sends through it and EndChild closes it.
HANDLE childPipe = INVALID_HANDLE_VALUE;

// Null for a code without a name here; WatchChild then falls back to the code in hex.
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
    // The exception's code becomes the process's exit code, which is how WatchChild learns what
    // the crash was.
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Quoted as the C runtime splits a command line.
std::string Quote(const std::string& arg)
{
    // An empty argument needs its quotes: without them it would vanish and shift the ones after
    // it, which the child finds by position.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so \" goes out as \\\". Before any other character they stay as they are.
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

// A job that ends every process in it once its handle closes; null where
// the system has none to give.
HANDLE MakeJob()
{
    // Made without security attributes, so the child does not inherit the handle: the parent's is
    // the only one, and closing it ends the job.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

} // namespace

void WriteToParent(const char* head, size_t headSize, const char* data, size_t size)
{
    const char* pieces[2] = {head, data};
    size_t sizes[2] = {headSize, size};
    // A write may take only part of a piece, so each goes on from where the last stopped. A piece
    // of size 0 is skipped, whatever its pointer. When the pipe fails, the rest of the frame is
    // dropped without a word to the caller.
    for (int i = 0; i < 2; ++i) {
        const char* at = pieces[i];
        size_t left = sizes[i];
        while (left > 0) {
            DWORD wrote = 0;
            if (!WriteFile(childPipe, at, (DWORD)left, &wrote, nullptr) || wrote == 0)
                return;
            at += wrote;
            left -= (size_t)wrote;
        }
    }
}

[[noreturn]] void EndChild()
{
    // The exit code is 0 whatever the work returned; the work's own status has to reach the parent
    // through the pipe.
    CloseHandle(childPipe);
    ExitProcess(0);
}

bool TakeWindowsChildArguments(int* argc, char*** argv)
{
    char** args = *argv;
    unsigned long long handle = 0;
    int task = -1, count = -1;
    auto number = [](const char* text, auto* value) {
        return std::from_chars(text, text + std::strlen(text), *value).ec == std::errc();
    };
    RunSecret secret;
    // The count of arguments is checked first, so that args[2] to args[5] exist before they are
    // read, and again once the number of handed-over texts is known.
    if (*argc < 6 || !number(args[2], &handle) || !number(args[3], &task) || !ParseSecret(args[4], &secret) ||
        !number(args[5], &count) || task < 0 || count < 0 || *argc < 6 + count)
        return false;
    handedOver.assign(args + 6, args + 6 + count);
    childPipe = (HANDLE)(uintptr_t)handle;
    BecomeChild(task, secret);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnException);
    // The command as the parent had it, the program's name first.
    const int skip = 5 + count;
    // The last hidden argument's place takes the program's name. With 2 texts handed over, skip is
    // 7: args[7] becomes the name, args[8] is the command's first argument, and an argc of 10
    // becomes 3.
    args[skip] = args[0];
    *argv = args + skip;
    *argc -= skip;
    return true;
}

ChildWatch WatchChild(int task, double timeout, const RunSecret& secret, const std::function<int()>&,
                      const std::vector<std::string>& handOver, Receiver* receiver)
{
    ChildWatch w;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        w.verdict = "rkhost could not make a pipe for its child process.";
        return w;
    }
    // Both ends were made inheritable; only the write end is meant for the child.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    // The order must match what TakeWindowsChildArguments reads: handle, task, secret, count,
    // texts, then the command. The handle can go as a number because an inherited handle has the
    // same value in the child.
    std::string line = Quote(self) + " --isolated-child " + std::to_string((unsigned long long)(uintptr_t)writeEnd) +
                       " " + std::to_string(task) + " " + SecretText(secret) + " " + std::to_string(handOver.size());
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
    // The child may share these streams: what the parent has buffered goes out before anything the
    // child prints.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    HANDLE job = MakeJob();
    // Suspended until it is in the job: a process it started before that would be outside the job
    // and outlive it.
    BOOL started = CreateProcessA(self, mutableLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                  nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        if (job != nullptr)
            CloseHandle(job);
        w.verdict = "rkhost could not start its child process.";
        return w;
    }
    if (job != nullptr)
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    w.started = true;
    Budget budget(timeout);
    bool exited = false;
    char chunk[65536];
    for (;;) {
        DWORD available = 0;
        // Peeked first, because ReadFile on an empty pipe would wait, and the time limit could not
        // be looked at meanwhile.
        while (!w.forged && PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) ||
                got == 0)
                break;
            w.forged = !receiver->Take(chunk, got);
        }
        // Tested after the drain, so that once the exit is seen the pipe is read one more time for
        // what the child sent just before it ended.
        if (exited || w.forged)
            break;
        // The wait of up to 2 ms also paces the loop. A child that has ended by now is not counted
        // as timed out, even if its limit is spent.
        exited = WaitForSingleObject(process.hProcess, 2) == WAIT_OBJECT_0;
        if (!budget.Look(receiver->end->phase) && !exited) {
            w.timedOut = true;
            break;
        }
    }
    if (!exited) {
        TerminateProcess(process.hProcess, 1);
        // Waits for the end, so that the exit code read below is final.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    if (job != nullptr)
        CloseHandle(job);  // ends what the child left running
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readEnd);
    const char* exception = ExceptionName(code);
    // The named codes are not all in the 0xC range: EXCEPTION_BREAKPOINT is 0x80000003, so the
    // name counts as well as the mask. An unnamed 0xC0000135 passes by the mask and is told as
    // "exception 0xC0000135".
    w.crashed = !w.timedOut && !w.forged && !receiver->end->clean &&
                (exception != nullptr || (code & 0xF0000000u) == 0xC0000000u);
    char hex[32];
    std::snprintf(hex, sizeof hex, "exception 0x%08lX", (unsigned long)code);
    w.crash = exception ? exception : hex;
    w.exitStatus = (int)code;
    return w;
}

#endif
