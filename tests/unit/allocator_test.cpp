// The response bookkeeping and the C bridge of the allocator framework,
// through a concrete allocator whose frames are plain counted identifiers;
// then the contract every memory kind shares, run over system memory and the
// simulated Direct3D 9 and Direct3D 11.
#include "base_allocator.h"
#include "d3d11_allocator.h"
#include "d3d11_device.h"
#include "d3d_allocator.h"
#include "d3d_device.h"
#include "sysmem_allocator.h"
#include "allocation_fault.h"
#include "qstest/frames.h"
#include "qstest/test_names.h"

#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>

namespace {

// Makes an opaque identifier out of a number. It points at no storage, so it may be compared but
// not dereferenced.
mfxMemId IdOf(std::uintptr_t n) { return reinterpret_cast<mfxMemId>(n); }

// Stands in for a memory kind: it hands out arrays of numbered identifiers, counts what the base
// class asks of it, and can be told to fail or throw at creation or to fail at destruction. The
// bookkeeping under test stays in the base class, whose two record lists are made public here.
class CountingAllocator : public BaseFrameAllocator {
public:
    // Shutdown has to run while this object is still a CountingAllocator. From the base destructor
    // the virtual DestroyResponse would no longer reach the override below, and the remaining
    // arrays would leak.
    ~CountingAllocator() override { BaseFrameAllocator::Shutdown(); }

    mfxStatus Initialize(mfxAllocatorParams*) override { return MFX_ERR_NONE; }
    mfxStatus LockFrameData(mfxMemId, mfxFrameData*) override { return MFX_ERR_NONE; }
    mfxStatus UnlockFrameData(mfxMemId, mfxFrameData*) override { return MFX_ERR_NONE; }
    // Hands the identifier back as the handle, so a test can see that the argument came through
    // the table unchanged.
    mfxStatus GetNativeHandle(mfxMemId mid, mfxHDL* handle) override {
        *handle = mid;
        return MFX_ERR_NONE;
    }

    int created = 0;
    // Counts calls to DestroyResponse with a response, failing ones included. liveArrays drops
    // only when an array is really freed, so the two together tell a refused destruction from a
    // completed one.
    int destroyed = 0;
    int liveArrays = 0;
    // Any value but MFX_ERR_NONE is returned before frames are made, so created stays as it was.
    mfxStatus createResult = MFX_ERR_NONE;
    mfxStatus destroyResult = MFX_ERR_NONE;
    bool throwOnCreate = false;

    using BaseFrameAllocator::internalResponses;
    using BaseFrameAllocator::sharedResponses;

protected:
    // The failure switches come first, so a failing call leaves no array and no count behind.
    // Identifiers run on across calls: with 4 suggested frames the first response holds 1 to 4 and
    // the next 5 to 8. Since a release is matched by first identifier and count, two live
    // responses must not start with the same number.
    mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
        if (throwOnCreate) throw std::bad_alloc();
        if (createResult != MFX_ERR_NONE) return createResult;
        auto* mids = new mfxMemId[request->NumFrameSuggested];
        for (int i = 0; i < request->NumFrameSuggested; ++i) mids[i] = IdOf(nextId++);
        response->mids = mids;
        response->NumFrameActual = request->NumFrameSuggested;
        ++created;
        ++liveArrays;
        return MFX_ERR_NONE;
    }
    // The call is counted before destroyResult is consulted, and on failure the array and the
    // pointer to it are left untouched. On success mids becomes null, which is what makes a second
    // release of the same response object fail to match. A null mids is accepted, as for a record
    // that was already cleared.
    mfxStatus DestroyResponse(mfxFrameAllocResponse* response) override {
        if (!response) return MFX_ERR_NULL_PTR;
        ++destroyed;
        if (destroyResult != MFX_ERR_NONE) return destroyResult;
        if (response->mids) {
            delete[] response->mids;
            --liveArrays;
        }
        response->mids = nullptr;
        return MFX_ERR_NONE;
    }

private:
    // Starts at 1 so that no frame gets a null identifier.
    std::uintptr_t nextId = 1;
};

// The coded size is fixed at 1920x1088, the height being 1080 rounded up to a multiple of 16 (68 *
// 16). The crop size is the parameter because the shared path matches on it.
mfxFrameAllocRequest Request(mfxU16 type, mfxU16 cropW, mfxU16 cropH, mfxU16 suggested = 4,
                             mfxU16 minimum = 2) {
    return qstest::FrameRequest(type, MFX_FOURCC_NV12, 1920, 1088, cropW, cropH, suggested, minimum);
}

constexpr mfxU16 kCoreType = 0x0212;  // external, from decode, decoder target

// Everything goes through the C table, as the Media SDK and the core call it.
struct FrameAllocatorFixture : ::testing::Test {
    CountingAllocator allocator;
    mfxFrameAllocator& table = allocator;

    // The request is taken by value so that a test can pass a temporary while the C callback still
    // gets an address to work on.
    mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
        return table.Alloc(table.pthis, &request, response);
    }
    mfxStatus Free(mfxFrameAllocResponse* response) { return table.Free(table.pthis, response); }
};

