// rkhost's files: escaping of bytes from outside, outputs made through
// temporaries, and what the reader keeps of the materials.
#include "input_file.h"
#include "obj_model.h"
#include "obj_round_trip.h"
#include "output_file.h"
#include "printable.h"
#include "rkstandin.h"
#include "test_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#if defined(_WIN32)
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

#if !defined(_WIN32)
// Names in a folder, for temporaries left behind.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
#endif

TEST(Printable, EachLineOfBytesStaysOneReadableLine)
{
    struct Case {
        std::string bytes, shown, json;
    } cases[] = {
        {"plain text", "plain text", "\"plain text\""},
        {std::string("a\nbreach: fake\r\0z", 17), "a\\x0abreach: fake\\x0d\\x00z", "\"a\\u000abreach: fake\\u000d\\u0000z\""},
        {"tab\there \\ \"q\"", "tab\\there \\\\ \"q\"", "\"tab\\u0009here \\\\ \\\"q\\\"\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff\xc3 end", "bad \\xff\\xc3 end", "\"bad \\udcff\\udcc3 end\""},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80",
         "\"overlong \\udcc0\\udcaf surrogate \\udced\\udca0\\udc80\""},
        {"del \x7f", "del \\x7f", "\"del \\u007f\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrintableText(c.bytes), c.shown) << c.bytes;
        EXPECT_EQ(JsonQuoted(c.bytes), c.json) << c.bytes;
    }
    EXPECT_EQ(PrintableText("say \"hi\"", true), "say \\\"hi\\\"");
}

TEST(OutputFile, TemporaryIsNewAndLeavesOthersAlone)
{
    const std::string dir = TestFolder("temporary");
    const std::string path = dir + "out.obj";
    Put(path + ".tmp", "someone else's\n");
#if !defined(_WIN32)
    // The same for a symlink where the temporary used to be.
    Put(dir + "victim", "untouched\n");
    ASSERT_EQ(symlink("victim", (dir + "linked.obj.tmp").c_str()), 0);
    OutputFile linked;
    std::string why;
    ASSERT_TRUE(OpenOutput(dir + "linked.obj", &linked, &why)) << why;
    std::fputs("linked\n", linked.file);
    ASSERT_TRUE(CommitOutput(&linked, &why)) << why;
    EXPECT_EQ(Contents(dir + "linked.obj"), "linked\n");
#endif
    OutputFile a, b;
    std::string error;
    ASSERT_TRUE(OpenOutput(path, &a, &error)) << error;
    ASSERT_TRUE(OpenOutput(path, &b, &error)) << error;
    EXPECT_NE(a.temporary, b.temporary);
    EXPECT_NE(a.temporary, path + ".tmp");
    EXPECT_EQ(a.temporary.compare(0, dir.size(), dir), 0) << "the temporary lies beside the destination";
    std::fputs("first whole\n", a.file);
    std::fputs("second whole\n", b.file);
    ASSERT_TRUE(CommitOutput(&b, &error)) << error;
    ASSERT_TRUE(CommitOutput(&a, &error)) << error;
    EXPECT_EQ(Contents(path), "first whole\n");
    EXPECT_EQ(Contents(path + ".tmp"), "someone else's\n");
    EXPECT_FALSE(Exists(a.temporary));
    EXPECT_FALSE(Exists(b.temporary));
#if !defined(_WIN32)
    EXPECT_EQ(Contents(dir + "victim"), "untouched\n");
#endif
}

TEST(OutputFile, ContentWrittenByAnotherProcessIsCommitted)
{
    const std::string dir = TestFolder("other_writer");
    const std::string path = dir + "out.json";
    Put(path, "old\n");
    OutputFile out;
    std::string error;
    ASSERT_TRUE(OpenOutput(path, &out, &error)) << error;
    std::fclose(out.file);
    out.file = nullptr;
    Put(out.temporary, "from the child\n");
    ASSERT_TRUE(CommitOutput(&out, &error)) << error;
    EXPECT_EQ(Contents(path), "from the child\n");

    OutputFile dropped;
    ASSERT_TRUE(OpenOutput(path, &dropped, &error)) << error;
    std::fputs("never\n", dropped.file);
    DiscardOutput(&dropped);
    EXPECT_FALSE(Exists(dropped.temporary));
    EXPECT_EQ(Contents(path), "from the child\n");
}

