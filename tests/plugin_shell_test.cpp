// The plug-in shell: identification, start-up, registration and shut-down.
#include "test_support.h"

#include <cstring>
#include <vector>

namespace {

// Drives the average_vertices module through the test host's rks calls and judges it by what the
// host recorded: exported strings, the order of host calls, registered tools, loaded resources and
// icon pixels. SetUp stops after the load, so a test that needs a registered tool calls
// rksInitPlugin itself. SetUp also clears the counts and switches the trace on, so the trace
// begins with the test's own calls.
class ShellTest : public StandinTest {
protected:
    void SetUp() override
    {
        StandinTest::SetUp();
        char error[512] = "";
        plugin = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
        // A fatal failure in SetUp keeps the test body from running, so the tests use plugin
        // without a null check.
        ASSERT_NE(plugin, nullptr) << error;
        rksResetCallCounts();
        rksSetCallTrace(1);
    }
    PluginHandle plugin = nullptr;
};

TEST_F(ShellTest, IdentifiesItselfByItsFourExportedStrings)
{
    // The strings are read without rksInitPlugin, so they must be in place once the module is
    // loaded.
    EXPECT_STREQ(rksPluginString(plugin, RKS_VENDOR), "Rakvel, Inc.");
    EXPECT_STREQ(rksPluginString(plugin, RKS_ID_STRING), "Average Vertices");
    EXPECT_STREQ(rksPluginString(plugin, RKS_VERSION), "3.2.0");
    const char* uuid = rksPluginString(plugin, RKS_UUID_STRING);
    // Fatal because the loop indexes up to 35. The dashes at 8, 13, 18 and 23 split the digits
    // 8-4-4-4-12, and an upper-case digit fails.
    ASSERT_EQ(std::strlen(uuid), 36u);
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(uuid[i], '-');
        else
            EXPECT_TRUE(std::strchr("0123456789abcdef", uuid[i]) != nullptr) << uuid;
    }
}

TEST_F(ShellTest, ARefusedVersionMakesNoFurtherCall)
{
    rksSetVersionRefused(1);
    EXPECT_EQ(rksInitPlugin(plugin), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_PLUGIN_IS_VERSION_VALID), 1);
    EXPECT_EQ(rksCallTraceLength(), 1) << "rkpInit went on after the refusal";
    EXPECT_EQ(rksToolCount(plugin), 0);
    EXPECT_EQ(rksLoadedResourceCount(plugin), 0);
    EXPECT_EQ(rksPluginHelpFile(plugin), nullptr);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

