// Reading and writing OBJ models.
#include "obj_model.h"
#include "output_file.h"
#include "rkstandin.h"

#define TINYOBJLOADER_IMPLEMENTATION
#define TINYOBJLOADER_USE_DOUBLE
#include <tiny_obj_loader.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

// Shows how far a long read has come, when standard error is a terminal.
class Progress {
public:
    Progress(const std::string& path, size_t total) : path_(path), total_(total), shown_(-1)
    {
        enabled_ = total > (8u << 20) && isatty(fileno(stderr));
    }
    void Show(const char* phase, size_t done)
    {
        if (!enabled_)
            return;
        int percent = total_ ? (int)(done * 100 / total_) : 100;
        if (percent == shown_ && phase == phase_)
            return;
        shown_ = percent;
        phase_ = phase;
        std::fprintf(stderr, "\r%s: %s %3d%%", path_.c_str(), phase, percent);
        std::fflush(stderr);
    }
    ~Progress()
    {
        if (enabled_ && shown_ >= 0)
            std::fprintf(stderr, "\r%*s\r", (int)path_.size() + 24, "");
    }

private:
    std::string path_;
    size_t total_;
    int shown_;
    const char* phase_ = nullptr;
    bool enabled_;
};

// The text is a whole std::string, so strtod stops at the latest at its NUL.
bool IsNumber(const char* begin, const char* end)
{
    if (begin == end)
        return false;
    char* stop = nullptr;
    errno = 0;
    double value = std::strtod(begin, &stop);
    return stop == end && errno != ERANGE && std::isfinite(value);
}

// One corner of an "f" line: v, v/vt, v//vn or v/vt/vn, each a non-zero
// integer.
bool IsCorner(const char* begin, const char* end)
{
    int field = 0;
    const char* p = begin;
    while (true) {
        const char* start = p;
        if (p < end && *p == '-')
            ++p;
        const char* digits = p;
        bool nonZero = false;
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            nonZero = nonZero || *p != '0';
        bool empty = p == start;
        if (!empty && (p == digits || !nonZero || p - digits > 10))
            return false;
        if (empty && field != 1)
            return false;
        if (p == end)
            return true;
        if (*p != '/' || ++field > 2)
            return false;
        ++p;
    }
}

struct LineCheck {
    const char* keyword;
    int minFields, maxFields;  // after the keyword
    bool numbers;
    const char* what;
};

const LineCheck LINE_CHECKS[] = {
    {"v", 3, 7, true, "a position needs three numbers"},
    {"vt", 1, 3, true, "a texture coordinate needs one to three numbers"},
    {"vn", 3, 3, true, "a normal needs three numbers"},
    {"vp", 1, 3, true, "a parameter vertex needs one to three numbers"},
};

// Keywords that tinyobjloader reads or that OBJ allows and this host ignores.
const char* const OTHER_KEYWORDS[] = {"f",     "g",     "o",        "s",        "usemtl",   "mtllib", "l",
                                      "p",     "cstype", "deg",     "bmat",     "step",     "curv",   "curv2",
                                      "surf",  "parm",  "trim",     "hole",     "scrv",     "sp",     "end",
                                      "con",   "mg",    "bevel",    "c_interp", "d_interp", "lod",    "usemap",
                                      "maplib", "shadow_obj", "trace_obj", "ctech", "stech"};

struct Scan {
    // The numbers of the v, vt and vn lines, converted with strtod as they
    // are checked: correctly rounded, where tinyobjloader's own conversion
    // can be off in the last bit.
    std::vector<double> positions, texcoords, normals;
    std::vector<int> faceMaterial;  // the usemtl name in force at each face, or -1
    std::vector<std::string> materialNames;  // in the order they first appear
    std::vector<std::string> mtllibs;
};

// Lets tinyobjloader read the text where it lies, without a copy.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(const std::string& text)
    {
        char* p = const_cast<char*>(text.data());
        setg(p, p, p + text.size());
    }
};

