// System-memory frames: the block and frame headers, the plane layout of
// each FourCC, and what happens when the buffer allocator gives out.
#include "sysmem_allocator.h"
#include "qstest/frames.h"
#include "qstest/test_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr mfxU16 kSysMemType = 0x0242;  // external, from decode, system memory
// The planes start after both headers, 32 + 96 = 128 bytes past the address that serves as the
// frame's identifier. The frame header counts as part of the buffer's data, so it adds to the size
// asked of the buffer allocator, while the block header does not.
constexpr std::size_t kBufferHeader = 32;
constexpr std::size_t kFrameHeader = 96;

// Suggested comes before minimum here, while Shortage lists minimum first. Both are mfxU16, so a
// swapped pair compiles without complaint.
mfxFrameAllocRequest Request(mfxU32 fourCC, mfxU16 width, mfxU16 height, mfxU16 suggested = 1,
                             mfxU16 minimum = 1, mfxU16 type = kSysMemType) {
    return qstest::FrameRequest(type, fourCC, width, height, width, height, suggested, minimum);
}

// The copy keeps the read legal at any offset and type. The result is in the host's byte order, so
// the tag "BUFF" reads as 0x46465542 on a little-endian machine.
mfxU32 U32At(const void* p, std::size_t offset) {
    mfxU32 v;
    std::memcpy(&v, static_cast<const mfxU8*>(p) + offset, sizeof v);
    return v;
}

// A null plane gives -1, which keeps it apart from a plane at offset 0. The subtraction needs both
// pointers in the same block.
std::ptrdiff_t From(const mfxU8* base, const mfxU8* p) { return p ? p - base : -1; }

// Tests go through the base-class function table with its pthis, as a media runtime would, and use
// the object itself for Initialize and Shutdown. A failed ASSERT in SetUp keeps the test body from
// running.
struct SysMemFixture : ::testing::Test {
    SysMemFrameAllocator allocator;
    mfxFrameAllocator& table = allocator;
    void SetUp() override { ASSERT_EQ(allocator.Initialize(nullptr), MFX_ERR_NONE); }
};

// Offsets from the start of the planes; -1 stands for "left as it was".
struct Layout {
    const char* name;
    mfxU32 fourCC;
    mfxU16 width, height;
    // Bytes of all planes with their alignment padding, without the frame header.
    std::uint64_t frameSize;
    mfxU16 pitch;
    // For the RGB formats Y, U and V share storage with R, G and B in mfxFrameData. Offsets 2, 1,
    // 0 therefore mean that the bytes lie in memory as B, G, R, with A at 3 for RGB4.
    std::ptrdiff_t y, u, v, a;
};
void PrintTo(const Layout& c, std::ostream* os) { qstest::PrintName(c, os); }

class LayoutTest : public SysMemFixture, public ::testing::WithParamInterface<Layout> {};

