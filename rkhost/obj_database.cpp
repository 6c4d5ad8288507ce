// The host's database of a model: one polygon a face, one vertex record a corner.
#include "obj_model.h"
#include "rkstandin.h"

// Hands the model to the host in file order, so r.corners[c] stands for model.corners[c] while the
// faces' corner ranges follow one another from 0; WriteObjTo looks corners up by that index.
ModelRecords BuildDatabase(const ObjModel& model)
{
    ModelRecords r;
    r.db = rksNewDatabase();
    for (const ObjFace& face : model.faces) {
        RecordHandle poly = rksAddPolygon(r.db, face.texture);
        r.polygons.push_back(poly);
        for (int c = face.firstCorner; c < face.firstCorner + face.cornerCount; ++c) {
            const ObjCorner& corner = model.corners[(size_t)c];
            const double* p = &model.positions[(size_t)corner.position * 3];
            // Texcoord -1 means the corner names none, and it gets 0,0.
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

