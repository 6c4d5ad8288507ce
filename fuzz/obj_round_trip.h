// What a written model may differ in from the file it was read from, for
// the fuzz target and the tests: nothing, where the run changed nothing;
// else only the v and vt lines of entries that a corner moved away from,
// the f lines of faces with such a corner, and new v and vt lines after
// the file's last line.
#ifndef RKHOST_OBJ_ROUND_TRIP_H
#define RKHOST_OBJ_ROUND_TRIP_H

#include "obj_model.h"
#include "obj_text.h"
#include "rkstandin.h"

#include <cstring>
#include <string>
#include <vector>

struct RoundTripLine {
    std::string text, end;
    ObjStatement statement;
};

inline std::vector<RoundTripLine> RoundTripLines(const std::string& text)
{
    std::vector<RoundTripLine> lines;
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* newline = nullptr;
    while (p < end) {
        const char* line = p;
        const char* lineEnd;
        TakeLine(&p, end, &newline, &lineEnd);
        const char* q = line;
        const char* keyword;
        const char* keywordEnd;
        // A byte order mark is part of the first line's text, not its keyword.
        if (lines.empty() && lineEnd - q >= 3 && std::memcmp(q, "\xef\xbb\xbf", 3) == 0)
            q += 3;
        const ObjStatement statement = TakeStatement(&q, lineEnd, &keyword, &keywordEnd);
        lines.push_back(RoundTripLine{std::string(line, lineEnd), std::string(lineEnd, p), statement});
    }
    return lines;
}

// Empty when written is what the run on model may make of file; else the
// first line that shows it is not.
inline std::string RoundTripFault(const std::string& file, const std::string& written, const ObjModel& model,
                                  const ModelRecords& records)
{
    std::vector<char> position(model.positions.size() / 3, 0), texcoord(model.texcoords.size() / 2, 0),
        face(model.faces.size(), 0);
    for (size_t f = 0; f < model.faces.size(); ++f)
        for (int c = model.faces[f].firstCorner; c < model.faces[f].firstCorner + model.faces[f].cornerCount; ++c) {
            const ObjCorner& corner = model.corners[(size_t)c];
            Coord3d p;
            TexCoord t;
            rksVertexValues(records.corners[(size_t)c], &p, &t);
            const double now[3] = {p.x, p.y, p.z};
            if (std::memcmp(now, &model.positions[(size_t)corner.position * 3], sizeof now) != 0)
                position[(size_t)corner.position] = face[f] = 1;
            if (corner.texcoord >= 0) {
                const float u = (float)model.texcoords[(size_t)corner.texcoord * 2];
                const float v = (float)model.texcoords[(size_t)corner.texcoord * 2 + 1];
                if (std::memcmp(&u, &t.u, sizeof u) != 0 || std::memcmp(&v, &t.v, sizeof v) != 0)
                    texcoord[(size_t)corner.texcoord] = face[f] = 1;
            }
        }
    const std::vector<RoundTripLine> before = RoundTripLines(file), after = RoundTripLines(written);
    if (after.size() < before.size())
        return "the written model has fewer lines";
    size_t counts[3] = {0, 0, 0};
    for (size_t i = 0; i < before.size(); ++i) {
        const RoundTripLine& b = before[i];
        const RoundTripLine& a = after[i];
        const std::string where = "line " + std::to_string(i + 1) + " \"" + b.text + "\"";
        bool changed = false;
        if (b.statement == OBJ_POSITION && counts[0] < position.size())
            changed = position[counts[0]++];
        else if (b.statement == OBJ_TEXCOORD && counts[1] < texcoord.size())
            changed = texcoord[counts[1]++];
        else if (b.statement == OBJ_FACE && counts[2] < face.size())
            changed = face[counts[2]++];
        // The last line may gain a line end, when new lines follow it.
        const bool lastGainsEnd = i + 1 == before.size() && b.end.empty() && after.size() > before.size();
        if (a.end != b.end && !lastGainsEnd)
            return where + ": its line end changed";
        if (a.text != b.text && (!changed || a.statement != b.statement))
            return where + ": changed to \"" + a.text + "\"";
    }
    for (size_t i = before.size(); i < after.size(); ++i)
        if (after[i].statement != OBJ_POSITION && after[i].statement != OBJ_TEXCOORD)
            return "line " + std::to_string(i + 1) + " \"" + after[i].text + "\" was added";
    return std::string();
}

// What was read back from the written text (moved) against the records
// it was written from: every corner's position and u,v bit for bit, and
// the corners and their u,v all there. Empty when all came back.
inline std::string ReadBackFault(const ObjModel& model, const ModelRecords& records, const ObjModel& moved)
{
    if (moved.faces.size() != model.faces.size() || moved.corners.size() != model.corners.size())
        return "the faces changed";
    for (size_t c = 0; c < model.corners.size(); ++c) {
        Coord3d p;
        TexCoord t;
        rksVertexValues(records.corners[c], &p, &t);
        const ObjCorner& k = moved.corners[c];
        if (std::memcmp(&moved.positions[(size_t)k.position * 3], &p, sizeof p) != 0)
            return "a corner's position did not read back";
        if ((k.texcoord >= 0) != (model.corners[c].texcoord >= 0))
            return "a corner's u,v came or went";
        if (k.texcoord >= 0) {
            const float u = (float)moved.texcoords[(size_t)k.texcoord * 2];
            const float v = (float)moved.texcoords[(size_t)k.texcoord * 2 + 1];
            if (std::memcmp(&u, &t.u, sizeof u) != 0 || std::memcmp(&v, &t.v, sizeof v) != 0)
                return "a corner's u,v did not read back";
        }
    }
    return "";
}

#endif
