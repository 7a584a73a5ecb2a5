// The output frame pool on one thread: recycling order, block reuse, the
// lifetime of the pool behind buffers the host still holds, and every
// out-of-memory point. The threaded behaviour is in tests/threads/.
#include "frame_queue.h"
#include "allocation_fault.h"
#include "qstest/peers.h"

#include <winsim/control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if !defined(QS_TSAN_BUILD)
// The pool's allocations (Boost's control block, queue nodes, buffer
// records) come from the replaced operator new of allocation_fault.cpp,
// which counts them and fails the armed ones. ThreadSanitizer builds keep the
// runtime's own and do not build this group.
namespace {
// Fails the k-th next operator new on this thread while in scope.
struct FailNthNew {
    explicit FailNthNew(unsigned k) { qstest::ArmFault(qstest::kAllocationOnThisThread, k); }
    ~FailNthNew() { qstest::DisarmFault(qstest::kAllocationOnThisThread); }
};
}  // namespace
#define QS_COUNTS_NEW 1
#endif

namespace {

using Pool = Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer>;

class FrameQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        winsim::Reset();
        baseBlocks = winsim::LiveAlignedBlocks();
    }
    void TearDown() override { winsim::ClearFaults(); }

    std::int64_t ExtraBlocks() const { return winsim::LiveAlignedBlocks() - baseBlocks; }

    // A buffer out of `pool` with a block of `size` bytes filled with `fill`.
    static CQsAlignedBuffer* TakeFilled(Pool& pool, std::uint64_t size, std::uint8_t fill) {
        CQsAlignedBuffer* buffer = pool.GetFrame();
        EXPECT_NE(buffer, nullptr);
        if (!buffer) return nullptr;
        EXPECT_TRUE(buffer->EnsureCapacity(size));
        std::memset(buffer->data(), fill, size);
        return buffer;
    }

    static bool Holds(const CQsAlignedBuffer* buffer, std::uint64_t size, std::uint8_t fill) {
        for (std::uint64_t i = 0; i < size; ++i)
            if (buffer->data()[i] != fill) return false;
        return true;
    }

    std::int64_t baseBlocks = 0;
};

TEST_F(FrameQueueTest, FirstFrameIsEmptyWithOneCount) {
    Pool pool;
    ASSERT_TRUE(pool.valid());
    CQsAlignedBuffer* buffer = pool.GetFrame();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->capacity(), 0u);
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_EQ(Inside(buffer).refCount().load(), 1);
    EXPECT_TRUE(Inside(buffer).pool());
    buffer->Release();
    EXPECT_EQ(Inside(buffer).refCount().load(), 0);  // still alive: free in the pool
    EXPECT_FALSE(Inside(buffer).pool());
}

TEST_F(FrameQueueTest, EnsureCapacityGrowsToExactSizeAndNeverShrinks) {
    Pool pool;
    CQsAlignedBuffer* buffer = pool.GetFrame();
    ASSERT_NE(buffer, nullptr);

    ASSERT_TRUE(buffer->EnsureCapacity(1000));
    EXPECT_EQ(buffer->capacity(), 1000u);
    ASSERT_NE(buffer->data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 64, 0u);
    std::uint8_t* const first = buffer->data();
    EXPECT_EQ(winsim::CallCount("_aligned_malloc"), 1u);

    for (std::uint64_t smaller : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{999}, std::uint64_t{1000}}) {
        EXPECT_TRUE(buffer->EnsureCapacity(smaller));
        EXPECT_EQ(buffer->data(), first);
        EXPECT_EQ(buffer->capacity(), 1000u);
    }
    EXPECT_EQ(winsim::CallCount("_aligned_malloc"), 1u);

    ASSERT_TRUE(buffer->EnsureCapacity(1001));
    EXPECT_EQ(buffer->capacity(), 1001u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % 64, 0u);
    EXPECT_EQ(ExtraBlocks(), 1);  // the old block went back
    buffer->Release();
}

