// A large OBJ read in parts on several threads gives the model of a single
// pass: the same text with one statement only the single pass reads
// ("s off", which changes nothing) is the reference. Written back in pieces
// on several threads, it is the text a single walk writes.
#include "input_file.h"
#include "obj_model.h"
#include "obj_reader.h"
#include "obj_text.h"
#include "output_file.h"
#include "protocol.h"
#include "rkstandin.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// About 40 MB of every form the parts read: numbers of many kinds, 1 to 3
// u,v numbers, normals, the four corner forms, comments, blanks, tabs,
// CRLF and lone CR line ends.
std::string LargeText()
{
    std::string text;
    text.reserve(48u << 20);
    char line[160];
    const int n = 240000;
    for (int i = 0; i < n; ++i) {
        const char* end = i % 7 == 0 ? "\r\n" : i % 11 == 0 ? "\r" : "\n";
        std::snprintf(line, sizeof line, "v %d.%03d\t-%de-3 +%.17g%s%s", i, i % 1000, i % 977, 1.0 / (i + 3),
                      i % 5 == 0 ? " 1 0.5 0.25" : "", end);
        text += line;
        if (i % 3 == 0)
            std::snprintf(line, sizeof line, "vt %.9g%s", (double)i / n, end);
        else if (i % 3 == 1)
            std::snprintf(line, sizeof line, "vt %.9g %.6g 0.5  # uvw\n", (double)i / n, 1.0 - (double)i / n);
        else
            std::snprintf(line, sizeof line, "  vt %.9g %.9g\n\n", (double)i / n, 0.25);
        text += line;
        std::snprintf(line, sizeof line, "vn 0 %d 1e-310\n", i % 2);
        text += line;
    }
    for (int i = 0; i + 3 < n; ++i) {
        const int a = i + 1, b = i + 2, c = i + 3, d = i + 4;
        switch (i % 4) {
        case 0:
            std::snprintf(line, sizeof line, "f %d %d %d\n", a, b, c);
            break;
        case 1:
            std::snprintf(line, sizeof line, "f %d/%d %d/%d %d/%d %d/%d # quad\r\n", a, a, b, b, c, c, d, d);
            break;
        case 2:
            std::snprintf(line, sizeof line, "f\t%d//%d %d//%d %d//%d\n", a, b, b, c, c, d);
            break;
        default:
            std::snprintf(line, sizeof line, "f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d\n", a, b, c, b, c, d, c, d,
                          a, d, a, b, a, c, d);
            break;
        }
        text += line;
        if (i % 1000 == 0)
            text += "# a comment\n";
    }
    return text;
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void ExpectSameModel(const ObjModel& a, const ObjModel& b)
{
    EXPECT_TRUE(SameBytes(a.positions, b.positions));
    EXPECT_TRUE(SameBytes(a.texcoords, b.texcoords));
    EXPECT_TRUE(SameBytes(a.normals, b.normals));
    EXPECT_TRUE(SameBytes(a.corners, b.corners));
    EXPECT_TRUE(SameBytes(a.faces, b.faces));
    EXPECT_EQ(a.groups, b.groups);
    EXPECT_EQ(a.materialNames, b.materialNames);
    EXPECT_EQ(a.mtllibs, b.mtllibs);
}

TEST(ObjParts, LargeTextReadInPartsIsTheSingleReadsModel)
{
    const std::string text = LargeText();
    ASSERT_GT(text.size(), 32u << 20);
    ObjModel parts, single;
    std::string error;
    // Read in parts, each straight into its place: what each part holds was
    // counted as its reader then finds it.
    ASSERT_TRUE(ReadInParts("large.obj", text.data(), text.size(), &parts));
    ASSERT_TRUE(ReadObjText("large.obj", text + "s off\n", &single, &error)) << error;
    EXPECT_EQ(parts.faces.size(), 239997u);
    ExpectSameModel(parts, single);
}

// The statements told at once, as nearly every line of a large model is,
// are what the full look tells, keyword and what follows it alike.
TEST(ObjParts, StatementsToldAtOnceAreWhatTheFullLookTells)
{
    for (const char* line : {"v 1 2 3", "v\t1", "vt 0.5 1", "vn 0 0 1", "vp 1", "f 1 2 3", "f\t1/1", "v", "vt", "f",
                             "v1 2", "vx 1", "vtn 1", "fo 1", " v 1", "\tf 1", "#v 1", "", "g v", "o f", "s 1", "l 1 2"}) {
        const char* end = line + std::strlen(line);
        const char* p = line;
        const char* q = line;
        const char* keyword = nullptr;
        const char* keywordEnd = nullptr;
        const char* anyKeyword = nullptr;
        const char* anyKeywordEnd = nullptr;
        const ObjStatement told = TakeStatement(&p, end, &keyword, &keywordEnd);
        const ObjStatement full = TakeAnyStatement(&q, end, &anyKeyword, &anyKeywordEnd);
        EXPECT_EQ(told, full) << line;
        EXPECT_EQ(p, q) << line;
        if (full != OBJ_BLANK) {
            EXPECT_EQ(keyword, anyKeyword) << line;
            EXPECT_EQ(keywordEnd, anyKeywordEnd) << line;
        }
    }
}

// Each mark, however the text was read, is a line's start with the v, vt
// and f lines before it, as a walk of the text from its start counts them.
TEST(ObjParts, EachMarkCountsTheLinesBeforeIt)
{
    const std::string text = LargeText();
    for (const std::string& read : {text, text + "s off\n"}) {
        ObjModel m;
        std::string error;
        ASSERT_TRUE(ReadObjText("large.obj", read, &m, &error)) << error;
        ASSERT_GT(m.marks.size(), 16u);
        const char* p = read.data();
        const char* const end = p + read.size();
        const char* newline = nullptr;
        ObjTextMark counted{0, 0, 0, 0};
        size_t checked = 0;
        while (p < end && checked < m.marks.size()) {
            const ObjTextMark& mark = m.marks[checked];
            if ((size_t)(p - read.data()) == mark.offset) {
                EXPECT_EQ(mark.positions, counted.positions) << mark.offset;
                EXPECT_EQ(mark.texcoords, counted.texcoords) << mark.offset;
                EXPECT_EQ(mark.faces, counted.faces) << mark.offset;
                ++checked;
                continue;
            }
            ASSERT_LT((size_t)(p - read.data()), mark.offset) << "a mark within a line";
            const char* q = p;
            const char* lineEnd;
            TakeLine(&p, end, &newline, &lineEnd);
            const char* keyword;
            const char* keywordEnd;
            const ObjStatement s = TakeStatement(&q, lineEnd, &keyword, &keywordEnd);
            counted.positions += s == OBJ_POSITION;
            counted.texcoords += s == OBJ_TEXCOORD;
            counted.faces += s == OBJ_FACE;
        }
        EXPECT_EQ(checked, m.marks.size());
    }
}

// What an output gets, as the child's sends give it: each part's bytes and,
// for those summed apart, whether the sum was theirs.
std::string received;
bool sumsRight = true;
size_t summedParts = 0;
void Receive(int, const void* data, size_t size)
{
    received.append((const char*)data, size);
}
void ReceiveSummed(int, const void* data, size_t size, uint64_t sum)
{
    sumsRight = sumsRight && sum == Checksum(data, size, 0);
    ++summedParts;
    received.append((const char*)data, size);
}

std::string Written(const ObjModel& m, const ModelRecords& r)
{
    OutputFile o;
    o.path = "large.obj";
    o.send = Receive;
    o.sendSummed = ReceiveSummed;
    o.number = 0;
    received.clear();
    std::string error;
    EXPECT_TRUE(WriteObjTo(&o, m, r, &error)) << error;
    return std::move(received);
}

// The text walked in pieces from the reader's marks, and the new entries
// written in pieces, on several threads where there are: the bytes of one
// walk from the start. A mark whose counts are not the text's (as when the
// file changed since it was read) ends the pieces there, and the walk goes
// on from the last piece, to the same bytes.
TEST(ObjParts, LargeTextWrittenInPiecesIsWhatOneWalkWrites)
{
    // With a face of a million corners among the others: a line longer
    // than many marks apart.
    std::string text = LargeText();
    std::string longFace = "f";
    for (int i = 0; i < 1000000; ++i)
        longFace += " " + std::to_string(i % 240000 + 1);
    for (int i = 0; i < 100000; ++i)
        longFace += "\nf 3 2 1";
    text += longFace + "\n";
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObjText("large.obj", text, &m, &error)) << error;
    ModelRecords r = BuildDatabase(m);
    // Every third position moved, its corners apart, each with a u,v of its
    // own: new entries by the hundred thousand.
    for (size_t c = 0; c < m.corners.size(); ++c) {
        if (m.corners[c].position % 3 != 0)
            continue;
        Coord3d p;
        TexCoord t;
        rksVertexValues(r.corners[c], &p, &t);
        p.x += 0.5 + (double)(c % 2);
        t.u = (float)(c % 1000) / 1000.0f;
        rksSetVertexValues(r.corners[c], &p, &t);
    }
    summedParts = 0;
    const std::string pieces = Written(m, r);
    const size_t summed = summedParts;
    const std::vector<ObjTextMark> marks = m.marks;
    m.marks.clear();
    const std::string walked = Written(m, r);
    EXPECT_GT(walked.size(), text.size() + (1u << 20));
    EXPECT_TRUE(pieces == walked);
    if (WorkThreads(text.size(), 1) >= 2) {
        EXPECT_GT(summed, 8u);
    }
    EXPECT_TRUE(sumsRight);
    // The first mark after the long face ends the piece that holds it.
    size_t afterLong = 0;
    while (afterLong + 1 < marks.size() && marks[afterLong].offset <= text.size() - longFace.size() - 1)
        ++afterLong;
    for (size_t wrong : {(size_t)1, marks.size() / 2, afterLong, marks.size() - 1}) {
        m.marks = marks;
        m.marks[wrong].faces += 1;
        EXPECT_TRUE(Written(m, r) == walked) << wrong;
        m.marks = marks;
        m.marks[wrong].offset += 3;  // not a line's start: passed over
        EXPECT_TRUE(Written(m, r) == walked) << wrong;
    }
    rksCloseDatabase(r.db);
}

