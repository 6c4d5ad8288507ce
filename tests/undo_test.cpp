// Every run undoes and redoes any number of times, and nothing is lost on
// the way or when the host lets an entry go.
#include "test_support.h"
#include "tool.h"

#include <cstring>

namespace {

struct Snapshot {
    std::vector<Coord3d> positions;
    std::vector<TexCoord> texCoords;
};

bool SameBits(const Snapshot& a, const Snapshot& b)
{
    return a.positions.size() == b.positions.size() &&
           std::memcmp(a.positions.data(), b.positions.data(), a.positions.size() * sizeof(Coord3d)) == 0 &&
           std::memcmp(a.texCoords.data(), b.texCoords.data(), a.texCoords.size() * sizeof(TexCoord)) == 0;
}

class UndoTest : public PluginTest {
protected:
    // Two textured quads, an untextured triangle and a textured one; five
    // vertices selected across them that move, and one already on their
    // average that does not.
    void SetUp() override
    {
        PluginTest::SetUp();
        AddPolygon(db, 0, {{0, 0, 0, 0.1f, 0.2f}, {3, 0, 0, 0.7f, 0.2f}, {3, 3, 0, 0.7f, 0.9f}, {0, 3, 0, 0.1f, 0.9f}});
        AddPolygon(db, 2, {{3, 0, 0, 0, 0}, {6, 0, 1, 1, 0}, {6, 3, 1, 1, 1}, {3, 3, 0, 0, 1}});
        AddPolygon(db, -1, {{1, 1, 0, 0.3f, 0.3f}, {2.5, 1, 0.2, 0.6f, 0.3f}, {2, 2, 0, 0.5f, 0.8f}});
        AddPolygon(db, 1, {{2.9, 0.8, 0.24, 0.5f, 0.5f}, {9, 9, 9, 0, 0}, {9, 8, 9, 1, 0}});
        for (int p = 0; p < rksPolygonCount(db); ++p)
            for (RecordHandle v = rkGetChild(rksPolygon(db, p)); v != nullptr; v = rkGetNext(v))
                all.push_back(v);
        // (0,0,0), (3,3,0), (6,0,1), (2.5,1,0.2), (3,0,0), and their average.
        selected = {all[0], all[2], all[5], all[9], all[1], all[11]};
        for (RecordHandle v : selected)
            rksSelect(db, v);
    }
    Snapshot Take() const
    {
        Snapshot s;
        for (RecordHandle v : all) {
            s.positions.push_back(PositionOf(v));
            s.texCoords.push_back(TexCoordOf(v));
        }
        return s;
    }
    std::vector<RecordHandle> all, selected;
};

TEST_F(UndoTest, UndoRestoresEverySelectedVertexBitForBit)
{
    Snapshot before = Take();
    RksRunResult r = Run();
    ASSERT_EQ(r.undoEntries, 1);
    Snapshot after = Take();
    ASSERT_FALSE(SameBits(before, after));
    ASSERT_EQ(rksUndo(db), 1);
    EXPECT_TRUE(SameBits(Take(), before));
    EXPECT_EQ(rksRedoCount(db), 1);
    EXPECT_EQ(rksUndoCount(db), 0);
}

TEST_F(UndoTest, UndoRedoAnyNumberOfTimesWithoutAllocating)
{
    Snapshot before = Take();
    Run();
    Snapshot after = Take();
    rksResetCallCounts();
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(rksUndo(db), 1);
        ASSERT_TRUE(SameBits(Take(), before)) << "undo " << round;
        // Each callback returns what its accepted registration returned.
        ASSERT_EQ(rksLastCallbackReturn(), 1) << "undo " << round;
        ASSERT_EQ(rksRedo(db), 1);
        ASSERT_TRUE(SameBits(Take(), after)) << "redo " << round;
        ASSERT_EQ(rksLastCallbackReturn(), 1) << "redo " << round;
    }
    EXPECT_EQ(rksCallCount(RKS_CALL_MALLOC), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_FREE), 0);
    EXPECT_EQ(rksLiveBlocks(), 4);
    EXPECT_EQ(rksUndoCount(db), 1);
}

TEST_F(UndoTest, DiscardingAnUnrunEntryFreesTheRecordAndItsThreeArrays)
{
    Run();
    ASSERT_EQ(rksLiveBlocks(), 4);
    // The record, and per selected vertex a handle, a position and a u,v
    // pair: 16 + 36 bytes a vertex on the 32-bit target.
    EXPECT_EQ(rksLiveBlockBytes(), sizeof(UndoState) + selected.size() * (sizeof(RecordHandle) + sizeof(Coord3d) + sizeof(TexCoord)));
    rksResetCallCounts();
    rksDiscardUndo(db);
    EXPECT_EQ(rksCallCount(RKS_CALL_FREE), 4);
    EXPECT_EQ(rksLiveBlocks(), 0);
}

TEST_F(UndoTest, AnUntexturedVertexKeepsItsTextureCoordinatesThroughEverySwap)
{
    TexCoord t = TexCoordOf(all[9]);
    Run();
    for (int i = 0; i < 3; ++i) {
        rksUndo(db);
        TexCoord undone = TexCoordOf(all[9]);
        EXPECT_EQ(std::memcmp(&t, &undone, sizeof t), 0);
        rksRedo(db);
        TexCoord redone = TexCoordOf(all[9]);
        EXPECT_EQ(std::memcmp(&t, &redone, sizeof t), 0);
    }
}

