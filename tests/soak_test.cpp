// A long seeded random walk over a random textured model: selections,
// runs, undos, redos, new runs that discard the redo stack, depth-limit
// discards. A reference written here, from the rules rather than from the
// tool's code, predicts every position and u,v after every step.
#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <set>

namespace {

// Positions are doubles and u,v floats, as the host hands them out. The polygon field indexes
// Reference::polygons; it has the same value on both sides of an undo swap, so swapping whole
// vertices cannot misplace it.
struct RefVertex {
    double x, y, z;
    float u, v;
    int polygon;
};

// The vertices are indices into Reference::vertices in corner order. A negative texture means no
// mapping, so Run leaves u,v alone there.
struct RefPolygon {
    int32_t texture;
    std::vector<int> vertices;
};

// The entry ids[i] belongs with other[i]. After a run the values in it are the old ones, after an
// undo the new ones, so one entry can travel between both stacks.
struct RefEntry {
    std::vector<int> ids;
    std::vector<RefVertex> other;  // the values on the other side of the swap
};

// Equal as the host's header documents it.
bool Close(double a, double b)
{
    // The tolerance is absolute up to magnitude 1 and relative beyond it: at 1000 a gap of 5e-7
    // counts as equal, near 0 it does not.
    return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

struct V {
    double x, y, z;
};
V Minus(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V Cross(V a, V b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

class Reference {
public:
    std::vector<RefVertex> vertices;
    std::vector<RefPolygon> polygons;
    // The newest entry of each stack is at the back; the depth limit discards from the front of
    // undo.
    std::vector<RefEntry> undo, redo;
    // Zero means no limit.
    size_t depth = 0;

    // What the tool must say, and the model it must leave.
    std::string Run(const std::vector<int>& selected, bool withPolygon, int* kind)
    {
        // The polygon counts as a selected record, so the order of the checks matters: a polygon
        // alone gets the "more than 1" message, and one vertex plus a polygon gets the "only
        // vertices" message.
        size_t count = selected.size() + (withPolygon ? 1 : 0);
        *kind = RKS_ERROR;
        if (count < 1)
            return "No vertices selected.";
        if (count == 1)
            return "Need more than 1 vertex selected.";
        if (withPolygon)
            return "Must have only vertices selected.";
        // The sum follows the order of selection. Rounding depends on that order, and Compare
        // wants positions equal to the last bit.
        double sx = 0, sy = 0, sz = 0;
        for (int id : selected) {
            sx += vertices[(size_t)id].x;
            sy += vertices[(size_t)id].y;
            sz += vertices[(size_t)id].z;
        }
        const double n = (double)selected.size();
        const V avg = {sx / n, sy / n, sz / n};
        // Mappings are read from this copy. Otherwise a vertex moved earlier in the loop would
        // distort the mapping for a later one of the same polygon.
        const std::vector<RefVertex> before = vertices;
        int moved = 0;
        for (int id : selected) {
            RefVertex& r = vertices[(size_t)id];
            // A vertex already at the average keeps its exact coordinates instead of being
            // snapped, and does not count as moved.
            if (Close(r.x, avg.x) && Close(r.y, avg.y) && Close(r.z, avg.z))
                continue;
            ++moved;
            r.x = avg.x;
            r.y = avg.y;
            r.z = avg.z;
            const RefPolygon& p = polygons[(size_t)r.polygon];
            if (p.texture >= 0 && p.vertices.size() >= 3) {
                double u, v;
                Map(before, p, avg, &u, &v);
                r.u = (float)u;
                r.v = (float)v;
            }
        }
        // This outcome is an error and returns before the stacks are touched, so a pending redo
        // survives it.
        if (moved == 0) {
            vertices = before;
            return "No vertices moved.";
        }
        // The entry covers the whole selection, also vertices that stayed put; swapping those
        // changes nothing.
        RefEntry e;
        e.ids = selected;
        for (int id : selected)
            e.other.push_back(before[(size_t)id]);
        redo.clear();
        undo.push_back(e);
        // With a depth of 2, a third entry pushes out the oldest one.
        while (depth > 0 && undo.size() > depth)
            undo.erase(undo.begin());
        *kind = RKS_STATUS;
        char text[64];
        std::snprintf(text, sizeof text, "%d %s moved.", moved, moved == 1 ? "vertex" : "vertices");
        return text;
    }

    // Undo and redo are the same swap with the stacks exchanged. False means there was nothing to
    // step to, which the test compares with the host's return value.
    bool Step(bool isUndo)
    {
        std::vector<RefEntry>& from = isUndo ? undo : redo;
        std::vector<RefEntry>& to = isUndo ? redo : undo;
        if (from.empty())
            return false;
        RefEntry e = from.back();
        from.pop_back();
        // The ids are distinct, because the test drops repeats before calling Run; a repeated id
        // would be swapped twice.
        for (size_t i = 0; i < e.ids.size(); ++i)
            std::swap(vertices[(size_t)e.ids[i]], e.other[i]);
        to.push_back(e);
        // Lowering the depth does not trim at once, so a redo can find undo over the limit and has
        // to trim here too.
        if (!isUndo)
            while (depth > 0 && undo.size() > depth)
                undo.erase(undo.begin());
        return true;
    }

private:
    // The corners the mapping comes from: the first consecutive three,
    // cyclically, that span a triangle, judged by the three alone (the
    // model's corners are either on a line exactly or far off one); else
    // the first corner, the one farthest from it along an axis, and the
    // one farthest from the line through those two, if they span; else the
    // first three.
    static std::vector<size_t> MappingCorners(const std::vector<RefVertex>& model, const RefPolygon& p)
    {
        size_t n = p.vertices.size();
        // The index wraps, so the triples that start at the last two corners are tried as well.
        auto at = [&](size_t i) {
            const RefVertex& r = model[(size_t)p.vertices[i % n]];
            return V{r.x, r.y, r.z};
        };
        auto spans = [&](size_t i, size_t j, size_t k) {
            V e1 = Minus(at(j), at(i)), e2 = Minus(at(k), at(j));
            V c = Cross(e1, e2);
            // The squared sine of the angle between the two edges must exceed 1e-20. With two
            // coincident corners both sides are 0 and the strict comparison fails.
            return Dot(c, c) > 1e-20 * Dot(e1, e1) * Dot(e2, e2);
        };
        // If corners 0, 1 and 2 lie on a line but 1, 2 and 3 do not, the result is {1, 2, 3}.
        for (size_t start = 0; start < n; ++start)
            if (spans(start, start + 1, start + 2))
                return {start % n, (start + 1) % n, (start + 2) % n};
        // Consecutive triples can all fail although the polygon has an area: in A, A, B, B, C, C
        // each triple repeats a point. The search below still finds A, B and C.
        size_t far = 0, wide = 0;
        double distance = 0, area = 0;
        for (size_t i = 1; i < n; ++i) {
            V d = Minus(at(i), at(0));
            double di = std::fmax(std::fabs(d.x), std::fmax(std::fabs(d.y), std::fabs(d.z)));
            if (di > distance) {
                distance = di;
                far = i;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            V c = Cross(Minus(at(far), at(0)), Minus(at(i), at(0)));
            // The base from corner 0 to far is fixed, so the squared cross product grows with the
            // distance from that line.
            if (Dot(c, c) > area) {
                area = Dot(c, c);
                wide = i;
            }
        }
        if (distance > 0 && spans(0, far, wide))
            return {0, far, wide};
        // Reached when no triangle was found; Map then ends in its line or point case. At least
        // three corners are needed, which Run checks before it calls Map.
        return {0, 1, 2};
    }

    // The polygon's mapping at q: the parallelogram of its spanning corners,
    // solved with cross products; a degenerate one by least squares along
    // its line, or at its one point.
    static void Map(const std::vector<RefVertex>& model, const RefPolygon& p, V q, double* u, double* v)
    {
        V s[4];
        double d[4][2];
        std::vector<size_t> corners = MappingCorners(model, p);
        for (int i = 0; i < 3; ++i) {
            const RefVertex& r = model[(size_t)p.vertices[corners[(size_t)i]]];
            s[i] = {r.x, r.y, r.z};
            d[i][0] = r.u;
            d[i][1] = r.v;
        }
        // The fourth corner lies opposite s[1]: (0,0), (1,0), (1,1) give (0,1). Its u,v are
        // completed the same way, so all four agree on one affine mapping.
        s[3] = {s[0].x + s[2].x - s[1].x, s[0].y + s[2].y - s[1].y, s[0].z + s[2].z - s[1].z};
        d[3][0] = d[0][0] + d[2][0] - d[1][0];
        d[3][1] = d[0][1] + d[2][1] - d[1][1];
        V e1 = Minus(s[1], s[0]), e2 = Minus(s[3], s[0]);
        V n = Cross(e1, e2);
        double nn = Dot(n, n);
        // Degenerate as the host's header has it: narrower than 1e-5 of its length.
        const double l2 = Dot(e1, e1) + Dot(e2, e2);
        if (nn > 1e-10 * l2 * l2) {
            V w = Minus(q, s[0]);
            // Cramer's rule for w = a*e1 + b*e2. Any part of w along the normal drops out, so q
            // may lie off the plane. At q = s[2] both a and b are 1, which gives back d[2].
            double a = Dot(Cross(w, e2), n) / nn, b = Dot(Cross(e1, w), n) / nn;
            *u = d[0][0] + a * (d[1][0] - d[0][0]) + b * (d[3][0] - d[0][0]);
            *v = d[0][1] + a * (d[1][1] - d[0][1]) + b * (d[3][1] - d[0][1]);
            return;
        }
        V c = {0, 0, 0};
        // A least squares line passes through the mean point and mean values, so these come first.
        double du = 0, dv = 0;
        for (int i = 0; i < 4; ++i) {
            c = {c.x + s[i].x / 4, c.y + s[i].y / 4, c.z + s[i].z / 4};
            du += d[i][0] / 4;
            dv += d[i][1] / 4;
        }
        // The line's direction: the longest difference of two corners.
        V dir = {0, 0, 0};
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                V diff = Minus(s[j], s[i]);
                if (Dot(diff, diff) > Dot(dir, dir))
                    dir = diff;
            }
        double len = std::sqrt(Dot(dir, dir));
        // All corners coincide, measured against their distance from the origin. There is no
        // direction to divide by, so the mean u,v is the answer.
        if (len <= 1e-12 * std::fmax(1.0, std::sqrt(Dot(c, c)))) {
            *u = du;
            *v = dv;
            return;
        }
        dir = {dir.x / len, dir.y / len, dir.z / len};
        double stt = 0, stu = 0, stv = 0;
        // For corners at x = 0, 1, 2 with u = 0, 1, 2 the fourth is x = 1, u = 1. The mean is 1,
        // stt and stu are both 2, the slope is 1, and q at x = 3 gets u = 3.
        for (int i = 0; i < 4; ++i) {
            double t = Dot(Minus(s[i], c), dir);
            stt += t * t;
            stu += t * (d[i][0] - du);
            stv += t * (d[i][1] - dv);
        }
        double t = Dot(Minus(q, c), dir);
        *u = du + stu / stt * t;
        *v = dv + stv / stt * t;
    }
};

// The parameter pairs a seed with the number of steps to walk.
class Soak : public PluginTest, public ::testing::WithParamInterface<std::pair<unsigned, int>> {
protected:
    // Model and walk draw from the same generator, so one more or one fewer draw here changes the
    // whole walk for a seed.
    void BuildModel(std::mt19937& random)
    {
        std::uniform_real_distribution<double> coord(-4.0, 4.0);
        std::uniform_real_distribution<double> tex(-1.0, 2.0);
        const int polygons = 40;
        for (int p = 0; p < polygons; ++p) {
            RefPolygon poly;
            // Kinds 0 and 1 have no texture, 2 and 3 start with degenerate corners, and the other
            // six are ordinary.
            int kind = (int)(random() % 10);
            poly.texture = kind < 2 ? -1 : (int32_t)(random() % 4);
            // Three to eight corners. With exactly three, kinds 2 and 3 are degenerate as a whole
            // and reach Map's line and point cases if textured.
            int corners = 3 + (int)(random() % 6);
            double ox = coord(random), oy = coord(random), oz = coord(random);
            for (int c = 0; c < corners; ++c) {
                RefVertex r;
                if (kind == 2 && c < 3) {  // the first three on one line
                    r.x = ox + c;
                    r.y = oy + 2.0 * c;
                    r.z = oz;
                } else if (kind == 3 && c < 3) {  // the first three at one point
                    r.x = ox;
                    r.y = oy;
                    r.z = oz;
                } else {
                    r.x = ox + coord(random) / 2;
                    r.y = oy + coord(random) / 2;
                    r.z = oz + coord(random) / 8;
                }
                r.u = (float)tex(random);
                r.v = (float)tex(random);
                r.polygon = p;
                // The id is the vertex's index before it is pushed.
                poly.vertices.push_back((int)ref.vertices.size());
                ref.vertices.push_back(r);
            }
            ref.polygons.push_back(poly);
        }
        // The records are added in the same order as the ids were given out, so vertexRecords[id]
        // and ref.vertices[id] are the same vertex.
        for (const RefPolygon& poly : ref.polygons) {
            RecordHandle h = rksAddPolygon(db, poly.texture);
            polygonRecords.push_back(h);
            for (int id : poly.vertices) {
                const RefVertex& r = ref.vertices[(size_t)id];
                vertexRecords.push_back(rksAddVertex(h, r.x, r.y, r.z, r.u, r.v));
            }
        }
    }

    // Every position bit for bit; every u,v to float precision, scaled by
    // how far the mapping reached, then taken as the host has it.
    void Compare(int step)
    {
        for (size_t i = 0; i < vertexRecords.size(); ++i) {
            Coord3d p;
            TexCoord t;
            rksVertexValues(vertexRecords[i], &p, &t);
            RefVertex& r = ref.vertices[i];
            ASSERT_EQ(p.x, r.x) << "step " << step << ", vertex " << i;
            ASSERT_EQ(p.y, r.y) << "step " << step << ", vertex " << i;
            ASSERT_EQ(p.z, r.z) << "step " << step << ", vertex " << i;
            // At u = 50 the allowance is 0.01; below magnitude 1 it stays at 2e-4.
            ASSERT_NEAR(t.u, r.u, 2e-4 * std::fmax(1.0, std::fabs(r.u))) << "step " << step << ", vertex " << i;
            ASSERT_NEAR(t.v, r.v, 2e-4 * std::fmax(1.0, std::fabs(r.v))) << "step " << step << ", vertex " << i;
            // Taking over the host's floats keeps small differences from adding up over thousands
            // of steps, since later mappings start from these values.
            r.u = t.u;
            r.v = t.v;
        }
    }

    Reference ref;
    std::vector<RecordHandle> polygonRecords, vertexRecords;
};

TEST_P(Soak, EveryStepMatchesTheReference)
{
    const unsigned seed = GetParam().first;
    const int steps = GetParam().second;
    std::mt19937 random(seed);
    BuildModel(random);
    int runs = 0, moves = 0, undos = 0, redos = 0;
    for (int step = 0; step < steps; ++step) {
        // Out of 100 draws about 45 are runs, 25 undos, 25 redos, 4 depth changes and 1 a discard.
        int what = (int)(random() % 100);
        if (what < 45) {
            rksClearSelection(db);
            std::vector<int> chosen;
            std::set<int> seen;
            // About 8 in 100 runs try no or one vertex, to reach the error messages; the rest make
            // 2 to 11 picks, fewer vertices when picks repeat.
            int count = (int)(random() % 100) < 8 ? (int)(random() % 2) : 2 + (int)(random() % 10);
            // Often from a few polygons only, so that several vertices of
            // one polygon move in the same run.
            int around = (int)(random() % ref.polygons.size());
            for (int c = 0; c < count; ++c) {
                int id;
                if (random() % 2) {
                    const RefPolygon& p = ref.polygons[(size_t)((around + (int)(random() % 3)) % (int)ref.polygons.size())];
                    id = p.vertices[random() % p.vertices.size()];
                } else {
                    id = (int)(random() % ref.vertices.size());
                }
                // Repeats are selected too, but enter chosen only once, at their first place, as
                // the host's selection keeps its order.
                rksSelect(db, vertexRecords[(size_t)id]);
                if (seen.insert(id).second)
                    chosen.push_back(id);
            }
            bool withPolygon = random() % 25 == 0;
            if (withPolygon)
                rksSelect(db, polygonRecords[random() % polygonRecords.size()]);
            int kind = 0;
            std::string expected = ref.Run(chosen, withPolygon, &kind);
            // Only this run's output may remain, since the check below demands exactly one
            // message.
            rksClearMessages();
            RksRunResult r{};
            rksStartTool(tool, db, &r);
            ASSERT_EQ(Messages(), (std::vector<Msg>{{kind, expected}})) << "step " << step;
            ++runs;
            moves += kind == RKS_STATUS;
        } else if (what < 70) {
            ASSERT_EQ(rksUndo(db) != 0, ref.Step(true)) << "step " << step;
            ++undos;
        } else if (what < 95) {
            ASSERT_EQ(rksRedo(db) != 0, ref.Step(false)) << "step " << step;
            ++redos;
        } else if (what < 99) {
            // One time in three the limit is lifted, otherwise it is 1 to 6. Neither stack is
            // trimmed here, and the counts compared below hold the host to that.
            ref.depth = random() % 3 == 0 ? 0 : 1 + random() % 6;
            rksSetUndoDepth((int)ref.depth);
        } else {
            rksDiscardUndo(db);
            ref.undo.clear();
            ref.redo.clear();
            ASSERT_EQ(rksLiveBlocks(), 0) << "step " << step;
        }
        ASSERT_EQ(rksUndoCount(db), (int)ref.undo.size()) << "step " << step;
        ASSERT_EQ(rksRedoCount(db), (int)ref.redo.size()) << "step " << step;
        ASSERT_EQ(rksBreachCount(), 0) << "step " << step << ": " << Breaches();
        // Not ASSERT_NO_FATAL_FAILURE: see test_support.cpp on threads.
        Compare(step);
        // A failed ASSERT inside Compare returns only from Compare, so the walk has to stop
        // itself.
        if (HasFatalFailure())
            return;
    }
    // Guards against a walk that passes because hardly any run did something.
    EXPECT_GT(moves, runs / 4) << "the walk should move vertices often";
    EXPECT_GT(undos, 0);
    EXPECT_GT(redos, 0);
    // Undo entries may still hold blocks, so they are discarded before the leak checks.
    rksDiscardUndo(db);
    EXPECT_EQ(rksLiveBlocks(), 0);
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksLiveMatrices(), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Soak,
                         ::testing::Values(std::make_pair(20261218u, 12000), std::make_pair(7u, 3000),
                                           std::make_pair(12345u, 3000)),
                         [](const ::testing::TestParamInfo<std::pair<unsigned, int>>& info) {
                             // Test names must be unique within the suite, so two parameter sets
                             // cannot share a seed.
                             return "seed" + std::to_string(info.param.first);
                         });

} // namespace