// What the parent writes of an output is counted as it writes: all of it
// verifies, a part lost (fewer bytes than the end message says) or a
// failed write does not, and the temporary is never read back.
TEST(OutputFile, VerifiedByWhatWasWritten)
{
    const std::string dir = TestFolder("verified");
    const std::string text = "part one\npart two\n";
    const struct {
        uint64_t told;  // what the end message said
        bool failedWrite;
        bool verified;
    } cases[] = {{text.size(), false, true}, {text.size() + 9, false, false}, {text.size() - 9, false, false},
                 {text.size(), true, false}};
    for (const auto& c : cases) {
        OutputFile out;
        std::string error;
        ASSERT_TRUE(OpenOutput(dir + "out.obj", &out, &error)) << error;
        EXPECT_TRUE(WriteOutput(&out, text.data(), 9));
        if (c.failedWrite)
            out.writeError = ENOSPC;
        WriteOutput(&out, text.data() + 9, text.size() - 9);
        const bool finished = FinishOutput(&out, &error);
        EXPECT_EQ(finished && VerifyOutput(&out, c.told, &error), c.verified) << c.told << " " << error;
        DiscardOutput(&out);
    }
}

#if !defined(_WIN32)
TEST(OutputFile, SignalRemovesTheTemporary)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string dir = TestFolder("signal_" + std::to_string(signal));
        Put(dir + "out.obj", "old\n");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            InstallOutputCleanup();
            OutputFile out;
            std::string error;
            if (!OpenOutput(dir + "out.obj", &out, &error))
                _exit(10);
            std::fputs("half", out.file);
            std::fflush(out.file);
            std::raise(signal);
            _exit(11);  // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal << ", status " << status;
        EXPECT_EQ(Names(dir), std::vector<std::string>{"out.obj"}) << "signal " << signal;
        EXPECT_EQ(Contents(dir + "out.obj"), "old\n");
    }
}
#endif

TEST(ObjModel, MaterialTextureIsResolvedBesideItsLibrary)
{
    const std::string dir = TestFolder("materials");
    Put(dir + "model.obj", "mtllib lib/paints.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\n"
                           "usemtl plain\nf 1/1 2/1 3/1\nusemtl wood\nf 1/1 2/1 3/1\nusemtl other\nf 1/1 2/1 3/1\nf 1 2 3\n");
#if defined(_WIN32)
    _mkdir((dir + "lib").c_str());
#else
    mkdir((dir + "lib").c_str(), 0755);
#endif
    Put(dir + "lib/paints.mtl", "newmtl plain\nKd 1 1 1\n\nnewmtl wood\r\nmap_Kd -s 2 2 1 -clamp on textures/oak grain.png\r\n");
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObj(dir + "model.obj", &m, &error)) << error;
    ASSERT_EQ(m.materialNames, (std::vector<std::string>{"plain", "wood", "other"}));
    ASSERT_EQ(m.materialTextures.size(), 3u);
    EXPECT_EQ(m.materialTextures[0], "");
    EXPECT_EQ(m.materialTextures[1], dir + "lib/textures/oak grain.png");
    EXPECT_EQ(m.materialTextures[2], "");
    // The texture index: the material's place in the library, 0 when it
    // has none there, -1 without u,v.
    ASSERT_EQ(m.faces.size(), 4u);
    EXPECT_EQ(m.faces[0].texture, 0);
    EXPECT_EQ(m.faces[1].texture, 1);
    EXPECT_EQ(m.faces[2].texture, 0);
    EXPECT_EQ(m.faces[3].texture, -1);
    EXPECT_TRUE(m.warnings.empty());
}

