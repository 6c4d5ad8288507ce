// The floor of the tool's run inside rkhost apply, cold: in a fresh
// process, once, the model's positions and u,v as plain arrays (one record
// a face corner), the corners of the first POSITIONS positions selected in
// the order rkhost selects them (position by position, then corner by
// corner in file order), and the tool's job on them (sum, compare, move
// with each polygon's affine map formed once, the clean-up pass), its
// fresh pages paid as the run inside rkhost pays them. Prints the seconds.
//   rk_cold_floor MODEL.obj POSITIONS
#include "obj_model.h"
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The model as plain arrays, and the selection as rkhost makes it.
static PlainGrid PlainFromModel(const ObjModel& m, int positions)
{
    PlainGrid g;
    g.xyz.reserve(m.corners.size() * 3);
    g.uv.reserve(m.corners.size() * 2);
    g.polygonOf.reserve(m.corners.size());
    g.firstOf.reserve(m.faces.size());
    for (size_t f = 0; f < m.faces.size(); ++f) {
        const ObjFace& face = m.faces[f];
        g.firstOf.push_back(face.firstCorner);
        for (int c = face.firstCorner; c < face.firstCorner + face.cornerCount; ++c) {
            const ObjCorner& corner = m.corners[(size_t)c];
            const double* p = &m.positions[(size_t)corner.position * 3];
            g.xyz.insert(g.xyz.end(), {p[0], p[1], p[2]});
            float u = 0, v = 0;
            if (corner.texcoord >= 0) {
                u = (float)m.texcoords[(size_t)corner.texcoord * 2];
                v = (float)m.texcoords[(size_t)corner.texcoord * 2 + 1];
            }
            g.uv.insert(g.uv.end(), {u, v});
            g.polygonOf.push_back((int)f);
        }
    }
    std::vector<int> start((size_t)positions + 1, 0);
    for (const ObjCorner& c : m.corners)
        if (c.position < positions)
            ++start[(size_t)c.position + 1];
    for (size_t i = 1; i < start.size(); ++i)
        start[i] += start[i - 1];
    g.selection.assign((size_t)start.back(), 0);
    for (size_t c = 0; c < m.corners.size(); ++c)
        if (m.corners[c].position < positions)
            g.selection[(size_t)start[(size_t)m.corners[c].position]++] = (int)c;
    return g;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: rk_cold_floor MODEL.obj POSITIONS\n");
        return 2;
    }
    ObjModel model;
    std::string error;
    if (!ReadObj(argv[1], &model, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    PlainGrid g = PlainFromModel(model, std::atoi(argv[2]));
    // Nothing of the job's own is allocated before it starts.
    std::vector<double> matrices;
    std::vector<char> cached;
    const auto start = std::chrono::steady_clock::now();
    const int moved = AverageOnPlainArrays(g, matrices, cached);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %d\n", seconds, moved);
    return 0;
}
