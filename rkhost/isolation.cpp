// What a child does and how the parent judges it, on every platform. The
// done message, sent only after the work returned, carries the work's
// status: a child that ends without it did not end cleanly, whatever its
// exit status.
#include "isolation_child.h"
#include "rkhost.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Runs a piece of work in a child process and turns what comes back over a pipe into one verdict.
// In the parent, RunIsolated makes a secret, has WatchChild start and watch the child while the
// Receiver fills the ChildEnd from its messages, and lets Judge word the result. In the child,
// BecomeChild sets the task and the writer's secret before anything is sent; RunHere then does the
// work, and the Send functions write phases, texts and outputs as messages. Budget charges the
// time limit only for phases other than the host's own.
std::vector<std::string> commandLine;
std::vector<std::string> handedOver;

namespace {

// -1 in a process that is not a child; RunIsolated tells the two sides apart by it.
int childTask = -1;
int lastPhaseSent = -1;
MessageWriter writer;

// What the child has of each output and not yet sent, and what it sent.
struct OutputSent {
    std::string pending;
    uint64_t size = 0;
    // Runs on over the whole output, however its bytes are split into parts.
    uint64_t checksum = Checksum(nullptr, 0);
};
OutputSent outputsSent[MAX_OUTPUTS];

void Send(const Message& m)
{
    std::string head;
    EncodeHead(&writer, m, &head);
    // Only these three kinds carry a text after the head; the others are told by the head alone.
    const bool texted = m.kind == MESSAGE_TEXT || m.kind == MESSAGE_TEXTURE || m.kind == MESSAGE_OUTPUT;
    WriteToParent(head.data(), head.size(), texted ? m.text.data() : nullptr, texted ? m.text.size() : 0);
}

void SendPart(int number)
{
    Message m;
    m.kind = MESSAGE_OUTPUT;
    m.number = number;
    std::string& pending = outputsSent[number].pending;
    m.text.swap(pending);
    Send(m);
    // The part's buffer is the next part's: no allocation and no growth for each.
    pending.swap(m.text);
    pending.clear();
}

// An output's part of size bytes, sent from where they lie.
void SendPartOf(int number, const char* data, size_t size)
{
    std::string head;
    EncodePartHead(&writer, number, size, &head);
    WriteToParent(head.data(), head.size(), data, size);
}

// The bytes as parts: a large run with nothing before it waiting sent
// from where it lies, to its end, all else gathered into parts of
// OUTPUT_PART.
void SendBytes(int number, const char* p, size_t size)
{
    OutputSent& o = outputsSent[number];
    // Decided once, before the loop, so a direct run's short tail goes out at once too: two and a
    // half parts make three messages. With bytes still pending, a direct send would overtake them
    // and change the output's order.
    const bool direct = o.pending.empty() && size >= OUTPUT_PART / 2;
    while (size > 0) {
        if (direct) {
            const size_t n = size < OUTPUT_PART ? size : OUTPUT_PART;
            SendPartOf(number, p, n);
            p += n;
            size -= n;
            continue;
        }
        if (o.pending.capacity() < OUTPUT_PART)
            o.pending.reserve(OUTPUT_PART);
        size_t room = OUTPUT_PART - o.pending.size();
        size_t n = size < room ? size : room;
        o.pending.append(p, n);
        p += n;
        size -= n;
        if (o.pending.size() == OUTPUT_PART)
            SendPart(number);
    }
}

void RK_CALL SendPhase(int phase)
{
    // A repeated phase tells the parent nothing new, so it costs no message.
    if (phase == lastPhaseSent)
        return;
    lastPhaseSent = phase;
    Message m;
    m.kind = MESSAGE_PHASE;
    m.number = phase;
    Send(m);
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
    // The closing comma belongs to the sentence Judge builds: "the host, outside the plug-in's
    // code, did not return within 10 s".
    default: return "the host, outside the plug-in's code,";
    }
}

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