// Names as other tools write them: a backslash between folders, options
// before the image, spaces in a name; each taken from the .mtl's folder.
TEST(ObjModel, TextureNamesAsOtherToolsWriteThem)
{
    const std::string dir = TestFolder("texture_names");
#if defined(_WIN32)
    _mkdir((dir + "my lib").c_str());
#else
    mkdir((dir + "my lib").c_str(), 0755);
#endif
    Put(dir + "model.obj", "mtllib my lib\\paints file.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\n"
                           "usemtl a\nf 1/1 2/1 3/1\nusemtl b\nf 1/1 2/1 3/1\nusemtl c\nf 1/1 2/1 3/1\n");
    Put(dir + "my lib/paints file.mtl", "newmtl a\nmap_Kd .\\tex\\Tiles.png\n"
                                        "newmtl b\nmap_Kd -bm 0.5 -o 0.1 0.2 -s 1 1 1 -clamp on -mm 0 1 wood grain.jpg\n"
                                        "newmtl c\nmap_Kd -blendu off ..\\shared\\c.png\n");
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObj(dir + "model.obj", &m, &error)) << error;
    EXPECT_TRUE(m.warnings.empty()) << m.warnings[0];
    ASSERT_EQ(m.materialTextures.size(), 3u);
    EXPECT_EQ(m.materialTextures[0], dir + "my lib/./tex/Tiles.png");
    EXPECT_EQ(m.materialTextures[1], dir + "my lib/wood grain.jpg");
    EXPECT_EQ(m.materialTextures[2], dir + "my lib/../shared/c.png");
}

TEST(ObjModel, NonFiniteValueIsRefusedBeforeWriting)
{
    const std::string dir = TestFolder("non_finite");
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObjText("t.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nf 1/1 2/1 3/1\n", &m, &error)) << error;
    struct Case {
        Coord3d p;
        TexCoord t;
    } cases[] = {
        {{NAN, 0, 0}, {0, 0}},
        {{0, INFINITY, 0}, {0, 0}},
        {{0, 0, 0}, {0, -INFINITY}},
    };
    for (const Case& c : cases) {
        ModelRecords r = BuildDatabase(m);
        rksSetVertexValues(r.corners[1], &c.p, &c.t);
        EXPECT_FALSE(WriteObj(dir + "out.obj", m, r, &error));
        EXPECT_NE(error.find("corner 2 has a"), std::string::npos) << error;
        EXPECT_NE(error.find("not a finite number"), std::string::npos) << error;
        EXPECT_FALSE(Exists(dir + "out.obj"));
        rksCloseDatabase(r.db);
    }
#if !defined(_WIN32)
    EXPECT_TRUE(Names(dir).empty());
#endif
}

// An index too far back or too large is named as the file writes it,
// however many digits it has.
TEST(ObjModel, FaultyIndexIsNamedAsWritten)
{
    const std::string head = "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\n";
    const struct {
        const char* face;
        const char* fault;
    } cases[] = {
        {"f -4 -2 -1\n", "position -4, but only 3 come before it"},
        {"f -1099511627776 -2 -1\n", "position -1099511627776, but only 3 come before it"},
        {"f 1/-12345678901234567890123 2/1 3/1\n", "texture coordinate -12345678901234567890123, but only 1 come before it"},
        {"f 1 2 3000000000000000000000000\n", "position 3000000000000000000000000, more than a model can have"},
        {"f 1 2 -0000000000000000000000009\n", "position -0000000000000000000000009, but only 3 come before it"},
    };
    for (const auto& c : cases) {
        ObjModel m;
        std::string error;
        EXPECT_FALSE(ReadObjText("t.obj", head + c.face, &m, &error)) << c.face;
        EXPECT_NE(error.find(std::string("a face refers to ") + c.fault), std::string::npos) << error;
    }
}

