// A model's corners and faces held compact once only the writer reads
// them again: on the 1000x1000 grid, 65 MB become 19 MB while the tool runs.
#include "obj_model.h"

#include <new>
#include <utility>

// Replaces a model's corner and face arrays with plain index lists, leaving out texture
// coordinates and normals where they carry nothing of their own. It returns false with the model
// as it was when the faces do not fit that form or memory runs short; BuildAndSelect goes on
// either way.
bool CompactForWriting(ObjModel* model)
{
    ObjModel& m = *model;
    if (m.compact.held)
        return true;
    int end = 0;
    // Faces must follow one another without gaps, since just their ends are kept: faces of 3 and 4
    // corners start at 0 and 3 and end at 3 and 7.
    for (const ObjFace& face : m.faces) {
        if (face.firstCorner != end || face.cornerCount < 0)
            return false;
        end += face.cornerCount;
    }
    if ((size_t)end != m.corners.size())
        return false;
    bool asPosition = true, none = true, normals = false;
    for (const ObjCorner& c : m.corners) {
        asPosition = asPosition && c.texcoord == c.position;
        none = none && c.texcoord < 0;
        normals = normals || c.normal >= 0;
    }
    ObjCompact k;
    try {
        k.texcoordsAre = none ? ObjCompact::NONE : asPosition ? ObjCompact::AS_POSITION : ObjCompact::LISTED;
        k.positions.reserve(m.corners.size());
        for (const ObjCorner& c : m.corners)
            k.positions.push_back(c.position);
        if (k.texcoordsAre == ObjCompact::LISTED) {
            k.texcoords.reserve(m.corners.size());
            for (const ObjCorner& c : m.corners)
                k.texcoords.push_back(c.texcoord);
        }
        if (normals) {
            k.normals.reserve(m.corners.size());
            for (const ObjCorner& c : m.corners)
                k.normals.push_back(c.normal);
        }
        k.faceEnds.reserve(m.faces.size());
        for (const ObjFace& face : m.faces)
            k.faceEnds.push_back(face.firstCorner + face.cornerCount);
    } catch (const std::bad_alloc&) {
        return false;
    }
    k.held = true;
    m.compact = std::move(k);
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<ObjCorner>().swap(m.corners);
    std::vector<ObjFace>().swap(m.faces);
    return true;
}