// A file of the test's own with text in it.
void PutFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Every third corner moved, with a u,v of its own.
void MoveEveryThirdCorner(const ModelRecords& r)
{
    for (size_t c = 0; c < r.corners.size(); c += 3) {
        Coord3d p;
        TexCoord t;
        rksVertexValues(r.corners[c], &p, &t);
        p.z -= 2.0;
        t.v = 0.5f;
        rksSetVertexValues(r.corners[c], &p, &t);
    }
}

// A large model read from its file is written in pieces from the file's
// text, where it is read again piece by piece on a system that cannot let
// a file's pages go (Windows, which keeps no copy of the text once read):
// the bytes written from the text itself. A mark whose counts are not the
// text's ends the pieces there, and the rest is walked on from it.
TEST(ObjParts, LargeFileWrittenFromTheFileIsWhatItsTextWrites)
{
    const std::string path = TestFolder("from_the_file") + "large.obj";
    const std::string text = LargeText();
    ASSERT_NO_FATAL_FAILURE(PutFile(path, text));
    ObjModel fromFile, fromText;
    std::string error;
    ASSERT_TRUE(ReadObj(path, &fromFile, &error)) << error;
    ASSERT_TRUE(ReadObjText(path, text, &fromText, &error)) << error;
#if defined(_WIN32)
    EXPECT_EQ(fromFile.source->data, nullptr) << "the text was kept once read";
#else
    EXPECT_NE(fromFile.source->mapped, nullptr);
#endif
    ASSERT_GT(fromFile.marks.size(), 8u);
    ModelRecords r = BuildDatabase(fromFile), rText = BuildDatabase(fromText);
    MoveEveryThirdCorner(r);
    MoveEveryThirdCorner(rText);
    const std::string expected = Written(fromText, rText);
    EXPECT_GT(expected.size(), text.size());
    summedParts = 0;
    EXPECT_TRUE(Written(fromFile, r) == expected);
    if (WorkThreads(text.size(), 1) >= 2) {
        EXPECT_GT(summedParts, 8u);
    }
    const std::vector<ObjTextMark> marks = fromFile.marks;
    fromFile.marks[marks.size() / 3].faces += 1;
    EXPECT_TRUE(Written(fromFile, r) == expected);
    fromFile.marks = marks;
    rksCloseDatabase(r.db);
    rksCloseDatabase(rText.db);
}

