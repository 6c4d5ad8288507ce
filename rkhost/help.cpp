// The texts rkhost shows a person: kept together so that they say the same
// things in the same words.
#include "help.h"

#include <cstring>

#include "rk_version.h"

// Holds the wording of rkhost's help, usage and version output, and builds the sentence that
// describes a selection. The texts sit in one constant table, with a row for each command, and in
// two shared blocks on selections and exit statuses. The print functions look a row up by command
// name and write it to the stream the caller passes, so the same text can go to standard output or
// standard error. A null command stands for rkhost itself, and an unknown one makes PrintHelp
// return false but PrintUsage fall back to the program's usage. No state changes after start-up,
// so the functions can be called in any order.
const char* const RKHOST_VERSION = RKHOST_VERSION_TEXT;

namespace {

// One row of the table below. The three pointers refer to string literals, so a row owns nothing
// and stays valid as long as the program runs. Neither text is used as a printf format: both are
// passed as %s arguments, so a percent sign in them would print as it stands.
struct CommandText {
    const char* name;
    // Must end with a newline: PrintHelp adds one more to make a blank line before the body, and
    // PrintUsage puts its "Run ..." sentence straight after it. Continuation lines carry their own
    // indent, which counts the seven characters of "usage: " printed before the first line.
    const char* usage;  // the usage lines, each starting "rkhost"
    const char* body;   // what follows the usage in --help
};

// Shared by the program's help and the help of apply, so that both explain LIST in the same words.
// The sample line at its end is what SelectionWords(4, 0, 16, 0) returns; a change to that wording
// has to be made here too.
const char* const SELECTION_WORDS =
    "LIST: 1-based indices and ranges, separated by commas: 2,3,7-9 is 2, 3, 7, 8 and 9.\n"
    "A position is a \"v\" line of the file. Each face's corner at a position is a\n"
    "vertex record of its own, so --select 6 on a position shared by four faces\n"
    "selects four vertex records, and the tool counts them as four vertices moved.\n"
    "rkhost prints the selection as, for example:\n"
    "  4 positions selected: 16 vertex records (one for each face corner there)\n";

// The meanings for running a tool, printed in the program's help and in that of apply. The demo
// row refers to them in short, while info and validate list their own, because the same number
// tells something else there: 1 is a tool error here, but a failed or skipped check for validate.
const char* const EXIT_WORDS =
    "Exit status:\n"
    "  0  the tool ran and sent a status\n"
    "  1  the tool sent an error (nothing is written)\n"
    "  2  usage, input or output error, told in one line naming the file\n"
    "  3  the strict host saw a breach of the contract (each is printed), or the\n"
    "     plug-in crashed, exited or hung (the phase is named); nothing is written\n"
    "  4  memory ran out (one line says doing what); no output is changed\n";

// Each row gives name, usage and body in that order. Neighbouring literals join into one string,
// so the comma after the last usage line is what separates usage from body; without it the two
// would merge and body would be left null. The body of apply ends with an empty line because
// PrintHelp appends the selection and exit texts to it. A new command also needs its line in the
// program's help, which is written out by hand in PrintHelp.
const CommandText COMMANDS[] = {
    {"demo", "rkhost demo [--out-dir DIR]\n",
     "Loads the Average Vertices plug-in built beside rkhost, builds a 4x4 sheet of\n"
     "textured quads (u,v follow x and y) and an untextured strip beside it, selects\n"
     "every vertex record at four positions, runs \"Average Vertices\", undoes and\n"
     "redoes, and prints each step with the selected vertices' values.\n"
     "\n"
     "  --out-dir DIR   where to write demo_result.obj and demo_before_after.png\n"
     "                  (default: the current folder); it must exist\n"
     "  -h, --help      show this help\n"
     "\n"
     "Examples:\n"
     "  rkhost demo\n"
     "  rkhost demo --out-dir /tmp\n"
     "\n"
     "The picture has three panels: before; after; and after, without texture\n"
     "correction (the moved corners keeping their old u,v), which shows the\n"
     "sliding texture that the tool's correction prevents.\n"
     "\n"
     "Exit status: as for rkhost apply (0 ran, 1 tool error, 2 input error, 3 breach).\n"},
    {"apply",
     "rkhost apply PLUGIN MODEL.obj --select LIST [--select-face LIST] [--tool NAME]\n"
     "                    [--steps undo,redo,...] [-o OUT.obj] [--picture OUT.png] [--report OUT.json]\n"
     "                    [--timeout SECONDS]\n",
     "Loads PLUGIN into the strict stand-in host, reads MODEL.obj (one polygon a face,\n"
     "one vertex record a face's corner), selects, runs the tool once, then performs\n"
     "the steps in order. Every message the tool sends is printed as \"error: TEXT\"\n"
     "or \"status: TEXT\".\n"
     "\n"
     "  PLUGIN              the plug-in module (.so; .dll on Windows)\n"
     "  MODEL.obj           a Wavefront OBJ model; its materials give texture indices\n"
     "  --select LIST       select every vertex record at these positions (\"v\" lines)\n"
     "  --select-face LIST  select these faces' polygon records (Average Vertices\n"
     "                      refuses a selection that is not only vertices)\n"
     "                      --select and --select-face may be given more than once:\n"
     "                      their lists add up\n"
     "  --tool NAME         the tool to run (default: \"Average Vertices\")\n"
     "  --steps LIST        undo and redo steps after the run, as in undo,redo,undo\n"
     "  -o OUT.obj          write the model as it ends: the file as it was, with only\n"
     "                      what the run changed changed (every other line, comment\n"
     "                      and line end byte for byte); corners that no longer\n"
     "                      share a position or u,v get new v or vt lines at the end\n"
     "  --picture OUT.png   write three panels: before; after; and after, without\n"
     "                      texture correction; drawn with the material's map_Kd\n"
     "                      image where stb_image reads it, else with a checker\n"
     "  --report OUT.json   write the selection, messages, breaches, timings and the\n"
     "                      outcome; written whenever the plug-in's code ran, also\n"
     "                      after an error, a breach or a crash\n"
     "  --timeout SECONDS   how long the plug-in's code may run before it is taken\n"
     "                      for a hang and stopped (default 10)\n"
     "  -h, --help          show this help\n"
     "Options take their value as --select 2,3 or --select=2,3, -o OUT or -oOUT;\n"
     "\"--\" ends the options. An option other than --select and --select-face\n"
     "given twice is an error.\n"
     "Each file is written to a temporary one and renamed: a failed run leaves the\n"
     "old file as it was. Their folders are checked before the run. The plug-in\n"
     "runs in a child process: if it crashes, exits or hangs, rkhost names the\n"
     "phase, writes only the report and exits 3.\n"
     "\n"
     "Examples:\n"
     "  rkhost apply average_vertices.so grid3.obj --select 6,7,10-11 -o out.obj\n"
     "  rkhost apply average_vertices.so quad.obj --select 2,3 --steps undo,redo --picture quad.png\n"
     "  rkhost apply average_vertices.so quad.obj --select 1,2 --select-face 1\n"
     "\n"},
    {"info", "rkhost info PLUGIN [--timeout SECONDS]\n",
     "Loads PLUGIN, calls rkpInit and prints its identification strings, whether\n"
     "the version check passed (and, if refused, the interface version this host\n"
     "speaks and the rkpVersion the plug-in gave), the help file it registered and\n"
     "every tool it registered with its tags and palette icon; then calls rkpExit.\n"
     "\n"
     "  PLUGIN             the plug-in module (.so; .dll on Windows)\n"
     "  --timeout SECONDS  how long the plug-in's code may run (default 10)\n"
     "  -h, --help         show this help\n"
     "\n"
     "Examples:\n"
     "  rkhost info average_vertices.so\n"
     "  rkhost info average_vertices.dll --timeout 30\n"
     "\n"
     "Exit status:\n"
     "  0  the plug-in was read (also when it refused to start)\n"
     "  2  it cannot be loaded or is not a plug-in\n"
     "  3  the strict host saw a breach, or the plug-in crashed, exited or hung\n"},
    {"validate", "rkhost validate PLUGIN... [--json] [--check ID,...] [--skip ID,...] [--in-process]\n"
                 "                       [--fuzz SECONDS] [--seed N] [--timeout SECONDS]\n"
                 "       rkhost validate --list\n",
     "Runs the named checks that every plug-in of this host must pass: it loads,\n"
     "its identification strings, its UUID, a refused version, registration, tag lists, runs\n"
     "on four selections, undo and redo ten times, discard, and exit. Each check\n"
     "prints pass, FAIL or skip with its one-line description; a failure adds one\n"
     "precise sentence. The last line is \"N passed, N failed\", with \", N skipped\"\n"
     "when some check was not run: N skipped counts the checks that wait on one\n"
     "that failed (a run of the tool waits on its registration, say), which\n"
     "prove nothing either way.\n"
     "Each check runs in a child process of its own: a check whose plug-in code\n"
     "crashes, exits or hangs fails with the phase and the signal, and the other\n"
     "checks still run; a check that waits on a failed one is skipped.\n"
     "With --fuzz, random host-call sequences follow the checks, each in a child of\n"
     "its own: models, selections, runs of every tool, undo, redo, discards, host\n"
     "refusals and failed allocations. Sequence N has seed N and is the same on\n"
     "every platform; the first that shows a fault is shrunk to its fewest steps\n"
     "and printed with its seed, which --seed replays.\n"
     "\n"
     "  PLUGIN...          the plug-in modules (.so; .dll on Windows), each with its\n"
     "                     own block and summary\n"
     "  --json             one JSON document on standard output instead of text\n"
     "                     (its fields are told in the README)\n"
     "  --list             print every check's id and description, and run nothing\n"
     "  --check ID,...     run only these checks, and the checks they wait on\n"
     "  --skip ID,...      leave these checks out\n"
     "  --in-process       run every check in rkhost's own process, for a debugger:\n"
     "                     not isolated, so a plug-in that crashes or hangs in a\n"
     "                     check stops rkhost (a crash ends rkhost)\n"
     "  --fuzz SECONDS     after the checks, try sequences for this long\n"
     "  --seed N           run only the sequence of seed N (a replay)\n"
     "  --timeout SECONDS  how long one check's or sequence's plug-in code may run\n"
     "                     (default 10)\n"
     "  -h, --help         show this help\n"
     "\n"
     "Examples:\n"
     "  rkhost validate average_vertices.so\n"
     "  rkhost validate other_plugin.so --timeout 30\n"
     "\n"
     "Exit status:\n"
     "  0  every check passed, and the fuzzer found no fault\n"
     "  1  a check failed or was skipped, or the fuzzer found a fault, for one\n"
     "     plug-in or more\n"
     "  2  usage error, or a file that does not load as a plug-in of this host\n"},
};

// Looks a command up by its exact, case-sensitive name, so "Apply" or "app" finds nothing. The
// pointer returned leads into the constant table and must not be freed.
const CommandText* Find(const char* command)
{
    // The null test comes before strcmp, which may not be given a null pointer; a null command
    // therefore runs through the rows without a match.
    for (const CommandText& c : COMMANDS)
        if (command != nullptr && std::strcmp(c.name, command) == 0)
            return &c;
    return nullptr;
}

// Kept apart because both PrintHelp and PrintUsage need these lines. The second line is indented
// by seven spaces so that its "rkhost" stands under the first one, after "usage: ".
void PrintProgramUsage(FILE* out)
{
    std::fprintf(out, "usage: rkhost COMMAND [ARGUMENTS]\n"
                      "       rkhost --help | --version\n");
}

} // namespace