// Checks every line's form before tinyobjloader reads the file, which
// passes over what it cannot read; and keeps the names of materials,
// which tinyobjloader drops when their library is missing.
bool CheckLines(const std::string& path, const std::string& text, Scan* scan, std::string* error, Progress* progress)
{
    int material = -1;
    std::map<std::string, int> materials;
    size_t lineNumber = 0;
    std::vector<std::pair<const char*, const char*>> fields;
    for (size_t pos = 0; pos < text.size();) {
        size_t endOfLine = text.find('\n', pos);
        if (endOfLine == std::string::npos)
            endOfLine = text.size();
        ++lineNumber;
        if ((lineNumber & 0xffff) == 0)
            progress->Show("checking", pos);
        const char* line = text.data() + pos;
        const char* end = text.data() + endOfLine;
        pos = endOfLine + 1;
        if (end > line && end[-1] == '\r')
            --end;
        // Fields, split on blanks; a '#' starts a comment.
        fields.clear();
        for (const char* p = line; p < end;) {
            while (p < end && (*p == ' ' || *p == '\t'))
                ++p;
            if (p == end || *p == '#')
                break;
            const char* start = p;
            while (p < end && *p != ' ' && *p != '\t')
                ++p;
            fields.emplace_back(start, p);
        }
        if (fields.empty())
            continue;
        const size_t keywordLength = (size_t)(fields[0].second - fields[0].first);
        auto is = [&](const char* word) {
            return std::strlen(word) == keywordLength && std::memcmp(word, fields[0].first, keywordLength) == 0;
        };
        auto fail = [&](const char* why) {
            std::string shown(line, (size_t)(end - line) > 60 ? line + 60 : end);
            *error = path + ": line " + std::to_string(lineNumber) + ": \"" + shown + "\": " + why;
            return false;
        };
        bool known = false;
        for (const LineCheck& c : LINE_CHECKS) {
            if (!is(c.keyword))
                continue;
            known = true;
            int n = (int)fields.size() - 1;
            if (n < c.minFields || n > c.maxFields)
                return fail(c.what);
            for (size_t i = 1; i < fields.size(); ++i)
                if (!IsNumber(fields[i].first, fields[i].second))
                    return fail(c.what);
            std::vector<double>* keep = is("v") ? &scan->positions : is("vt") ? &scan->texcoords
                                      : is("vn") ? &scan->normals : nullptr;
            if (keep != nullptr) {
                size_t wanted = keep == &scan->texcoords ? 2 : 3;
                for (size_t i = 1; i <= wanted; ++i)
                    keep->push_back(i < fields.size() ? std::strtod(fields[i].first, nullptr) : 0.0);
            }
        }
        if (is("f")) {
            if (fields.size() < 4)
                return fail("a face needs at least three corners");
            for (size_t i = 1; i < fields.size(); ++i)
                if (!IsCorner(fields[i].first, fields[i].second))
                    return fail("a face corner is v, v/vt, v//vn or v/vt/vn, each a non-zero whole number");
            scan->faceMaterial.push_back(material);
        } else if (is("usemtl")) {
            std::string name = fields.size() > 1 ? std::string(fields[1].first, end) : std::string();
            material = -1;
            if (!name.empty()) {
                auto it = materials.emplace(name, (int)scan->materialNames.size()).first;
                if (it->second == (int)scan->materialNames.size())
                    scan->materialNames.push_back(name);
                material = it->second;
            }
        } else if (is("mtllib")) {
            if (fields.size() > 1)
                scan->mtllibs.emplace_back(fields[1].first, end);
        }
        if (!known)
            for (const char* k : OTHER_KEYWORDS)
                known = known || is(k);
        if (!known)
            return fail(("\"" + std::string(fields[0].first, keywordLength) + "\" is not an OBJ statement").c_str());
    }
    return true;
}