TEST_F(FrameQueueTest, RecycledBufferKeepsItsBlockAndContents) {
    Pool pool;
    CQsAlignedBuffer* a = TakeFilled(pool, 4096, 0x5A);
    ASSERT_NE(a, nullptr);
    std::uint8_t* const block = a->data();
    a->Release();

    CQsAlignedBuffer* again = pool.GetFrame();
    EXPECT_EQ(again, a);
    EXPECT_EQ(Inside(again).refCount().load(), 1);
    EXPECT_EQ(again->data(), block);
    EXPECT_EQ(again->capacity(), 4096u);
    EXPECT_TRUE(Holds(again, 4096, 0x5A));  // blocks are never cleared
    again->Release();
}

TEST_F(FrameQueueTest, FreeBuffersComeBackOldestFirst) {
    Pool pool;
    CQsAlignedBuffer* a = pool.GetFrame();
    CQsAlignedBuffer* b = pool.GetFrame();
    CQsAlignedBuffer* c = pool.GetFrame();
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a, b);
    b->Release();
    a->Release();
    c->Release();
    EXPECT_EQ(pool.GetFrame(), b);
    EXPECT_EQ(pool.GetFrame(), a);
    EXPECT_EQ(pool.GetFrame(), c);
    CQsAlignedBuffer* d = pool.GetFrame();  // queue empty: a fresh one
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->capacity(), 0u);
    for (CQsAlignedBuffer* buffer : {a, b, c, d}) buffer->Release();
}

TEST_F(FrameQueueTest, HostReferenceKeepsPictureWhileDecoderMovesOn) {
    Pool pool;
    CQsAlignedBuffer* a = TakeFilled(pool, 256, 0x11);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(AddRefBuffer(a), 1);  // the host's reference
    EXPECT_EQ(Inside(a).refCount().load(), 2);

    a->Release();  // the decoder's next picture
    EXPECT_EQ(Inside(a).refCount().load(), 1);
    CQsAlignedBuffer* b = TakeFilled(pool, 256, 0x22);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_TRUE(Holds(a, 256, 0x11));

    ReleaseBuffer(a);
    EXPECT_EQ(Inside(a).refCount().load(), 0);
    EXPECT_EQ(pool.GetFrame(), a);  // returned to the pool by the host's release
    a->Release();
    b->Release();
}

TEST_F(FrameQueueTest, NullOwnerIsIgnored) {
    EXPECT_EQ(AddRefBuffer(nullptr), 0);
    ReleaseBuffer(nullptr);
}

TEST_F(FrameQueueTest, OverReleaseOnlyLowersTheCount) {
#if !defined(NDEBUG)
    GTEST_SKIP() << "debug builds stop at a release with no reference left";
#endif
    Pool pool;
    CQsAlignedBuffer* a = pool.GetFrame();
    ASSERT_NE(a, nullptr);
    a->Release();
    ReleaseBuffer(a);  // a holder releasing more than it took
    EXPECT_EQ(Inside(a).refCount().load(), -1);

    EXPECT_EQ(pool.GetFrame(), a);  // queued once only
    CQsAlignedBuffer* fresh = pool.GetFrame();
    EXPECT_NE(fresh, a);
    fresh->Release();
    Inside(a).refCount() = 1;  // repair the misuse so the pool ends clean
    a->Release();
}

TEST_F(FrameQueueTest, PoolDestroyedWhileHostHoldsBuffer) {
    CQsAlignedBuffer* held = nullptr;
    {
        Pool pool;
        held = TakeFilled(pool, 512, 0x77);
        CQsAlignedBuffer* other = TakeFilled(pool, 512, 0x01);
        ASSERT_TRUE(held && other);
        other->Release();            // free in the queue
        EXPECT_EQ(AddRefBuffer(held), 1);
        held->Release();             // the decoder object lets go, then is destroyed
    }
    EXPECT_EQ(ExtraBlocks(), 2);     // the pool lives on behind the host's buffer
    EXPECT_TRUE(Holds(held, 512, 0x77));
    ReleaseBuffer(held);             // the last reference: everything goes
    EXPECT_EQ(ExtraBlocks(), 0);
}

TEST_F(FrameQueueTest, PoolDestroyedWithNoBufferOutFreesEverything) {
    {
        Pool pool;
        std::vector<CQsAlignedBuffer*> out;
        for (int i = 0; i < 4; ++i) out.push_back(TakeFilled(pool, 100 + i, 0));
        EXPECT_EQ(ExtraBlocks(), 4);
        for (CQsAlignedBuffer* buffer : out) buffer->Release();
        EXPECT_EQ(ExtraBlocks(), 4);  // free buffers keep their blocks
    }
    EXPECT_EQ(ExtraBlocks(), 0);
}

