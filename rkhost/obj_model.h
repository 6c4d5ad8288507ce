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
};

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
