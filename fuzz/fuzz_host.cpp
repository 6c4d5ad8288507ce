// Drives the stand-in host with random sequences of host steps through the
// plug-in: building records with any values, selecting, running the tool,
// undoing, redoing, discarding, failing allocations. The plug-in must never
// breach the contract nor leave a block behind.
#include "rkstandin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loads and initialises the plug-in on the first call and keeps the handle in a static, so later
// inputs in the same process reuse it. A failed load or init aborts.
ToolHandle Tool()
{
    static ToolHandle tool = nullptr;
    if (tool == nullptr) {
        std::string p = std::string(rksProgramFolder()) + "average_vertices.so";
        char error[512];
        PluginHandle plugin = rksLoadPlugin(p.c_str(), error, sizeof error);
        if (plugin == nullptr || !rksInitPlugin(plugin)) {
            std::fprintf(stderr, "%s\n", error);
            std::abort();
        }
        tool = rksTool(plugin, 0);
    }
    return tool;
}

// Past the end Byte gives 0, so a step cut short still completes. Each step takes at least its own
// byte, which is what ends the main loop.
struct Reader {
    const uint8_t* data;
    size_t size, pos;
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    double Number()
    {
        uint8_t kind = Byte();
        if (kind < 8) {  // now and then any bits at all: NaN, infinity, denormals
            double d;
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i)
                bits = bits << 8 | Byte();
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        // Exact binary fractions from -16 up to just under 16: kind 9 and then byte 130 give 2 /
        // 8.0 + 1 / 64.0 = 0.265625.
        return ((int)Byte() - 128) / 8.0 + (kind & 7) / 64.0;
    }
};

void Check(const char* when)
{
    if (rksBreachCount() > 0) {
        std::fprintf(stderr, "%s: %s\n", when, rksBreach(0));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ToolHandle tool = Tool();
    Reader in{data, size, 0};
    RecordHandle db = rksNewDatabase();
    std::vector<RecordHandle> records;
    RecordHandle poly = nullptr;
    while (in.pos < in.size) {
        switch (in.Byte() % 11) {
        case 0:
            // Bytes 0 to 63 give a negative index, a polygon without texture.
            poly = rksAddPolygon(db, (int32_t)in.Byte() - 64);
            records.push_back(poly);
            break;
        case 1:
            // Vertices go to the newest polygon; before the first one the step does nothing.
            if (poly != nullptr) {
                double x = in.Number(), y = in.Number(), z = in.Number();
                records.push_back(rksAddVertex(poly, x, y, z, (float)in.Number(), (float)in.Number()));
            }
            break;
        case 2:
            if (!records.empty())
                rksSelect(db, records[in.Byte() % records.size()]);
            break;
        case 3: rksClearSelection(db); break;
        case 4: {
            RksRunResult r{};
            rksStartTool(tool, db, &r);
            // Exactly one message per run, whatever the selection or the failures set earlier.
            if (r.messages != 1)
                std::abort();
            break;
        }
        case 5: rksUndo(db); break;
        case 6: rksRedo(db); break;
        case 7: rksSetUndoDepth(in.Byte() % 5); break;
        case 8: rksSetMallocFailure(in.Byte() % 6); break;
        case 9: rksSetHostFailure(in.Byte() % 12); break;
        case 10:
            rksDiscardUndo(db);
            // With the undo entries gone, no block may remain, even while the database is open.
            if (rksLiveBlocks() != 0)
                std::abort();
            break;
        }
        Check("a step");
    }
    rksCloseDatabase(db);
    // These settings take no database, so they are put back here; otherwise one input's failures
    // would leak into the next and a crash would not replay from its own bytes.
    rksSetMallocFailure(0);
    rksSetHostFailure(0);
    rksSetUndoDepth(0);
    rksClearMessages();
    Check("closing the database");
    if (rksLiveBlocks() != 0 || rksLiveLists() != 0 || rksLiveMatrices() != 0 || rksPropertyCount() != 0)
        std::abort();
    return 0;
}
