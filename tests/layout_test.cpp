// The records the host and the plug-in share must have the host's layout:
// on the 32-bit x86 Windows host, pointers and integers of 4 bytes and
// doubles aligned to 8. The same table, with 8-byte pointers, holds for
// 64-bit builds.
#include "test_support.h"
#include "tool.h"

#include <cstddef>

namespace {

struct Layout {
    const char* name;
    size_t size, align;
    std::vector<size_t> offsets;
    size_t expectedSize;
    size_t expectedAlign;
    std::vector<size_t> expectedOffsets;
};

TEST(Layout, SharedRecordsHaveTheHostsLayout)
{
    const bool narrow = sizeof(void*) == 4;
    const std::vector<Layout> layouts = {
        {"EditorStartRecord", sizeof(EditorStartRecord), alignof(EditorStartRecord),
         {offsetof(EditorStartRecord, activation), offsetof(EditorStartRecord, firstResult),
          offsetof(EditorStartRecord, secondResult), offsetof(EditorStartRecord, editorContext)},
         narrow ? 16u : 24u, narrow ? 4u : 8u, narrow ? std::vector<size_t>{0, 4, 8, 12} : std::vector<size_t>{0, 8, 12, 16}},
        {"UndoState", sizeof(UndoState), alignof(UndoState),
         {offsetof(UndoState, count), offsetof(UndoState, vertices), offsetof(UndoState, coords),
          offsetof(UndoState, texCoords)},
         narrow ? 16u : 32u, narrow ? 4u : 8u, narrow ? std::vector<size_t>{0, 4, 8, 12} : std::vector<size_t>{0, 8, 16, 24}},
        {"Coord3d", sizeof(Coord3d), alignof(Coord3d), {offsetof(Coord3d, x), offsetof(Coord3d, y), offsetof(Coord3d, z)},
         24u, 8u, {0, 8, 16}},
        {"TexCoord", sizeof(TexCoord), alignof(TexCoord), {offsetof(TexCoord, u), offsetof(TexCoord, v)}, 8u, 4u, {0, 4}},
    };
    for (const Layout& l : layouts) {
        EXPECT_EQ(l.size, l.expectedSize) << l.name;
        EXPECT_EQ(l.align, l.expectedAlign) << l.name;
        EXPECT_EQ(l.offsets, l.expectedOffsets) << l.name;
    }
    // Handles are pointer-sized.
    EXPECT_EQ(sizeof(RecordHandle), sizeof(void*));
    EXPECT_EQ(sizeof(int32_t), 4u);
    // Per vertex, the undo state keeps a handle, a position and a u,v pair.
    EXPECT_EQ(sizeof(RecordHandle) + sizeof(Coord3d) + sizeof(TexCoord), narrow ? 36u : 40u);
}

} // namespace
