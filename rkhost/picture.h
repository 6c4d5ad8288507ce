// A before-and-after picture of a model: each polygon drawn through its u,v
// with its material's image or a checker, the selected vertices marked.
#ifndef RKHOST_PICTURE_H
#define RKHOST_PICTURE_H

#include "rkapi.h"

#include <map>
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

// The model in its two states, before and after the run, read where it
// lies: the picture keeps no copy of it. Both states have the same
// polygons; polygon p's corners are first(p) .. first(p) + count(p) - 1.
struct PictureSource {
    const void* data = nullptr;
    size_t polygons = 0;
    int32_t (*texture)(const void* data, size_t polygon) = nullptr;
    size_t (*first)(const void* data, size_t polygon) = nullptr;
    size_t (*count)(const void* data, size_t polygon) = nullptr;
    bool (*selected)(const void* data, size_t corner) = nullptr;
    void (*corner)(const void* data, size_t corner, bool after, Coord3d* position, TexCoord* texCoord) = nullptr;
};

// The picture's layout, in pixels: three panels side by side under a
// header of captions, above a footer with the legend.
const int PICTURE_PANEL = 480;
const int PICTURE_GAP = 8;
const int PICTURE_HEADER = 52;
const int PICTURE_FOOTER = 32;
const int PICTURE_WIDTH = 3 * PICTURE_PANEL + 2 * PICTURE_GAP;
const int PICTURE_HEIGHT = PICTURE_HEADER + PICTURE_PANEL + PICTURE_FOOTER;

// What the third panel says under its caption: what the texture correction
// saved, or why it shows the same as the second.
enum class Correction { Shown, NoTexCoords, NoTexturedCornerMoved };
Correction CorrectionOf(const PictureSource& source);
const char* CorrectionNote(Correction c);

// A caption cut into at most lines lines of at most width pixels, each
// broken at a word; what does not fit ends in "..." at a word.
std::vector<std::string> CaptionLines(const std::string& text, int width, int lines);

struct PictureNotes {
    std::string afterNote;  // under "after": what the tool said
    // Image files by polygon texture index (a material's map_Kd); a textured
    // polygon whose index has none, or whose image cannot be read, is drawn
    // with a checker.
    std::map<int32_t, std::string> textureImages;
};

// The after positions with the before u,v: what the moved corners would
// show had the tool not corrected their texture coordinates.
PictureModel WithoutTextureCorrection(const PictureModel& before, const PictureModel& after);

// Writes a PNG of three panels seen from one view that frames the
// selection and keeps the model's up (+y) up: "before", "after", and
// "after, without texture correction". *drawnWith tells what the textured
// polygons were drawn with, in a few words.
bool WriteBeforeAfterPng(const std::string& path, const PictureModel& before, const PictureModel& after,
                         const PictureNotes& notes, std::string* drawnWith, std::string* error);
// The same of a source, into memory; false if it could not be encoded.
bool EncodeSourcePng(std::string* png, const PictureSource& source, const PictureNotes& notes, std::string* drawnWith);
// The same into memory; false if it could not be encoded.
bool EncodeBeforeAfterPng(std::string* png, const PictureModel& before, const PictureModel& after,
                          const PictureNotes& notes, std::string* drawnWith);
// The same into an open file; false if it could not be encoded.
bool WriteBeforeAfterPngTo(FILE* file, const PictureModel& before, const PictureModel& after,
                           const PictureNotes& notes, std::string* drawnWith);

#endif