std::string Folder(const std::string& path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FormatNumber(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

} // namespace

bool ReadObj(const std::string& path, ObjModel* model, std::string* error)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, n);
    bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        *error = path + ": cannot be read";
        return false;
    }
    return ReadObjText(path, text, model, error);
}

bool ReadObjText(const std::string& path, const std::string& text, ObjModel* model, std::string* error)
{
    Progress progress(path, text.size());
    Scan scan;
    if (!CheckLines(path, text, &scan, error, &progress))
        return false;

    progress.Show("reading", text.size() / 2);
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    TextBuffer buffer(text);
    std::istream stream(&buffer);
    std::string folder = Folder(path);
    tinyobj::MaterialFileReader materialReader(folder);
    bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &stream, &materialReader, false, false);
    if (!ok) {
        std::string why = err.empty() ? "tinyobjloader could not read it" : err;
        while (!why.empty() && (why.back() == '\n' || why.back() == '.'))
            why.pop_back();
        *error = path + ": " + why;
        return false;
    }

    ObjModel m;
    auto exact = [](std::vector<double>& mine, const std::vector<double>& theirs) {
        return mine.size() == theirs.size() ? std::move(mine) : theirs;
    };
    m.positions = exact(scan.positions, attrib.vertices);
    m.texcoords = exact(scan.texcoords, attrib.texcoords);
    m.normals = exact(scan.normals, attrib.normals);
    m.mtllibs = scan.mtllibs;
    m.materialNames = scan.materialNames;
    m.diffuseMaps.assign(m.materialNames.size(), std::string());
    std::map<std::string, std::string> maps;
    for (const tinyobj::material_t& mat : materials)
        maps.emplace(mat.name, mat.diffuse_texname);
    for (size_t i = 0; i < m.materialNames.size(); ++i) {
        auto it = maps.find(m.materialNames[i]);
        if (it != maps.end())
            m.diffuseMaps[i] = it->second;
    }
    const int positions = (int)(m.positions.size() / 3), texcoords = (int)(m.texcoords.size() / 2),
              normals = (int)(m.normals.size() / 3);

    size_t faceNumber = 0;
    for (const tinyobj::shape_t& shape : shapes) {
        int group = (int)m.groups.size();
        m.groups.push_back(shape.name);
        size_t next = 0;
        for (size_t f = 0; f < shape.mesh.num_face_vertices.size(); ++f, ++faceNumber) {
            ObjFace face;
            face.group = group;
            face.firstCorner = (int)m.corners.size();
            face.cornerCount = shape.mesh.num_face_vertices[f];
            bool textured = true;
            for (int c = 0; c < face.cornerCount; ++c) {
                const tinyobj::index_t& i = shape.mesh.indices[next++];
                if (i.vertex_index < 0 || i.vertex_index >= positions || i.texcoord_index >= texcoords ||
                    i.normal_index >= normals) {
                    *error = path + ": face " + std::to_string(faceNumber + 1) + " refers to a " +
                             (i.vertex_index < 0 || i.vertex_index >= positions ? "position"
                              : i.texcoord_index >= texcoords                 ? "texture coordinate"
                                                                               : "normal") +
                             " that the file does not have";
                    return false;
                }
                textured = textured && i.texcoord_index >= 0;
                m.corners.push_back(ObjCorner{i.vertex_index, i.texcoord_index, i.normal_index});
            }
            face.material = faceNumber < scan.faceMaterial.size() ? scan.faceMaterial[faceNumber] : -1;
            int loaded = f < shape.mesh.material_ids.size() ? shape.mesh.material_ids[f] : -1;
            face.texture = !textured ? -1 : loaded >= 0 ? loaded : 0;
            m.faces.push_back(face);
        }
    }
    if (m.faces.empty()) {
        *error = path + ": has no faces";
        return false;
    }
    *model = std::move(m);
    return true;
}

