// Wavefront OBJ models, read with tinyobjloader and written back keeping the
// file's groups, materials and indexing.
#ifndef RKHOST_OBJ_MODEL_H
#define RKHOST_OBJ_MODEL_H

#include "rkapi.h"

#include <cstdint>
#include <cstdio>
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
    std::vector<std::string> mtllibs;
    std::vector<std::string> groups;
    std::vector<std::string> materialNames;
    std::vector<std::string> diffuseMaps;  // by material: its map_Kd file name as written, or ""
    std::vector<ObjCorner> corners;
    std::vector<ObjFace> faces;
};

// Reads path; on failure returns false with one line naming the file and
// what is wrong in *error.
bool ReadObj(const std::string& path, ObjModel* model, std::string* error);
bool ReadObjText(const std::string& path, const std::string& text, ObjModel* model, std::string* error);

// The model in a database: one polygon a face, one vertex record a corner.
struct ModelRecords {
    RecordHandle db = nullptr;
    std::vector<RecordHandle> polygons;  // by face
    std::vector<RecordHandle> corners;   // by corner
};
ModelRecords BuildDatabase(const ObjModel& model);

// Writes the model with the records' current values: a position or u,v
// shared by corners that still agree stays shared; a corner that now
// differs gets an entry of its own. Written to a temporary file and renamed
// into place.
bool WriteObj(const std::string& path, const ObjModel& model, const ModelRecords& records, std::string* error);
// The same into an open file; a failed write shows in ferror.
void WriteObjTo(FILE* out, const ObjModel& model, const ModelRecords& records);

// "2,3,7-9": 1-based indices, each at most limit; false with a reason.
bool ParseIndexList(const std::string& text, int limit, std::vector<int>* indices, std::string* error);

#endif