TEST_P(LayoutTest, BufferHeadersAndPlanes) {
    const Layout& c = GetParam();
    mfxFrameAllocRequest request = Request(c.fourCC, c.width, c.height);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 1);
    const mfxMemId mid = response.mids[0];

    // The block: "BUFF", the size asked for, the request's type.
    EXPECT_EQ(U32At(mid, 0), 0x46465542u);
    EXPECT_EQ(U32At(mid, 4), c.frameSize + kFrameHeader);
    // The type fills two bytes, so the mask drops bytes 10 and 11, which belong to the reserved
    // part of the header.
    EXPECT_EQ(U32At(mid, 8) & 0xFFFF, kSysMemType);
    // The data area: "FRME" and the request's frame description.
    const mfxU8* dataArea = static_cast<const mfxU8*>(mid) + kBufferHeader;
    EXPECT_EQ(U32At(dataArea, 0), 0x454D5246u);
    // The description follows the four-byte tag without a gap and must be a byte-for-byte copy,
    // reserved fields included.
    EXPECT_EQ(std::memcmp(dataArea + 4, &request.Info, sizeof(mfxFrameInfo)), 0);

    mfxFrameData data{};
    // Marker values show what Lock leaves alone: A must keep this address unless the format has
    // alpha, and PitchHigh must stay 7 for every format.
    mfxU8 untouched = 0;
    data.A = &untouched;
    data.PitchHigh = 7;
    ASSERT_EQ(table.Lock(table.pthis, mid, &data), MFX_ERR_NONE);
    const mfxU8* base = dataArea + kFrameHeader;
    EXPECT_EQ(data.Pitch, c.pitch);
    EXPECT_EQ(data.PitchHigh, 7);
    EXPECT_EQ(From(base, data.Y), c.y);
    EXPECT_EQ(From(base, data.U), c.u);
    EXPECT_EQ(From(base, data.V), c.v);
    if (c.a < 0)
        EXPECT_EQ(data.A, &untouched);
    else
        EXPECT_EQ(From(base, data.A), c.a);
    // The last byte of the frame is inside the block (ASan checks the write).
    const_cast<mfxU8*>(base)[c.frameSize - 1] = 0xFF;

    // Unlock gets the record that Lock filled and resets the pitch and the Y, U and V pointers, so
    // a caller is not left with plane addresses after the unlock.
    ASSERT_EQ(table.Unlock(table.pthis, mid, &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 0);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.U, nullptr);
    EXPECT_EQ(data.V, nullptr);
    EXPECT_NE(data.A, nullptr);  // A is not cleared
    EXPECT_EQ(table.Free(table.pthis, &response), MFX_ERR_NONE);
}

// 1080 rows round up to the next multiple of 32, which is 34 * 32 = 1088. The 4:2:0 formats then
// have 544 chroma rows.
constexpr std::uint64_t k1088 = 1920ull * 1088;

// Width and height both round up to 32. NV12_Width33 becomes 64 x 32: luma takes 2048 bytes, so U
// starts at 2048 and V one byte later, and 16 chroma rows of 64 bring the frame to 3072. YV12
// stores V before U with half the pitch, so at 1080p U lies 960 * 544 = 522240 bytes after V. The
// packed formats multiply the pitch by their bytes per pixel, as in 1920 * 4 = 7680 for RGB4.
INSTANTIATE_TEST_SUITE_P(
    SysMem, LayoutTest,
    ::testing::Values(
        Layout{"NV12_1080p", MFX_FOURCC_NV12, 1920, 1080, k1088 + 544 * 1920, 1920, 0,
               long(k1088), long(k1088) + 1, -1},
        Layout{"YV12_1080p", MFX_FOURCC_YV12, 1920, 1080, k1088 + 544 * 1920, 1920, 0,
               long(k1088) + 960 * 544, long(k1088), -1},
        Layout{"YUY2_1080p", MFX_FOURCC_YUY2, 1920, 1080, 2 * k1088, 3840, 0, 1, 3, -1},
        Layout{"RGB3_1080p", MFX_FOURCC_RGB3, 1920, 1080, 3 * k1088, 5760, 2, 1, 0, -1},
        Layout{"RGB4_1080p", MFX_FOURCC_RGB4, 1920, 1080, 4 * k1088, 7680, 2, 1, 0, 3},
        Layout{"NV12_Width1", MFX_FOURCC_NV12, 1, 1, 32 * 32 + 16 * 32, 32, 0, 32 * 32,
               32 * 32 + 1, -1},
        Layout{"NV12_Width32", MFX_FOURCC_NV12, 32, 32, 32 * 32 + 16 * 32, 32, 0, 32 * 32,
               32 * 32 + 1, -1},
        Layout{"NV12_Width33", MFX_FOURCC_NV12, 33, 16, 64 * 32 + 16 * 64, 64, 0, 64 * 32,
               64 * 32 + 1, -1},
        // 65535 rows round up past 16 bits; the chroma offset must not wrap.
        Layout{"NV12_TallestFrame", MFX_FOURCC_NV12, 16, 65535, 32ull * 65536 + 32768 * 32, 32, 0,
               32l * 65536, 32l * 65536 + 1, -1}),
    qstest::ByName);

