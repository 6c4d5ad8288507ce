// A small software renderer: orthographic, z-buffered, affine u,v across
// each triangle of a polygon's fan (exact for an orthographic view).
#include "picture.h"
#include "output_file.h"
#include "rkstandin.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO_FALLBACK
#include <stb/stb_image_write.h>
#include <stb/stb_easy_font.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace {

const int PANEL = 480;
const int HEADER = 36;

struct V3 {
    double x, y, z;
};
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Of(const Coord3d& c) { return {c.x, c.y, c.z}; }
V3 Normalised(V3 v)
{
    double l = std::sqrt(Dot(v, v));
    return l > 0 ? V3{v.x / l, v.y / l, v.z / l} : V3{0, 0, 1};
}

// Newell's normal, its length twice the polygon's area.
V3 AreaNormal(const PicturePolygon& p)
{
    V3 n = {0, 0, 0};
    for (size_t i = 0; i < p.vertices.size(); ++i) {
        V3 a = Of(p.vertices[i].position), b = Of(p.vertices[(i + 1) % p.vertices.size()].position);
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    return n;
}

bool HasSelection(const PicturePolygon& p)
{
    for (const PictureVertex& v : p.vertices)
        if (v.selected)
            return true;
    return false;
}

struct View {
    V3 right, up, toward;  // toward the viewer
    double x0, y0, scale;  // model to pixels
};

View ChooseView(const PictureModel& before, const PictureModel& after)
{
    bool anySelected = false;
    for (const PicturePolygon& p : before)
        anySelected = anySelected || HasSelection(p);
    // Look along the mean normal of the polygons that hold the selection.
    V3 n = {0, 0, 0};
    for (const PicturePolygon& p : before) {
        if (anySelected && !HasSelection(p))
            continue;
        V3 a = AreaNormal(p);
        n = {n.x + a.x, n.y + a.y, n.z + a.z};
    }
    View v;
    v.toward = Dot(n, n) > 1e-24 ? Normalised(n) : V3{0, 0, 1};
    if (std::fabs(v.toward.z) >= 0.9) {
        // Seen from above or below: x, made square to the view, to the right.
        const V3& t = v.toward;
        v.right = Normalised(V3{1 - t.x * t.x, -t.x * t.y, -t.x * t.z});
    } else {
        v.right = Normalised(Cross(V3{0, 0, 1}, v.toward));  // z up
    }
    v.up = Cross(v.toward, v.right);

    double lo[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    double hi[2] = {-lo[0], -lo[1]};
    for (const PictureModel* m : {&before, &after}) {
        for (const PicturePolygon& p : *m) {
            if (anySelected && !HasSelection(p))
                continue;
            for (const PictureVertex& pv : p.vertices) {
                double a = Dot(Of(pv.position), v.right), b = Dot(Of(pv.position), v.up);
                lo[0] = std::min(lo[0], a);
                hi[0] = std::max(hi[0], a);
                lo[1] = std::min(lo[1], b);
                hi[1] = std::max(hi[1], b);
            }
        }
    }
    double span = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    if (!(span > 0))
        span = 1;
    span *= 1.3;
    v.scale = PANEL / span;
    v.x0 = (lo[0] + hi[0]) / 2 - span / 2;
    v.y0 = (lo[1] + hi[1]) / 2 + span / 2;
    return v;
}

struct Canvas {
    int width, height;
    std::vector<unsigned char> rgb;
    std::vector<double> depth;
    void Set(int x, int y, const unsigned char c[3])
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        std::memcpy(&rgb[((size_t)y * (size_t)width + (size_t)x) * 3], c, 3);
    }
};

struct Projected {
    double x, y, depth;
    double u, v;
};

Projected Project(const View& view, const PictureVertex& pv, int left)
{
    V3 p = Of(pv.position);
    return {left + (Dot(p, view.right) - view.x0) * view.scale, HEADER + (view.y0 - Dot(p, view.up)) * view.scale,
            Dot(p, view.toward), pv.texCoord.u, pv.texCoord.v};
}

void CheckerColour(int32_t texture, double u, double v, double shade, unsigned char out[3])
{
    static const unsigned char hues[4][3] = {{235, 180, 60}, {90, 170, 230}, {120, 200, 110}, {220, 120, 190}};
    if (texture < 0) {
        unsigned char g = (unsigned char)(150 * shade);
        out[0] = g;
        out[1] = g;
        out[2] = (unsigned char)(165 * shade);
        return;
    }
    const unsigned char* hue = hues[texture % 4];
    bool light = (((long)std::floor(u * 8) + (long)std::floor(v * 8)) & 1) == 0;
    double f = (light ? 1.0 : 0.35) * shade;
    for (int k = 0; k < 3; ++k)
        out[k] = (unsigned char)std::min(255.0, hue[k] * f + (light ? 20 : 0));
}

void FillTriangle(Canvas& c, const Projected& a, const Projected& b, const Projected& d, int32_t texture, double shade,
                  int left)
{
    double area = (b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x);
    if (std::fabs(area) < 1e-12)
        return;
    int minX = std::max(left, (int)std::floor(std::min({a.x, b.x, d.x})));
    int maxX = std::min(left + PANEL - 1, (int)std::ceil(std::max({a.x, b.x, d.x})));
    int minY = std::max(HEADER, (int)std::floor(std::min({a.y, b.y, d.y})));
    int maxY = std::min(c.height - 1, (int)std::ceil(std::max({a.y, b.y, d.y})));
    for (int y = minY; y <= maxY; ++y) {
        for (int x = minX; x <= maxX; ++x) {
            double px = x + 0.5, py = y + 0.5;
            double w0 = ((b.x - px) * (d.y - py) - (b.y - py) * (d.x - px)) / area;
            double w1 = ((d.x - px) * (a.y - py) - (d.y - py) * (a.x - px)) / area;
            double w2 = 1 - w0 - w1;
            if (w0 < 0 || w1 < 0 || w2 < 0)
                continue;
            double z = w0 * a.depth + w1 * b.depth + w2 * d.depth;
            double& stored = c.depth[(size_t)y * (size_t)c.width + (size_t)x];
            if (z < stored)
                continue;
            stored = z;
            unsigned char colour[3];
            CheckerColour(texture, w0 * a.u + w1 * b.u + w2 * d.u, w0 * a.v + w1 * b.v + w2 * d.v, shade, colour);
            c.Set(x, y, colour);
        }
    }
}

void Line(Canvas& c, double x0, double y0, double x1, double y1, const unsigned char colour[3])
{
    int steps = (int)std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
    if (steps > 4 * PANEL)
        steps = 4 * PANEL;
    for (int i = 0; i <= steps; ++i) {
        double t = steps ? (double)i / steps : 0;
        c.Set((int)std::floor(x0 + (x1 - x0) * t), (int)std::floor(y0 + (y1 - y0) * t), colour);
    }
}

void Marker(Canvas& c, double x, double y, const unsigned char colour[3])
{
    const unsigned char rim[3] = {255, 255, 255};
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
            int r2 = dx * dx + dy * dy;
            if (r2 <= 12)
                c.Set((int)x + dx, (int)y + dy, colour);
            else if (r2 <= 25)
                c.Set((int)x + dx, (int)y + dy, rim);
        }
}