ModelRecords BuildDatabase(const ObjModel& model)
{
    ModelRecords r;
    r.db = rksNewDatabase();
    r.polygons.reserve(model.faces.size());
    r.corners.reserve(model.corners.size());
    for (const ObjFace& face : model.faces) {
        RecordHandle poly = rksAddPolygon(r.db, face.texture);
        r.polygons.push_back(poly);
        for (int c = face.firstCorner; c < face.firstCorner + face.cornerCount; ++c) {
            const ObjCorner& corner = model.corners[(size_t)c];
            const double* p = &model.positions[(size_t)corner.position * 3];
            float u = 0, v = 0;
            if (corner.texcoord >= 0) {
                u = (float)model.texcoords[(size_t)corner.texcoord * 2];
                v = (float)model.texcoords[(size_t)corner.texcoord * 2 + 1];
            }
            r.corners.push_back(rksAddVertex(poly, p[0], p[1], p[2], u, v));
        }
    }
    return r;
}

namespace {

// Assigns each corner an index into a table of values. An entry of the
// file keeps its index and value while any corner still has that value;
// when none does, it takes the value of its first corner. Every other value
// gets an entry of its own, shared by the corners of that entry that agree.
template <int N, typename Value>
std::vector<int> Reindex(const std::vector<double>& original, const std::vector<int>& fileIndex,
                         const std::vector<Value>& current, std::vector<double>* table)
{
    *table = original;
    const size_t entries = original.size() / N;
    auto unchanged = [&](size_t c) {
        for (int k = 0; k < N; ++k)
            if (current[c][k] != original[(size_t)fileIndex[c] * N + (size_t)k])
                return false;
        return true;
    };
    // What each entry of the file stands for in the output: its own value
    // if some corner kept it, else the first corner's new value.
    std::vector<int> owner(entries, -1);  // -2: kept
    for (size_t c = 0; c < fileIndex.size(); ++c) {
        if (fileIndex[c] < 0)
            continue;
        int& o = owner[(size_t)fileIndex[c]];
        if (unchanged(c))
            o = -2;
        else if (o == -1)
            o = (int)c;
    }
    std::vector<std::vector<std::pair<Value, int>>> extra(entries);
    std::vector<int> result(fileIndex.size(), -1);
    for (size_t c = 0; c < fileIndex.size(); ++c) {
        int index = fileIndex[c];
        if (index < 0)
            continue;
        const Value& value = current[c];
        int o = owner[(size_t)index];
        if (o == -2 ? unchanged(c) : current[(size_t)o] == value) {
            if (o >= 0)
                for (int k = 0; k < N; ++k)
                    (*table)[(size_t)index * N + (size_t)k] = value[k];
            result[c] = index;
            continue;
        }
        int found = -1;
        for (const auto& e : extra[(size_t)index])
            if (e.first == value)
                found = e.second;
        if (found < 0) {
            found = (int)(table->size() / N);
            for (int k = 0; k < N; ++k)
                table->push_back(value[k]);
            extra[(size_t)index].emplace_back(value, found);
        }
        result[c] = found;
    }
    return result;
}

} // namespace

bool WriteObj(const std::string& path, const ObjModel& model, const ModelRecords& records, std::string* error)
{
    OutputFile output;
    if (!OpenOutput(path, &output, error))
        return false;
    WriteObjTo(output.file, model, records);
    return CommitOutput(&output, error);
}