TEST_F(UndoTest, ANewRunDiscardsTheRedoStackAndTheDepthLimitTheOldest)
{
    rksSetUndoDepth(2);
    // Each run starts with one vertex pulled away, so that there is
    // something to move.
    auto pullAndRun = [this](double x) {
        Coord3d p = {x, 0, 0};
        rksSetVertexValues(all[0], &p, nullptr);
        ASSERT_EQ(Run().undoEntries, 1);
    };
    pullAndRun(-1);
    rksUndo(db);
    ASSERT_EQ(rksRedoCount(db), 1);
    pullAndRun(-2);  // the redo entry is discarded: its state is freed
    EXPECT_EQ(rksRedoCount(db), 0);
    EXPECT_EQ(rksLiveBlocks(), 4);
    pullAndRun(-3);
    pullAndRun(-4);  // three entries, the limit two: the oldest goes
    EXPECT_EQ(rksUndoCount(db), 2);
    EXPECT_EQ(rksLiveBlocks(), 8);
    rksCloseDatabase(db);
    db = nullptr;
    EXPECT_EQ(rksLiveBlocks(), 0);
}

TEST_F(UndoTest, NothingMovedMeansNoEntryAndNothingLive)
{
    rksClearSelection(db);
    Select({all[1], all[4]});  // both at (3, 0, 0)
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, "No vertices moved."}}));
    EXPECT_EQ(rksUndoCount(db), 0);
    EXPECT_EQ(rksLiveBlocks(), 0);
    EXPECT_EQ(rksCallCount(RKS_CALL_MALLOC), 4);
    EXPECT_EQ(rksCallCount(RKS_CALL_FREE), 4);
}

// The k-th rkMalloc of the run fails: the first is the record, then the
// three arrays. Every failure ends the run with one error and the model
// untouched; past the last allocation the run completes.
class AllocationFailure : public UndoTest, public ::testing::WithParamInterface<int> {
};

TEST_P(AllocationFailure, LeavesTheModelUnchangedAndNothingLive)
{
    int k = GetParam();
    Snapshot before = Take();
    rksSetMallocFailure(k);
    RksRunResult r = Run();
    rksSetMallocFailure(0);
    EXPECT_EQ(r.messages, 1);
    if (k <= 4) {
        EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_ERROR, "Not enough memory to average the vertices."}}));
        EXPECT_TRUE(SameBits(Take(), before));
        EXPECT_EQ(rksUndoCount(db), 0);
        EXPECT_EQ(rksLiveBlocks(), 0);
        EXPECT_EQ(rksLiveLists(), 0);
    } else {
        EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "5 vertices moved."}}));
        EXPECT_EQ(rksUndoCount(db), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, AllocationFailure, ::testing::Range(1, 6));

// The same for the host's own allocations the run depends on: its three
// record lists, and each polygon's matrix and the property that caches it.
// Whichever fails, the run either completes or ends with one error, the
// model bit for bit as it was, no undo entry and nothing live.
class HostAllocationFailure : public UndoTest, public ::testing::WithParamInterface<int> {
};

TEST_P(HostAllocationFailure, EndsTheRunCleanlyOrNotAtAll)
{
    // What a healthy run leaves, to hold a completed run to.
    Snapshot before = Take();
    Run();
    Snapshot healthy = Take();
    ASSERT_EQ(rksUndo(db), 1);
    ASSERT_TRUE(SameBits(Take(), before));
    rksDiscardUndo(db);
    rksClearMessages();

    rksSetHostFailure(GetParam());
    RksRunResult r = Run();
    rksSetHostFailure(0);
    ASSERT_EQ(r.messages, 1);
    std::vector<Msg> said = Messages();
    if (said[0].kind == RKS_STATUS) {
        EXPECT_EQ(said[0].text, "5 vertices moved.");
        EXPECT_TRUE(SameBits(Take(), healthy)) << "a completed run must be the healthy run";
        EXPECT_EQ(rksUndoCount(db), 1);
        rksUndo(db);
        EXPECT_TRUE(SameBits(Take(), before));
    } else {
        EXPECT_TRUE(SameBits(Take(), before)) << said[0].text;
        EXPECT_EQ(rksUndoCount(db), 0);
        EXPECT_EQ(rksLiveBlocks(), 0);
    }
    EXPECT_EQ(rksLiveLists(), 0);
    EXPECT_EQ(rksLiveMatrices(), 0);
    EXPECT_EQ(rksPropertyCount(), 0);

    // A failure leaves nothing behind for the next run to trip on.
    rksDiscardUndo(db);
    rksClearMessages();
    Run();
    EXPECT_EQ(Messages(), (std::vector<Msg>{{RKS_STATUS, "5 vertices moved."}})) << "the run after the failure";
    EXPECT_TRUE(SameBits(Take(), healthy)) << "the run after the failure";
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, HostAllocationFailure, ::testing::Range(1, 10));

} // namespace