// Compares whole arguments, so "--help=x" or "-hv" does not count. The scan starts at index 0 and
// stops at the first match; with argc 0 it gives false without touching argv.
bool AsksForHelp(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

bool PrintHelp(const char* command, FILE* out)
{
    // Null has to be handled before the lookup, since Find answers null for it as it does for an
    // unknown name, and the call would then return false.
    if (command == nullptr) {
        // Here and in the long text below, the wording is itself the printf format, unlike the
        // table's texts: a literal percent sign added to it must be written twice.
        std::fprintf(out, "rkhost %s: a command-line host. It loads a plug-in into a strict stand-in of\n"
                          "the host's API library, runs its tools on models, undoes and redoes, and\n"
                          "reports every breach of the contract between host and plug-in.\n\n",
                     RKHOST_VERSION);
        PrintProgramUsage(out);
        // The two shared blocks go in through the final "%s\n%s": each already ends with a
        // newline, so the one between them makes a blank line.
        std::fprintf(out, "\nCommands:\n"
                          "  demo       run Average Vertices on a built-in textured model, undo, redo,\n"
                          "             and write the result and a picture\n"
                          "  apply      run a tool on a selection of an OBJ model, then undo and redo steps\n"
                          "  info       print a plug-in's identification and what it registers\n"
                          "  validate   run the checks that every plug-in of this host must pass\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help  show this help; \"rkhost COMMAND --help\" shows each option\n"
                          "              of a command\n"
                          "  --version   show rkhost's version, the plug-in's it was built with, and the\n"
                          "              interface version it speaks\n"
                          "\n"
                          "Example:\n"
                          "  rkhost apply average_vertices.so grid3.obj --select 6,7,10-11 -o out.obj\n"
                          "\n"
                          "%s\n%s",
                     SELECTION_WORDS, EXIT_WORDS);
        // Follows the exit list without a gap, as an addition to it, because validate gives 0 and
        // 1 other meanings than the list does.
        std::fprintf(out, "  (rkhost validate: 0 every check passed, 1 a check failed)\n");
        return true;
    }
    // Nothing has been written yet at this point, so when the name is unknown the caller gets
    // false and an untouched stream, and can print its own message.
    const CommandText* c = Find(command);
    if (c == nullptr)
        return false;
    std::fprintf(out, "usage: %s\n%s", c->usage, c->body);
    // A row was found, so command cannot be null here and strcmp may take it.
    if (std::strcmp(command, "apply") == 0)
        std::fprintf(out, "%s\n%s", SELECTION_WORDS, EXIT_WORDS);
    return true;
}

// Shorter than PrintHelp: only the usage lines and a pointer to the full help. It returns nothing,
// since an unknown command gets an answer too.
void PrintUsage(const char* command, FILE* out)
{
    const CommandText* c = Find(command);
    // Null and an unknown name both end here, and both get the program's usage.
    if (c == nullptr) {
        PrintProgramUsage(out);
        std::fprintf(out, "Run \"rkhost --help\" for the commands and their options.\n");
        return;
    }
    // c->name is printed rather than command; the two are equal after a match. For info this gives
    // the usage line, then: Run "rkhost info --help" for every option.
    std::fprintf(out, "usage: %sRun \"rkhost %s --help\" for every option.\n", c->usage, c->name);
}

void PrintVersion(FILE* out)
{
    // The interface version is passed twice, once for each %d: with the value 3 the last line
    // reads "host interface version 3 (it accepts a plug-in whose rkpVersion is 3.x.y)".
    std::fprintf(out,
                 "rkhost %s\n"
                 "built with the Average Vertices plug-in %s\n"
                 "host interface version %d (it accepts a plug-in whose rkpVersion is %d.x.y)\n",
                 RKHOST_VERSION, RK_PLUGIN_VERSION, RKHOST_INTERFACE_VERSION, RKHOST_INTERFACE_VERSION);
}

// Builds the sentence in two halves, what the user chose and which records that selected, and
// joins them with " selected: ". For example, (1, 1, 4, 1) gives "1 position and 1 face selected:
// 4 vertex records (one for each face corner there) and 1 polygon record".
std::string SelectionWords(int positions, int faces, int vertexRecords, int polygonRecords)
{
    // Only 1 takes the singular, so zero reads "0 positions".
    auto count = [](int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string chosen;
    // Positions are named even at zero when there are no faces, so that the sentence never lacks a
    // subject. With faces alone they are left out: (0, 2, 0, 2) gives "2 faces selected: 2 polygon
    // records".
    if (positions > 0 || faces == 0)
        chosen = count(positions, "position", "positions");
    // The " and " is added only when positions were named before. The parentheses are needed,
    // since + binds more tightly than the conditional operator.
    if (faces > 0)
        chosen += (chosen.empty() ? "" : " and ") + count(faces, "face", "faces");
    std::string records;
    // The same rule as for positions: vertex records are named at zero only if there are no
    // polygon records. The remark on face corners is dropped at zero, so (2, 0, 0, 0) gives "2
    // positions selected: 0 vertex records".
    if (vertexRecords > 0 || polygonRecords == 0)
        records = count(vertexRecords, "vertex record", "vertex records") +
                  (vertexRecords > 0 ? " (one for each face corner there)" : "");
    if (polygonRecords > 0)
        records += (records.empty() ? "" : " and ") + count(polygonRecords, "polygon record", "polygon records");
    return chosen + " selected: " + records;
}
