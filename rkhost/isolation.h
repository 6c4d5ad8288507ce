// Plug-in code runs in a child process, so that a plug-in that crashes,
// exits or hangs cannot take rkhost down. The child tells the parent
// what it does in the messages of protocol.h; the parent keeps the
// verdict, and trusts nothing the child's pipe carries that rkhost's own
// code in the child did not send. On Linux the child is a fork in a
// process group of its own; on Windows a second rkhost.exe, started with
// hidden arguments, that runs the same command up to the same task.
#ifndef RKHOST_ISOLATION_H
#define RKHOST_ISOLATION_H

#include "protocol.h"

#include <functional>
#include <string>
#include <vector>

// Seconds a child may spend in the plug-in's code before it is stopped.
constexpr double DEFAULT_TIMEOUT = 10;

struct ChildOutput {
    bool filled = false;    // the child sent its end
    uint64_t size = 0;      // of its parts, as the child's code sent them
    uint64_t checksum = 0;
};

// Where the parent puts each part of an output as it comes.
using OutputSink = std::function<void(int number, const char* data, size_t size)>;

struct ChildEnd {
    bool clean = false;  // the work returned and the child ended as it should
    int status = 0;      // what the work returned, when clean
    int phase = 0;       // the phase the child was last in (RksPhase)
    std::string verdict; // when not clean: one sentence, as "the tool's start callback crashed with SIGSEGV"
    std::vector<std::string> texts;  // what the child sent with SendToParent, in order
    ChildOutput outputs[MAX_OUTPUTS];  // what the child sent with SendOutput and EndOutput
    std::string texture;             // what the child sent with SendTexture
    uint64_t calls = 0;              // what the child sent with SendCalls
};

// Runs work in a child process, stopping it once it has spent timeout
// seconds in the plug-in's code.
// Task numbers tell a command's isolated parts apart. In a child started for
// this task, runs work here and ends the process. A child rkhost.exe knows
// nothing but its command line: the parent's command and the task.
// The parts of the outputs go to sink as they come. handOver: texts the
// child needs that its command line does not tell (a check's id, say); a
// Windows child gets them on its command line, and work reads them with
// HandedOver().
ChildEnd RunIsolated(int task, double timeout, const std::function<int()>& work, const OutputSink& sink = {},
                     const std::vector<std::string>& handOver = {});
// In a child rkhost.exe: the texts its parent handed over.
const std::vector<std::string>& HandedOver();

// In a child: a text for the parent, as ChildEnd::texts receives it.
void SendToParent(const std::string& text);
// In a child: the next bytes of output number (below MAX_OUTPUTS), and
// its end, once, after its last bytes.
void SendOutput(int number, const void* data, size_t size);
// The same, with the bytes' checksum taken apart: Checksum(data, size, 0).
void SendOutputSummed(int number, const void* data, size_t size, uint64_t sum);
void EndOutput(int number);
// In a child: what the picture's textures were drawn with.
void SendTexture(const std::string& words);
// In a child: the host calls a fuzzed sequence made, one bit each.
void SendCalls(uint64_t calls);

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
