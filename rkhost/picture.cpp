// A small software renderer: orthographic, z-buffered, affine u,v across
// each triangle of a polygon's fan (exact for an orthographic view).
#include "picture.h"
#include "input_file.h"
#include "output_file.h"
#include "rkstandin.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO_FALLBACK
#include <stb/stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>
#include <stb/stb_easy_font.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace {

const int PANEL = PICTURE_PANEL;
const int HEADER = PICTURE_HEADER;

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
    // The model's up (+y) made square to the view; seen from above or
    // below, the far side (-z from above) is up instead.
    const V3& t = v.toward;
    V3 up = std::fabs(t.y) < 0.9 ? V3{0, 1, 0} : V3{0, 0, t.y > 0 ? -1.0 : 1.0};
    double along = Dot(up, t);
    v.up = Normalised(V3{up.x - along * t.x, up.y - along * t.y, up.z - along * t.z});
    v.right = Cross(v.up, v.toward);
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

// An image read for a texture index; empty when it could not be read.
struct Texture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};
using Textures = std::map<int32_t, Texture>;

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

const unsigned char UNTEXTURED[3] = {150, 150, 165};

void TextureColour(const Textures& textures, int32_t texture, double u, double v, double shade, unsigned char out[3])
{
    static const unsigned char hues[4][3] = {{235, 180, 60}, {90, 170, 230}, {120, 200, 110}, {220, 120, 190}};
    if (texture < 0) {
        for (int k = 0; k < 3; ++k)
            out[k] = (unsigned char)(UNTEXTURED[k] * shade);
        return;
    }
    auto image = textures.find(texture);
    if (image != textures.end() && !image->second.rgb.empty()) {
        // Repeated; v runs up the image, whose first row is its top.
        const Texture& t = image->second;
        double fu = u - std::floor(u), fv = v - std::floor(v);
        int x = std::min(t.width - 1, std::max(0, (int)(fu * t.width)));
        int y = std::min(t.height - 1, std::max(0, (int)((1 - fv) * t.height)));
        const unsigned char* texel = &t.rgb[((size_t)y * (size_t)t.width + (size_t)x) * 3];
        for (int k = 0; k < 3; ++k)
            out[k] = (unsigned char)(texel[k] * shade);
        return;
    }
    const unsigned char* hue = hues[texture % 4];
    bool light = (((long)std::floor(u * 8) + (long)std::floor(v * 8)) & 1) == 0;
    double f = (light ? 1.0 : 0.35) * shade;
    for (int k = 0; k < 3; ++k)
        out[k] = (unsigned char)std::min(255.0, hue[k] * f + (light ? 20 : 0));
}

void FillTriangle(Canvas& c, const Textures& textures, const Projected& a, const Projected& b, const Projected& d,
                  int32_t texture, double shade, int left)
{
    double area = (b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x);
    if (std::fabs(area) < 1e-12)
        return;
    // A triangle smaller than a pixel may cover no pixel's centre: it is
    // drawn as the pixel its centre falls in, in the colour it averages to
    // (its centre's), so that a model of tiny faces is not lost.
    if (std::fabs(area) < 2) {
        const double cx = (a.x + b.x + d.x) / 3, cy = (a.y + b.y + d.y) / 3;
        const int x = (int)std::floor(cx), y = (int)std::floor(cy);
        if (x < left || x >= left + PANEL || y < HEADER || y >= HEADER + PANEL)
            return;
        const double z = (a.depth + b.depth + d.depth) / 3;
        double& stored = c.depth[(size_t)y * (size_t)c.width + (size_t)x];
        if (z <= stored + 1e-9 * (1 + std::fabs(z)))
            return;
        stored = z;
        unsigned char colour[3];
        TextureColour(textures, texture, (a.u + b.u + d.u) / 3, (a.v + b.v + d.v) / 3, shade, colour);
        c.Set(x, y, colour);
        return;
    }
    int minX = std::max(left, (int)std::floor(std::min({a.x, b.x, d.x})));
    int maxX = std::min(left + PANEL - 1, (int)std::ceil(std::max({a.x, b.x, d.x})));
    int minY = std::max(HEADER, (int)std::floor(std::min({a.y, b.y, d.y})));
    int maxY = std::min(HEADER + PANEL - 1, (int)std::ceil(std::max({a.y, b.y, d.y})));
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
            // On a tie the polygon drawn first stays, so that polygons
            // folded onto each other do not speckle.
            if (z <= stored + 1e-9 * (1 + std::fabs(z)))
                continue;
            stored = z;
            unsigned char colour[3];
            TextureColour(textures, texture, w0 * a.u + w1 * b.u + w2 * d.u, w0 * a.v + w1 * b.v + w2 * d.v, shade,
                          colour);
            c.Set(x, y, colour);
        }
    }
}

