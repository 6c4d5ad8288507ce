// A small software renderer: orthographic, z-buffered, affine u,v across
// each triangle of a polygon's fan (exact for an orthographic view).
#include "picture.h"
#include "input_file.h"
#include "obj_text.h"
#include "output_file.h"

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

// A state of the source: before, after, or the after positions with the
// before u,v (the third panel's, what the tool would have left without its
// texture correction).
enum State { BEFORE, AFTER, AFTER_OLD_UV };

void ReadCorner(const PictureSource& s, size_t c, State state, Coord3d* p, TexCoord* t)
{
    s.corner(s.data, c, state != BEFORE, p, t);
    if (state == AFTER_OLD_UV) {
        Coord3d ignored;
        s.corner(s.data, c, false, &ignored, t);
    }
}

// One polygon's corners in a state, read once into a buffer kept from one
// polygon to the next, so that a polygon of any size costs its corners.
struct PolygonCorners {
    std::vector<Coord3d> positions;
    std::vector<TexCoord> texCoords;
    void Read(const PictureSource& s, size_t polygon, State state)
    {
        const size_t first = s.first(s.data, polygon), count = s.count(s.data, polygon);
        positions.resize(count);
        texCoords.resize(count);
        for (size_t i = 0; i < count; ++i)
            ReadCorner(s, first + i, state, &positions[i], &texCoords[i]);
    }
};

