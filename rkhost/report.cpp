// Writing the run report as JSON.
#include "report.h"
#include "printable.h"
#include "rkhost.h"

namespace {

// JSON text with the layout of a person's file: one member a line, each
// string escaped.
class JsonOut {
public:
    // Member must come first, as it writes the comma, line break and key in the enclosing
    // container. The pushed flag then starts the new container's own record, with nothing in it
    // yet.
    void Open(const char* key, char bracket)
    {
        Member(key);
        text_ += bracket;
        first_.push_back(true);
    }
    void Close(char bracket)
    {
        // Both facts concern the container being closed, so they are read before its flag is
        // popped. The pop in turn precedes NewLine, which indents by depth: the bracket lines up
        // with the line that opened the container. An empty container closes at once, as [] or {}.
        const bool empty = first_.back();
        const bool oneLine = inline_ != 0 && first_.size() > inline_;
        first_.pop_back();
        if (!empty && !oneLine)
            NewLine();
        text_ += bracket;
    }
    void String(const char* key, const std::string& value)
    {
        Member(key);
        text_ += JsonQuoted(value);
    }
    void Number(const char* key, double value, const char* format = "%.6f")
    {
        Member(key);
        char number[64];
        std::snprintf(number, sizeof number, format, value);
        text_ += number;
    }
    // A double holds every 32-bit int exactly, so "%.0f" prints the integer unchanged.
    void Integer(const char* key, int value) { Number(key, value, "%.0f"); }
    void Bool(const char* key, bool value)
    {
        Member(key);
        text_ += value ? "true" : "false";
    }
    const std::string& Text() const { return text_; }

private:
    void NewLine()
    {
        text_ += '\n';
        text_.append(first_.size() * 2, ' ');
    }
    // A member of an object (key) or an element of an array (null). Short
    // objects in an array stay on one line.
    void Member(const char* key)
    {
        // Nothing precedes the outermost bracket, since no container is open yet. Elsewhere a
        // comma goes before every member but the first, and first_.size() is the depth of the
        // container that receives the member.
        if (!first_.empty()) {
            if (!first_.back())
                text_ += ',';
            if (inline_ == 0 || first_.size() <= inline_)
                NewLine();
            else if (!first_.back())
                text_ += ' ';
            first_.back() = false;
        }
        if (key != nullptr)
            text_ += JsonQuoted(key) + ": ";
    }

public:
    size_t inline_ = 0;  // objects deeper than this stay on one line; 0: none

private:
    std::string text_;
    // One flag for each open container, innermost last, true until its first member is written.
    std::vector<bool> first_;
};

const char* PhaseName(int phase)
{
    switch (phase) {
    case RKS_PHASE_HOST: return "host";
    case RKS_PHASE_LOADING: return "loading";
    case RKS_PHASE_INIT: return "rkpInit";
    case RKS_PHASE_START: return "start";
    case RKS_PHASE_UNDO: return "undo";
    case RKS_PHASE_REDO: return "redo";
    case RKS_PHASE_CLEANUP: return "cleanup";
    case RKS_PHASE_EXIT: return "rkpExit";
    case RKS_PHASE_UNLOADING: return "unloading";
    default: return "unknown";
    }
}

} // namespace

// EXIT_INPUT and EXIT_NO_MEMORY both fall to the default, "not written".
const char* OutcomeOf(int status)
{
    switch (status) {
    case EXIT_RAN: return "ran";
    case EXIT_TOOL_ERROR: return "tool error";
    case EXIT_BREACH: return "breach";
    default: return "not written";
    }
}

std::string ReportWithoutExit(const RunReport& r)
{
    JsonOut j;
    j.Open(nullptr, '{');
    j.String("plugin", r.plugin);
    j.String("model", r.model);
    j.String("tool", r.tool);
    j.String("outcome", r.outcome);
    // The phase is told only along with a verdict; a run that went its course has neither field.
    if (!r.verdict.empty()) {
        j.String("verdict", r.verdict);
        j.String("phase", PhaseName(r.phase));
    }
    j.Integer("selected", r.selected);
    j.String("selection", r.selection);
    // The root is depth 1 and the messages array depth 2, so each message starts a line, while its
    // own members, at depth 3, stay on it: {"kind": "status", "text": "Done"}. Breaches are
    // elements at depth 2 and get a line each.
    j.inline_ = 2;
    j.Open("messages", '[');
    for (const ReportMessage& m : r.messages) {
        j.Open(nullptr, '{');
        j.String("kind", m.error ? "error" : "status");
        j.String("text", m.text);
        j.Close('}');
    }
    j.Close(']');
    j.Open("breaches", '[');
    for (const std::string& b : r.breaches)
        j.String(nullptr, b);
    j.Close(']');
    // The steps array lies one level deeper, inside seconds, so the limit moves up by one: steps
    // start lines at depth 3 and their members, at depth 4, share them.
    j.inline_ = 3;
    j.Open("seconds", '{');
    j.Number("load", r.loadSeconds);
    j.Number("run", r.runSeconds);
    j.Open("steps", '[');
    for (const ReportStep& s : r.steps) {
        j.Open(nullptr, '{');
        j.String("step", s.step);
        j.Bool("done", s.done);
        j.Number("seconds", s.seconds);
        j.Close('}');
    }
    j.Close(']');
    // This closes seconds, not the root, which stays open for ReportExit to close.
    j.Close('}');
    return j.Text();
}

std::string ReportExit(int status)
{
    // The leading comma follows the root's last member, and the two spaces match NewLine's
    // indentation at depth 1.
    return ",\n  \"exit\": " + std::to_string(status) + "\n}\n";
}