// A model of a few pages, for the tests that cut it short.
std::string ModelToCut()
{
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "v " + std::to_string(i) + " 0 0\nvt 0 0\n";
    return text + "f 1/1 2/2 3/3\n";
}

#if !defined(_WIN32)
// A model file cut short by another process while rkhost holds it: its
// bytes past the new end read as zeros instead of ending the process, the
// cut is told, and the writer refuses to write from them.
TEST(InputFile, ModelCutShortWhileHeldIsToldNotFatal)
{
    const std::string dir = TestFolder("cut_short");
    const std::string text = ModelToCut();
    const std::string path = dir + "cut.obj";
    Put(path, text);
    std::string error;
    {
        FileBytes bytes;
        ASSERT_TRUE(MapRegularFile(path, &bytes, &error)) << error;
        ASSERT_GT(bytes.size, (size_t)3 * 4096);
        EXPECT_FALSE(BytesWereCut(bytes));
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        size_t zeros = 0;
        for (size_t i = 0; i < bytes.size; ++i)
            zeros += bytes.data[i] == 0;
        EXPECT_EQ(zeros, bytes.size - 100);
        EXPECT_TRUE(BytesWereCut(bytes));
    }
}
#endif

// A model file cut short after it was read and before it is written: the
// writer, which reads the text again where it was, refuses to write from
// what is left.
TEST(ObjWriter, ModelCutShortBeforeTheWriteIsNotWritten)
{
    const std::string dir = TestFolder("cut_before_write");
    const std::string text = ModelToCut();
    const std::string path = dir + "cut.obj";
    Put(path, text);
    std::string error;
    ObjModel m;
    ASSERT_TRUE(ReadObj(path, &m, &error)) << error;
    ModelRecords r = BuildDatabase(m);
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_RDWR | _O_BINARY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_chsize(fd, 5000), 0);
    _close(fd);
#else
    ASSERT_EQ(truncate(path.c_str(), 5000), 0);
#endif
    EXPECT_FALSE(WriteObj(dir + "out.obj", m, r, &error));
    EXPECT_NE(error.find("changed since it was read"), std::string::npos) << error;
    EXPECT_FALSE(Exists(dir + "out.obj"));
    rksCloseDatabase(r.db);
}

// The writer on the project's models and on files in the forms other
// tools write: unchanged, or moved and moved back as an undo leaves it,
// the file's own bytes; moved, only the lines of what moved differ, and
// new lines come after the file's last.
TEST(ObjWriter, KeepsEveryLineTheRunDidNotChange)
{
    const std::string dir = TestFolder("round_trip");
    for (const char* name : {"blender.obj", "tools.obj", "grid3.obj", "quad.obj", "subnormal.obj", "shared_uv.obj",
                             "lone_cr.obj", "bom.obj", "strip_uv.obj", "pentagon.obj"}) {
        const std::string path = std::string(RK_MODELS) + "/" + name;
        const std::string file = Contents(path);
        ObjModel m;
        std::string error;
        ASSERT_TRUE(ReadObj(path, &m, &error)) << name << ": " << error;
        ModelRecords r = BuildDatabase(m);
        ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << name << ": " << error;
        EXPECT_EQ(Contents(dir + "out.obj"), file) << name;
        // Every other position moved, its corners apart.
        std::vector<Coord3d> was(m.corners.size());
        std::vector<TexCoord> wasUv(m.corners.size());
        for (size_t c = 0; c < m.corners.size(); ++c) {
            rksVertexValues(r.corners[c], &was[c], &wasUv[c]);
            if (m.corners[c].position % 2 != 0)
                continue;
            Coord3d p = {was[c].x + 0.5, was[c].y, was[c].z + (double)(c % 2)};
            TexCoord t = {wasUv[c].u + 0.25f, wasUv[c].v};
            rksSetVertexValues(r.corners[c], &p, &t);
        }
        ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << name << ": " << error;
        const std::string moved = Contents(dir + "out.obj");
        EXPECT_NE(moved, file) << name;
        EXPECT_EQ(RoundTripFault(file, moved, m, r), "") << name;
        for (size_t c = 0; c < m.corners.size(); ++c)
            rksSetVertexValues(r.corners[c], &was[c], &wasUv[c]);
        ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << name << ": " << error;
        EXPECT_EQ(Contents(dir + "out.obj"), file) << name;
        rksCloseDatabase(r.db);
    }
}

