// Wavefront OBJ models: read (obj_read.cpp, in parts: obj_read_parts.cpp),
// with their materials (obj_materials.cpp), built into the host's database
// (obj_database.cpp) and written back as the file was, with only what the
// run changed changed (obj_write.cpp).
#ifndef RKHOST_OBJ_MODEL_H
#define RKHOST_OBJ_MODEL_H

#include "handle_runs.h"
#include "input_file.h"
#include "output_file.h"
#include "rkapi.h"

#include <cstdint>
#include <cstdio>

#include <memory>
#include <string>
#include <vector>

struct ObjCorner {
    int position;  // 0-based index into positions
    int texcoord;  // into texcoords, or -1
    int normal;    // into normals, or -1
};

struct ObjFace {
    int group;       // into groups
    int material;    // into materialNames, or -1
    int32_t texture; // the polygon's texture index: its material's, 0 without one, -1 without u,v
    int firstCorner;
    int cornerCount;
};

// The corners and faces of a model that only the writer reads again, held
// compact (CompactForWriting): a corner's u,v index only when some corner's
// differs from its position's, a normal index only when some corner has
// one, and of a face only where its corners end.
struct ObjCompact {
    enum Texcoords { LISTED, AS_POSITION, NONE };
    bool held = false;
    Texcoords texcoordsAre = LISTED;
    std::vector<int> positions;  // per corner
    std::vector<int> texcoords;  // per corner, when LISTED
    std::vector<int> normals;    // per corner; empty when no corner has one
    std::vector<int> faceEnds;   // per face: the corner after its last
};

// A line start in the model's text, with the v, vt and f lines before it:
// where the writer may take up the text on another thread.
struct ObjTextMark {
    size_t offset;
    size_t positions, texcoords, faces;
};
// How far apart the reader sets its marks, in bytes of text.
const size_t OBJ_MARK_SPACING = (size_t)1 << 20;

struct ObjModel {
    std::vector<double> positions;  // x, y, z per "v" line
    std::vector<double> texcoords;  // u, v per "vt" line
    std::vector<double> normals;    // x, y, z per "vn" line
    std::vector<std::string> mtllibs;  // each "mtllib" line's file names, as written
    std::vector<std::string> groups;   // one per run of faces under one "g" name
    std::vector<std::string> materialNames;  // in the order faces first use them
    // Per material name: its map_Kd image, resolved against the folder of
    // the .mtl that defines it; empty when there is none.
    std::vector<std::string> materialTextures;
    std::vector<ObjCorner> corners;
    std::vector<ObjFace> faces;
    std::vector<std::string> warnings;  // one line each, e.g. a missing .mtl
    // The text the model was read from, for the writer to copy what did
    // not change; shared by the copies of a model.
    std::shared_ptr<const FileBytes> source;
    // Marks in source, in order, about OBJ_MARK_SPACING apart; none before
    // the first line.
    std::vector<ObjTextMark> marks;
    // corners and faces, when held compact; corners and faces are then empty.
    ObjCompact compact;
};

// A corner's indices, a face's corners and their counts, whether the
// model is held compact or not.
inline ObjCorner CornerOf(const ObjModel& m, size_t c)
{
    if (!m.compact.held)
        return m.corners[c];
    const ObjCompact& k = m.compact;
    const int position = k.positions[c];
    const int texcoord = k.texcoordsAre == ObjCompact::AS_POSITION ? position
                         : k.texcoordsAre == ObjCompact::NONE     ? -1
                                                                  : k.texcoords[c];
    return ObjCorner{position, texcoord, k.normals.empty() ? -1 : k.normals[c]};
}
inline size_t CornerCount(const ObjModel& m)
{
    return m.compact.held ? m.compact.positions.size() : m.corners.size();
}
inline size_t FaceCount(const ObjModel& m)
{
    return m.compact.held ? m.compact.faceEnds.size() : m.faces.size();
}
inline void FaceCorners(const ObjModel& m, size_t f, int* first, int* count)
{
    if (!m.compact.held) {
        *first = m.faces[f].firstCorner;
        *count = m.faces[f].cornerCount;
        return;
    }
    *first = f == 0 ? 0 : m.compact.faceEnds[f - 1];
    *count = m.compact.faceEnds[f] - *first;
}

// Holds the model's corners and faces compact for the writer, which is then
// all that may read them: false, with the model as it was, when its faces'
// corners do not follow each other in order.
bool CompactForWriting(ObjModel* model);
// The same in two steps: the compact form made, the model only read (so
// that another thread may read it meanwhile), then held in its place.
bool MakeCompact(const ObjModel& model, ObjCompact* compact);
void HoldCompact(ObjModel* model, ObjCompact* compact);

struct ObjReadOptions {
    bool readMaterials = true;  // open the mtllib files
};

// Reads path; on failure returns false with one line naming the file and
// what is wrong in *error. Only a regular file is read.
bool ReadObj(const std::string& path, ObjModel* model, std::string* error);
bool ReadObjText(const std::string& path, const std::string& text, ObjModel* model, std::string* error,
                 const ObjReadOptions& options = ObjReadOptions());

// The model in a database: one polygon a face, one vertex record a corner.
struct ModelRecords {
    RecordHandle db = nullptr;
    HandleRuns polygons;  // by face
    HandleRuns corners;   // by corner
};
ModelRecords BuildDatabase(const ObjModel& model);

// Writes the model as its file was, with the records' current values:
// every line the run did not change is copied byte for byte (statements
// the reader passes over, comments, blank lines, line ends, the text of
// unchanged numbers). A changed v or vt line gets its new numbers and keeps
// the rest of its text; a face whose corners' indices change gets their
// new indices. A position or u,v shared by corners that still agree stays
// shared; a corner that now differs gets an entry of its own, after the
// file's last line, so that no index the file gives changes. Each new
// number is the shortest text that reads back to it: positions as doubles,
// u,v as the floats the host keeps. A non-finite value is refused before
// anything is written. Written to a temporary file and renamed into place.
bool WriteObj(const std::string& path, const ObjModel& model, const ModelRecords& records, std::string* error);
// The same into an output already open, left for the caller to finish or
// commit (which tells a failed write); false, with nothing written, when a
// value is not finite.
bool WriteObjTo(OutputFile* output, const ObjModel& model, const ModelRecords& records, std::string* error);

#endif
