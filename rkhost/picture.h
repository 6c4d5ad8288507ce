// A before-and-after picture of a model: each polygon drawn with a checker
// texture through its u,v, the selected vertices marked.
#ifndef RKHOST_PICTURE_H
#define RKHOST_PICTURE_H

#include "rkapi.h"

#include <cstdio>
#include <string>
#include <vector>

struct PictureVertex {
    Coord3d position;
    TexCoord texCoord;
    bool selected;
};

struct PicturePolygon {
    int32_t texture;
    std::vector<PictureVertex> vertices;
};

using PictureModel = std::vector<PicturePolygon>;

// The model's polygons as the database holds them now; selected marks the
// vertex records in the selection.
PictureModel TakePicture(const std::vector<RecordHandle>& polygons, const std::vector<RecordHandle>& selected);

// Writes a PNG with before on the left and after on the right, both seen
// from the same view, one that frames the selection.
bool WriteBeforeAfterPng(const std::string& path, const PictureModel& before, const PictureModel& after,
                         const std::string& afterCaption, std::string* error);
// The same into an open file; false if it could not be encoded.
bool WriteBeforeAfterPngTo(FILE* file, const PictureModel& before, const PictureModel& after,
                           const std::string& afterCaption);

#endif