TEST_F(FrameAllocatorFixture, TableStartsWithZeroWordsAndPointsBackAtTheObject) {
    for (mfxU32 word : table.reserved) EXPECT_EQ(word, 0u);
    // pthis is an untyped handle, so it must hold the address of the MFXFrameAllocator base
    // subobject. The cast makes that comparison exact even if the address of the whole object
    // differs.
    EXPECT_EQ(table.pthis, static_cast<MFXFrameAllocator*>(&allocator));
    mfxHDL handle = nullptr;
    EXPECT_EQ(table.GetHDL(table.pthis, IdOf(7), &handle), MFX_ERR_NONE);
    EXPECT_EQ(handle, IdOf(7));
}

// A second shared-path request of the same crop size receives the first
// response whatever else differs.
struct SecondRequest {
    const char* name;
    // Applied to a copy of the first request, so a row changes just one thing and a failure names
    // the field responsible.
    std::function<void(mfxFrameAllocRequest&)> change;
};
void PrintTo(const SecondRequest& c, std::ostream* os) { qstest::PrintName(c, os); }

class SharedPathTest : public FrameAllocatorFixture,
                       public ::testing::WithParamInterface<SecondRequest> {};

// The second request creates nothing and raises refCount from 1 to 2. The first release therefore
// only counts down, and the second one destroys the set. The response received last is released
// first, to show that either holder may be the last one.
TEST_P(SharedPathTest, SameCropSizeSharesTheResponse) {
    mfxFrameAllocResponse first{}, second{};
    ASSERT_EQ(Alloc(Request(kCoreType, 1920, 1080), &first), MFX_ERR_NONE);
    mfxFrameAllocRequest other = Request(kCoreType, 1920, 1080);
    GetParam().change(other);
    ASSERT_EQ(Alloc(other, &second), MFX_ERR_NONE);

    EXPECT_EQ(second.mids, first.mids);
    EXPECT_EQ(second.NumFrameActual, first.NumFrameActual);
    EXPECT_EQ(allocator.created, 1);
    ASSERT_EQ(allocator.sharedResponses.size(), 1u);
    EXPECT_EQ(allocator.sharedResponses.front().refCount, 2u);

    EXPECT_EQ(Free(&second), MFX_ERR_NONE);
    EXPECT_EQ(allocator.destroyed, 0);
    EXPECT_EQ(Free(&first), MFX_ERR_NONE);
    EXPECT_EQ(allocator.destroyed, 1);
    EXPECT_EQ(allocator.liveArrays, 0);
}

// The stored set has 4 frames. FewerSuggested asks for 1 and still receives all 4, and
// MinEqualToStored sits on the boundary: a minimum of 4 is met by 4 frames, while a minimum of 5
// is refused in a later test.
INSTANTIATE_TEST_SUITE_P(
    Framework, SharedPathTest,
    ::testing::Values(
        SecondRequest{"Identical", [](mfxFrameAllocRequest&) {}},
        SecondRequest{"OtherFourCC", [](mfxFrameAllocRequest& r) { r.Info.FourCC = MFX_FOURCC_YV12; }},
        SecondRequest{"OtherWidth", [](mfxFrameAllocRequest& r) { r.Info.Width = 1280; }},
        SecondRequest{"OtherHeight", [](mfxFrameAllocRequest& r) { r.Info.Height = 720; }},
        SecondRequest{"OtherTargetBits", [](mfxFrameAllocRequest& r) { r.Type = 0x0222; }},
        SecondRequest{"FewerSuggested", [](mfxFrameAllocRequest& r) { r.NumFrameSuggested = 1; }},
        SecondRequest{"MinEqualToStored", [](mfxFrameAllocRequest& r) { r.NumFrameMin = 4; }}),
    qstest::ByName);

// The frames of a first shared request exist before their record: when the
// record cannot be made, the frames are destroyed again and nothing is
// booked, so a later request makes a fresh set.
TEST_F(FrameAllocatorFixture, SharedFramesAreUndoneWhenTheirRecordCannotBeMade) {
    // Arms the fault from inside CreateFrames, after the base version has returned. Arming before
    // Alloc would instead fail the new of the identifier array, and no frames would exist to be
    // undone. The flag clears itself, so the second Alloc runs without a fault.
    struct ArmingAllocator : CountingAllocator {
        bool arm = false;
        mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
            const mfxStatus status = CountingAllocator::CreateFrames(request, response);
            // The next throwing allocation is the record's list node.
            if (arm) qstest::ArmFault(qstest::kAllocationOnThisThread, 1);
            arm = false;
            return status;
        }
    } arming;
    mfxFrameAllocator& t = arming;
    arming.arm = true;
    mfxFrameAllocResponse response{};
    mfxFrameAllocRequest request = Request(kCoreType, 1920, 1080);
    EXPECT_EQ(t.Alloc(t.pthis, &request, &response), MFX_ERR_MEMORY_ALLOC);
    // Keeps a fault that was not reached from firing in the expectations or in the second Alloc.
    qstest::DisarmFault(qstest::kAllocationOnThisThread);
    EXPECT_EQ(arming.created, 1);
    EXPECT_EQ(arming.destroyed, 1);
    EXPECT_EQ(arming.liveArrays, 0);
    EXPECT_TRUE(arming.sharedResponses.empty());

    ASSERT_EQ(t.Alloc(t.pthis, &request, &response), MFX_ERR_NONE);
    EXPECT_EQ(arming.created, 2);
    EXPECT_EQ(arming.sharedResponses.size(), 1u);
    EXPECT_EQ(t.Free(t.pthis, &response), MFX_ERR_NONE);
    EXPECT_EQ(arming.liveArrays, 0);
}