// The corners of one entry moved apart: each reads back as it was left,
// those that still agree share one new entry, and the new entries come in
// the order of the corners that first need them, however many an entry has.
TEST(ObjWriter, CornersOfOneEntryMovedApartEachReadBack)
{
    const std::string dir = TestFolder("fan");
    // Eight triangles round position 1 and u,v 1, which all share them.
    std::string file = "v 0 0 0\nvt 0.5 0.5\n";
    for (int i = 0; i < 8; ++i)
        file += "v " + std::to_string(i) + " 1 0\nvt 0." + std::to_string(i) + " 1\n";
    for (int i = 0; i < 8; ++i)
        file += "f 1/1 " + std::to_string(i + 2) + "/" + std::to_string(i + 2) + " " + std::to_string((i + 1) % 8 + 2) +
                "/" + std::to_string((i + 1) % 8 + 2) + "\n";
    Put(dir + "in.obj", file);
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObj(dir + "in.obj", &m, &error)) << error;
    ModelRecords r = BuildDatabase(m);
    // The centre's corners, face by face: to five places, two of them
    // twice, none the file's.
    const int place[8] = {0, 1, 2, 1, 3, 4, 0, 2};
    for (int f = 0; f < 8; ++f) {
        Coord3d p = {0.25 * place[f], -1, 0};
        TexCoord t = {0.125f * (float)place[f] + 0.0625f, 0.5f};
        rksSetVertexValues(r.corners[(size_t)f * 3], &p, &t);
    }
    ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << error;
    const std::string written = Contents(dir + "out.obj");
    EXPECT_EQ(RoundTripFault(file, written, m, r), "");
    ObjModel back;
    ASSERT_TRUE(ReadObj(dir + "out.obj", &back, &error)) << error;
    EXPECT_EQ(ReadBackFault(m, r, back), "");
    // The first corner's values take the entries' lines; each other place
    // a new line, in the order of the corners that first need it.
    const std::string added = "v 0.25 -1 0\nv 0.5 -1 0\nv 0.75 -1 0\nv 1 -1 0\n"
                              "vt 0.1875 0.5\nvt 0.3125 0.5\nvt 0.4375 0.5\nvt 0.5625 0.5\n";
    ASSERT_GT(written.size(), added.size());
    EXPECT_EQ(written.substr(written.size() - added.size()), added);
    EXPECT_EQ(written.find("v 0 -1 0\nvt 0.0625 0.5\n"), 0u) << written;
    EXPECT_NE(written.find("f 1/1 2/2 3/3\nf 10/10 3/3 4/4\nf 11/11 4/4 5/5\nf 10/10 5/5 6/6\nf 12/12 6/6 7/7\n"
                           "f 13/13 7/7 8/8\nf 1/1 8/8 9/9\nf 11/11 9/9 2/2\n"),
              std::string::npos)
        << written;
    rksCloseDatabase(r.db);
}