struct Refused {
    const char* name;
    mfxFrameAllocRequest request;
    mfxStatus expected;
};
void PrintTo(const Refused& c, std::ostream* os) { qstest::PrintName(c, os); }

class RefusedTest : public SysMemFixture, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedTest, NothingIsAllocated) {
    // A copy, because GetParam returns a const reference and Alloc takes a pointer to a request it
    // could change.
    mfxFrameAllocRequest request = GetParam().request;
    mfxFrameAllocResponse response{};
    EXPECT_EQ(table.Alloc(table.pthis, &request, &response), GetParam().expected);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(response.NumFrameActual, 0);
}

// Type 0x0212 has the decoder-target bit 0x0010 in place of the system-memory bit 0x0040, and
// 0x0042 lacks the from-decode bit 0x0200. RGB4 at 16384 needs a pitch of 65536, one more than 16
// bits hold. The NV12 width 65504 is a multiple of 32 and still fits as a pitch, but 65504 * 65536
// * 3 / 2 is about 6.4 billion bytes, beyond 32 bits, hence the memory error instead of
// "unsupported".
INSTANTIATE_TEST_SUITE_P(
    SysMem, RefusedTest,
    ::testing::Values(
        Refused{"P010", Request(MFX_FOURCC_P010, 64, 64), MFX_ERR_UNSUPPORTED},
        Refused{"NV16", Request(MFX_FOURCC_NV16, 64, 64), MFX_ERR_UNSUPPORTED},
        Refused{"VideoMemoryType", Request(MFX_FOURCC_NV12, 64, 64, 1, 1, 0x0212), MFX_ERR_UNSUPPORTED},
        Refused{"NoFromBit", Request(MFX_FOURCC_NV12, 64, 64, 1, 1, 0x0042), MFX_ERR_UNSUPPORTED},
        // A pitch that does not fit the 16-bit Pitch of a lock.
        Refused{"RGB4TooWide", Request(MFX_FOURCC_RGB4, 16384, 16), MFX_ERR_UNSUPPORTED},
        // More than a 32-bit buffer size.
        Refused{"NV12TooLarge", Request(MFX_FOURCC_NV12, 65504, 65535), MFX_ERR_MEMORY_ALLOC}),
    qstest::ByName);

// A buffer allocator over the system one that refuses after a number of
// buffers, and counts what is live.
class LimitedBuffers : public MFXBufferAllocator {
public:
    explicit LimitedBuffers(int limit) : limit(limit) {}
    // Creations still allowed. It drops on every attempt that gets past the check, even one that
    // the inner allocator then fails.
    int limit;
    // Successful creations minus successful destructions, so a frame left behind shows as a value
    // above zero.
    int live = 0;
    int unlocks = 0;
    bool failLock = false;
    SysMemBufferAllocator inner;

    mfxStatus CreateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) override {
        if (limit == 0) return MFX_ERR_MEMORY_ALLOC;
        --limit;
        mfxStatus s = inner.CreateBuffer(size, type, mid);
        if (s == MFX_ERR_NONE) ++live;
        return s;
    }
    // A refused lock leaves the block alive and counted in live, so the count returns to zero only
    // if the frame allocator destroys the block itself.
    mfxStatus LockBufferData(mfxMemId mid, mfxU8** ptr) override {
        return failLock ? MFX_ERR_LOCK_MEMORY : inner.LockBufferData(mid, ptr);
    }
    mfxStatus UnlockBufferData(mfxMemId mid) override {
        ++unlocks;
        return inner.UnlockBufferData(mid);
    }
    mfxStatus DestroyBuffer(mfxMemId mid) override {
        mfxStatus s = inner.DestroyBuffer(mid);
        if (s == MFX_ERR_NONE) --live;
        return s;
    }
};

struct Shortage {
    const char* name;
    int limit;
    mfxU16 minimum, suggested;
    bool failLock;
    mfxStatus expected;
    // Frames reported in the response, and also the buffers expected to be live after Alloc, since
    // a frame takes one buffer.
    mfxU16 actual;
};
void PrintTo(const Shortage& c, std::ostream* os) { qstest::PrintName(c, os); }

