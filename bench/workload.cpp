/*
 * Builds one k by k grid of quads in two forms, host records and flat arrays, and does the
 * averaging job and its undo on the arrays as a floor for timing. Both builders visit quads and
 * corners in the same order and share the corner, u,v, pick and shuffle helpers, so the nth
 * selected vertex is the same one in both. AverageOnPlainArrays changes a PlainGrid in place;
 * SwapPlain exchanges its values with those CapturePlain copied.
 */
#include "workload.h"

#include <cmath>
#include <utility>

// Corners go round the quad, so the first three span two adjacent sides, as FormAffine needs.
// Neighbouring quads share grid points, yet each adds its own record there.
static void Corner(int i, int j, int c, int* ci, int* cj)
{
    static const int offsets[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    *ci = i + offsets[c][0];
    *cj = j + offsets[c][1];
}

// Both u and v are affine in i and j, so the map FormAffine takes from three corners also gives
// the right value at the fourth.
static double U(int i, int j, int k) { return 0.25 + (double)i / k + 0.125 * (double)j / k; }
static double V(int, int j, int k) { return -0.5 + 0.75 * (double)j / k; }

void ShuffleSelection(std::vector<size_t>& order)
{
    // Fisher-Yates with a fixed generator, the same on every platform.
    unsigned state = 12345;
    for (size_t i = order.size(); i > 1; --i) {
        state = Mix(state + 0x9e3779b9u);
        // Scales the 32-bit state to 0..i-1 without a division: state 0x80000000 with i = 10 gives
        // 5. The product needs 64 bits.
        size_t j = (size_t)(((unsigned long long)state * (unsigned long long)i) >> 32);
        std::swap(order[i - 1], order[j]);
    }
}

HostGrid BuildHostGrid(int k, Pick pick)
{
    HostGrid g;
    g.db = rksNewDatabase();
    std::vector<RecordHandle> picked;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            RecordHandle poly = rksAddPolygon(g.db, 0);
            for (int c = 0; c < 4; ++c) {
                int ci, cj;
                Corner(i, j, c, &ci, &cj);
                RecordHandle v = rksAddVertex(poly, ci, cj, 0.0, (float)U(ci, cj, k), (float)V(ci, cj, k));
                ++g.records;
                if (Picked(pick, ci, cj))
                    picked.push_back(v);
            }
        }
    std::vector<size_t> order(picked.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    if (pick == Pick::Shuffled)
        ShuffleSelection(order);
    // Picks are held back until the grid is complete so that they can be selected in shuffled
    // order. The caller closes the database.
    for (size_t i : order)
        rksSelect(g.db, picked[i]);
    g.selected = picked.size();
    return g;
}

PlainGrid BuildPlainGrid(int k, Pick pick)
{
    PlainGrid g;
    size_t n = (size_t)k * (size_t)k * 4;
    g.xyz.reserve(n * 3);
    g.uv.reserve(n * 2);
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            g.firstOf.push_back((int)g.polygonOf.size());
            for (int c = 0; c < 4; ++c) {
                int ci, cj;
                Corner(i, j, c, &ci, &cj);
                // The size of polygonOf is this corner's record index only until the push below,
                // so the pick must come first.
                if (Picked(pick, ci, cj))
                    g.selection.push_back((int)g.polygonOf.size());
                g.xyz.insert(g.xyz.end(), {(double)ci, (double)cj, 0.0});
                g.uv.insert(g.uv.end(), {(float)U(ci, cj, k), (float)V(ci, cj, k)});
                g.polygonOf.push_back((int)g.firstOf.size() - 1);
            }
        }
    if (pick == Pick::Shuffled) {
        std::vector<size_t> order(g.selection.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Shuffling indices, as BuildHostGrid does, gives both grids the same permutation for the
        // same number of picks.
        ShuffleSelection(order);
        std::vector<int> shuffled(order.size());
        for (size_t i = 0; i < order.size(); ++i)
            shuffled[i] = g.selection[order[i]];
        g.selection = shuffled;
    }
    return g;
}

// The affine map of the parallelogram of a polygon's first three corners,
// as 2 rows of (x, y, z, 1) coefficients for u and v.
static void FormAffine(const PlainGrid& g, int polygon, double* m)
{
    // A polygon's corners lie next to each other in the arrays, so the second and third follow at
    // fixed steps. They must not be in one line with the first, or det is zero.
    int a = g.firstOf[(size_t)polygon];
    const double* p0 = &g.xyz[(size_t)a * 3];
    const double* p1 = p0 + 3;
    const double* p2 = p0 + 6;
    const float* t0 = &g.uv[(size_t)a * 2];
    double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    double e2[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    double g11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    double g12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
    double g22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
    double det = g11 * g22 - g12 * g12;
    double du1 = t0[2] - t0[0], dv1 = t0[3] - t0[1], du2 = t0[4] - t0[2], dv2 = t0[5] - t0[3];
    for (int r = 0; r < 2; ++r) {
        double d1 = r == 0 ? du1 : dv1, d2 = r == 0 ? du2 : dv2;
        // Solves for the gradient in the polygon's plane whose change along e1 is d1 and along e2
        // is d2. For the first quad at k = 2, du1 = 0.5 and du2 = 0.0625 give the u row (0.5,
        // 0.0625, 0, 0.25).
        double a1 = (d1 * g22 - d2 * g12) / det, a2 = (d2 * g11 - d1 * g12) / det;
        double* row = m + r * 4;
        for (int c = 0; c < 3; ++c)
            row[c] = a1 * e1[c] + a2 * e2[c];
        row[3] = (r == 0 ? t0[0] : t0[1]) - (row[0] * p0[0] + row[1] * p0[1] + row[2] * p0[2]);
    }
}

int AverageOnPlainArrays(PlainGrid& g, std::vector<double>& matrices, std::vector<char>& cached)
{
    const size_t polygons = g.firstOf.size();
    // The caller's scratch arrays only grow, so repeated runs reuse their memory. Old matrices may
    // remain, since a cleared flag forces a new one to be formed.
    if (matrices.size() < polygons * 8) {
        matrices.assign(polygons * 8, 0.0);
        cached.assign(polygons, 0);
    }
    double sx = 0, sy = 0, sz = 0;
    for (int r : g.selection) {
        sx += g.xyz[(size_t)r * 3];
        sy += g.xyz[(size_t)r * 3 + 1];
        sz += g.xyz[(size_t)r * 3 + 2];
    }
    double n = (double)g.selection.size();
    // With an empty selection this is 0/0, but the loops below then touch nothing and the result
    // is 0.
    double ax = sx / n, ay = sy / n, az = sz / n;
    int moved = 0;
    for (int r : g.selection) {
        double* p = &g.xyz[(size_t)r * 3];
        // The tolerance is relative above 1 and absolute below: about 5e-7 for an average of
        // 500.25, 1e-9 for 0.2. A vertex already there keeps its u,v and is not counted.
        if (std::fabs(p[0] - ax) <= 1e-9 * std::fmax(1.0, std::fabs(ax)) &&
            std::fabs(p[1] - ay) <= 1e-9 * std::fmax(1.0, std::fabs(ay)) &&
            std::fabs(p[2] - az) <= 1e-9 * std::fmax(1.0, std::fabs(az)))
            continue;
        ++moved;
        int poly = g.polygonOf[(size_t)r];
        double* m = &matrices[(size_t)poly * 8];
        // The map must come from the polygon's values before its first vertex moves; later
        // vertices of that polygon reuse it because the arrays no longer hold those values.
        if (!cached[(size_t)poly]) {
            FormAffine(g, poly, m);
            cached[(size_t)poly] = 1;
        }
        p[0] = ax;
        p[1] = ay;
        p[2] = az;
        g.uv[(size_t)r * 2] = (float)(m[0] * ax + m[1] * ay + m[2] * az + m[3]);
        g.uv[(size_t)r * 2 + 1] = (float)(m[4] * ax + m[5] * ay + m[6] * az + m[7]);
    }
    // Clearing through the selection reaches every flag set above without a pass over all
    // polygons, and leaves them zero for the next call.
    for (int r : g.selection)
        cached[(size_t)g.polygonOf[(size_t)r]] = 0;
    return moved;
}

PlainUndo CapturePlain(const PlainGrid& g)
{
    PlainUndo u;
    for (int r : g.selection) {
        u.vertices.push_back(r);
        u.xyz.insert(u.xyz.end(), &g.xyz[(size_t)r * 3], &g.xyz[(size_t)r * 3 + 3]);
        u.uv.insert(u.uv.end(), &g.uv[(size_t)r * 2], &g.uv[(size_t)r * 2 + 2]);
    }
    return u;
}

// Since values are exchanged, not copied, one call undoes and the next redoes. The grid must have
// the record numbering it had at capture.
void SwapPlain(PlainUndo& u, PlainGrid& g)
{
    for (size_t i = 0; i < u.vertices.size(); ++i) {
        size_t r = (size_t)u.vertices[i];
        for (int c = 0; c < 3; ++c)
            std::swap(u.xyz[i * 3 + (size_t)c], g.xyz[r * 3 + (size_t)c]);
        for (int c = 0; c < 2; ++c)
            std::swap(u.uv[i * 2 + (size_t)c], g.uv[r * 2 + (size_t)c]);
    }
}

std::string ModuleBesideProgram(const std::string& target)
{
    return rksProgramFolder() + target;
}