void WriteObjTo(FILE* out, const ObjModel& model, const ModelRecords& records)
{
    const size_t n = model.corners.size();
    std::vector<std::array<double, 3>> positions(n);
    std::vector<std::array<double, 2>> uvs(n);
    std::vector<int> positionIndex(n), texcoordIndex(n);
    for (size_t c = 0; c < n; ++c) {
        Coord3d p;
        TexCoord t;
        rksVertexValues(records.corners[c], &p, &t);
        positions[c] = {p.x, p.y, p.z};
        // A u,v that came from the file as a double and was not changed is
        // written back as the file had it.
        const ObjCorner& corner = model.corners[c];
        double u = t.u, v = t.v;
        if (corner.texcoord >= 0) {
            double fu = model.texcoords[(size_t)corner.texcoord * 2], fv = model.texcoords[(size_t)corner.texcoord * 2 + 1];
            if ((float)fu == t.u && (float)fv == t.v) {
                u = fu;
                v = fv;
            }
        }
        uvs[c] = {u, v};
        positionIndex[c] = corner.position;
        texcoordIndex[c] = corner.texcoord;
    }
    std::vector<double> positionTable, texcoordTable;
    std::vector<int> pi = Reindex<3>(model.positions, positionIndex, positions, &positionTable);
    std::vector<int> ti = Reindex<2>(model.texcoords, texcoordIndex, uvs, &texcoordTable);

    std::fprintf(out, "# written by rkhost\n");
    for (const std::string& lib : model.mtllibs)
        std::fprintf(out, "mtllib %s\n", lib.c_str());
    for (size_t i = 0; i < positionTable.size(); i += 3)
        std::fprintf(out, "v %s %s %s\n", FormatNumber(positionTable[i]).c_str(), FormatNumber(positionTable[i + 1]).c_str(),
                     FormatNumber(positionTable[i + 2]).c_str());
    for (size_t i = 0; i < texcoordTable.size(); i += 2)
        std::fprintf(out, "vt %s %s\n", FormatNumber(texcoordTable[i]).c_str(), FormatNumber(texcoordTable[i + 1]).c_str());
    for (size_t i = 0; i < model.normals.size(); i += 3)
        std::fprintf(out, "vn %s %s %s\n", FormatNumber(model.normals[i]).c_str(), FormatNumber(model.normals[i + 1]).c_str(),
                     FormatNumber(model.normals[i + 2]).c_str());
    int group = -1, material = -2;
    for (const ObjFace& face : model.faces) {
        if (face.group != group) {
            group = face.group;
            if (!model.groups[(size_t)group].empty())
                std::fprintf(out, "g %s\n", model.groups[(size_t)group].c_str());
        }
        if (face.material != material) {
            material = face.material;
            if (material >= 0)
                std::fprintf(out, "usemtl %s\n", model.materialNames[(size_t)material].c_str());
        }
        std::fputc('f', out);
        for (int c = face.firstCorner; c < face.firstCorner + face.cornerCount; ++c) {
            const ObjCorner& corner = model.corners[(size_t)c];
            std::fprintf(out, " %d", pi[(size_t)c] + 1);
            if (corner.texcoord >= 0 || corner.normal >= 0)
                std::fputc('/', out);
            if (corner.texcoord >= 0)
                std::fprintf(out, "%d", ti[(size_t)c] + 1);
            if (corner.normal >= 0)
                std::fprintf(out, "/%d", corner.normal + 1);
        }
        std::fputc('\n', out);
    }
}

bool ParseIndexList(const std::string& text, int limit, std::vector<int>* indices, std::string* error)
{
    if (text.empty()) {
        *error = "the list is empty";
        return false;
    }
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = item.find('-');
        auto number = [&](const std::string& s, long* value) {
            if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *value = std::strtol(s.c_str(), nullptr, 10);
            return true;
        };
        long first = 0, last = 0;
        bool ok = dash == std::string::npos ? number(item, &first) && (last = first, true)
                                            : number(item.substr(0, dash), &first) && number(item.substr(dash + 1), &last);
        if (!ok) {
            *error = "\"" + item + "\" is not a number or a range like 7-9";
            return false;
        }
        if (first < 1 || last < first) {
            *error = "\"" + item + "\" is not a range of 1-based indices";
            return false;
        }
        if (last > limit) {
            *error = std::to_string(last) + " is out of range: there " + (limit == 1 ? "is" : "are") + " only " +
                     std::to_string(limit);
            return false;
        }
        for (long i = first; i <= last; ++i)
            indices->push_back((int)i);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}