// Each number is written for its own bits, as a double or as a float,
// though the one before it at its place in a line had the same value: a
// float and the double it widens to, 0 and -0.
TEST(ObjWriter, EachNumberIsWrittenForItsOwnBits)
{
    const std::string dir = TestFolder("own_bits");
    Put(dir + "in.obj", "vt 0.5 0.5\nv 5 0 0\nv 6 0 0\nv 7 0 0\nf 1/1 2/1 3/1\n");
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObj(dir + "in.obj", &m, &error)) << error;
    ModelRecords r = BuildDatabase(m);
    const TexCoord t = {0.1f, 0.5f};
    const double x[3] = {(double)0.1f, 0.0, -0.0};
    for (size_t c = 0; c < 3; ++c) {
        const Coord3d p = {x[c], 0, 0};
        rksSetVertexValues(r.corners[c], &p, &t);
    }
    ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << error;
    EXPECT_EQ(Contents(dir + "out.obj"), "vt 0.1 0.5\nv 0.10000000149011612 0 0\nv 0 0 0\nv -0 0 0\nf 1/1 2/1 3/1\n");
    rksCloseDatabase(r.db);
}

// What a moved entry's line carried besides its numbers stays: a vertex
// colour, a w, a comment; a face's other corners keep their text.
TEST(ObjWriter, MovedEntryKeepsTheRestOfItsLine)
{
    const std::string dir = TestFolder("rest_of_line");
    const std::string file = "v 0 0 0 0.5 0.25 1 # coloured\r\nv 1 0 0\r\nv 0 1 0\r\nv 1 1 0\r\nvt 0 0 0.5\r\n"
                             "f 1/1 2/1 3/1\r\nf  -4/-1\t3/1 4/1 # second\r\n";
    Put(dir + "in.obj", file);
    ObjModel m;
    std::string error;
    ASSERT_TRUE(ReadObj(dir + "in.obj", &m, &error)) << error;
    ModelRecords r = BuildDatabase(m);
    // The first face's first corner moves; the second face's, at the same
    // position, stays.
    Coord3d p = {0.25, 0.5, 0};
    TexCoord t = {0.5f, 0.75f};
    rksSetVertexValues(r.corners[0], &p, &t);
    ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << error;
    EXPECT_EQ(Contents(dir + "out.obj"), "v 0 0 0 0.5 0.25 1 # coloured\r\nv 1 0 0\r\nv 0 1 0\r\nv 1 1 0\r\nvt 0 0 0.5\r\n"
                                         "f 5/2 2/1 3/1\r\nf  -4/-1\t3/1 4/1 # second\r\n"
                                         "v 0.25 0.5 0 0.5 0.25 1\r\nvt 0.5 0.75 0.5\r\n");
    // Both corners of the position moved alike: its own line changes, in
    // place; the u,v the other corners still share stays, and the moved
    // corners share a new one.
    rksSetVertexValues(r.corners[3], &p, &t);
    ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << error;
    EXPECT_EQ(Contents(dir + "out.obj"), "v 0.25 0.5 0 0.5 0.25 1 # coloured\r\nv 1 0 0\r\nv 0 1 0\r\nv 1 1 0\r\n"
                                         "vt 0 0 0.5\r\nf 1/2 2/1 3/1\r\nf  1/2\t3/1 4/1 # second\r\nvt 0.5 0.75 0.5\r\n");
    rksCloseDatabase(r.db);

    // A u,v line that gains a number keeps its comment apart from it, so
    // that what is written reads back.
    Put(dir + "in.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 #0\nf 1/1 2/1 3/1\n");
    ASSERT_TRUE(ReadObj(dir + "in.obj", &m, &error)) << error;
    r = BuildDatabase(m);
    for (int c = 0; c < 3; ++c) {
        Coord3d was;
        TexCoord ignored;
        rksVertexValues(r.corners[(size_t)c], &was, &ignored);
        rksSetVertexValues(r.corners[(size_t)c], &was, &t);
    }
    ASSERT_TRUE(WriteObj(dir + "out.obj", m, r, &error)) << error;
    ObjModel back;
    ASSERT_TRUE(ReadObj(dir + "out.obj", &back, &error)) << error << "\n" << Contents(dir + "out.obj");
    EXPECT_EQ(back.texcoords, (std::vector<double>{0.5, 0.75}));
    EXPECT_NE(Contents(dir + "out.obj").find("#0\n"), std::string::npos);
    rksCloseDatabase(r.db);
}

} // namespace
