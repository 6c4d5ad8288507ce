#include "picture_source.h"
#include "rkstandin.h"

#include <algorithm>

PictureSource SourceOfRun(RunPicture* run, const ObjModel& model, const ModelRecords& records,
                          const std::vector<RecordHandle>& chosen)
{
    run->model = &model;
    run->records = &records;
    // Which corners are selected, from the sorted selection rather than a
    // set of it: in one walk beside the corners where their records lie in
    // order, as the host made them, else by a search each.
    std::vector<RecordHandle> sorted(chosen);
    std::sort(sorted.begin(), sorted.end());
    const HandleRuns& corners = records.corners;
    run->selected.assign(corners.size(), false);
    if (corners.Ascending()) {
        size_t k = 0;
        for (size_t c = 0; c < corners.size() && k < sorted.size(); ++c) {
            while (k < sorted.size() && sorted[k] < corners[c])
                ++k;
            run->selected[c] = k < sorted.size() && sorted[k] == corners[c];
        }
    } else {
        for (size_t c = 0; c < corners.size() && !sorted.empty(); ++c)
            run->selected[c] = std::binary_search(sorted.begin(), sorted.end(), corners[c]);
    }
    PictureSource s;
    s.data = run;
    s.polygons = records.polygons.size();
    s.texture = [](const void* d, size_t p) { return ((const RunPicture*)d)->model->faces[p].texture; };
    s.first = [](const void* d, size_t p) { return (size_t)((const RunPicture*)d)->model->faces[p].firstCorner; };
    s.count = [](const void* d, size_t p) { return (size_t)((const RunPicture*)d)->model->faces[p].cornerCount; };
    s.selected = [](const void* d, size_t c) { return (bool)((const RunPicture*)d)->selected[c]; };
    s.corner = [](const void* d, size_t c, bool after, Coord3d* position, TexCoord* texCoord) {
        const RunPicture& run = *(const RunPicture*)d;
        if (after) {
            rksVertexValues(run.records->corners[c], position, texCoord);
            return;
        }
        // As the database was built from the model.
        const ObjModel& m = *run.model;
        const ObjCorner& corner = m.corners[c];
        const double* p = &m.positions[(size_t)corner.position * 3];
        *position = Coord3d{p[0], p[1], p[2]};
        *texCoord = TexCoord{0, 0};
        if (corner.texcoord >= 0)
            *texCoord = TexCoord{(float)m.texcoords[(size_t)corner.texcoord * 2],
                                 (float)m.texcoords[(size_t)corner.texcoord * 2 + 1]};
    };
    return s;
}
