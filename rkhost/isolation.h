// Plug-in code runs in a child process, so that a plug-in that crashes,
// exits or hangs cannot take rkhost down. The child tells the parent over a
// pipe which phase it is in and what it found; the parent keeps the verdict.
// On Linux the child is a fork; on Windows a second rkhost.exe, started
// with hidden arguments, that runs the same command up to the same task.
#ifndef RKHOST_ISOLATION_H
#define RKHOST_ISOLATION_H

#include <functional>
#include <string>
#include <vector>

// Seconds a child may spend in the plug-in's code before it is stopped.
constexpr double DEFAULT_TIMEOUT = 10;

struct ChildEnd {
    bool clean = false;  // the work returned and the child ended as it should
    int status = 0;      // what the work returned, when clean
    int phase = 0;       // the phase the child was last in (RksPhase)
    std::string verdict; // when not clean: one sentence, as "the tool's start callback crashed with SIGSEGV"
    std::vector<std::string> texts;  // what the child sent with SendToParent, in order
};

// Runs work in a child process, stopping it once it has spent timeout
// seconds in the plug-in's code.
// Task numbers tell a command's isolated parts apart. In a child started for
// this task, runs work here and ends the process.
// handOver: texts the child needs that its command line does not tell (a
// forked child has them anyway); a child rkhost.exe finds them in
// HandedOver().
ChildEnd RunIsolated(int task, double timeout, const std::function<int()>& work,
                     const std::vector<std::string>& handOver = {});

// In a child rkhost.exe: the texts its parent handed over.
const std::vector<std::string>& HandedOver();

// In a child: a text for the parent, as ChildEnd::texts receives it.
void SendToParent(const std::string& text);

// The task this process was started for, or -1 in the parent.
int ChildTask();

// Takes the hidden arguments of a child off the command line; false when
// they are malformed. Remembers the command line for the children of a
// parent.
bool TakeChildArguments(int* argc, char*** argv);

// How a child that did not end cleanly ended: a crash (with the signal or
// exception's name in *crash), an exit before its work was done, the time
// limit, or something else (it could not be started, or ended badly after
// its work was done).
enum class ChildEnding { Clean, Crashed, Exited, TimedOut, Other };
ChildEnding HowChildEnded(const ChildEnd& end, std::string* crash);

// "--timeout SECONDS": a positive number of seconds.
bool ParseTimeout(const char* text, double* seconds);

#endif