// Clipped to the panel that starts at left.
void Line(Canvas& c, double x0, double y0, double x1, double y1, const unsigned char colour[3], int left)
{
    int steps = (int)std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
    if (steps > 4 * PANEL)
        steps = 4 * PANEL;
    for (int i = 0; i <= steps; ++i) {
        double t = steps ? (double)i / steps : 0;
        int x = (int)std::floor(x0 + (x1 - x0) * t), y = (int)std::floor(y0 + (y1 - y0) * t);
        if (x >= left && x < left + PANEL && y >= HEADER && y < HEADER + PANEL)
            c.Set(x, y, colour);
    }
}

const unsigned char MARK[3] = {215, 25, 30};

// Clipped to the box from (left, top) up to (right, bottom).
void Marker(Canvas& c, double x, double y, int left, int top, int right, int bottom)
{
    const unsigned char rim[3] = {255, 255, 255};
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
            int r2 = dx * dx + dy * dy, px = (int)x + dx, py = (int)y + dy;
            if (px < left || px >= right || py < top || py >= bottom)
                continue;
            if (r2 <= 12)
                c.Set(px, py, MARK);
            else if (r2 <= 25)
                c.Set(px, py, rim);
        }
}

// Text at twice stb_easy_font's size, cut at the right edge; returns where
// it ends.
int Text(Canvas& c, int x, int y, const std::string& text, int right, const unsigned char ink[3])
{
    static char buffer[60000];
    const int zoom = 2;
    // Too long for its place: shortened at a word, never inside one.
    std::string shown = text;
    while (!shown.empty() && x + zoom * stb_easy_font_width(const_cast<char*>(shown.c_str())) > right) {
        const size_t space = shown.find_last_of(' ', shown.size() > 3 && shown.compare(shown.size() - 3, 3, "...") == 0
                                                         ? shown.size() - 4
                                                         : std::string::npos);
        shown = space == std::string::npos || space == 0 ? std::string() : shown.substr(0, space) + "...";
    }
    int quads = stb_easy_font_print(0, 0, const_cast<char*>(shown.c_str()), nullptr, buffer, sizeof buffer);
    for (int q = 0; q < quads; ++q) {
        const float* v = (const float*)(buffer + q * 64);
        int x0 = (int)v[0], y0 = (int)v[1], x1 = (int)v[8], y1 = (int)v[9];
        for (int py = y0 * zoom; py < y1 * zoom; ++py)
            for (int px = x0 * zoom; px < x1 * zoom; ++px)
                c.Set(x + px, y + py, ink);
    }
    return x + zoom * stb_easy_font_width(const_cast<char*>(shown.c_str()));
}

const unsigned char INK[3] = {30, 30, 30};
const unsigned char GREY_INK[3] = {95, 95, 95};

// What every panel shows besides the polygons, decided once for all three.
struct PanelMarks {
    bool edges;    // polygon edges: not when the faces are too small to see them
    bool markers;  // the selected vertex records: not when they would hide the model
};

// The polygons of model, with the u,v of uvFrom's corners where it is given
// (the third panel's uncorrected texture, without a copy of the model).
void DrawPanel(Canvas& c, const Textures& textures, const View& view, const PictureModel& model,
               const PictureModel* uvFrom, const PanelMarks& marks, int left, const std::string& caption,
               const std::string& note)
{
    std::vector<Projected> q;
    for (size_t n = 0; n < model.size(); ++n) {
        const PicturePolygon& p = model[n];
        if (p.vertices.size() < 3)
            continue;
        double shade = 0.55 + 0.45 * std::fabs(Dot(Normalised(AreaNormal(p)), view.toward));
        q.clear();
        for (size_t i = 0; i < p.vertices.size(); ++i) {
            q.push_back(Project(view, p.vertices[i], left));
            if (uvFrom != nullptr && n < uvFrom->size() && i < (*uvFrom)[n].vertices.size()) {
                q.back().u = (*uvFrom)[n].vertices[i].texCoord.u;
                q.back().v = (*uvFrom)[n].vertices[i].texCoord.v;
            }
        }
        for (size_t i = 1; i + 1 < q.size(); ++i)
            FillTriangle(c, textures, q[0], q[i], q[i + 1], p.texture, shade, left);
    }
    const unsigned char edge[3] = {40, 40, 40};
    for (const PicturePolygon& p : model) {
        if (!marks.edges)
            break;
        for (size_t i = 0; i < p.vertices.size(); ++i) {
            Projected a = Project(view, p.vertices[i], left), b = Project(view, p.vertices[(i + 1) % p.vertices.size()], left);
            Line(c, a.x, a.y, b.x, b.y, edge, left);
        }
    }
    for (const PicturePolygon& p : model)
        for (const PictureVertex& pv : p.vertices)
            if (pv.selected && marks.markers) {
                Projected a = Project(view, pv, left);
                Marker(c, a.x, a.y, left, HEADER, left + PANEL, HEADER + PANEL);
            }
    Text(c, left + 10, 6, caption, left + PANEL, INK);
    Text(c, left + 10, 28, note, left + PANEL, GREY_INK);
}