// The existing set has 4 frames and the second request needs at least 5. It is refused, not given
// a larger set of its own, and takes no reference, so a single release is enough to destroy the
// first set.
TEST_F(FrameAllocatorFixture, SharedResponseTooSmallForTheMinimumIsRefused) {
    mfxFrameAllocResponse first{}, second{};
    ASSERT_EQ(Alloc(Request(kCoreType, 1920, 1080, 4, 2), &first), MFX_ERR_NONE);
    EXPECT_EQ(Alloc(Request(kCoreType, 1920, 1080, 8, 5), &second), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(second.mids, nullptr);
    EXPECT_EQ(allocator.created, 1);
    EXPECT_EQ(allocator.sharedResponses.front().refCount, 1u);
    EXPECT_EQ(Free(&first), MFX_ERR_NONE);
    EXPECT_EQ(allocator.liveArrays, 0);
}

// The second and third requests each differ from the first in one dimension, so width and height
// must both be part of the match. With 4 frames per set the first identifiers are 1, 5 and 9.
// Releasing in the order b, a, c shows that a release finds its record by content, not by
// position.
TEST_F(FrameAllocatorFixture, DifferentCropSizesGetTwoFrameSets) {
    mfxFrameAllocResponse a{}, b{}, c{};
    ASSERT_EQ(Alloc(Request(kCoreType, 1920, 1080), &a), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(kCoreType, 1920, 1072), &b), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(kCoreType, 1280, 1080), &c), MFX_ERR_NONE);
    EXPECT_EQ(allocator.created, 3);
    EXPECT_EQ(allocator.sharedResponses.size(), 3u);
    EXPECT_NE(a.mids[0], b.mids[0]);
    EXPECT_NE(b.mids[0], c.mids[0]);
    for (auto* r : {&b, &a, &c}) EXPECT_EQ(Free(r), MFX_ERR_NONE);
    EXPECT_EQ(allocator.destroyed, 3);
    EXPECT_TRUE(allocator.sharedResponses.empty());
}

// Requests refused before anything is created or recorded.
struct Refusal {
    const char* name;
    mfxU16 type;
    mfxU16 suggested;
    // The two flags replace the matching argument by a null pointer; the rest of the request stays
    // valid, so the null is the sole reason for the refusal.
    bool nullRequest;
    bool nullResponse;
    mfxStatus expected;
};
void PrintTo(const Refusal& c, std::ostream* os) { qstest::PrintName(c, os); }