void Judge(ChildEnd* end, const ChildWatch& w, double timeout)
{
    // The last phase received names the culprit. The tests below go from the strongest cause to
    // the weakest: a child that was stopped or crashed also has an exit status, which must not be
    // blamed first.
    std::string subject = PhaseSubject(end->phase);
    if (!w.started) {
        end->verdict = w.verdict;
    } else if (w.forged) {
        end->verdict = subject + " wrote to rkhost's pipe what rkhost's own code did not send, and was stopped.";
    } else if (w.timedOut) {
        end->verdict = subject + " did not return within " + Seconds(timeout) + " s, and was stopped.";
    } else if (w.crashed) {
        end->verdict = subject + " crashed with " + w.crash + ".";
    } else if (!end->clean) {
        end->verdict = subject + " ended the process with exit status " + std::to_string(w.exitStatus) + ".";
    } else if (w.exitStatus != 0) {
        end->clean = false;
        end->verdict = "the child process ended with exit status " + std::to_string(w.exitStatus) +
                       " after its work was done.";
    }
    // A done message may have set clean before the child crashed or hung; a verdict overrides it.
    if (!end->verdict.empty())
        end->clean = false;
}

} // namespace

Budget::Budget(double seconds)
    : left(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)))
{
}

bool Budget::Look(int nowIn)
{
    auto now = std::chrono::steady_clock::now();
    // The time since the last look is charged to the phase that was running until now, not to
    // nowIn. With 10 s left, rkpInit seen at 2 s and the host again at 5 s leaves 7 s.
    if (phase != RKS_PHASE_HOST)
        left -= now - last;
    last = now;
    phase = nowIn;
    return left.count() > 0;
}

int Budget::Wait() const
{
    if (phase == RKS_PHASE_HOST)
        return 100;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    // Kept from 1 to 100 ms: 250 ms left gives 100, 40 gives 40, and 0.4, cut to 0 by the cast,
    // gives 1.
    return ms < 1 ? 1 : ms > 100 ? 100 : (int)ms;
}

bool Receiver::Take(const char* data, size_t size)
{
    size_t room;
    // For bytes that lie elsewhere: they are copied into the reader's own room, then handled as if
    // read there.
    char* into = ReadRoom(&reader, size, &room);
    if (size > 0)
        std::memcpy(into, data, size);
    return Took(size);
}

bool Receiver::Took(size_t got)
{
    return TakeRead(&reader, got, [&](Message& m, const char* part, size_t partSize) {
        switch (m.kind) {
        case MESSAGE_PHASE: end->phase = m.number; break;
        case MESSAGE_TEXT: end->texts.push_back(std::move(m.text)); break;
        case MESSAGE_TEXTURE: end->texture = std::move(m.text); break;
        case MESSAGE_CALLS: end->calls = m.calls; break;
        case MESSAGE_OUTPUT:
            // Output parts are passed on as they come and not gathered here; they are counted even
            // when there is no sink.
            outputBytes += partSize;
            if (sink)
                sink(m.number, part, partSize);
            break;
        case MESSAGE_OUTPUT_END:
            end->outputs[m.number] = ChildOutput{true, m.size, m.checksum};
            break;
        case MESSAGE_DONE:
            end->status = m.number;
            end->clean = true;  // so far: the watch may tell otherwise
            break;
        }
    });
}

void BecomeChild(int task, const RunSecret& secret)
{
    childTask = task;
    writer.secret = secret;
    writer.sequence = 0;
}

[[noreturn]] void RunHere(const std::function<int()>& work)
{
    rksSetPhaseHook(SendPhase);
    SendPhase(RKS_PHASE_HOST);
    // Only std::bad_alloc is turned into a status; no other exception is caught here.
    int status;
    try {
        status = work();
    } catch (const std::bad_alloc&) {
        // Memory ran out, in rkhost's own work or in a callback: told here,
        // so that the parent gets the status rather than a child that
        // ended early.
        ReportOutOfMemory();
        status = EXIT_NO_MEMORY;
    }
    rksSetPhaseHook(nullptr);
    // Before the done message, because the check may change the status that message carries.
    status = CheckStandardOutput(status);
    std::fflush(stderr);
    Message done;
    done.kind = MESSAGE_DONE;
    done.number = status;
    Send(done);
    EndChild();
}