std::string FileName(const std::string& path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An image of at most this many pixels is read: more would cost more
// memory than the picture is worth.
const long long MOST_TEXTURE_PIXELS = 1LL << 26;

// A texture image, read only if it is a regular file of a size the
// picture can use; false with the reason.
bool ReadImage(const std::string& path, Texture* t, std::string* why)
{
    std::string bytes;
    if (!ReadRegularFile(path, &bytes, why)) {
        const size_t colon = why->rfind(": ");
        *why = colon == std::string::npos ? *why : why->substr(colon + 2);
        return false;
    }
    const stbi_uc* data = (const stbi_uc*)bytes.data();
    const int size = bytes.size() > (size_t)INT32_MAX ? INT32_MAX : (int)bytes.size();
    int channels = 0;
    if (!stbi_info_from_memory(data, size, &t->width, &t->height, &channels)) {
        *why = stbi_failure_reason();
        return false;
    }
    if ((long long)t->width * t->height > MOST_TEXTURE_PIXELS) {
        *why = std::to_string(t->width) + " x " + std::to_string(t->height) + " pixels, more than the picture uses";
        return false;
    }
    unsigned char* pixels = stbi_load_from_memory(data, size, &t->width, &t->height, &channels, 3);
    if (pixels == nullptr) {
        *why = stbi_failure_reason();
        return false;
    }
    t->rgb.assign(pixels, pixels + (size_t)t->width * (size_t)t->height * 3);
    stbi_image_free(pixels);
    return true;
}

// Reads each image once; says what drew the textured polygons.
Textures ReadTextures(const PictureModel& model, const PictureNotes& notes, std::string* drawnWith, bool* checkerDrawn,
                      bool* untexturedDrawn)
{
    Textures textures;
    std::map<std::string, Texture> read;
    std::vector<std::string> used, unreadable;
    bool checker = false, textured = false;
    bool untextured = false;
    for (const PicturePolygon& p : model) {
        untextured = untextured || p.texture < 0;
        if (p.texture < 0)
            continue;
        textured = true;
        if (textures.count(p.texture))
            continue;
        auto file = notes.textureImages.find(p.texture);
        if (file == notes.textureImages.end() || file->second.empty()) {
            checker = true;
            textures[p.texture] = Texture();
            continue;
        }
        auto it = read.find(file->second);
        if (it == read.end()) {
            Texture t;
            std::string why;
            if (ReadImage(file->second, &t, &why))
                used.push_back(FileName(file->second));
            else
                unreadable.push_back(FileName(file->second) + " cannot be read (" + why + ")");
            it = read.emplace(file->second, std::move(t)).first;
        }
        checker = checker || it->second.rgb.empty();
        textures[p.texture] = it->second;
    }
    std::string words;
    for (size_t i = 0; i < used.size(); ++i)
        words += (i ? ", " : "") + used[i];
    if (checker || !textured)
        words += words.empty() ? "a checker" : " and a checker";
    words += " through the u,v";
    for (const std::string& u : unreadable)
        words += "; " + u;
    *drawnWith = words;
    *checkerDrawn = checker;
    *untexturedDrawn = untextured;
    return textures;
}

// Lists only what the panels show.
void DrawLegend(Canvas& c, bool checker, bool untextured, const PanelMarks& marks, int selected)
{
    const int y = HEADER + PANEL + 8;
    int x = 28;
    if (marks.markers) {
        // Ringed, so that the white rim shows on the light background.
        const unsigned char ring[3] = {120, 120, 120};
        for (int dy = -6; dy <= 6; ++dy)
            for (int dx = -6; dx <= 6; ++dx)
                if (dx * dx + dy * dy <= 36)
                    c.Set(16 + dx, y + 8 + dy, ring);
        Marker(c, 16, y + 8, 0, 0, c.width, c.height);
        x = Text(c, 28, y + 2, "a selected vertex record (a face's corner)", c.width, INK);
    } else if (selected > 0) {
        x = Text(c, 10, y + 2, std::to_string(selected) + " selected vertex records, too many to mark", c.width, INK);
    }
    if (untextured) {
        x += 30;
        for (int dy = 0; dy < 14; ++dy)
            for (int dx = 0; dx < 20; ++dx)
                c.Set(x + dx, y + 1 + dy, UNTEXTURED);
        x = Text(c, x + 28, y + 2, "an untextured polygon", c.width, INK);
    }
    if (checker)
        x = Text(c, x + 30, y + 2, "checker: 8 squares a unit of u and of v", c.width, INK);
    if (!marks.edges)
        Text(c, x + 30, y + 2, "edges not drawn: the faces are too small", c.width, INK);
}

void WritePng(void* context, void* data, int size)
{
    ((std::string*)context)->append((const char*)data, (size_t)size);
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

PictureModel WithoutTextureCorrection(const PictureModel& before, const PictureModel& after)
{
    PictureModel m = after;
    for (size_t p = 0; p < m.size() && p < before.size(); ++p)
        for (size_t v = 0; v < m[p].vertices.size() && v < before[p].vertices.size(); ++v)
            m[p].vertices[v].texCoord = before[p].vertices[v].texCoord;
    return m;
}

bool WriteBeforeAfterPng(const std::string& path, const PictureModel& before, const PictureModel& after,
                         const PictureNotes& notes, std::string* drawnWith, std::string* error)
{
    OutputFile out;
    if (!OpenOutput(path, &out, error))
        return false;
    if (!WriteBeforeAfterPngTo(out.file, before, after, notes, drawnWith)) {
        DiscardOutput(&out);
        *error = path + ": the picture could not be encoded";
        return false;
    }
    return CommitOutput(&out, error);
}

bool WriteBeforeAfterPngTo(FILE* file, const PictureModel& before, const PictureModel& after,
                           const PictureNotes& notes, std::string* drawnWith)
{
    std::string png;
    if (!EncodeBeforeAfterPng(&png, before, after, notes, drawnWith))
        return false;
    std::fwrite(png.data(), 1, png.size(), file);  // a short write shows in ferror
    return true;
}

bool EncodeBeforeAfterPng(std::string* png, const PictureModel& before, const PictureModel& after,
                          const PictureNotes& notes, std::string* drawnWith)
{
    Canvas c;
    c.width = PICTURE_WIDTH;
    c.height = PICTURE_HEIGHT;
    c.rgb.assign((size_t)c.width * (size_t)c.height * 3, 250);
    c.depth.assign((size_t)c.width * (size_t)c.height, -std::numeric_limits<double>::infinity());
    const unsigned char divider[3] = {120, 120, 120};
    for (int panel = 1; panel < 3; ++panel)
        for (int y = 0; y < HEADER + PANEL; ++y)
            for (int x = panel * (PANEL + PICTURE_GAP) - PICTURE_GAP; x < panel * (PANEL + PICTURE_GAP); ++x)
                c.Set(x, y, divider);
    for (int x = 0; x < c.width; ++x)
        c.Set(x, HEADER + PANEL, divider);
    std::string drawn;
    bool checker = false, untextured = false;
    Textures textures = ReadTextures(before, notes, &drawn, &checker, &untextured);
    View view = ChooseView(before, after);
    // Edges where the faces are on average at least 4 by 4 pixels; markers
    // while they would cover at most about a tenth of a panel.
    double area = 0;
    int selected = 0;
    for (const PicturePolygon& p : before) {
        area += std::sqrt(Dot(AreaNormal(p), AreaNormal(p))) / 2;
        for (const PictureVertex& v : p.vertices)
            selected += v.selected;
    }
    PanelMarks marks;
    marks.edges = !before.empty() && area * view.scale * view.scale / (double)before.size() >= 16;
    marks.markers = selected <= PANEL * PANEL / 1000;
    DrawPanel(c, textures, view, before, nullptr, marks, 0, "before", "texture: " + drawn);
    DrawPanel(c, textures, view, after, nullptr, marks, PANEL + PICTURE_GAP, "after", notes.afterNote);
    DrawPanel(c, textures, view, after, &before, marks, 2 * (PANEL + PICTURE_GAP), "after, without texture correction",
              "the moved corners keep their old u,v");
    DrawLegend(c, checker, untextured, marks, selected);
    if (drawnWith != nullptr)
        *drawnWith = drawn;

    return stbi_write_png_to_func(WritePng, png, c.width, c.height, 3, c.rgb.data(), c.width * 3) != 0;
}