void Text(Canvas& c, int x, int y, const std::string& text)
{
    static char buffer[60000];
    int quads = stb_easy_font_print(0, 0, const_cast<char*>(text.c_str()), nullptr, buffer, sizeof buffer);
    const unsigned char ink[3] = {30, 30, 30};
    const int zoom = 2;
    for (int q = 0; q < quads; ++q) {
        const float* v = (const float*)(buffer + q * 64);
        int x0 = (int)v[0], y0 = (int)v[1], x1 = (int)v[8], y1 = (int)v[9];
        for (int py = y0 * zoom; py < y1 * zoom; ++py)
            for (int px = x0 * zoom; px < x1 * zoom; ++px)
                c.Set(x + px, y + py, ink);
    }
}

void DrawPanel(Canvas& c, const View& view, const PictureModel& model, int left, const std::string& caption)
{
    for (const PicturePolygon& p : model) {
        if (p.vertices.size() < 3)
            continue;
        double shade = 0.55 + 0.45 * std::fabs(Dot(Normalised(AreaNormal(p)), view.toward));
        std::vector<Projected> q;
        for (const PictureVertex& pv : p.vertices)
            q.push_back(Project(view, pv, left));
        for (size_t i = 1; i + 1 < q.size(); ++i)
            FillTriangle(c, q[0], q[i], q[i + 1], p.texture, shade, left);
    }
    const unsigned char edge[3] = {40, 40, 40};
    for (const PicturePolygon& p : model) {
        for (size_t i = 0; i < p.vertices.size(); ++i) {
            Projected a = Project(view, p.vertices[i], left), b = Project(view, p.vertices[(i + 1) % p.vertices.size()], left);
            Line(c, a.x, a.y, b.x, b.y, edge);
        }
    }
    const unsigned char mark[3] = {215, 25, 30};
    for (const PicturePolygon& p : model)
        for (const PictureVertex& pv : p.vertices)
            if (pv.selected) {
                Projected a = Project(view, pv, left);
                Marker(c, a.x, a.y, mark);
            }
    Text(c, left + 10, 8, caption);
}