ChildEnd RunIsolated(int task, double timeout, const std::function<int()>& work, const OutputSink& sink,
                     const std::vector<std::string>& handOver)
{
    ChildEnd end;
    // The same call serves both sides: in a child started for this task RunHere does the work and
    // never returns, so what follows is the parent's.
    if (childTask >= 0) {
        if (task == childTask)
            RunHere(work);
        end.verdict = "rkhost's child process was started for another task.";
        return end;
    }
    Receiver receiver;
    receiver.end = &end;
    receiver.sink = sink;
    if (!MakeRunSecret(&receiver.reader.secret)) {
        end.verdict = "rkhost found no random source to make its child process's secret.";
        return end;
    }
    ChildWatch watch = WatchChild(task, timeout, receiver.reader.secret, work, handOver, &receiver);
    // Either side can notice it: the watch, or the reader while it takes messages apart.
    watch.forged = watch.forged || receiver.reader.forged;
    Judge(&end, watch, timeout);
    return end;
}

void SendToParent(const std::string& text)
{
    Message m;
    m.kind = MESSAGE_TEXT;
    m.text = text;
    Send(m);
}

void SendOutput(int number, const void* data, size_t size)
{
    OutputSent& o = outputsSent[number];
    o.size += size;
    o.checksum = Checksum(data, size, o.checksum);
    SendBytes(number, (const char*)data, size);
}

void SendOutputSummed(int number, const void* data, size_t size, uint64_t sum)
{
    OutputSent& o = outputsSent[number];
    o.size += size;
    // Joins the caller's sum to the running one without reading the bytes again, so sum must be
    // that of exactly these size bytes.
    o.checksum = ChecksumFollowed(o.checksum, sum, size);
    SendBytes(number, (const char*)data, size);
}

void EndOutput(int number)
{
    OutputSent& o = outputsSent[number];
    // The waiting rest has to go before the end message, whose size and checksum cover the whole
    // output. The totals are not reset, so a number serves one output per child.
    if (!o.pending.empty())
        SendPart(number);
    Message m;
    m.kind = MESSAGE_OUTPUT_END;
    m.number = number;
    m.size = o.size;
    m.checksum = o.checksum;
    Send(m);
}

void SendTexture(const std::string& words)
{
    Message m;
    m.kind = MESSAGE_TEXTURE;
    m.text = words;
    Send(m);
}

void SendCalls(uint64_t calls)
{
    Message m;
    m.kind = MESSAGE_CALLS;
    m.calls = calls;
    Send(m);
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
    if (*argc >= 2 && std::strcmp(args[1], "--isolated-child") == 0)
        return TakeWindowsChildArguments(argc, argv);
    // Kept without the program's name: "rkhost info a.dll" leaves "info" and "a.dll".
    commandLine.assign(args + 1, args + *argc);
    return true;
}

bool ParseTimeout(const char* text, double* seconds)
{
    const char* end = text + std::strlen(text);
    double value = 0;
    auto r = std::from_chars(text, end, value);
    // The whole text must be a number above 0 and at most 86400, a day: "2.5" passes, "10s" and
    // "0" do not. Written as !(value > 0), the test also refuses NaN. *seconds is left alone on
    // failure.
    if (r.ec != std::errc() || r.ptr != end || !(value > 0) || value > 86400)
        return false;
    *seconds = value;
    return true;
}

// Told from the verdict's sentence, which Judge writes in one of its forms.
ChildEnding HowChildEnded(const ChildEnd& end, std::string* crash)
{
    // The searches below depend on Judge's exact wording, so a change there must be made here too.
    // A forged message, a child that never started, and a bad exit status after the work was done
    // match none of them and give Other.
    if (end.clean)
        return ChildEnding::Clean;
    const std::string& v = end.verdict;
    if (v.find(" did not return within ") != std::string::npos)
        return ChildEnding::TimedOut;
    size_t at = v.find(" crashed with ");
    if (at != std::string::npos) {
        // 14 is the length of " crashed with ": "rkpInit crashed with SIGSEGV." gives "SIGSEGV",
        // its full stop dropped. A caller that needs only the kind passes null.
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