class RefusalTest : public FrameAllocatorFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, NothingIsCreated) {
    const Refusal& c = GetParam();
    // A minimum of 0 is met by any count, so the row with no suggested frames is refused for that
    // count and not for missing its minimum.
    mfxFrameAllocRequest request = Request(c.type, 1920, 1080, c.suggested, 0);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(table.Alloc(table.pthis, c.nullRequest ? nullptr : &request,
                          c.nullResponse ? nullptr : &response),
              c.expected);
    EXPECT_EQ(allocator.created, 0);
    EXPECT_TRUE(allocator.sharedResponses.empty());
    EXPECT_TRUE(allocator.internalResponses.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Framework, RefusalTest,
    ::testing::Values(
        Refusal{"NullRequest", kCoreType, 4, true, false, MFX_ERR_MEMORY_ALLOC},
        Refusal{"NullResponse", kCoreType, 4, false, true, MFX_ERR_MEMORY_ALLOC},
        // The count is looked at before the type.
        Refusal{"NoSuggestedFrames", 0x0002, 0, false, false, MFX_ERR_MEMORY_ALLOC},
        Refusal{"ExternalWithoutFromBit", 0x0002, 4, false, false, MFX_ERR_UNSUPPORTED},
        Refusal{"NoBitsAtAll", 0x0000, 4, false, false, MFX_ERR_UNSUPPORTED}),
    qstest::ByName);

TEST_F(FrameAllocatorFixture, InternalPathBooksEachAllocationOnce) {
    // The shared path needs both the external bit 0x0002 and the from-decode bit 0x0200. These
    // values lack one or both: 0x0102 is external but comes from encode, and 0x0201 comes from
    // decode but is internal. Without sharing, two equal requests give two records.
    for (mfxU16 type : {0x0200, 0x0201, 0x0102, 0x0800}) {
        SCOPED_TRACE(type);
        mfxFrameAllocResponse a{}, b{};
        ASSERT_EQ(Alloc(Request(type, 1920, 1080), &a), MFX_ERR_NONE);
        ASSERT_EQ(Alloc(Request(type, 1920, 1080), &b), MFX_ERR_NONE);
        EXPECT_NE(a.mids, b.mids);
        EXPECT_TRUE(allocator.sharedResponses.empty());
        EXPECT_EQ(allocator.internalResponses.size(), 2u);
        EXPECT_EQ(Free(&a), MFX_ERR_NONE);
        EXPECT_EQ(Free(&a), MFX_ERR_INVALID_HANDLE);  // a's mids are null now
        EXPECT_EQ(Free(&b), MFX_ERR_NONE);
        EXPECT_TRUE(allocator.internalResponses.empty());
    }
    EXPECT_EQ(allocator.liveArrays, 0);
}

TEST_F(FrameAllocatorFixture, FailedCreationIsPassedThroughAndNotBooked) {
    allocator.createResult = MFX_ERR_DEVICE_FAILED;
    // One type for each path: kCoreType takes the shared one and 0x0200 the internal one. The
    // concrete allocator's own status must come back unchanged from both.
    for (mfxU16 type : {kCoreType, mfxU16(0x0200)}) {
        mfxFrameAllocResponse response{};
        EXPECT_EQ(Alloc(Request(type, 1920, 1080), &response), MFX_ERR_DEVICE_FAILED);
    }
    EXPECT_TRUE(allocator.sharedResponses.empty());
    EXPECT_TRUE(allocator.internalResponses.empty());
}

// The callers hold plain C function pointers and cannot be expected to unwind a C++ exception. The
// bridge turns the std::bad_alloc into MFX_ERR_MEMORY_ALLOC, and neither path may leave a
// half-made record behind.
TEST_F(FrameAllocatorFixture, AnExceptionInsideTheAllocatorDoesNotCrossTheTable) {
    allocator.throwOnCreate = true;
    for (mfxU16 type : {kCoreType, mfxU16(0x0200)}) {
        mfxFrameAllocResponse response{};
        EXPECT_EQ(Alloc(Request(type, 1920, 1080), &response), MFX_ERR_MEMORY_ALLOC);
    }
    EXPECT_TRUE(allocator.sharedResponses.empty());
    EXPECT_TRUE(allocator.internalResponses.empty());
}

// Sequences of releases of one response handed out twice on the shared path,
// with each release given the response itself or a copy of it.
TEST_F(FrameAllocatorFixture, SharedReleasesCountDownThenRefuse) {
    for (bool useCopy : {false, true}) {
        SCOPED_TRACE(useCopy ? "copy" : "itself");
        mfxFrameAllocResponse first{}, second{};
        ASSERT_EQ(Alloc(Request(kCoreType, 64, 64), &first), MFX_ERR_NONE);
        ASSERT_EQ(Alloc(Request(kCoreType, 64, 64), &second), MFX_ERR_NONE);
        // The counter runs on through both rounds of the loop, so each round compares with its own
        // starting value.
        const int destroyedBefore = allocator.destroyed;
        // Saved on the stack because the release that destroys the set frees the array, and a
        // copied response still holds the old pointer afterwards.
        mfxMemId firstId[1] = {first.mids[0]};

        mfxFrameAllocResponse copy = first;
        EXPECT_EQ(Free(useCopy ? &copy : &second), MFX_ERR_NONE);
        EXPECT_EQ(allocator.destroyed, destroyedBefore);
        copy = first;
        EXPECT_EQ(Free(useCopy ? &copy : &first), MFX_ERR_NONE);
        EXPECT_EQ(allocator.destroyed, destroyedBefore + 1);
        // A third release naming the same frames finds no record.
        mfxFrameAllocResponse third{};
        // One element is enough, since matching reads no identifier beyond the first. With the
        // count of 4 this describes the destroyed set exactly, so the refusal can only come from
        // the missing record.
        third.mids = firstId;
        third.NumFrameActual = 4;
        EXPECT_EQ(Free(&third), MFX_ERR_INVALID_HANDLE);
        EXPECT_EQ(allocator.destroyed, destroyedBefore + 1);
    }
    EXPECT_EQ(allocator.liveArrays, 0);
}

// The record holds first identifier 1 and count 4. Each variant spoils one part: no identifiers at
// all, a count of 3, or a first identifier of 0xBEEF. None of them may reach DestroyResponse, and
// the untouched response must still be releasable afterwards.
TEST_F(FrameAllocatorFixture, ReleaseMatchesOnFirstIdentifierAndCount) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(0x0200, 64, 64), &response), MFX_ERR_NONE);

    mfxFrameAllocResponse nullMids = response;
    nullMids.mids = nullptr;
    mfxFrameAllocResponse otherCount = response;
    otherCount.NumFrameActual = 3;
    // The other three identifiers are the right ones, so the first alone decides the mismatch.
    mfxMemId otherFirst[4] = {IdOf(0xBEEF), response.mids[1], response.mids[2], response.mids[3]};
    mfxFrameAllocResponse otherId = response;
    otherId.mids = otherFirst;

    EXPECT_EQ(Free(nullptr), MFX_ERR_INVALID_HANDLE);
    for (auto* r : {&nullMids, &otherCount, &otherId}) EXPECT_EQ(Free(r), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.destroyed, 0);
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
}

