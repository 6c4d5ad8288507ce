// Fuzzes the writer's round trip on OBJ files made from the fuzzer's
// bytes in the forms other tools write: objects, groups, smoothing groups,
// materials, lines, points, parameter vertices, free-form statements,
// comments, blank lines, CRLF or LF, vertex colours, numbers as 1e2, .5
// or -0, relative indices. With some positions moved, the written model
// differs from the file only in the lines of what moved and in new v and
// vt lines at its end, and reads back each corner's values; moved back, it
// is the file byte for byte.
#include "obj_model.h"
#include "obj_round_trip.h"
#include "rkstandin.h"
#include "scratch_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_obj_round_trip: %s\n", what);
        std::abort();
    }
}

// The fuzzer's bytes, taken a choice at a time; zeros once they run out.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    unsigned Take(unsigned below) { return below == 0 ? 0 : (at < size ? data[at++] : 0) % below; }
    bool More() const { return at < size; }
};

std::string Number(Bytes& b)
{
    static const char* const forms[] = {"0", "1", "-1", "0.5", ".5", "-0", "1e2", "2.5E-1", "+3", "0.1", "1.000000",
                                        "-0.000000", "4.9e-324", "1e-320", "0.30000000000000004", "7"};
    return forms[b.Take(16)];
}

std::string File(Bytes& b)
{
    const char* const end = b.Take(3) == 0 ? "\r\n" : "\n";
    std::string text;
    if (b.Take(8) == 0)
        text += "\xef\xbb\xbf";
    int positions = 0, texcoords = 0, normals = 0;
    auto line = [&](const std::string& s) { text += s + end; };
    while (b.More() && text.size() < 4000) {
        switch (b.Take(16)) {
        case 0:
        case 1:
        case 2: {
            std::string s = b.Take(6) == 0 ? "\tv" : "v";
            for (int k = 0; k < 3; ++k)
                s += (b.Take(5) == 0 ? "  " : " ") + Number(b);
            if (b.Take(4) == 0)
                s += " " + Number(b) + " " + Number(b) + " " + Number(b);  // a vertex colour
            line(s);
            ++positions;
            break;
        }
        case 3:
        case 4: {
            std::string s = "vt " + Number(b);
            if (b.Take(6) != 0)
                s += " " + Number(b);
            if (b.Take(6) == 0)
                s += " " + Number(b);
            line(s);
            ++texcoords;
            break;
        }
        case 5:
            line("vn " + Number(b) + " " + Number(b) + " " + Number(b));
            ++normals;
            break;
        case 6:
        case 7:
        case 8: {
            if (positions == 0)
                break;
            const int count = 3 + (int)b.Take(3);
            const bool withUv = texcoords > 0 && b.Take(3) != 0;
            const bool withNormal = normals > 0 && b.Take(2) == 0;
            const bool relative = b.Take(4) == 0;
            std::string s = "f";
            for (int c = 0; c < count; ++c) {
                const int p = (int)b.Take((unsigned)positions);
                s += " " + std::to_string(relative ? p - positions : p + 1);
                if (withUv || withNormal)
                    s += "/";
                if (withUv) {
                    const int t = (int)b.Take((unsigned)texcoords);
                    s += std::to_string(relative ? t - texcoords : t + 1);
                }
                if (withNormal)
                    s += "/" + std::to_string((int)b.Take((unsigned)normals) + 1);
            }
            if (b.Take(6) == 0)
                s += " # a comment";
            line(s);
            break;
        }
        case 9: {
            static const char* const names[] = {"o Cube", "g", "g sheet", "o Plane.001", "usemtl Tiles", "usemtl",
                                                "mtllib model.mtl", "s 1", "s off", "s 0"};
            line(names[b.Take(10)]);
            break;
        }
        case 10:
            if (positions > 1)
                line("l " + std::to_string((int)b.Take((unsigned)positions) + 1) + " " +
                     std::to_string((int)b.Take((unsigned)positions) + 1));
            break;
        case 11:
            if (positions > 0)
                line("p " + std::to_string((int)b.Take((unsigned)positions) + 1));
            break;
        case 12:
            line("vp " + Number(b) + " " + Number(b));
            break;
        case 13:
            line(b.Take(2) ? "cstype bezier" : "end");
            break;
        case 14:
            line(b.Take(2) ? "" : "   ");
            break;
        default:
            line(b.Take(2) ? "# exported" : "#");
            break;
        }
    }
    if (b.Take(4) == 0 && text.size() >= std::strlen(end))
        text.resize(text.size() - std::strlen(end));  // no line end after the last line
    return text;
}

void WriteAndRead(const ObjModel& model, const ModelRecords& records, std::string* written)
{
    std::string error;
    Check(WriteObj(ScratchFile("fuzz_round_trip.obj"), model, records, &error), "the model was not written");
    written->clear();
    FILE* f = std::fopen(ScratchFile("fuzz_round_trip.obj"), "rb");
    Check(f != nullptr, "the written model is missing");
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        written->append(chunk, n);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes b{data, size};
    const std::string text = File(b);
    ObjReadOptions noLibraries;
    noLibraries.readMaterials = false;
    ObjModel model;
    std::string error;
    if (!ReadObjText("round_trip.obj", text, &model, &error, noLibraries))
        return 0;  // no face, or a face that counts back past the start
    ModelRecords records = BuildDatabase(model);

    // Some positions moved, with new u,v; every corner of a position alike
    // or each its own, as the bytes say.
    std::vector<Coord3d> wasPosition(model.corners.size());
    std::vector<TexCoord> wasUv(model.corners.size());
    Bytes choice{data, size};
    const unsigned every = 2 + choice.Take(4);
    const bool apart = choice.Take(2) == 0;
    for (size_t c = 0; c < model.corners.size(); ++c) {
        rksVertexValues(records.corners[c], &wasPosition[c], &wasUv[c]);
        if (model.corners[c].position % every != 0)
            continue;
        Coord3d p = wasPosition[c];
        TexCoord t = wasUv[c];
        p.x = p.x / 2 + 0.25;
        p.z = apart ? p.z + (double)(c % 3) : -p.z;
        t.u = t.u / 2 + 0.125f;
        t.v = apart ? t.v + (float)(c % 5) / 8 : t.v;
        rksSetVertexValues(records.corners[c], &p, &t);
    }
    std::string written;
    WriteAndRead(model, records, &written);
    const std::string fault = RoundTripFault(text, written, model, records);
    if (!fault.empty())
        std::fprintf(stderr, "fuzz_obj_round_trip: %s\n", fault.c_str());
    Check(fault.empty(), "a line the run did not change was not written as the file had it");
    ObjModel moved;
    Check(ReadObjText("fuzz_round_trip.obj", written, &moved, &error, noLibraries), "what rkhost wrote, it does not read");
    const std::string lost = ReadBackFault(model, records, moved);
    Check(lost.empty(), lost.c_str());

    // Moved back, as an undo leaves it: the file, byte for byte.
    for (size_t c = 0; c < model.corners.size(); ++c)
        rksSetVertexValues(records.corners[c], &wasPosition[c], &wasUv[c]);
    WriteAndRead(model, records, &written);
    Check(written == text, "a model moved back was not written as the file was");
    rksCloseDatabase(records.db);
    return 0;
}
