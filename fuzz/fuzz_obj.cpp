// Fuzzes what rkhost reads from outside: the first line is a selection
// list, the rest an OBJ model. Whatever the bytes, reading either refuses
// with one line naming the file, or yields a model that builds, selects
// and writes back: unchanged, it writes the file's bytes again and reads
// back the same model bit for bit; with the selected positions moved, it
// differs from the file only in the lines of what moved and in new v and
// vt lines at its end, and reads back each corner's values.
#include "obj_model.h"
#include "obj_round_trip.h"
#include "options.h"
#include "rkstandin.h"
#include "scratch_file.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_obj: %s\n", what);
        std::abort();
    }
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool SameFaces(const ObjModel& a, const ObjModel& b)
{
    if (a.faces.size() != b.faces.size() || a.corners.size() != b.corners.size() || a.groups != b.groups ||
        a.materialNames != b.materialNames || a.mtllibs != b.mtllibs)
        return false;
    for (size_t f = 0; f < a.faces.size(); ++f) {
        const ObjFace& x = a.faces[f];
        const ObjFace& y = b.faces[f];
        if (x.group != y.group || x.material != y.material || x.texture != y.texture || x.firstCorner != y.firstCorner ||
            x.cornerCount != y.cornerCount)
            return false;
    }
    return true;
}

std::string WrittenText()
{
    std::string written;
    FILE* f = std::fopen(ScratchFile("fuzz_out.obj"), "rb");
    Check(f != nullptr, "the written model is missing");
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        written.append(chunk, n);
    std::fclose(f);
    return written;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input((const char*)data, size);
    size_t newline = input.find('\n');
    std::string list = input.substr(0, newline);
    std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    ObjReadOptions noLibraries;
    noLibraries.readMaterials = false;  // the fuzzer's bytes name no files to open
    ObjModel model;
    std::string error;
    if (!ReadObjText("fuzz.obj", text, &model, &error, noLibraries)) {
        Check(error.rfind("fuzz.obj: ", 0) == 0, "a refusal does not name the file");
        Check(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos &&
                  error.find('\0') == std::string::npos,
              "a refusal is more than one line");
        return 0;
    }
    ModelRecords records = BuildDatabase(model);

    // Unchanged: the same model, bit for bit.
    Check(WriteObj(ScratchFile("fuzz_out.obj"), model, records, &error), "an unchanged model was not written");
    const std::string unchanged = WrittenText();
    Check(unchanged == text, "an unchanged model was not written as the file was");
    ObjModel again;
    Check(ReadObjText("fuzz_out.obj", unchanged, &again, &error, noLibraries), "what rkhost wrote, it does not read");
    Check(SameBits(again.positions, model.positions) && SameBits(again.texcoords, model.texcoords) &&
              SameBits(again.normals, model.normals),
          "a number changed in the round trip");
    Check(SameFaces(again, model), "a face, group or material changed in the round trip");
    for (size_t c = 0; c < model.corners.size(); ++c)
        Check(again.corners[c].position == model.corners[c].position &&
                  again.corners[c].texcoord == model.corners[c].texcoord &&
                  again.corners[c].normal == model.corners[c].normal,
              "a corner's indices changed in the round trip");

    // The selected positions moved, with new u,v: each corner reads back
    // as the host holds it.
    std::vector<int> indices;
    if (ParseIndexList(list, (int)(model.positions.size() / 3), &indices, &error)) {
        for (int i : indices)
            Check(i >= 1 && (size_t)i <= model.positions.size() / 3, "a selected index is out of range");
        std::vector<char> chosen(model.positions.size() / 3, 0);
        for (int i : indices)
            chosen[(size_t)i - 1] = 1;
        for (size_t c = 0; c < model.corners.size(); ++c) {
            if (!chosen[(size_t)model.corners[c].position])
                continue;
            Coord3d p;
            TexCoord t;
            rksVertexValues(records.corners[c], &p, &t);
            p.x = p.x / 3 + 0.1;
            p.y = -p.y;
            t.u = (float)(t.u / 3.0 + (double)(c % 7) / 7.0);  // corners of one entry disagree
            t.v = t.v + 1.0f;
            if (std::isfinite(p.x) && std::isfinite(t.u) && std::isfinite(t.v))
                rksSetVertexValues(records.corners[c], &p, &t);
        }
        Check(WriteObj(ScratchFile("fuzz_out.obj"), model, records, &error), "a changed model was not written");
        const std::string written = WrittenText();
        const std::string fault = RoundTripFault(text, written, model, records);
        if (!fault.empty())
            std::fprintf(stderr, "fuzz_obj: %s\n", fault.c_str());
        Check(fault.empty(), "a line the run did not change was not written as the file had it");
        ObjModel moved;
        Check(ReadObjText("fuzz_out.obj", written, &moved, &error, noLibraries), "what rkhost wrote, it does not read");
        const std::string lost = ReadBackFault(model, records, moved);
        Check(lost.empty(), lost.c_str());
    }
    rksCloseDatabase(records.db);
    return 0;
}