void WritePng(void* context, void* data, int size)
{
    std::fwrite(data, 1, (size_t)size, (FILE*)context);  // a short write shows in ferror
}

} // namespace

PictureModel TakePicture(const std::vector<RecordHandle>& polygons, const std::vector<RecordHandle>& selected)
{
    std::unordered_set<RecordHandle> chosen(selected.begin(), selected.end());
    PictureModel m;
    m.reserve(polygons.size());
    for (RecordHandle poly : polygons) {
        PicturePolygon p;
        p.texture = rksPolygonTexture(poly);
        for (RecordHandle v = rkGetChild(poly); v != nullptr; v = rkGetNext(v)) {
            PictureVertex pv;
            rksVertexValues(v, &pv.position, &pv.texCoord);
            pv.selected = chosen.count(v) != 0;
            p.vertices.push_back(pv);
        }
        m.push_back(std::move(p));
    }
    return m;
}

bool WriteBeforeAfterPng(const std::string& path, const PictureModel& before, const PictureModel& after,
                         const std::string& afterCaption, std::string* error)
{
    OutputFile out;
    if (!OpenOutput(path, &out, error))
        return false;
    if (!WriteBeforeAfterPngTo(out.file, before, after, afterCaption)) {
        std::fclose(out.file);
        std::remove(out.temporary.c_str());
        *error = path + ": the picture could not be encoded";
        return false;
    }
    return CommitOutput(&out, error);
}

bool WriteBeforeAfterPngTo(FILE* file, const PictureModel& before, const PictureModel& after,
                           const std::string& afterCaption)
{
    Canvas c;
    c.width = 2 * PANEL + 8;
    c.height = PANEL + HEADER;
    c.rgb.assign((size_t)c.width * (size_t)c.height * 3, 250);
    c.depth.assign((size_t)c.width * (size_t)c.height, -std::numeric_limits<double>::infinity());
    const unsigned char divider[3] = {120, 120, 120};
    for (int y = 0; y < c.height; ++y)
        for (int x = PANEL; x < PANEL + 8; ++x)
            c.Set(x, y, divider);
    View view = ChooseView(before, after);
    DrawPanel(c, view, before, 0, "before");
    DrawPanel(c, view, after, PANEL + 8, afterCaption);
    return stbi_write_png_to_func(WritePng, file, c.width, c.height, 3, c.rgb.data(), c.width * 3) != 0;
}