// A record is dropped even when destroying its frames fails, so the caller sees the error once and
// cannot retry through Free. This holds for both lists.
TEST_F(FrameAllocatorFixture, FailingDestructionIsReportedAndTheRecordGoes) {
    mfxFrameAllocResponse shared{}, internal{};
    ASSERT_EQ(Alloc(Request(kCoreType, 64, 64), &shared), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(0x0200, 64, 64), &internal), MFX_ERR_NONE);
    allocator.destroyResult = MFX_ERR_DEVICE_FAILED;
    EXPECT_EQ(Free(&shared), MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(Free(&internal), MFX_ERR_DEVICE_FAILED);
    EXPECT_TRUE(allocator.sharedResponses.empty());
    EXPECT_TRUE(allocator.internalResponses.empty());
    allocator.destroyResult = MFX_ERR_NONE;
    // The arrays were left to their owner by the failing destruction.
    delete[] shared.mids;
    delete[] internal.mids;
}

TEST_F(FrameAllocatorFixture, ShutdownDestroysEverythingAndLaterReleasesMatchNothing) {
    mfxFrameAllocResponse shared{}, sharedAgain{}, internal{};
    ASSERT_EQ(Alloc(Request(kCoreType, 64, 64), &shared), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(kCoreType, 64, 64), &sharedAgain), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(0x0200, 64, 64), &internal), MFX_ERR_NONE);
    // Copies taken before, so that releasing after Shutdown does not itself
    // read the freed arrays through the caller's side.
    const mfxMemId sharedFirst = shared.mids[0], internalFirst = internal.mids[0];
    mfxMemId sharedIds[1] = {sharedFirst}, internalIds[1] = {internalFirst};

    EXPECT_EQ(allocator.Shutdown(), MFX_ERR_NONE);
    // Two destructions for three responses: the shared set goes once although it had two holders,
    // and the internal set goes once.
    EXPECT_EQ(allocator.destroyed, 2);
    EXPECT_EQ(allocator.liveArrays, 0);
    EXPECT_TRUE(allocator.sharedResponses.empty());
    ASSERT_EQ(allocator.internalResponses.size(), 1u);  // kept until the destructor
    EXPECT_EQ(allocator.internalResponses.front().mids, nullptr);

    // The responses now name the old identifiers and the old count from live storage. They would
    // match if the records still held them, so the refusals show that Shutdown has made both
    // records unmatchable.
    shared.mids = sharedIds;
    internal.mids = internalIds;
    shared.NumFrameActual = internal.NumFrameActual = 4;
    EXPECT_EQ(Free(&shared), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(Free(&internal), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.destroyed, 2);
}

// An internal record whose destruction failed during Shutdown keeps a
// pointer the concrete allocator may already have freed; it must no longer
// be read.
TEST_F(FrameAllocatorFixture, ShutdownLeavesNoReadableIdentifiersInInternalRecords) {
    mfxFrameAllocResponse internal{};
    ASSERT_EQ(Alloc(Request(0x0200, 64, 64), &internal), MFX_ERR_NONE);
    // With this status DestroyResponse returns before it frees the array or clears mids. The null
    // found in the record below must therefore have been written by the base class.
    allocator.destroyResult = MFX_ERR_DEVICE_FAILED;
    mfxMemId* array = internal.mids;
    allocator.Shutdown();
    delete[] array;  // storage gone, as a concrete allocator's Shutdown may do
    // The array was deleted by hand, past DestroyResponse, so the count has to be corrected by
    // hand as well.
    allocator.liveArrays = 0;
    allocator.destroyResult = MFX_ERR_NONE;
    ASSERT_EQ(allocator.internalResponses.size(), 1u);
    EXPECT_EQ(allocator.internalResponses.front().mids, nullptr);
    mfxMemId ids[1] = {IdOf(1)};
    internal.mids = ids;
    EXPECT_EQ(Free(&internal), MFX_ERR_INVALID_HANDLE);  // ASan: no read of the freed array
}