// Newell's normal, its length twice the polygon's area.
V3 AreaNormal(const std::vector<Coord3d>& corners)
{
    V3 n = {0, 0, 0};
    for (size_t i = 0; i < corners.size(); ++i) {
        V3 a = Of(corners[i]), b = Of(corners[i + 1 < corners.size() ? i + 1 : 0]);
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    return n;
}

bool HasSelection(const PictureSource& s, size_t polygon)
{
    const size_t first = s.first(s.data, polygon), count = s.count(s.data, polygon);
    for (size_t c = first; c < first + count; ++c)
        if (s.selected(s.data, c))
            return true;
    return false;
}

struct View {
    V3 right, up, toward;  // toward the viewer
    double x0, y0, scale;  // model to pixels
};

// What one pass over the source before drawing tells: the polygons that
// hold the selection, their mean normal, the model's area and the
// selected corners.
struct Survey {
    std::vector<bool> framed;  // by polygon: framed by the view
    V3 normal = {0, 0, 0};
    double area = 0;
    int selected = 0;
};

Survey SurveyOf(const PictureSource& s)
{
    Survey survey;
    survey.framed.assign(s.polygons, false);
    bool anySelected = false;
    for (size_t p = 0; p < s.polygons; ++p) {
        survey.framed[p] = HasSelection(s, p);
        anySelected = anySelected || survey.framed[p];
    }
    if (!anySelected)
        survey.framed.assign(s.polygons, true);
    PolygonCorners corners;
    for (size_t p = 0; p < s.polygons; ++p) {
        corners.Read(s, p, BEFORE);
        const V3 a = AreaNormal(corners.positions);
        survey.area += std::sqrt(Dot(a, a)) / 2;
        if (survey.framed[p])
            survey.normal = {survey.normal.x + a.x, survey.normal.y + a.y, survey.normal.z + a.z};
        const size_t first = s.first(s.data, p), count = s.count(s.data, p);
        for (size_t c = first; c < first + count; ++c)
            survey.selected += s.selected(s.data, c);
    }
    return survey;
}

View ChooseView(const PictureSource& s, const Survey& survey)
{
    // Look along the mean normal of the polygons that hold the selection.
    const V3 n = survey.normal;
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
    for (size_t p = 0; p < s.polygons; ++p) {
        if (!survey.framed[p])
            continue;
        const size_t first = s.first(s.data, p), count = s.count(s.data, p);
        for (size_t c = first; c < first + count; ++c)
            for (bool after : {false, true}) {
                Coord3d position;
                TexCoord ignored;
                s.corner(s.data, c, after, &position, &ignored);
                double a = Dot(Of(position), v.right), b = Dot(Of(position), v.up);
                lo[0] = std::min(lo[0], a);
                hi[0] = std::max(hi[0], a);
                lo[1] = std::min(lo[1], b);
                hi[1] = std::max(hi[1], b);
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

Projected Project(const View& view, const Coord3d& position, const TexCoord& texCoord, int left)
{
    V3 p = Of(position);
    return {left + (Dot(p, view.right) - view.x0) * view.scale, HEADER + (view.y0 - Dot(p, view.up)) * view.scale,
            Dot(p, view.toward), texCoord.u, texCoord.v};
}

const unsigned char UNTEXTURED[3] = {150, 150, 165};

// How a polygon is filled: untextured, its image, or a checker of its hue.
struct Fill {
    int32_t texture;
    const Texture* image;  // null for the checker
};

Fill FillOf(const Textures& textures, int32_t texture)
{
    auto image = textures.find(texture);
    return Fill{texture, image != textures.end() && !image->second.rgb.empty() ? &image->second : nullptr};
}

void TextureColour(const Fill& fill, double u, double v, double shade, unsigned char out[3])
{
    static const unsigned char hues[4][3] = {{235, 180, 60}, {90, 170, 230}, {120, 200, 110}, {220, 120, 190}};
    if (fill.texture < 0) {
        for (int k = 0; k < 3; ++k)
            out[k] = (unsigned char)(UNTEXTURED[k] * shade);
        return;
    }
    if (fill.image != nullptr) {
        // Repeated; v runs up the image, whose first row is its top.
        const Texture& t = *fill.image;
        double fu = u - std::floor(u), fv = v - std::floor(v);
        int x = std::min(t.width - 1, std::max(0, (int)(fu * t.width)));
        int y = std::min(t.height - 1, std::max(0, (int)((1 - fv) * t.height)));
        const unsigned char* texel = &t.rgb[((size_t)y * (size_t)t.width + (size_t)x) * 3];
        for (int k = 0; k < 3; ++k)
            out[k] = (unsigned char)(texel[k] * shade);
        return;
    }
    const unsigned char* hue = hues[fill.texture % 4];
    bool light = (((long)std::floor(u * 8) + (long)std::floor(v * 8)) & 1) == 0;
    double f = (light ? 1.0 : 0.35) * shade;
    for (int k = 0; k < 3; ++k)
        out[k] = (unsigned char)std::min(255.0, hue[k] * f + (light ? 20 : 0));
}

void FillTriangle(Canvas& c, const Fill& fill, const Projected& a, const Projected& b, const Projected& d,
                  double shade, int left)
{
    double area = (b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x);
    if (std::fabs(area) < 1e-12)
        return;
    // A triangle smaller than a pixel may cover no pixel's centre: it is
    // drawn as the pixel its centre falls in, in the colour it averages to
    // (its centre's), so that a model of tiny faces is not lost. A long
    // thin one is not small: it is filled, as its neighbours are.
    const double wide = std::max({a.x, b.x, d.x}) - std::min({a.x, b.x, d.x});
    const double high = std::max({a.y, b.y, d.y}) - std::min({a.y, b.y, d.y});
    if (std::fabs(area) < 2 && wide < 2 && high < 2) {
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
        TextureColour(fill, (a.u + b.u + d.u) / 3, (a.v + b.v + d.v) / 3, shade, colour);
        c.Set(x, y, colour);
        return;
    }
    int minX = std::max(left, (int)std::floor(std::min({a.x, b.x, d.x})));
    int maxX = std::min(left + PANEL - 1, (int)std::ceil(std::max({a.x, b.x, d.x})));
    int minY = std::max(HEADER, (int)std::floor(std::min({a.y, b.y, d.y})));
    int maxY = std::min(HEADER + PANEL - 1, (int)std::ceil(std::max({a.y, b.y, d.y})));
    for (int y = minY; y <= maxY; ++y) {
        const double py = y + 0.5;
        // The row's span inside the triangle, from its three edges, so that a
        // long thin triangle costs the pixels it covers, not its box.
        double from = minX, to = maxX + 1;
        const Projected* ends[3][2] = {{&b, &d}, {&d, &a}, {&a, &b}};
        for (const auto& e : ends) {
            // The edge's weight, linear in px: k + m * px, kept >= 0.
            const double m = (e[0]->y - e[1]->y) / area;
            const double k = ((e[0]->x) * (e[1]->y - py) - (e[0]->y - py) * (e[1]->x)) / area;
            if (m > 0)
                from = std::max(from, -k / m - 1);
            else if (m < 0)
                to = std::min(to, -k / m + 1);
            else if (k < 0)
                to = from - 1;
        }
        const int x0 = std::max(minX, (int)std::floor(std::min(from, maxX + 1.0)));
        const int x1 = std::min(maxX, (int)std::ceil(std::max(to, minX - 1.0)));
        for (int x = x0; x <= x1; ++x) {
            double px = x + 0.5;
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
            TextureColour(fill, w0 * a.u + w1 * b.u + w2 * d.u, w0 * a.v + w1 * b.v + w2 * d.v, shade, colour);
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

int TextWidth(const std::string& text)
{
    return 2 * stb_easy_font_width(const_cast<char*>(text.c_str()));
}

// Text at twice stb_easy_font's size, on one line that fits before right
// (CaptionLines shortens it); returns where it ends.
int Text(Canvas& c, int x, int y, const std::string& text, int right, const unsigned char ink[3])
{
    thread_local char buffer[60000];  // the panels may be drawn at once
    const int zoom = 2;
    const std::vector<std::string> lines = CaptionLines(text, right - x, 1);
    const std::string shown = lines.empty() ? std::string() : lines[0];
    int quads = stb_easy_font_print(0, 0, const_cast<char*>(shown.c_str()), nullptr, buffer, sizeof buffer);
    for (int q = 0; q < quads; ++q) {
        const float* v = (const float*)(buffer + q * 64);
        int x0 = (int)v[0], y0 = (int)v[1], x1 = (int)v[8], y1 = (int)v[9];
        for (int py = y0 * zoom; py < y1 * zoom; ++py)
            for (int px = x0 * zoom; px < x1 * zoom; ++px)
                c.Set(x + px, y + py, ink);
    }
    return x + TextWidth(shown);
}

const unsigned char INK[3] = {30, 30, 30};
const unsigned char GREY_INK[3] = {95, 95, 95};

// What every panel shows besides the polygons, decided once for all three.
struct PanelMarks {
    bool edges;    // polygon edges: not when the faces are too small to see them
    bool markers;  // the selected vertex records: not when they would hide the model
};

// The source's polygons in one state; a caption, and under it a note of
// up to two lines.
void DrawPanel(Canvas& c, const Textures& textures, const View& view, const PictureSource& s, State state,
               const PanelMarks& marks, int left, const std::string& caption, const std::string& note)
{
    PolygonCorners corners;
    std::vector<Projected> q;
    std::vector<std::pair<size_t, size_t>> chains;
    const unsigned char edge[3] = {40, 40, 40};
    int32_t lastTexture = 0;
    Fill fill = FillOf(textures, lastTexture);
    for (size_t p = 0; p < s.polygons; ++p) {
        corners.Read(s, p, state);
        const size_t n = corners.positions.size();
        if (n < 3)
            continue;
        const int32_t texture = s.texture(s.data, p);
        if (p == 0 || texture != lastTexture)
            fill = FillOf(textures, lastTexture = texture);
        double shade = 0.55 + 0.45 * std::fabs(Dot(Normalised(AreaNormal(corners.positions)), view.toward));
        q.resize(n);
        for (size_t i = 0; i < n; ++i)
            q[i] = Project(view, corners.positions[i], corners.texCoords[i], left);
        if (n <= 64) {
            for (size_t i = 1; i + 1 < n; ++i)
                FillTriangle(c, fill, q[0], q[i], q[i + 1], shade, left);
            continue;
        }
        // Many corners: not a fan, whose every triangle would reach across
        // the polygon, but halves of halves, whose triangles shrink with
        // the chains they close, so that the rows drawn stay near the
        // polygon's own.
        chains.assign(1, std::make_pair((size_t)0, n - 1));
        while (!chains.empty()) {
            const auto chain = chains.back();
            chains.pop_back();
            if (chain.second - chain.first < 2)
                continue;
            const size_t m = chain.first + (chain.second - chain.first) / 2;
            FillTriangle(c, fill, q[chain.first], q[m], q[chain.second], shade, left);
            chains.emplace_back(chain.first, m);
            chains.emplace_back(m, chain.second);
        }
    }
    // Edges over every polygon, then markers over every edge.
    for (size_t p = 0; p < s.polygons && marks.edges; ++p) {
        corners.Read(s, p, state);
        const size_t n = corners.positions.size();
        for (size_t i = 0; i < n; ++i) {
            const size_t j = i + 1 < n ? i + 1 : 0;
            Projected a = Project(view, corners.positions[i], corners.texCoords[i], left);
            Projected b = Project(view, corners.positions[j], corners.texCoords[j], left);
            Line(c, a.x, a.y, b.x, b.y, edge, left);
        }
    }
    for (size_t p = 0; p < s.polygons && marks.markers; ++p) {
        const size_t first = s.first(s.data, p), count = s.count(s.data, p);
        for (size_t corner = first; corner < first + count; ++corner) {
            if (!s.selected(s.data, corner))
                continue;
            Coord3d position;
            TexCoord texCoord;
            ReadCorner(s, corner, state, &position, &texCoord);
            Projected a = Project(view, position, texCoord, left);
            Marker(c, a.x, a.y, left, HEADER, left + PANEL, HEADER + PANEL);
        }
    }
    Text(c, left + 10, 4, caption, left + PANEL, INK);
    const std::vector<std::string> lines = CaptionLines(note, PANEL - 10, 2);
    for (size_t i = 0; i < lines.size(); ++i)
        Text(c, left + 10, 22 + 14 * (int)i, lines[i], left + PANEL, GREY_INK);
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
Textures ReadTextures(const PictureSource& s, const PictureNotes& notes, std::string* drawnWith, bool* checkerDrawn,
                      bool* untexturedDrawn)
{
    Textures textures;
    std::map<std::string, Texture> read;
    std::vector<std::string> used, unreadable;
    bool checker = false, textured = false;
    bool untextured = false;
    for (size_t polygon = 0; polygon < s.polygons; ++polygon) {
        const int32_t texture = s.texture(s.data, polygon);
        untextured = untextured || texture < 0;
        if (texture < 0)
            continue;
        textured = true;
        if (textures.count(texture))
            continue;
        auto file = notes.textureImages.find(texture);
        if (file == notes.textureImages.end() || file->second.empty()) {
            checker = true;
            textures[texture] = Texture();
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
        textures[texture] = it->second;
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

namespace {

// Two copies of a model as a source: the after copy's polygons, each
// corner's before state from the before copy where it has that corner.
struct PairSource {
    const PictureModel* before;
    const PictureModel* after;
    std::vector<size_t> first;  // by polygon, then the end
    std::vector<std::pair<uint32_t, uint32_t>> at;  // by corner: its polygon and place
};

const PictureVertex& PairVertex(const PairSource& pair, size_t corner, bool after)
{
    const auto& at = pair.at[corner];
    const PictureModel& m = after ? *pair.after : *pair.before;
    if (at.first < m.size() && at.second < m[at.first].vertices.size())
        return m[at.first].vertices[at.second];
    return (*pair.after)[at.first].vertices[at.second];
}

PictureSource SourceOfPair(PairSource* pair, const PictureModel& before, const PictureModel& after)
{
    pair->before = &before;
    pair->after = &after;
    pair->first.assign(1, 0);
    for (size_t p = 0; p < after.size(); ++p) {
        for (size_t i = 0; i < after[p].vertices.size(); ++i)
            pair->at.emplace_back((uint32_t)p, (uint32_t)i);
        pair->first.push_back(pair->at.size());
    }
    PictureSource s;
    s.data = pair;
    s.polygons = after.size();
    s.texture = [](const void* d, size_t p) { return (*((const PairSource*)d)->after)[p].texture; };
    s.first = [](const void* d, size_t p) { return ((const PairSource*)d)->first[p]; };
    s.count = [](const void* d, size_t p) {
        const PairSource& pair = *(const PairSource*)d;
        return pair.first[p + 1] - pair.first[p];
    };
    s.selected = [](const void* d, size_t c) { return PairVertex(*(const PairSource*)d, c, false).selected; };
    s.corner = [](const void* d, size_t c, bool after, Coord3d* position, TexCoord* texCoord) {
        const PictureVertex& v = PairVertex(*(const PairSource*)d, c, after);
        *position = v.position;
        *texCoord = v.texCoord;
    };
    return s;
}

} // namespace

bool EncodeBeforeAfterPng(std::string* png, const PictureModel& before, const PictureModel& after,
                          const PictureNotes& notes, std::string* drawnWith)
{
    PairSource pair;
    return EncodeSourcePng(png, SourceOfPair(&pair, before, after), notes, drawnWith);
}

Correction CorrectionOf(const PictureSource& s)
{
    bool textured = false;
    for (size_t p = 0; p < s.polygons; ++p) {
        if (s.texture(s.data, p) < 0)
            continue;
        textured = true;
        const size_t first = s.first(s.data, p), count = s.count(s.data, p);
        for (size_t c = first; c < first + count; ++c) {
            Coord3d was, now;
            TexCoord wasUv, nowUv;
            s.corner(s.data, c, false, &was, &wasUv);
            s.corner(s.data, c, true, &now, &nowUv);
            if (was.x != now.x || was.y != now.y || was.z != now.z)
                return Correction::Shown;
        }
    }
    return textured ? Correction::NoTexturedCornerMoved : Correction::NoTexCoords;
}

const char* CorrectionNote(Correction c)
{
    switch (c) {
    case Correction::NoTexCoords: return "the model has no u,v: nothing to correct, the same as after";
    case Correction::NoTexturedCornerMoved: return "no textured corner moved: nothing to correct, the same as after";
    default: return "the moved corners keep their old u,v";
    }
}

std::vector<std::string> CaptionLines(const std::string& text, int width, int lines)
{
    std::vector<std::string> out;
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
        const size_t space = text.find(' ', at);
        const size_t end = space == std::string::npos ? text.size() : space;
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    size_t w = 0;
    while (w < words.size() && (int)out.size() < lines) {
        std::string line;
        size_t taken = w;
        while (taken < words.size() && TextWidth(line.empty() ? words[taken] : line + " " + words[taken]) <= width) {
            line = line.empty() ? words[taken] : line + " " + words[taken];
            ++taken;
        }
        const bool last = (int)out.size() + 1 == lines;
        if (taken == w && !last) {
            // A word wider than a line: it starts the last line, shortened.
            lines = (int)out.size() + 1;
            continue;
        }
        if (last && taken < words.size()) {
            // What does not fit ends at a word, in "...".
            while (true) {
                const std::string shown = line.empty() ? "..." : line + "...";
                if (TextWidth(shown) <= width || line.empty()) {
                    line = TextWidth(shown) <= width ? shown : std::string();
                    break;
                }
                const size_t space = line.find_last_of(' ');
                line = space == std::string::npos ? std::string() : line.substr(0, space);
            }
        }
        if (!line.empty())
            out.push_back(line);
        w = taken;
        if (last)
            break;
    }
    return out;
}

bool EncodeSourcePng(std::string* png, const PictureSource& source, const PictureNotes& notes, std::string* drawnWith)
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
    Textures textures = ReadTextures(source, notes, &drawn, &checker, &untextured);
    const Survey survey = SurveyOf(source);
    View view = ChooseView(source, survey);
    // Edges where the faces are on average at least 4 by 4 pixels; markers
    // while they would cover at most about a tenth of a panel.
    PanelMarks marks;
    marks.edges = source.polygons > 0 && survey.area * view.scale * view.scale / (double)source.polygons >= 16;
    marks.markers = survey.selected <= PANEL * PANEL / 1000;
    // The panels touch pixels of their own only: on a large model each is
    // drawn by a thread of its own.
    const char* const captions[3] = {"before", "after", "after, without texture correction"};
    const std::string panelNotes[3] = {"texture: " + drawn, notes.afterNote, CorrectionNote(CorrectionOf(source))};
    InParts(3, source.polygons >= ((size_t)1 << 16) ? WorkThreads(3, 1) : 1, [&](unsigned, size_t first, size_t last) {
        for (size_t panel = first; panel < last; ++panel)
            DrawPanel(c, textures, view, source, (State)panel, marks, (int)panel * (PANEL + PICTURE_GAP),
                      captions[panel], panelNotes[panel]);
    });
    DrawLegend(c, checker, untextured, marks, survey.selected);
    if (drawnWith != nullptr)
        *drawnWith = drawn;

    return stbi_write_png_to_func(WritePng, png, c.width, c.height, 3, c.rgb.data(), c.width * 3) != 0;
}