TEST_F(ShellTest, InitRegistersOneToolWithItsFiveTagsInOrder)
{
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    const int expected[] = {RKS_CALL_PLUGIN_IS_VERSION_VALID, RKS_CALL_GET_MODULE_HANDLE,
                            RKS_CALL_LOAD_RESOURCE,          RKS_CALL_REGISTER_HELP_FILE,
                            RKS_CALL_RESOURCE_GET_PIXMAP,     RKS_CALL_REGISTER_EDITOR};
    // Fatal, so that the loop does not read past the end of a shorter trace.
    ASSERT_EQ(rksCallTraceLength(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rksCallTraceAt(i), expected[i]) << "call " << i;

    EXPECT_STREQ(rksPluginHelpFile(plugin), "rkvarnex.hlp");
    ASSERT_EQ(rksToolCount(plugin), 1);
    ToolHandle tool = rksTool(plugin, 0);
    EXPECT_STREQ(rksToolName(tool), "Average Vertices");
    EXPECT_NE(rksToolUserData(tool), nullptr) << "the user data is the loaded resource";

    const char* tags[5] = {"Version", "PaletteLocation", "PaletteIcon", "ToolTip", "HelpContext"};
    // The null marks PaletteIcon, whose value is a pixmap and not text; it is checked below
    // through rksToolTagPixmap at the same index, 2.
    const char* values[5] = {"3.2", "ModifyVertexPalette", nullptr, "Average Vertices", "22500"};
    ASSERT_EQ(rksToolTagCount(tool), 5) << "five pairs, then the null that ends the list";
    for (int i = 0; i < 5; ++i) {
        const char* value = nullptr;
        EXPECT_STREQ(rksToolTag(tool, i, &value), tags[i]);
        if (values[i] != nullptr) {
            EXPECT_STREQ(value, values[i]);
        }
    }
    int width = 0, height = 0, bits = 0;
    ASSERT_EQ(rksPixmapInfo(rksToolTagPixmap(tool, 2), &width, &height, &bits), 1)
        << "the icon is bitmap resource 101";
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(bits, 8);

    rksExitPlugin(plugin);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

TEST_F(ShellTest, ExitUnregistersThenReleasesTheResourceLast)
{
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    // Drops the calls made by start-up, so that the trace holds just what exit does.
    rksResetCallCounts();
    rksExitPlugin(plugin);
    ASSERT_EQ(rksCallTraceLength(), 2);
    EXPECT_EQ(rksCallTraceAt(0), RKS_CALL_UNREGISTER_ALL_TOOLS);
    EXPECT_EQ(rksCallTraceAt(1), RKS_CALL_UNLOAD_RESOURCE);
    EXPECT_EQ(rksToolCount(plugin), 0);
    EXPECT_EQ(rksLoadedResourceCount(plugin), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

TEST_F(ShellTest, TheIconIsALightGreyPictureWithRedCornerDots)
{
    ASSERT_EQ(rksInitPlugin(plugin), 1);
    PixmapHandle icon = rksToolTagPixmap(rksTool(plugin, 0), 2);
    size_t size = 0;
    const unsigned char* dib = rksPixmapBytes(icon, &size);
    ASSERT_NE(dib, nullptr);
    // 40-byte header, 256 colours of 4 bytes, 16 rows of 16 bytes; no compression.
    EXPECT_EQ(size, 40u + 1024u + 256u);
    // The header's numbers are little-endian: 40 is the bytes 40, 0, and the 256 below is 0, 1.
    EXPECT_EQ(dib[0] | dib[1] << 8, 40);
    EXPECT_EQ(dib[16], 0) << "compression";
    EXPECT_EQ(dib[32] | dib[33] << 8, 256) << "colours used";

    auto colourAt = [icon](int x, int y) {
        unsigned char rgb[3] = {};
        rksPixmapPixel(icon, x, y, rgb);
        return std::vector<int>{rgb[0], rgb[1], rgb[2]};
    };
    // The ranges leave out x1 and y1, so 11 to 16 covers the last five columns. The predicate is a
    // plain function pointer, so a lambda passed here cannot capture.
    auto countIn = [&](int x0, int y0, int x1, int y1, bool (*is)(const std::vector<int>&)) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += is(colourAt(x, y));
        return n;
    };
    // The three tests cannot overlap: red needs green below 60, yellow needs it above 180, and
    // dark needs red below 100, so no pixel counts twice.
    auto red = [](const std::vector<int>& c) { return c[0] > 150 && c[1] < 60 && c[2] < 60; };
    auto yellow = [](const std::vector<int>& c) { return c[0] > 200 && c[1] > 180 && c[2] < 80; };
    auto dark = [](const std::vector<int>& c) { return c[0] < 100 && c[1] < 100 && c[2] < 100; };
    EXPECT_EQ(colourAt(0, 0), (std::vector<int>{192, 192, 192}));
    EXPECT_EQ(colourAt(15, 15), (std::vector<int>{192, 192, 192}));
    EXPECT_GT(countIn(11, 0, 16, 5, red), 0) << "a red dot at the top right";
    EXPECT_GT(countIn(0, 11, 5, 16, red), 0) << "a red dot at the bottom left";
    EXPECT_EQ(countIn(0, 0, 5, 5, red) + countIn(11, 11, 16, 16, red), 0) << "no dots in the other corners";
    EXPECT_GT(countIn(8, 0, 16, 8, yellow), 0) << "an arrowhead towards the top right dot";
    EXPECT_GT(countIn(0, 8, 8, 16, yellow), 0) << "an arrowhead towards the bottom left dot";
    EXPECT_GT(countIn(0, 0, 16, 16, dark), 0) << "the arrowheads are outlined";
    rksExitPlugin(plugin);
}

} // namespace
