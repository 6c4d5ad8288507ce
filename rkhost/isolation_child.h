// Between isolation's common part and each platform's way of running a
// child: the parent's watch and the child's end of the pipe.
#ifndef RKHOST_ISOLATION_CHILD_H
#define RKHOST_ISOLATION_CHILD_H

#include "isolation.h"
#include "rkstandin.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The time limit counts the time the child spends in the plug-in's code,
// as far as its phases tell: the host's own work on a large model is not a
// hang. Each stretch between two looks is put down to the phase the child
// was in at the first.
struct Budget {
    std::chrono::steady_clock::duration left;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    int phase = RKS_PHASE_HOST;

    explicit Budget(double seconds);
    // Counts the time since the last look; false once the limit is spent.
    bool Look(int nowIn);
    // How long to wait before looking again, in milliseconds.
    int Wait() const;
};

// The parent's side of the pipe: takes what it reads into the child's end.
struct Receiver {
    MessageReader reader;
    ChildEnd* end = nullptr;
    OutputSink sink;
    uint64_t outputBytes = 0;  // of the outputs' parts taken
    // False once the bytes hold a message the child's code did not send.
    bool Take(const char* data, size_t size);
    // The same for got bytes read straight into ReadRoom(&reader, ...).
    bool Took(size_t got);
};

// How the watch of a child ended.
struct ChildWatch {
    bool started = false;  // false: verdict says why not
    std::string verdict;
    bool timedOut = false;
    bool forged = false;
    bool crashed = false;
    std::string crash;  // the signal's or exception's name, when crashed
    int exitStatus = 0;
};

// Starts the child for task and watches it to its end, feeding what it
// reads to receiver. Each platform has its own.
ChildWatch WatchChild(int task, double timeout, const RunSecret& secret, const std::function<int()>& work,
                      const std::vector<std::string>& handOver, Receiver* receiver);

// In the child. Set up by the platform's start of the child.
void BecomeChild(int task, const RunSecret& secret);
// Runs work, sends done, and ends the process.
[[noreturn]] void RunHere(const std::function<int()>& work);
// The platform's: writes a whole frame to the parent, its head and then
// size bytes of data (none for a frame that is all head), in one write
// where it can, so that the parent does not wake for the head alone; and
// ends the process.
void WriteToParent(const char* head, size_t headSize, const char* data, size_t size);
[[noreturn]] void EndChild();

// Windows: takes "--isolated-child ..." off the command line.
bool TakeWindowsChildArguments(int* argc, char*** argv);
// Windows: rkhost's own arguments, for a child rkhost.exe.
extern std::vector<std::string> commandLine;
// Windows: the texts the parent handed over to this child.
extern std::vector<std::string> handedOver;

#endif