class ShortageTest : public ::testing::TestWithParam<Shortage> {};

TEST_P(ShortageTest, FramesUpToTheLimitOrNothing) {
    const Shortage& c = GetParam();
    // Declared outside the inner scope because the frame allocator keeps a pointer to it and has
    // to be destroyed first.
    LimitedBuffers buffers(c.limit);
    buffers.failLock = c.failLock;
    {
        SysMemFrameAllocator allocator;
        SysMemAllocatorParams params;
        params.bufferAllocator = &buffers;
        ASSERT_EQ(allocator.Initialize(&params), MFX_ERR_NONE);
        mfxFrameAllocator& table = allocator;
        mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, c.suggested, c.minimum);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(table.Alloc(table.pthis, &request, &response), c.expected);
        EXPECT_EQ(response.NumFrameActual, c.actual);
        EXPECT_EQ(buffers.live, c.actual);
        // A failed Alloc leaves nothing to free: its partial frames must already be gone, which
        // the check of live after this block confirms for both outcomes.
        if (c.expected == MFX_ERR_NONE) {
            EXPECT_EQ(table.Free(table.pthis, &response), MFX_ERR_NONE);
        }
        EXPECT_EQ(buffers.live, 0);
    }
    // The frame allocator did not delete a buffer allocator it was given.
    mfxMemId mid = nullptr;
    // The case may have used up the limit, so one more creation is allowed. The from-decode bit is
    // not needed here, unlike in a frame request.
    buffers.limit = 1;
    EXPECT_EQ(buffers.CreateBuffer(8, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
    EXPECT_EQ(buffers.DestroyBuffer(mid), MFX_ERR_NONE);
}

// With a limit of 3, a minimum of 2 and 5 suggested, the fourth creation is refused and the three
// frames stand. With a limit of 2 and a minimum of 3, both frames made so far are destroyed and
// the count reported is 0.
INSTANTIATE_TEST_SUITE_P(SysMem, ShortageTest,
                         ::testing::Values(Shortage{"AllSuggested", 100, 2, 5, false, MFX_ERR_NONE, 5},
                                           Shortage{"FewerThanSuggested", 3, 2, 5, false, MFX_ERR_NONE, 3},
                                           Shortage{"JustTheMinimum", 3, 3, 5, false, MFX_ERR_NONE, 3},
                                           Shortage{"BelowTheMinimum", 2, 3, 5, false, MFX_ERR_MEMORY_ALLOC, 0},
                                           Shortage{"NoneOfMinimumOne", 0, 1, 5, false, MFX_ERR_MEMORY_ALLOC, 0},
                                           // No frame at all is never a success.
                                           Shortage{"NoneOfMinimumZero", 0, 0, 5, false, MFX_ERR_MEMORY_ALLOC, 0},
                                           // A buffer that cannot be locked is given back.
                                           Shortage{"LockFails", 100, 1, 5, true, MFX_ERR_MEMORY_ALLOC, 0}),
                         qstest::ByName);

TEST_F(SysMemFixture, ForeignIdentifiersAreRefused) {
    SysMemBufferAllocator buffers;
    mfxMemId bare = nullptr;  // a "BUFF" block without a "FRME" header
    ASSERT_EQ(buffers.CreateBuffer(256, MFX_MEMTYPE_SYSTEM_MEMORY, &bare), MFX_ERR_NONE);
    // All zeros, so neither tag matches, and 128 bytes long, so that a look at both headers stays
    // inside the array.
    alignas(8) mfxU8 stranger[128] = {};

    mfxFrameData data{};
    // The block's own tag is valid here, so the refusal has to come from the check of the frame
    // tag in the data area.
    EXPECT_EQ(table.Lock(table.pthis, bare, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(table.Lock(table.pthis, stranger, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(table.Lock(table.pthis, nullptr, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(table.Unlock(table.pthis, stranger, &data), MFX_ERR_INVALID_HANDLE);
    mfxHDL handle = nullptr;
    EXPECT_EQ(table.GetHDL(table.pthis, bare, &handle), MFX_ERR_UNSUPPORTED);

    mfxU8* ptr = nullptr;
    EXPECT_EQ(buffers.LockBufferData(stranger, &ptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.LockBufferData(bare, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(buffers.UnlockBufferData(nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.DestroyBuffer(stranger), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.DestroyBuffer(nullptr), MFX_ERR_INVALID_HANDLE);
    // The refused calls above must not have harmed or released the block, so it can still be
    // destroyed once.
    EXPECT_EQ(buffers.DestroyBuffer(bare), MFX_ERR_NONE);
}

TEST(SysMemBuffers, BlocksAreZeroedAndNeedTheSystemMemoryBit) {
    SysMemBufferAllocator buffers;
    mfxBufferAllocator& t = buffers;
    mfxMemId mid = nullptr;
    EXPECT_EQ(t.Alloc(t.pthis, 64, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(t.Alloc(t.pthis, 64, MFX_MEMTYPE_DXVA2_DECODER_TARGET, &mid), MFX_ERR_UNSUPPORTED);
    // A refused request leaves the caller's identifier as it was.
    EXPECT_EQ(mid, nullptr);
    ASSERT_EQ(t.Alloc(t.pthis, 64, MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE, &mid),
              MFX_ERR_NONE);
    mfxU8* ptr = nullptr;
    ASSERT_EQ(t.Lock(t.pthis, mid, &ptr), MFX_ERR_NONE);
    EXPECT_EQ(ptr, static_cast<mfxU8*>(mid) + kBufferHeader);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(ptr[i], 0) << i;
    // Tag, size and type take 4 + 4 + 2 bytes, so the zeros of the header start at byte 10.
    for (int i = 10; i < 32; ++i) ASSERT_EQ(static_cast<mfxU8*>(mid)[i], 0) << i;  // reserved
    EXPECT_EQ(t.Unlock(t.pthis, mid), MFX_ERR_NONE);
    EXPECT_EQ(t.Free(t.pthis, mid), MFX_ERR_NONE);
}

// Shares only the base class with SysMemAllocatorParams. Accepting it would mean reading a
// bufferAllocator member that it does not have.
struct ForeignParams : mfxAllocatorParams {};

TEST(SysMemInitialize, OnlyItsOwnRecordAndNothingBeforeIt) {
    SysMemFrameAllocator allocator;
    mfxFrameAllocator& table = allocator;
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64);
    mfxFrameAllocResponse response{};
    mfxFrameData data{};
    EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
    // The null identifier shows the order of the checks: an initialized allocator answers the same
    // call with MFX_ERR_INVALID_HANDLE.
    EXPECT_EQ(table.Lock(table.pthis, nullptr, &data), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(table.Unlock(table.pthis, nullptr, &data), MFX_ERR_NOT_INITIALIZED);

    ForeignParams foreign;
    // A rejected record leaves the allocator uninitialized but not spoiled, since the Initialize
    // with its own record below succeeds.
    EXPECT_EQ(allocator.Initialize(&foreign), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);

    SysMemAllocatorParams own;  // no buffer allocator: one of its own
    EXPECT_EQ(allocator.Initialize(&own), MFX_ERR_NONE);
    ASSERT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NONE);
    EXPECT_EQ(table.Lock(table.pthis, response.mids[0], nullptr), MFX_ERR_NULL_PTR);
    // Destruction frees the frame and the allocator's own buffer allocator (ASan: no leak).
}

TEST_F(SysMemFixture, ShutdownFreesFramesAndLeavesNothingUsable) {
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, 3, 1);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NONE);
    EXPECT_EQ(allocator.Shutdown(), MFX_ERR_NONE);
    mfxFrameData data{};
    // Null stands in for a frame here because the identifiers in the response point to memory that
    // Shutdown has released.
    EXPECT_EQ(table.Lock(table.pthis, nullptr, &data), MFX_ERR_NOT_INITIALIZED);
    // The response still carries its old values. Free has to recognize that it no longer owns
    // them, or the frames would be released twice.
    EXPECT_EQ(table.Free(table.pthis, &response), MFX_ERR_INVALID_HANDLE);
}

}  // namespace