// A null this pointer must be caught before the call is forwarded. The handle is checked too:
// GetNativeHandle would have set it to identifier 1, so a handle that is still null shows the
// override was not reached.
TEST(FrameAllocatorBridge, NullThisIsRefusedByEveryCallback) {
    CountingAllocator allocator;
    mfxFrameAllocator& t = allocator;
    mfxFrameAllocRequest request = Request(kCoreType, 64, 64);
    mfxFrameAllocResponse response{};
    mfxFrameData data{};
    mfxHDL handle = nullptr;
    const std::function<mfxStatus()> calls[] = {
        [&] { return t.Alloc(nullptr, &request, &response); },
        [&] { return t.Lock(nullptr, IdOf(1), &data); },
        [&] { return t.Unlock(nullptr, IdOf(1), &data); },
        [&] { return t.GetHDL(nullptr, IdOf(1), &handle); },
        [&] { return t.Free(nullptr, &response); },
    };
    for (const auto& call : calls) EXPECT_EQ(call(), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(allocator.created, 0);
    EXPECT_EQ(handle, nullptr);
}

// Notes the name of each call it receives and answers with something recognisable: identifier 9
// from creation, an error from locking, an exception from destruction. A result that the bridge
// replaced or dropped would show up in the test.
class RecordingBufferAllocator : public MFXBufferAllocator {
public:
    std::vector<std::string> calls;
    mfxStatus CreateBuffer(mfxU32, mfxU16, mfxMemId* mid) override {
        calls.push_back("CreateBuffer");
        *mid = IdOf(9);
        return MFX_ERR_NONE;
    }
    mfxStatus LockBufferData(mfxMemId, mfxU8**) override {
        calls.push_back("LockBufferData");
        return MFX_ERR_LOCK_MEMORY;
    }
    mfxStatus UnlockBufferData(mfxMemId) override {
        calls.push_back("UnlockBufferData");
        return MFX_ERR_NONE;
    }
    mfxStatus DestroyBuffer(mfxMemId) override {
        // Throws before noting its name, which is why DestroyBuffer does not appear in the
        // expected list of calls.
        throw std::runtime_error("must not reach the Media SDK");
    }
};

TEST(BufferAllocatorBridge, ForwardsThroughThisAndRefusesNull) {
    RecordingBufferAllocator buffers;
    mfxBufferAllocator& t = buffers;
    for (mfxU32 word : t.reserved) EXPECT_EQ(word, 0u);
    // Asserted because every forwarded call below goes through this pointer.
    ASSERT_EQ(t.pthis, static_cast<MFXBufferAllocator*>(&buffers));

    mfxMemId mid = nullptr;
    mfxU8* ptr = nullptr;
    EXPECT_EQ(t.Alloc(nullptr, 16, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(t.Lock(nullptr, mid, &ptr), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(t.Unlock(nullptr, mid), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(t.Free(nullptr, mid), MFX_ERR_MEMORY_ALLOC);
    EXPECT_TRUE(buffers.calls.empty());

    EXPECT_EQ(t.Alloc(t.pthis, 16, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
    EXPECT_EQ(mid, IdOf(9));
    EXPECT_EQ(t.Lock(t.pthis, mid, &ptr), MFX_ERR_LOCK_MEMORY);
    EXPECT_EQ(t.Unlock(t.pthis, mid), MFX_ERR_NONE);
    // An exception other than std::bad_alloc comes out as MFX_ERR_UNKNOWN, where the frame table
    // answers a std::bad_alloc with MFX_ERR_MEMORY_ALLOC.
    EXPECT_EQ(t.Free(t.pthis, mid), MFX_ERR_UNKNOWN);
    EXPECT_EQ(buffers.calls,
              (std::vector<std::string>{"CreateBuffer", "LockBufferData", "UnlockBufferData"}));
}

// ---------------------------------------------------------------------------
// The contract shared by the three memory kinds, as the core and the Media
// SDK use it: NV12 decode surfaces on the shared path.

class Backend {
public:
    // Backends are deleted through a pointer to this base, so the destructor has to be virtual for
    // the device and allocator members to go too.
    virtual ~Backend() = default;
    virtual BaseFrameAllocator& Allocator() = 0;
    // Counts frames, not platform objects, so one expected number serves every memory kind.
    virtual std::int64_t LiveFrames() = 0;
};

// System-memory buffers counted on their way in and out.
class CountedBuffers : public SysMemBufferAllocator {
public:
    std::int64_t live = 0;
    mfxStatus CreateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) override {
        mfxStatus s = SysMemBufferAllocator::CreateBuffer(size, type, mid);
        // Only successes are counted here and in DestroyBuffer, so live equals the number of
        // buffers outstanding. System memory uses one buffer per frame, which lets it serve as the
        // frame count.
        if (s == MFX_ERR_NONE) ++live;
        return s;
    }
    mfxStatus DestroyBuffer(mfxMemId mid) override {
        mfxStatus s = SysMemBufferAllocator::DestroyBuffer(mid);
        if (s == MFX_ERR_NONE) --live;
        return s;
    }
};

class SysMemBackend : public Backend {
public:
    SysMemBackend() {
        SysMemAllocatorParams params;
        params.bufferAllocator = &buffers;
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(allocator.Initialize(&params), MFX_ERR_NONE);
    }
    BaseFrameAllocator& Allocator() override { return allocator; }
    std::int64_t LiveFrames() override { return buffers.live; }

private:
    CountedBuffers buffers;  // outlives the allocator
    SysMemFrameAllocator allocator;
};

class D3D9Backend : public Backend {
public:
    D3D9Backend() {
        EXPECT_EQ(device.Initialize(0), MFX_ERR_NONE);
        D3DAllocatorParams params;
        // QueryHandle returns an untyped handle, so the cast must name the very interface that the
        // requested handle type stands for.
        params.deviceManager =
            static_cast<IDirect3DDeviceManager9*>(device.QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER));
        EXPECT_EQ(allocator.Initialize(&params), MFX_ERR_NONE);
    }
    BaseFrameAllocator& Allocator() override { return allocator; }
    // Counts the surfaces of the whole simulated platform, not just this allocator's. It equals
    // the frame count as long as nothing else in the test keeps surfaces alive.
    std::int64_t LiveFrames() override { return winsim::LiveObjects("IDirect3DSurface9"); }

private:
    CD3D9Device device;  // the surfaces are made on it: it goes last
    D3DFrameAllocator allocator;
};

class D3D11Backend : public Backend {
public:
    D3D11Backend() {
        EXPECT_EQ(device.Initialize(0), MFX_ERR_NONE);
        D3D11AllocatorParams params;
        params.device = static_cast<ID3D11Device*>(device.QueryHandle(MFX_HANDLE_D3D11_DEVICE));
        EXPECT_EQ(allocator.Initialize(&params), MFX_ERR_NONE);
    }
    BaseFrameAllocator& Allocator() override { return allocator; }
    // A decode texture and a staging texture per frame.
    std::int64_t LiveFrames() override { return winsim::LiveObjects("ID3D11Texture2D") / 2; }

private:
    // Declared before the allocator, so it is built first and destroyed last: the allocator works
    // on this device until its own destructor has finished.
    CD3D11Device device;
    D3D11FrameAllocator allocator;
};

struct MemoryKind {
    const char* name;
    mfxU16 coreType;   // what the core asks for on this path
    mfxU16 otherType;  // the same request for another memory kind
    // A factory and not a ready object, because a backend may only be built after SetUp has reset
    // the simulated platform, long after the parameters are registered.
    std::function<std::unique_ptr<Backend>()> make;
};
void PrintTo(const MemoryKind& c, std::ostream* os) { qstest::PrintName(c, os); }

class AllocatorContract : public ::testing::TestWithParam<MemoryKind> {
protected:
    void SetUp() override {
        // The reset must come before the backend is made; done afterwards, it would act on a
        // platform that already holds the backend's device.
        winsim::Reset();
        backend = GetParam().make();
        table = &backend->Allocator();
    }
    void TearDown() override {
        // The backend goes before the count is taken, so its device and allocator must have
        // released every simulated object by then. From here on table no longer points at a live
        // object.
        backend.reset();
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
        winsim::Reset();
    }
    // The minimum defaults to 1, so a request can be refused as too large for the shared set only
    // in a test that passes its own minimum.
    mfxFrameAllocRequest CoreRequest(mfxU16 suggested, mfxU16 minimum = 1) {
        mfxFrameAllocRequest r = Request(GetParam().coreType, 1920, 1080, suggested, minimum);
        r.Info.Width = 1920;
        r.Info.Height = 1088;
        return r;
    }
    mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
        return table->Alloc(table->pthis, &request, response);
    }
    mfxStatus Free(mfxFrameAllocResponse* response) { return table->Free(table->pthis, response); }

    std::unique_ptr<Backend> backend;
    mfxFrameAllocator* table = nullptr;
};

TEST_P(AllocatorContract, CoreSurfacesLockAsNV12AndUnlockClean) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(CoreRequest(4), &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 4);
    EXPECT_EQ(backend->LiveFrames(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Compares each identifier with all earlier ones, so a frame handed out twice within the
        // set is caught.
        for (int j = 0; j < i; ++j) EXPECT_NE(response.mids[i], response.mids[j]);
        mfxFrameData data{};
        ASSERT_EQ(table->Lock(table->pthis, response.mids[i], &data), MFX_ERR_NONE);
        ASSERT_NE(data.Y, nullptr);
        EXPECT_GE(data.Pitch, 1920);
        // The chroma plane starts after the 1088 coded rows, not after the 1080 visible ones. The
        // pitch may be wider than 1920, so the offsets here are computed from it and not from the
        // width.
        EXPECT_EQ(data.UV, data.Y + std::size_t(data.Pitch) * 1088);
        // NV12 interleaves the two chroma components byte by byte, so V begins one byte after U.
        EXPECT_EQ(data.V, data.UV + 1);
        // The whole picture is addressable (the sanitizers check the writes).
        data.Y[0] = data.Y[std::size_t(data.Pitch) * 1087 + 1919] = 0x10;
        // Chroma has half the rows, 544, so 543 is the last. With a pitch of 1920 this byte lies
        // at 1920 * 1088 + 1920 * 543 + 1919 = 3133439, the last one of a 3133440-byte NV12
        // picture.
        data.UV[0] = data.UV[std::size_t(data.Pitch) * 543 + 1919] = 0x80;
        ASSERT_EQ(table->Unlock(table->pthis, response.mids[i], &data), MFX_ERR_NONE);
        // Unlock has to clear the pitch and the plane pointers in the caller's record, so that
        // stale addresses are not used after the memory is unmapped.
        EXPECT_EQ(data.Pitch, 0);
        EXPECT_EQ(data.Y, nullptr);
        EXPECT_EQ(data.UV, nullptr);
        EXPECT_EQ(data.V, nullptr);
    }
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
    EXPECT_EQ(backend->LiveFrames(), 0);
}

// The set is made for the first request and has 6 frames. The second suggests 4 with a minimum of
// 3 and gets all 6; the third needs 7 and is refused without taking a reference. Two releases are
// therefore enough to free the frames.
TEST_P(AllocatorContract, TheDecoderSharesTheCoresSurfaces) {
    mfxFrameAllocResponse core{}, decoder{};
    ASSERT_EQ(Alloc(CoreRequest(6), &core), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(CoreRequest(4, 3), &decoder), MFX_ERR_NONE);
    EXPECT_EQ(decoder.mids, core.mids);
    EXPECT_EQ(decoder.NumFrameActual, 6);
    EXPECT_EQ(backend->LiveFrames(), 6);
    mfxFrameAllocResponse tooFew{};
    EXPECT_EQ(Alloc(CoreRequest(8, 7), &tooFew), MFX_ERR_MEMORY_ALLOC);

    // Copied before the releases, because the last one may free the array that core.mids points
    // to.
    mfxMemId first[1] = {core.mids[0]};
    EXPECT_EQ(Free(&decoder), MFX_ERR_NONE);
    EXPECT_EQ(backend->LiveFrames(), 6);
    EXPECT_EQ(Free(&core), MFX_ERR_NONE);
    EXPECT_EQ(backend->LiveFrames(), 0);
    mfxFrameAllocResponse again{};
    again.mids = first;
    again.NumFrameActual = 6;
    EXPECT_EQ(Free(&again), MFX_ERR_INVALID_HANDLE);
}

TEST_P(AllocatorContract, RefusedRequestsMakeNothing) {
    struct Case {
        const char* name;
        std::function<void(mfxFrameAllocRequest&)> change;
        mfxStatus expected;
    };
    // Each row spoils a valid core request in one way. Clearing the from-decode bit turns 0x0212
    // into 0x0012 and 0x0242 into 0x0042, external types with no origin. OtherMemory asks the
    // system-memory allocator for decoder targets and the Direct3D allocators for system memory.
    const Case cases[] = {
        {"P010", [](mfxFrameAllocRequest& r) { r.Info.FourCC = MFX_FOURCC_P010; }, MFX_ERR_UNSUPPORTED},
        {"NoFrames", [](mfxFrameAllocRequest& r) { r.NumFrameSuggested = 0; }, MFX_ERR_MEMORY_ALLOC},
        {"NoFromBit", [](mfxFrameAllocRequest& r) { r.Type &= ~MFX_MEMTYPE_FROM_DECODE; }, MFX_ERR_UNSUPPORTED},
        {"OtherMemory", [](mfxFrameAllocRequest& r) { r.Type = GetParam().otherType; }, MFX_ERR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh in every round, so the change of one case does not carry over into the
        // next.
        mfxFrameAllocRequest request = CoreRequest(4);
        c.change(request);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(Alloc(request, &response), c.expected);
        EXPECT_EQ(response.mids, nullptr);
        EXPECT_EQ(backend->LiveFrames(), 0);
    }
}

TEST_P(AllocatorContract, ALockWithoutARecordFailsAndHoldsNothing) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(CoreRequest(1), &response), MFX_ERR_NONE);
    // With no record to fill, the caller would have nothing to unlock with. The lock must fail and
    // also undo whatever it had taken, which the normal lock that follows checks.
    EXPECT_NE(table->Lock(table->pthis, response.mids[0], nullptr), MFX_ERR_NONE);
    mfxFrameData data{};
    ASSERT_EQ(table->Lock(table->pthis, response.mids[0], &data), MFX_ERR_NONE);  // not left locked
    EXPECT_EQ(table->Unlock(table->pthis, response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
}

TEST_P(AllocatorContract, ShutdownReleasesEveryFrameAndForgetsThem) {
    mfxFrameAllocResponse shared{}, internal{};
    ASSERT_EQ(Alloc(CoreRequest(3), &shared), MFX_ERR_NONE);
    mfxFrameAllocRequest own = CoreRequest(2);
    // Without the external bit the request takes the internal path, so it gets 2 frames of its own
    // although its crop size equals that of the shared set: 3 + 2 = 5 live frames.
    own.Type &= ~MFX_MEMTYPE_EXTERNAL_FRAME;
    ASSERT_EQ(Alloc(own, &internal), MFX_ERR_NONE);
    EXPECT_EQ(backend->LiveFrames(), 5);
    // Called on the C++ object, since the C table has no entry for it. It must release frames that
    // callers still hold, whatever their path.
    EXPECT_EQ(backend->Allocator().Shutdown(), MFX_ERR_NONE);
    EXPECT_EQ(backend->LiveFrames(), 0);
    // Their identifier arrays may be gone: releases must not read them.
    EXPECT_EQ(Free(&internal), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(Free(&shared), MFX_ERR_INVALID_HANDLE);
}

// The two types differ in one pair of bits: 0x0040 asks for system memory and 0x0010 for decoder
// targets. What one kind accepts as its core type is the type the others must refuse, hence the
// swapped values.
INSTANTIATE_TEST_SUITE_P(
    MemoryKinds, AllocatorContract,
    ::testing::Values(MemoryKind{"SystemMemory", 0x0242, 0x0212, [] { return std::make_unique<SysMemBackend>(); }},
                      MemoryKind{"Direct3D9", 0x0212, 0x0242, [] { return std::make_unique<D3D9Backend>(); }},
                      MemoryKind{"Direct3D11", 0x0212, 0x0242, [] { return std::make_unique<D3D11Backend>(); }}),
    qstest::ByName);

}  // namespace