#if defined(__linux__)
// A process held to one processor runs its work on one thread.
TEST(ObjParts, NoMoreThreadsThanTheProcessorsAllowed)
{
    cpu_set_t was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    int first = 0;
    while (!CPU_ISSET(first, &was))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = WorkThreads((size_t)1 << 30, 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(WorkThreads((size_t)1 << 30, 1), (unsigned)std::min(4, CPU_COUNT(&was)));
}
#endif

#if defined(__linux__)
// A figure of this process's /proc status, in kilobytes.
size_t StatusKb(const char* name)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    size_t kb = 0;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, name, length) == 0 && line[length] == ':')
            kb = (size_t)std::strtoull(line + length + 1, nullptr, 10);
    std::fclose(status);
    return kb;
}

size_t bytesSent = 0;
void Count(int, const void*, size_t size)
{
    bytesSent += size;
}

// How far the resident memory grows above where it was while the model is
// written, in kilobytes, measured in a child process so that nothing else
// counts; 0 where the system cannot say.
size_t WritingGrowthKb(const ObjModel& m, const ModelRecords& r)
{
    int pipes[2];
    if (pipe(pipes) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipes[0]);
        // Writing 5 to clear_refs sets the peak to what is resident now.
        FILE* clear = std::fopen("/proc/self/clear_refs", "w");
        const bool reset = clear != nullptr && std::fputs("5", clear) >= 0 && std::fclose(clear) == 0;
        const size_t was = StatusKb("VmRSS");
        OutputFile o;
        o.path = "large.obj";
        o.send = Count;
        o.number = 0;
        bytesSent = 0;
        std::string error;
        size_t grown = 0;
        if (WriteObjTo(&o, m, r, &error) && bytesSent > m.source->size && reset)
            grown = StatusKb("VmHWM") - was;
        (void)!write(pipes[1], &grown, sizeof grown);
        _exit(0);
    }
    close(pipes[1]);
    size_t grown = 0;
    if (pid < 0 || read(pipes[0], &grown, sizeof grown) != (ssize_t)sizeof grown)
        grown = 0;
    close(pipes[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return grown;
}

// A mapped text is written back with little of it resident at any time,
// whatever the size of the pages the system maps a file with: the writer
// grows by little more than it does on the same text held in memory. A
// file another program has just read is often kept in large pages, so the
// file is read through once that way first.
TEST(ObjParts, WritingKeepsLittleOfTheMappedTextResident)
{
    const std::string path = TestFolder("resident") + "large.obj";
    const std::string text = LargeText() + LargeText();
    ASSERT_NO_FATAL_FAILURE(PutFile(path, text));
    std::string error, again;
    ASSERT_TRUE(ReadRegularFile(path, &again, &error)) << error;
    ObjModel mapped, held;
    ASSERT_TRUE(ReadObj(path, &mapped, &error)) << error;
    ASSERT_NE(mapped.source->mapped, nullptr);
    ASSERT_TRUE(ReadObjText(path, again, &held, &error)) << error;
    ASSERT_EQ(held.source->mapped, nullptr);
    ModelRecords fromMapped = BuildDatabase(mapped), fromHeld = BuildDatabase(held);
    MoveEveryThirdCorner(fromMapped);
    MoveEveryThirdCorner(fromHeld);
    const size_t heldKb = WritingGrowthKb(held, fromHeld), mappedKb = WritingGrowthKb(mapped, fromMapped);
    const size_t textKb = text.size() >> 10;
    rksCloseDatabase(fromMapped.db);
    rksCloseDatabase(fromHeld.db);
    if (heldKb == 0 || mappedKb == 0)
        GTEST_SKIP() << "this system does not tell a process's peak";
    EXPECT_LT(mappedKb, heldKb + textKb / 4) << "on a text of " << textKb << " KB";
}
#endif

// Faults the parts cannot judge alone are told as a single read tells them.
TEST(ObjParts, LargeTextWithAFaultIsToldAsBefore)
{
    const std::string text = LargeText();
    struct Case {
        const char* added;
        const char* message;
    } cases[] = {
        {"f 1 2 240001\n", "a face refers to position 240001, but the file has only 240000"},
        {"f 1/240001 2/1 3/1\n", "a face refers to texture coordinate 240001, but the file has only 240000"},
        {"f -1 -2 -240001\n", "a face refers to position -240001, but only 240000 come before it"},
        {"v 1 2\n", "a position needs three numbers"},
    };
    for (const Case& c : cases) {
        ObjModel m;
        std::string error;
        EXPECT_FALSE(ReadObjText("large.obj", text + c.added, &m, &error)) << c.added;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // A negative index that is within the file: read in one pass, the same model.
    ObjModel back, forward;
    std::string error;
    ASSERT_TRUE(ReadObjText("large.obj", text + "f -1 -2 -3\n", &back, &error)) << error;
    ASSERT_TRUE(ReadObjText("large.obj", text + "f 240000 239999 239998\n", &forward, &error)) << error;
    ExpectSameModel(back, forward);
}

} // namespace
