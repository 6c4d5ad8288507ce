// rkhost's picture, read back as a person would see it: three panels of the
// promised size, the third showing what the texture correction saved, the
// material's image used where it can be read, and the model's up kept up.
#include "picture.h"
#include "test_folder.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* At(int x, int y) const { return &rgb[((size_t)y * (size_t)width + (size_t)x) * 3]; }
};

std::string TempPath(const std::string& name)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : test)
        if (c == '/')
            c = '_';
    return TestFolder(test) + name;
}

Image Read(const std::string& path)
{
    Image image;
    int channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 3);
    EXPECT_NE(pixels, nullptr) << path << ": " << stbi_failure_reason();
    if (pixels != nullptr) {
        image.rgb.assign(pixels, pixels + (size_t)image.width * (size_t)image.height * 3);
        stbi_image_free(pixels);
    }
    return image;
}

int PanelLeft(int panel) { return panel * (PICTURE_PANEL + PICTURE_GAP); }

bool Same(const Image& image, int panelA, int panelB, int x, int y)
{
    const unsigned char* a = image.At(PanelLeft(panelA) + x, y);
    const unsigned char* b = image.At(PanelLeft(panelB) + x, y);
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

PictureVertex At(double x, double y, double z, float u, float v, bool selected = false)
{
    return PictureVertex{Coord3d{x, y, z}, TexCoord{u, v}, selected};
}

// Unit quads on z = 0 whose u,v is (x/2, y/2): two that share the corner
// (1,1), and one at x 3..4 that nothing touches. After: that corner at
// (1.3, 0.6) with the u,v that the same mapping gives there.
PictureModel Strip(double cornerX, double cornerY)
{
    auto uv = [](double x, double y, bool moved = false) {
        return At(x, y, 0, (float)(x / 2), (float)(y / 2), moved);
    };
    PictureModel m(3);
    for (PicturePolygon& p : m)
        p.texture = 0;
    m[0].vertices = {uv(0, 0), uv(1, 0), uv(cornerX, cornerY), uv(0, 1)};
    m[1].vertices = {uv(1, 0), uv(2, 0), uv(2, 1), uv(cornerX, cornerY)};
    m[2].vertices = {uv(3, 0), uv(4, 0), uv(4, 1), uv(3, 1)};
    return m;
}

TEST(Picture, HasThreePanelsOfThePromisedSize)
{
    std::string path = TempPath("out.png"), error, drawn;
    ASSERT_TRUE(WriteBeforeAfterPng(path, Strip(1, 1), Strip(1.3, 0.6), PictureNotes{}, &drawn, &error)) << error;
    Image image = Read(path);
    EXPECT_EQ(image.width, 3 * PICTURE_PANEL + 2 * PICTURE_GAP);
    EXPECT_EQ(image.height, PICTURE_HEADER + PICTURE_PANEL + PICTURE_FOOTER);
    EXPECT_EQ(drawn, "a checker through the u,v");
    std::remove(path.c_str());
}

// The model spans x 0..4, framed in the middle of each panel: the moved
// quads lie left of 0.6 of the panel's width, the untouched quad right of it.
TEST(Picture, TheThirdPanelDiffersFromTheSecondWhereCornersMoved)
{
    std::string path = TempPath("out.png"), error, drawn;
    PictureModel before = Strip(1, 1), after = Strip(1.3, 0.6);
    ASSERT_TRUE(WriteBeforeAfterPng(path, before, after, PictureNotes{}, &drawn, &error)) << error;
    Image image = Read(path);
    ASSERT_EQ(image.width, PICTURE_WIDTH);
    const int split = PICTURE_PANEL * 6 / 10;
    int movedDiffer = 0, untouchedDiffer = 0, correctedDiffer = 0;
    for (int y = PICTURE_HEADER; y < PICTURE_HEADER + PICTURE_PANEL; ++y)
        for (int x = 0; x < PICTURE_PANEL; ++x) {
            bool differ = !Same(image, 1, 2, x, y);
            (x < split ? movedDiffer : untouchedDiffer) += differ;
            if (x >= split)
                correctedDiffer += !Same(image, 0, 1, x, y);
        }
    // The quads' corner moved by half a unit, about 45 pixels: the sliding
    // checker changes thousands of pixels.
    EXPECT_GT(movedDiffer, 2000);
    EXPECT_EQ(untouchedDiffer, 0);
    EXPECT_EQ(correctedDiffer, 0);
    std::remove(path.c_str());
}

TEST(Picture, TheThirdPanelKeepsTheOldTexCoordsAtTheNewPositions)
{
    PictureModel before = Strip(1, 1), after = Strip(1.3, 0.6);
    PictureModel uncorrected = WithoutTextureCorrection(before, after);
    ASSERT_EQ(uncorrected.size(), after.size());
    const PictureVertex& v = uncorrected[0].vertices[2];
    EXPECT_EQ(v.position.x, 1.3);
    EXPECT_EQ(v.position.y, 0.6);
    EXPECT_EQ(v.texCoord.u, 0.5f);
    EXPECT_EQ(v.texCoord.v, 0.5f);
}

// A 2x2 image, red and green on top, blue and white below, on one quad
// whose u,v is the unit square: each quarter of the quad shows its colour.
TEST(Picture, DrawsWithTheMaterialImage)
{
    const unsigned char texels[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    std::string imagePath = TempPath("tiny.png");
    ASSERT_NE(stbi_write_png(imagePath.c_str(), 2, 2, 3, texels, 6), 0);
    PictureModel model(1);
    model[0].texture = 5;
    model[0].vertices = {At(0, 0, 0, 0, 0), At(1, 0, 0, 1, 0), At(1, 1, 0, 1, 1), At(0, 1, 0, 0, 1)};
    PictureNotes notes;
    notes.textureImages[5] = imagePath;
    std::string path = TempPath("out.png"), error, drawn;
    ASSERT_TRUE(WriteBeforeAfterPng(path, model, model, notes, &drawn, &error)) << error;
    EXPECT_EQ(drawn, "tiny.png through the u,v");
    Image image = Read(path);
    ASSERT_EQ(image.width, PICTURE_WIDTH);
    // The quad spans 1/1.3 of the panel, centred: its quarters' centres lie
    // at a quarter of that either side of the middle.
    const int middle = PICTURE_PANEL / 2, quarter = (int)(PICTURE_PANEL / 1.3 / 4);
    const struct {
        int dx, dy;
        unsigned char rgb[3];
    } quarters[] = {{-1, -1, {255, 0, 0}}, {1, -1, {0, 255, 0}}, {-1, 1, {0, 0, 255}}, {1, 1, {255, 255, 255}}};
    for (const auto& q : quarters) {
        const unsigned char* p = image.At(middle + q.dx * quarter, PICTURE_HEADER + middle + q.dy * quarter);
        EXPECT_EQ(std::vector<int>(p, p + 3), std::vector<int>(q.rgb, q.rgb + 3))
            << "the quarter at " << q.dx << ", " << q.dy;
    }
    std::remove(path.c_str());
    std::remove(imagePath.c_str());
}

TEST(Picture, FallsBackToTheCheckerWhenTheImageCannotBeRead)
{
    std::string imagePath = TempPath("not_an_image.png");
    FILE* f = std::fopen(imagePath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a picture\n", f);
    std::fclose(f);
    PictureModel model = Strip(1, 1);
    PictureNotes notes;
    notes.textureImages[0] = imagePath;
    std::string path = TempPath("out.png"), error, drawn;
    ASSERT_TRUE(WriteBeforeAfterPng(path, model, model, notes, &drawn, &error)) << error;
    EXPECT_EQ(drawn.rfind("a checker through the u,v; not_an_image.png", 0), 0u) << drawn;
    EXPECT_NE(drawn.find("not_an_image.png cannot be read"), std::string::npos) << drawn;
    std::remove(path.c_str());
    std::remove(imagePath.c_str());
}

// Where the marked corners of one polygon land in the first panel.
struct UpCase {
    const char* name;
    std::vector<PictureVertex> corners;
    // Where the marked corners must appear from the panel's middle: -1 up
    // or left, +1 down or right, 0 in the middle.
    int across, down;
};

void PrintTo(const UpCase& c, std::ostream* os) { *os << c.name; }

class PictureView : public ::testing::TestWithParam<UpCase> {};

TEST_P(PictureView, KeepsTheModelsUp)
{
    const UpCase& c = GetParam();
    PictureModel model(1);
    model[0].texture = -1;
    model[0].vertices = c.corners;
    std::string path = TempPath("out.png"), error, drawn;
    ASSERT_TRUE(WriteBeforeAfterPng(path, model, model, PictureNotes{}, &drawn, &error)) << error;
    Image image = Read(path);
    ASSERT_EQ(image.width, PICTURE_WIDTH);
    double sumX = 0, sumY = 0;
    int marked = 0;
    for (int y = PICTURE_HEADER; y < PICTURE_HEADER + PICTURE_PANEL; ++y)
        for (int x = 0; x < PICTURE_PANEL; ++x) {
            const unsigned char* p = image.At(x, y);
            if (p[0] == 215 && p[1] == 25 && p[2] == 30) {
                sumX += x;
                sumY += y - PICTURE_HEADER;
                ++marked;
            }
        }
    ASSERT_GT(marked, 0);
    const double middle = PICTURE_PANEL / 2.0;
    double across = sumX / marked - middle, down = sumY / marked - middle;
    auto side = [](double offset) { return offset < -100 ? -1 : offset > 100 ? 1 : std::fabs(offset) < 20 ? 0 : 99; };
    EXPECT_EQ(side(across), c.across) << "the marked corners are " << across << " pixels right of the middle";
    EXPECT_EQ(side(down), c.down) << "the marked corners are " << down << " pixels below the middle";
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Picture, PictureView,
    ::testing::Values(
        // A wall facing +z: its top (y = 1) at the top, +x to the right.
        UpCase{"wall_top", {At(0, 0, 0, 0, 0), At(1, 0, 0, 0, 0), At(1, 1, 0, 0, 0, true), At(0, 1, 0, 0, 0, true)}, 0, -1},
        UpCase{"wall_right", {At(0, 0, 0, 0, 0), At(1, 0, 0, 0, 0, true), At(1, 1, 0, 0, 0, true), At(0, 1, 0, 0, 0)}, 1, 0},
        // A roof facing up and to -x, its ridge at y = 1: the ridge on top.
        UpCase{"roof_ridge",
               {At(0, 0, 0, 0, 0), At(0, 0, 1, 0, 0), At(1, 1, 1, 0, 0, true), At(1, 1, 0, 0, 0, true)}, 0, -1},
        // A floor seen from above: its far side (-z) at the top.
        UpCase{"floor_far_side",
               {At(0, 0, 0, 0, 0, true), At(0, 0, 1, 0, 0), At(1, 0, 1, 0, 0), At(1, 0, 0, 0, 0, true)}, 0, -1}),
    [](const ::testing::TestParamInfo<UpCase>& info) { return std::string(info.param.name); });

// Faces smaller than a pixel, all selected: the panel shows the checker's
// cells, light and dark, not the background, nor edges or markers over
// everything.
TEST(Picture, FacesSmallerThanAPixelShowTheirTexture)
{
    const int n = 600;
    PictureModel m;
    m.reserve((size_t)n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            auto corner = [&](int i, int j) {
                return At(i, j, 0, (float)i / n, (float)j / n, true);
            };
            m.push_back(PicturePolygon{0, {corner(x, y), corner(x + 1, y), corner(x + 1, y + 1), corner(x, y + 1)}});
        }
    const std::string path = TempPath("tiny.png");
    std::string drawn, error;
    ASSERT_TRUE(WriteBeforeAfterPng(path, m, m, PictureNotes{}, &drawn, &error)) << error;
    Image image = Read(path);
    ASSERT_EQ(image.width, PICTURE_WIDTH);
    // Across the middle row of the first panel: the checker's 8 cells, each
    // light or dark, with no background pixel inside the model.
    const int y = PICTURE_HEADER + PICTURE_PANEL / 2;
    int background = 0, changes = 0;
    bool wasLight = false;
    for (int x = PICTURE_PANEL / 2 - 150; x < PICTURE_PANEL / 2 + 150; ++x) {
        const unsigned char* p = image.At(x, y);
        background += p[0] == 250 && p[1] == 250 && p[2] == 250;
        const bool light = p[0] > 150;
        changes += x > PICTURE_PANEL / 2 - 150 && light != wasLight;
        wasLight = light;
    }
    EXPECT_EQ(background, 0);
    EXPECT_GE(changes, 4);
    EXPECT_LE(changes, 12);

    // Scattered faces, each smaller than a pixel and apart from the others:
    // every one is drawn, as a pixel of its own.
    const int k = 100;
    PictureModel apart;
    for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x)
            apart.push_back(PicturePolygon{-1, {At(x, y, 0, 0, 0), At(x + 0.3, y, 0, 0, 0), At(x, y + 0.3, 0, 0, 0)}});
    ASSERT_TRUE(WriteBeforeAfterPng(path, apart, apart, PictureNotes{}, &drawn, &error)) << error;
    image = Read(path);
    int drawnPixels = 0;
    for (int py = PICTURE_HEADER; py < PICTURE_HEADER + PICTURE_PANEL; ++py)
        for (int px = 0; px < PICTURE_PANEL; ++px)
            drawnPixels += image.At(px, py)[0] != 250;
    EXPECT_GE(drawnPixels, k * k * 95 / 100);
    std::remove(path.c_str());
}

// A disc of 60,000 corners, one polygon: its fan's long thin triangles
// fill the disc, every pixel well inside it drawn, none well outside.
TEST(Picture, FaceOfManyCornersFillsItsOutline)
{
    const int n = 60000;
    PicturePolygon disc{-1, {}};
    for (int i = 0; i < n; ++i) {
        const double a = 2 * 3.14159265358979323846 * i / n;
        disc.vertices.push_back(At(std::cos(a), std::sin(a), 0, 0, 0));
    }
    const PictureModel m = {disc};
    const std::string path = TempPath("disc.png");
    std::string drawn, error;
    ASSERT_TRUE(WriteBeforeAfterPng(path, m, m, PictureNotes{}, &drawn, &error)) << error;
    Image image = Read(path);
    ASSERT_EQ(image.width, PICTURE_WIDTH);
    // The disc spans 2 / 1.3 of the panel's width around its middle.
    const double cx = PICTURE_PANEL / 2.0, cy = PICTURE_HEADER + PICTURE_PANEL / 2.0, r = PICTURE_PANEL / 2.0 / 1.3;
    int wrongInside = 0, wrongOutside = 0, inside = 0;
    for (int y = PICTURE_HEADER; y < PICTURE_HEADER + PICTURE_PANEL; ++y)
        for (int x = 0; x < PICTURE_PANEL; ++x) {
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            const bool background = image.At(x, y)[0] == 250;
            if (d < r - 2) {
                ++inside;
                wrongInside += background;
            } else if (d > r + 2) {
                wrongOutside += !background;
            }
        }
    EXPECT_GT(inside, 100000);
    EXPECT_EQ(wrongInside, 0);
    EXPECT_EQ(wrongOutside, 0);
    std::remove(path.c_str());
}

// The third panel's note, from what the run moved: the model has no u,v,
// no textured corner moved, or some did.
TEST(Picture, TheThirdPanelSaysWhenItShowsNothingNew)
{
    PictureModel untextured = Strip(1, 1), untexturedMoved = Strip(1.3, 0.6);
    for (PictureModel* m : {&untextured, &untexturedMoved})
        for (PicturePolygon& p : *m)
            p.texture = -1;
    struct Pair {
        const PictureModel* before;
        const PictureModel* after;
    };
    const PictureModel still = Strip(1, 1), moved = Strip(1.3, 0.6);
    const struct {
        Pair pair;
        Correction expected;
    } cases[] = {
        {{&untextured, &untexturedMoved}, Correction::NoTexCoords},
        {{&still, &still}, Correction::NoTexturedCornerMoved},
        {{&still, &moved}, Correction::Shown},
    };
    for (const auto& c : cases) {
        // A source over the two copies, each polygon of four corners.
        PictureSource s;
        s.data = &c.pair;
        s.polygons = c.pair.after->size();
        s.texture = [](const void* d, size_t p) { return (*((const Pair*)d)->after)[p].texture; };
        s.first = [](const void*, size_t p) { return p * 4; };
        s.count = [](const void*, size_t) { return (size_t)4; };
        s.selected = [](const void*, size_t) { return false; };
        s.corner = [](const void* d, size_t corner, bool after, Coord3d* position, TexCoord* texCoord) {
            const Pair& pair = *(const Pair*)d;
            const PictureVertex& v = (*(after ? pair.after : pair.before))[corner / 4].vertices[corner % 4];
            *position = v.position;
            *texCoord = v.texCoord;
        };
        EXPECT_EQ(CorrectionOf(s), c.expected);
    }
    EXPECT_STRNE(CorrectionNote(Correction::NoTexCoords), CorrectionNote(Correction::Shown));
    EXPECT_STRNE(CorrectionNote(Correction::NoTexturedCornerMoved), CorrectionNote(Correction::Shown));
}

// Captions: on as many lines as they are given, each broken at a word and
// fitting its width; what does not fit ends, at a word, in "...".
TEST(Picture, CaptionsBreakAtWordsAndFit)
{
    const std::string text = "status: 500500 vertices moved to their average, Steps: undo, redo, undo";
    const std::vector<std::string> words = {"status:", "500500", "vertices", "moved", "to", "their",
                                            "average,", "Steps:", "undo,", "redo,", "undo"};
    const struct {
        int width, lines;
        bool cut;
    } cases[] = {{4000, 1, false}, {300, 3, false}, {300, 2, true}, {200, 1, true}, {100, 4, true}, {20, 2, true}};
    for (const auto& c : cases) {
        const std::vector<std::string> lines = CaptionLines(text, c.width, c.lines);
        EXPECT_LE((int)lines.size(), c.lines) << c.width;
        size_t w = 0;
        bool cut = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Each line fits by itself, and is whole words of the text, in order.
            EXPECT_EQ(CaptionLines(lines[i], c.width, 1), std::vector<std::string>{lines[i]}) << lines[i];
            std::string line = lines[i];
            if (line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0) {
                EXPECT_EQ(i + 1, lines.size()) << line;
                line.erase(line.size() - 3);
                cut = true;
            }
            for (size_t at = 0; at < line.size();) {
                const size_t space = line.find(' ', at);
                const std::string word = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
                ASSERT_LT(w, words.size()) << line;
                EXPECT_EQ(word, words[w++]) << c.width << ": " << lines[i];
                at = space == std::string::npos ? line.size() : space + 1;
            }
        }
        EXPECT_EQ(cut || lines.empty(), c.cut) << c.width;
        if (!c.cut) {
            EXPECT_EQ(w, words.size()) << c.width;
        }
    }
    EXPECT_EQ(CaptionLines(text, 4000, 1), std::vector<std::string>{text});
}

} // namespace