TEST_F(FrameQueueTest, FailedBlockAllocationLeavesBufferUnchanged) {
    Pool pool;
    CQsAlignedBuffer* buffer = pool.GetFrame();
    ASSERT_NE(buffer, nullptr);

    winsim::ArmFault("_aligned_malloc", 1);
    EXPECT_FALSE(buffer->EnsureCapacity(64));
    EXPECT_EQ(buffer->capacity(), 0u);
    EXPECT_EQ(buffer->data(), nullptr);

    ASSERT_TRUE(buffer->EnsureCapacity(64));
    std::uint8_t* const block = buffer->data();
    winsim::ArmFault("_aligned_malloc", 1);
    EXPECT_FALSE(buffer->EnsureCapacity(128));
    EXPECT_EQ(buffer->capacity(), 64u);
    EXPECT_EQ(buffer->data(), block);
    EXPECT_EQ(ExtraBlocks(), 1);
    buffer->Release();
}

#if defined(QS_COUNTS_NEW)

TEST_F(FrameQueueTest, SteadyStateAllocatesNothing) {
    Pool pool;
    constexpr std::uint64_t kSize = 1920 * 1088 * 3 / 2 + 4096;
    auto cycle = [&] {
        // The decoder's current buffer plus one the host keeps for a while.
        CQsAlignedBuffer* first = pool.GetFrame();
        CQsAlignedBuffer* second = pool.GetFrame();
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(first->EnsureCapacity(kSize));
        ASSERT_TRUE(second->EnsureCapacity(kSize));
        AddRefBuffer(first);
        first->Release();
        ReleaseBuffer(first);
        second->Release();
    };
    for (int i = 0; i < 3; ++i) cycle();  // every buffer and queue node made

    const std::uint64_t newBefore = qstest::CallCount(qstest::kAllocationOnThisThread);
    const std::uint64_t alignedBefore = winsim::CallCount("_aligned_malloc");
    for (int i = 0; i < 1000; ++i) cycle();
    EXPECT_EQ(qstest::CallCount(qstest::kAllocationOnThisThread) - newBefore, 0u);
    EXPECT_EQ(winsim::CallCount("_aligned_malloc") - alignedBefore, 0u);
}

// Every allocation of the pool's construction, failed in turn: either the pool
// is valid, or it reports failure, hands out nothing and leaks nothing (the
// AddressSanitizer build checks the leaks).
TEST_F(FrameQueueTest, FailedConstructionIsReported) {
    bool sawFailure = false;
    for (unsigned k = 1; k <= 8; ++k) {
        std::unique_ptr<Pool> pool;
        {
            FailNthNew fail(k);
            pool.reset(new (std::nothrow) Pool);  // k = 1 fails this test's own record
        }
        if (!pool) continue;
        if (pool->valid()) break;
        sawFailure = true;
        EXPECT_EQ(pool->GetFrame(), nullptr);
    }
    EXPECT_TRUE(sawFailure);
}

TEST_F(FrameQueueTest, FailedBufferRecordReturnsNull) {
    Pool pool;
    {
        FailNthNew fail(1);
        EXPECT_EQ(pool.GetFrame(), nullptr);
    }
    CQsAlignedBuffer* buffer = pool.GetFrame();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Inside(buffer).refCount().load(), 1);
    buffer->Release();
}

// A release whose queue node cannot be allocated frees that buffer instead of
// failing; the pool goes on working.
TEST_F(FrameQueueTest, ReleaseWithoutQueueNodeFreesTheBuffer) {
    Pool pool;
    CQsAlignedBuffer* a = TakeFilled(pool, 256, 0x33);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ExtraBlocks(), 1);
    {
        FailNthNew fail(1);
        ReleaseBuffer(a);
    }
    EXPECT_EQ(ExtraBlocks(), 0);

    CQsAlignedBuffer* next = pool.GetFrame();  // the queue is still empty
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->capacity(), 0u);
    next->Release();
    EXPECT_EQ(pool.GetFrame(), next);
    next->Release();
}

#endif  // QS_COUNTS_NEW

}  // namespace
