// The Direct3D 11 device and frame allocator on the simulated platform.
// Every test ends with no live platform object.
#include "d3d11_allocator.h"
#include "d3d11_device.h"
#include "qstest/frames.h"
#include "qstest/test_names.h"

#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace {

// Reset runs before the count in SetUp, so faults, settings and records of an earlier test cannot
// reach this one. In TearDown the count comes first, then the reset. Reset does not destroy live
// objects: tests below call it while a device and textures exist and go on using them.
struct D3D11Platform : ::testing::Test {
    void SetUp() override {
        winsim::Reset();
        ASSERT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
        winsim::Reset();
    }
};

using D3D11Device = D3D11Platform;

// One Windows version and the exact list, in order, of feature levels the device must ask for
// under it.
struct VersionLevels {
    unsigned major, minor;
    std::vector<D3D_FEATURE_LEVEL> levels;
};

TEST_F(D3D11Device, FeatureLevelsFollowTheWindowsVersion) {
    const std::vector<D3D_FEATURE_LEVEL> modern = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                                   D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    // 6.1 and 6.2 are the two sides of the switch: 6.1 asks for level 9.3 alone, 6.2 and later for
    // 11.1 down to 10.0. The vectors are compared element by element, so a changed order fails as
    // well.
    const VersionLevels cases[] = {
        {6, 1, {D3D_FEATURE_LEVEL_9_3}}, {6, 2, modern}, {6, 3, modern}, {10, 0, modern}};
    for (const VersionLevels& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        // Clears the device records of the round before; without it the second round would find
        // two records and stop at the size check. The version is set after the reset and before
        // Initialize, which picks the levels.
        winsim::Reset();
        winsim::SetWindowsVersion(c.major, c.minor);
        {
            // The inner block destroys the device before the live object count that follows it.
            CD3D11Device device;
            ASSERT_EQ(device.Initialize(0), MFX_ERR_NONE);
            const auto records = winsim::D3D11Devices();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].featureLevels, c.levels);
            EXPECT_EQ(records[0].dxgiAdapter, 0);
            // D3D11CreateDevice accepts an explicit adapter only together with the UNKNOWN driver
            // type, so this goes with the adapter 0 checked above.
            EXPECT_EQ(records[0].driverType, D3D_DRIVER_TYPE_UNKNOWN);
            EXPECT_FALSE(records[0].softwareModule);
            EXPECT_EQ(records[0].flags, 0u);
            EXPECT_EQ(records[0].sdkVersion, 7u);
            auto* d3d = static_cast<ID3D11Device*>(device.QueryHandle(MFX_HANDLE_D3D11_DEVICE));
            ASSERT_NE(d3d, nullptr);
            // The immediate context is not thread-safe by itself, so protection has to be on by
            // the time Initialize returns.
            EXPECT_TRUE(winsim::MultithreadProtected(d3d));
            EXPECT_EQ(winsim::AdapterOfDevice(d3d), 0);
        }
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
}

// Callers borrow the handle: they must not release it, and it stays the same pointer until the
// device object is destroyed.
TEST_F(D3D11Device, TheDeviceHandleIsStableAndCarriesNoReference) {
    CD3D11Device device;
    EXPECT_EQ(device.QueryHandle(MFX_HANDLE_D3D11_DEVICE), nullptr);
    ASSERT_EQ(device.Initialize(0), MFX_ERR_NONE);
    mfxHDL handle = device.QueryHandle(MFX_HANDLE_D3D11_DEVICE);
    ASSERT_NE(handle, nullptr);
    // The baseline for the queries below. If QueryHandle added a reference, the three calls in the
    // loop would leave the count three higher.
    const ULONG refs = winsim::RefCount(static_cast<IUnknown*>(handle));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device.QueryHandle(MFX_HANDLE_D3D11_DEVICE), handle);
    EXPECT_EQ(winsim::RefCount(static_cast<IUnknown*>(handle)), refs);
    for (mfxHandleType other : {MFX_HANDLE_D3D9_DEVICE_MANAGER, MFX_HANDLE_VA_DISPLAY, mfxHandleType(0)})
        EXPECT_EQ(device.QueryHandle(other), nullptr) << other;
    EXPECT_EQ(device.Refresh(), MFX_ERR_NONE);
    device.Shutdown();  // keeps every reference
    // Shutdown leaves the device in place, with the same pointer and count. The release happens in
    // the destructor, which TearDown's object count confirms.
    EXPECT_EQ(device.QueryHandle(MFX_HANDLE_D3D11_DEVICE), handle);
    EXPECT_EQ(winsim::RefCount(static_cast<IUnknown*>(handle)), refs);
}

// One way for Initialize to fail. arrange sets up the platform before the device object exists;
// heldUntilDelete names the object kinds the failed device still owns, and an empty list means
// that nothing at all may be live.
struct InitFailure {
    const char* name;
    std::function<void()> arrange;
    mfxU32 adapter;
    mfxStatus expected;
    std::vector<const char*> heldUntilDelete;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const InitFailure& c, std::ostream* os) { qstest::PrintName(c, os); }

// D3D11Platform already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class D3D11InitFailure : public D3D11Platform, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(D3D11InitFailure, ReturnsTheStatusAndKeepsWhatItGotUntilDeleted) {
    const InitFailure& c = GetParam();
    c.arrange();
    // On the heap, so that the test decides when the destructor runs: after the held objects have
    // been counted.
    auto* device = new CD3D11Device;
    EXPECT_EQ(device->Initialize(c.adapter), c.expected);
    // At least one, not exactly one: further objects of the same kind do not fail the case.
    for (const char* kind : c.heldUntilDelete) EXPECT_GE(winsim::LiveObjects(kind), 1) << kind;
    if (c.heldUntilDelete.empty()) {
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
    // Initialize does not undo its own partial work. The destructor has to release a half-built
    // device, and TearDown fails if anything remains.
    delete device;
}

// The cases follow the order of creation: factory, adapter, device, then the interfaces taken from
// the device. Each list therefore holds what the earlier steps made. With CreateDeviceFails, for
// example, the factory and the adapter exist already and the device does not.
INSTANTIATE_TEST_SUITE_P(
    D3D11Device, D3D11InitFailure,
    ::testing::Values(
        InitFailure{"NoFactory", [] { winsim::ArmFault("CreateDXGIFactory", 1); }, 0, MFX_ERR_DEVICE_FAILED, {}},
        // The adapter number of a software implementation.
        InitFailure{"NoSuchAdapter", [] {}, 0xFFFFFFFF, MFX_ERR_DEVICE_FAILED, {"IDXGIFactory2"}},
        InitFailure{"SecondAdapterMissing", [] {}, 1, MFX_ERR_DEVICE_FAILED, {"IDXGIFactory2"}},
        InitFailure{"CreateDeviceFails", [] { winsim::ArmFault("D3D11CreateDevice", 1); }, 0,
                    MFX_ERR_DEVICE_FAILED, {"IDXGIFactory2", "IDXGIAdapter"}},
        InitFailure{"NoVideoInterfaces",
                    [] {
                        // Device creation still succeeds on this adapter and the missing video
                        // interfaces show up afterwards. That is why ID3D11Device is in the held
                        // list and the status is MFX_ERR_NULL_PTR, not MFX_ERR_DEVICE_FAILED.
                        winsim::AdapterConfig adapter;
                        adapter.videoInterfaces = false;
                        winsim::SetAdapters({adapter});
                    },
                    0, MFX_ERR_NULL_PTR, {"IDXGIFactory2", "IDXGIAdapter", "ID3D11Device"}},
        InitFailure{"NoMultithreadInterface", [] { winsim::SetMultithreadInterfaceFails(true); }, 0,
                    MFX_ERR_DEVICE_FAILED, {"IDXGIFactory2", "IDXGIAdapter", "ID3D11Device"}}),
    qstest::ByName);

// ---------------------------------------------------------------------------
// The frame allocator.

constexpr mfxU16 kCoreType = 0x0212;

// The defaults give a request the allocator accepts, so a test names just the part it is about.
// Width and height are passed twice, which makes both size pairs of the request equal.
mfxFrameAllocRequest Request(mfxU16 suggested, mfxU16 type = kCoreType, mfxU32 fourCC = MFX_FOURCC_NV12,
                             mfxU16 width = 1920, mfxU16 height = 1088) {
    return qstest::FrameRequest(type, fourCC, width, height, width, height, suggested, 1);
}

// Identifiers here are small integers carried in a pointer-sized type. They are not addresses and
// must not be dereferenced.
mfxMemId Id(std::uintptr_t n) { return reinterpret_cast<mfxMemId>(n); }
std::uintptr_t Value(mfxMemId mid) { return reinterpret_cast<std::uintptr_t>(mid); }

// Makes the allocator's bookkeeping public, so tests can compare what callers receive with the
// textures behind it.
class InspectableAllocator : public D3D11FrameAllocator {
public:
    using D3D11FrameAllocator::setsById;
    using D3D11FrameAllocator::textureSets;
};

// Owns the device and the allocator; d3d and table are borrowed views of them. Tests call through
// table, the C callback record with its pthis argument, so the callbacks are exercised along with
// the class.
struct D3D11Allocator : D3D11Platform {
    CD3D11Device* device = nullptr;
    ID3D11Device* d3d = nullptr;
    InspectableAllocator* allocator = nullptr;
    mfxFrameAllocator* table = nullptr;

    void SetUp() override {
        D3D11Platform::SetUp();
        device = new CD3D11Device;
        ASSERT_EQ(device->Initialize(0), MFX_ERR_NONE);
        d3d = static_cast<ID3D11Device*>(device->QueryHandle(MFX_HANDLE_D3D11_DEVICE));
        MakeAllocator(false);
    }
    // Also called from tests to swap the allocator for one in the other texture mode. Do this
    // before allocating: the old allocator is deleted, and table is set again because it pointed
    // into it. On the first call allocator is null and the delete does nothing.
    void MakeAllocator(bool singleTexture) {
        delete allocator;
        allocator = new InspectableAllocator;
        D3D11AllocatorParams params;
        params.device = d3d;
        params.singleTexture = singleTexture;
        ASSERT_EQ(allocator->Initialize(&params), MFX_ERR_NONE);
        table = allocator;
        // Drops the records of the setup, so call counts and texture requests in a test start from
        // zero. The device and allocator stay usable.
        winsim::Reset();
    }
    void TearDown() override {
        // The allocator works on the device, so it goes first. The base class then counts live
        // objects, which must come after both deletes.
        delete allocator;
        delete device;
        D3D11Platform::TearDown();
    }
    // The request is taken by value, so a temporary can be passed and the callback still gets the
    // address of a real object.
    mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
        return table->Alloc(table->pthis, &request, response);
    }
    // GetHDL is declared with an mfxHDL pointer but fills a pair here: the texture first, then the
    // subresource index stored as a pointer. The pair starts as null, which is also what index 0
    // looks like.
    mfxHDLPair Handle(mfxMemId mid, mfxStatus expected = MFX_ERR_NONE) {
        mfxHDLPair pair{nullptr, nullptr};
        EXPECT_EQ(table->GetHDL(table->pthis, mid, reinterpret_cast<mfxHDL*>(&pair)), expected);
        return pair;
    }
    // Copies the identifiers out as integers. The mids array belongs to the allocator, so call
    // this before the response is freed.
    std::vector<std::uintptr_t> Ids(const mfxFrameAllocResponse& r) {
        return std::vector<std::uintptr_t>(reinterpret_cast<std::uintptr_t*>(r.mids),
                                           reinterpret_cast<std::uintptr_t*>(r.mids) + r.NumFrameActual);
    }
};

// Both ends are included: Range(9, 11) gives 9, 10, 11.
std::vector<std::uintptr_t> Range(std::uintptr_t first, std::uintptr_t last) {
    std::vector<std::uintptr_t> ids;
    for (std::uintptr_t i = first; i <= last; ++i) ids.push_back(i);
    return ids;
}

TEST_F(D3D11Allocator, RequestsNeedAFromBitAndAVideoMemoryTarget) {
    struct Case {
        mfxU16 type;
        mfxStatus expected;
    };
    // 0x0212 is accepted. Taking away 0x0010 leaves 0x0202 and taking away 0x0200 leaves 0x0012,
    // and both are refused, so one bit from each group is needed. 0x0242 has 0x0040 in place of
    // 0x0010 and that does not count as a target.
    const Case cases[] = {{0x0202, MFX_ERR_UNSUPPORTED}, {0x0012, MFX_ERR_UNSUPPORTED},
                          {0x0242, MFX_ERR_UNSUPPORTED}, {0x0212, MFX_ERR_NONE},
                          {0x0820, MFX_ERR_NONE},        {0x0130, MFX_ERR_NONE}};
    for (const Case& c : cases) {
        mfxFrameAllocRequest request = Request(2, c.type);
        EXPECT_EQ(allocator->ValidateRequest(&request), c.expected) << c.type;
    }
    EXPECT_EQ(allocator->ValidateRequest(nullptr), MFX_ERR_NULL_PTR);
    mfxFrameAllocResponse response{};
    // Alloc applies the same check before it touches the platform, hence no texture call.
    EXPECT_EQ(Alloc(Request(2, 0x0202), &response), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(winsim::CallCount("CreateTexture2D"), 0u);
}

TEST_F(D3D11Allocator, TheCoresRequestMakesDecodeAndStagingTextures) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(8), &response), MFX_ERR_NONE);
    EXPECT_EQ(Ids(response), Range(1, 8));

    const auto requests = winsim::TextureRequests();
    // Eight frames need sixteen textures: all eight decode textures are made first, then a staging
    // texture for each, which Lock uses to let the CPU read the frame.
    ASSERT_EQ(requests.size(), 16u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const D3D11_TEXTURE2D_DESC& d = requests[i].desc;
        const bool staging = i >= 8;
        EXPECT_FALSE(requests[i].initialData);
        EXPECT_EQ(d.Width, 1920u);
        EXPECT_EQ(d.Height, 1088u);
        EXPECT_EQ(d.MipLevels, 1u);
        EXPECT_EQ(d.ArraySize, 1u);
        EXPECT_EQ(d.Format, DXGI_FORMAT_NV12);
        EXPECT_EQ(d.SampleDesc.Count, 1u);
        EXPECT_EQ(d.SampleDesc.Quality, 0u);
        EXPECT_EQ(d.Usage, staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT);
        // Direct3D 11 does not allow bind flags on a staging texture, nor CPU access on a default
        // one used like this, so the two kinds have opposite settings.
        EXPECT_EQ(d.BindFlags, staging ? 0u : UINT(D3D11_BIND_DECODER));
        EXPECT_EQ(d.CPUAccessFlags, staging ? UINT(D3D11_CPU_ACCESS_READ) : 0u);
        EXPECT_EQ(d.MiscFlags, 0u);
    }
    EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 16);

    const auto& set = allocator->textureSets.front();
    for (std::uintptr_t id = 1; id <= 8; ++id) {
        // Identifiers start at 1 and the vector at 0, so identifier 8 is textures[7]. The
        // reference count is compared around GetHDL because the handle is lent without a
        // reference.
        auto* texture = set.textures[id - 1];
        const ULONG refs = winsim::RefCount(texture);
        const mfxHDLPair pair = Handle(Id(id));
        EXPECT_EQ(pair.first, texture) << id;
        EXPECT_EQ(pair.second, nullptr) << id;  // subresource 0
        EXPECT_EQ(winsim::RefCount(texture), refs);
    }
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
    EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 0);
}

TEST_F(D3D11Allocator, IdentifiersContinueAcrossSetsAndRestartWhenAllAreGone) {
    // Internal-path requests (no external bit), so each is its own set.
    const mfxU16 internal = 0x0210;
    mfxFrameAllocResponse first{}, second{}, third{}, fourth{};
    ASSERT_EQ(Alloc(Request(8, internal), &first), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(3, internal), &second), MFX_ERR_NONE);
    EXPECT_EQ(Ids(second), Range(9, 11));
    // The map has an entry per identifier, not per set: 8 + 3 = 11.
    EXPECT_EQ(allocator->setsById.size(), 11u);

    ASSERT_EQ(table->Free(table->pthis, &first), MFX_ERR_NONE);
    // The second set remains, with three decode and three staging textures.
    EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 6);
    // The first and last identifiers of the freed set. Lock and Unlock report a stale identifier
    // as MFX_ERR_LOCK_MEMORY, GetHDL as MFX_ERR_INVALID_HANDLE.
    for (std::uintptr_t id : {1, 8}) {
        mfxFrameData data{};
        EXPECT_EQ(table->Lock(table->pthis, Id(id), &data), MFX_ERR_LOCK_MEMORY) << id;
        EXPECT_EQ(table->Unlock(table->pthis, Id(id), &data), MFX_ERR_LOCK_MEMORY) << id;
        Handle(Id(id), MFX_ERR_INVALID_HANDLE);
    }
    Handle(Id(9));  // the second set still resolves

    ASSERT_EQ(Alloc(Request(2, internal), &third), MFX_ERR_NONE);
    // Identifiers 1 to 8 are free again but are not handed out while another set lives; numbering
    // goes on after 11. A stale identifier thus cannot name a newer frame at this point.
    EXPECT_EQ(Ids(third), Range(12, 13));
    ASSERT_EQ(table->Free(table->pthis, &second), MFX_ERR_NONE);
    ASSERT_EQ(table->Free(table->pthis, &third), MFX_ERR_NONE);
    EXPECT_TRUE(allocator->textureSets.empty());
    EXPECT_TRUE(allocator->setsById.empty());

    ASSERT_EQ(Alloc(Request(4, internal), &fourth), MFX_ERR_NONE);
    // Numbering restarts at 1 because the last set has gone and both containers are empty.
    EXPECT_EQ(Ids(fourth), Range(1, 4));
    EXPECT_EQ(table->Free(table->pthis, &fourth), MFX_ERR_NONE);
    EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 0);
}

TEST_F(D3D11Allocator, SingleTextureFramesAreSlicesOfOneArray) {
    MakeAllocator(true);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(4), &response), MFX_ERR_NONE);
    const auto requests = winsim::TextureRequests();
    ASSERT_EQ(requests.size(), 5u);  // one array, four staging textures
    EXPECT_EQ(requests[0].desc.ArraySize, 4u);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(requests[i].desc.ArraySize, 1u);

    const mfxHDLPair firstSlice = Handle(Id(1));
    for (std::uintptr_t id = 1; id <= 4; ++id) {
        const mfxHDLPair pair = Handle(Id(id));
        EXPECT_EQ(pair.first, firstSlice.first);
        // With one array the slice index tells frames apart: identifier 3 gives the shared texture
        // and index 2.
        EXPECT_EQ(Value(pair.second), id - 1);
    }
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

TEST_F(D3D11Allocator, RenderTargetArraysHoldAtMostTwoSlices) {
    MakeAllocator(true);
    mfxFrameAllocResponse response{};
    // For type 0x0820 three slices are refused before any texture is created. Two then succeed on
    // the same allocator, with one array and two staging textures, three requests in all.
    EXPECT_EQ(Alloc(Request(3, 0x0820), &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(winsim::CallCount("CreateTexture2D"), 0u);
    ASSERT_EQ(Alloc(Request(2, 0x0820), &response), MFX_ERR_NONE);
    const auto requests = winsim::TextureRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].desc.ArraySize, 2u);
    EXPECT_EQ(requests[0].desc.BindFlags, UINT(D3D11_BIND_RENDER_TARGET));
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

TEST_F(D3D11Allocator, OnlyNV12IsMadeAndARefusalIsTracedOnce) {
    winsim::ClearDebugLog();
    mfxFrameAllocResponse response{};
    EXPECT_EQ(Alloc(Request(4, kCoreType, MFX_FOURCC_YV12), &response), MFX_ERR_UNSUPPORTED);
    const auto log = winsim::DebugLog();
    ASSERT_EQ(log.size(), 1u);
    // The trace is matched as text: status -3, the source tag and the number after it. Code
    // changes that alter that number need this string updated.
    EXPECT_NE(log[0].find("error code -3,\td3d11_allocator\t267"), std::string::npos) << log[0];
    EXPECT_EQ(winsim::CallCount("CreateTexture2D"), 0u);
    EXPECT_EQ(response.mids, nullptr);
}

// A failing creation anywhere in the call gives back what the call made.
TEST_F(D3D11Allocator, AFailedCreationLeavesNoTexturesBehind) {
    // 1, 3 and 4 fail among the decode textures, 5 at the first staging texture and 8 at the last,
    // so clean-up is checked with none, some and nearly all of the textures made.
    for (unsigned k : {1u, 3u, 4u, 5u, 8u}) {  // 4 decode textures, then 4 staging
        SCOPED_TRACE(k);
        winsim::ArmFault("CreateTexture2D", k);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(Alloc(Request(4), &response), MFX_ERR_MEMORY_ALLOC);
        EXPECT_EQ(response.mids, nullptr);
        EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 0);
        EXPECT_TRUE(allocator->textureSets.empty());
        EXPECT_TRUE(allocator->setsById.empty());
        winsim::ClearFaults();
    }
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(2), &response), MFX_ERR_NONE);
    // The failed calls used up no identifiers: numbering begins at 1.
    EXPECT_EQ(Ids(response), Range(1, 2));
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

// Byte i is seed + 7 * i modulo 256, so seed 11 gives 11, 18, 25. In rows of 1920 bytes each row
// starts 128 away from the one before, which exposes a copy that is off by one row.
std::vector<mfxU8> Pattern(std::size_t size, mfxU8 seed) {
    std::vector<mfxU8> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = mfxU8(seed + i * 7);
    return bytes;
}

TEST_F(D3D11Allocator, ALockCopiesTheFrameAsItIsNowAndMapsTheCopy) {
    // A pitch wider than the 1920-byte row, so code that mixes up pitch and width reads from the
    // wrong place.
    winsim::SetFixedPitch(2048);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(2), &response), MFX_ERR_NONE);
    auto* texture = static_cast<ID3D11Texture2D*>(Handle(Id(2)).first);
    auto* staging = allocator->textureSets.front().stagingTextures[1];

    // The second round writes new content to the same frame. It passes only if Lock copies again
    // and does not serve the earlier copy.
    for (mfxU8 seed : {11, 200}) {
        SCOPED_TRACE(int(seed));
        const auto y = Pattern(1920 * 1088, seed), uv = Pattern(1920 * 544, seed + 1);
        ASSERT_TRUE(winsim::WriteTextureNV12(texture, 0, {y.data(), 1920, uv.data(), 1920, 1920, 1088}));

        mfxFrameData data{};
        mfxU8 other = 0;
        data.A = &other;
        data.MemId = Id(77);
        ASSERT_EQ(table->Lock(table->pthis, Id(2), &data), MFX_ERR_NONE);
        EXPECT_TRUE(winsim::IsTextureMapped(staging, 0));
        EXPECT_EQ(data.Pitch, 2048);
        // The chroma plane starts after 1088 rows of 2048 bytes, at offset 2228224. V is one byte
        // further because NV12 interleaves U and V.
        EXPECT_EQ(data.UV, data.Y + 2048 * 1088);
        EXPECT_EQ(data.V, data.UV + 1);
        EXPECT_EQ(data.A, &other);  // nothing else changes
        EXPECT_EQ(data.MemId, Id(77));
        for (unsigned row : {0u, 1u, 1087u}) {
            EXPECT_EQ(std::memcmp(data.Y + row * 2048, y.data() + row * 1920, 1920), 0) << row;
        }
        EXPECT_EQ(std::memcmp(data.UV + 543 * 2048, uv.data() + 543 * 1920, 1920), 0);

        ASSERT_EQ(table->Unlock(table->pthis, Id(2), &data), MFX_ERR_NONE);
        EXPECT_FALSE(winsim::IsTextureMapped(staging, 0));
        EXPECT_EQ(data.Pitch, 0);
        EXPECT_EQ(data.Y, nullptr);
        EXPECT_EQ(data.UV, nullptr);
        EXPECT_EQ(data.V, nullptr);
        // Unlock clears A too, although Lock left it alone.
        EXPECT_EQ(data.A, nullptr);
    }
    // One copy for each of the two locks, so Unlock makes no copy back to the frame.
    EXPECT_EQ(winsim::CallCount("CopySubresourceRegion"), 2u);
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

TEST_F(D3D11Allocator, AStillDrawingMapIsRetriedUntilItMaps) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(1), &response), MFX_ERR_NONE);
    winsim::SetStillDrawingTries(5);
    mfxFrameData data{};
    ASSERT_EQ(table->Lock(table->pthis, Id(1), &data), MFX_ERR_NONE);
    // Five attempts answer that the copy is still being drawn and the sixth maps. The caller sees
    // nothing but success.
    EXPECT_EQ(winsim::CallCount("Map"), 6u);
    EXPECT_NE(data.Y, nullptr);
    EXPECT_EQ(table->Unlock(table->pthis, Id(1), &data), MFX_ERR_NONE);
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

TEST_F(D3D11Allocator, LocksThatCannotBeMadeChangeNothing) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(3), &response), MFX_ERR_NONE);
    auto* texture = allocator->textureSets.front().textures[0];
    // The top bit marks an indirect identifier and the other bits are the address of a word
    // holding the real one. Here that address is null and has to be refused without being read.
    const mfxMemId nullWord = Id(std::uintptr_t(1) << 63);

    struct Case {
        const char* name;
        mfxMemId mid;
        std::function<void()> arrange;
        bool nullData;
        unsigned copies;  // CopySubresourceRegion calls the attempt makes
    };
    // Three frames exist, so 4 is the first identifier past the end. FarPastTheEnd has all bits
    // but the top one set, which keeps it a direct identifier. MapFails alone gets as far as the
    // copy, since the copy precedes the map.
    const Case cases[] = {
        {"IdentifierZero", Id(0), [] {}, false, 0},
        {"PastTheEnd", Id(4), [] {}, false, 0},
        {"FarPastTheEnd", Id(~std::uintptr_t(0) >> 1), [] {}, false, 0},
        {"IndirectToNull", nullWord, [] {}, false, 0},
        {"NoDataRecord", Id(1), [] {}, true, 0},
        {"NotNV12", Id(1), [&] { winsim::SetTextureReportedFormat(texture, DXGI_FORMAT_P010); }, false, 0},
        {"MapFails", Id(1), [] { winsim::ArmFault("Map", 1, E_OUTOFMEMORY); }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::Reset();
        c.arrange();
        mfxFrameData data{};
        EXPECT_EQ(table->Lock(table->pthis, c.mid, c.nullData ? nullptr : &data), MFX_ERR_LOCK_MEMORY);
        EXPECT_EQ(data.Y, nullptr);
        EXPECT_EQ(data.Pitch, 0);
        EXPECT_EQ(winsim::CallCount("CopySubresourceRegion"), c.copies);
        for (const auto& s : allocator->textureSets.front().stagingTextures) EXPECT_FALSE(winsim::IsTextureMapped(s, 0));
        // UNKNOWN takes the reported format away again, so that MapFails, which runs after
        // NotNV12, meets a real NV12 texture.
        winsim::SetTextureReportedFormat(texture, DXGI_FORMAT_UNKNOWN);
    }
    for (mfxMemId mid : {Id(0), Id(4), nullWord}) {
        mfxFrameData data{};
        EXPECT_EQ(table->Unlock(table->pthis, mid, &data), MFX_ERR_LOCK_MEMORY);
        Handle(mid, MFX_ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(table->GetHDL(table->pthis, Id(1), nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

TEST_F(D3D11Allocator, AnIndirectIdentifierNamesTheFrameItsWordHolds) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(4), &response), MFX_ERR_NONE);
    std::uint64_t word = 3;
    // The word must outlive the calls that use the identifier, because they read it through this
    // address. It holds 3, so the frame is the third and its staging texture is at index 2.
    const mfxMemId indirect = Id(reinterpret_cast<std::uintptr_t>(&word) | (std::uintptr_t(1) << 63));
    const mfxHDLPair direct = Handle(Id(3));
    const mfxHDLPair viaWord = Handle(indirect);
    EXPECT_EQ(viaWord.first, direct.first);
    EXPECT_EQ(viaWord.second, direct.second);
    mfxFrameData data{};
    ASSERT_EQ(table->Lock(table->pthis, indirect, &data), MFX_ERR_NONE);
    EXPECT_TRUE(winsim::IsTextureMapped(allocator->textureSets.front().stagingTextures[2], 0));
    // Locked through the word and unlocked by the plain number: the lock belongs to the frame, not
    // to the form of the identifier.
    EXPECT_EQ(table->Unlock(table->pthis, Id(3), &data), MFX_ERR_NONE);
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

TEST_F(D3D11Platform, AllocatorInitializeNeedsItsRecordAndADevice) {
    CD3D11Device device;
    ASSERT_EQ(device.Initialize(0), MFX_ERR_NONE);
    auto* d3d = static_cast<ID3D11Device*>(device.QueryHandle(MFX_HANDLE_D3D11_DEVICE));
    const ULONG deviceRefs = winsim::RefCount(d3d);
    // Shares the base class of the real parameters but is another type, so Initialize has to tell
    // them apart at run time.
    struct Foreign : mfxAllocatorParams {} foreign;
    D3D11AllocatorParams noDevice, good;
    good.device = d3d;
    {
        D3D11FrameAllocator allocator;
        EXPECT_EQ(allocator.GetDevice(), nullptr);
        EXPECT_EQ(allocator.Initialize(nullptr), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.Initialize(&foreign), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(allocator.Initialize(&noDevice), MFX_ERR_NOT_INITIALIZED);
        mfxFrameAllocator& table = allocator;
        mfxFrameAllocRequest request = Request(2);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);

        winsim::ArmFault("GetImmediateContext", 1);
        // A failed Initialize leaves the allocator able to try again with the same parameters.
        EXPECT_EQ(allocator.Initialize(&good), MFX_ERR_NOT_INITIALIZED);
        ASSERT_EQ(allocator.Initialize(&good), MFX_ERR_NONE);
        ASSERT_EQ(allocator.Initialize(&good), MFX_ERR_NONE);  // the context is not held twice
        EXPECT_EQ(allocator.GetDevice(), d3d);
        ASSERT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_NONE);
    }
    // The response was not freed, so the allocator's destructor had to release the textures and
    // its hold on the device.
    EXPECT_EQ(winsim::RefCount(d3d), deviceRefs);
    EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 0);
}

// After Shutdown the recorded responses point into storage that is gone; a
// release must neither read it nor find anything.
TEST_F(D3D11Allocator, ReleasesAfterShutdownFindNothing) {
    mfxFrameAllocResponse shared{}, internal{};
    ASSERT_EQ(Alloc(Request(4), &shared), MFX_ERR_NONE);
    ASSERT_EQ(Alloc(Request(2, 0x0210), &internal), MFX_ERR_NONE);
    EXPECT_EQ(allocator->Shutdown(), MFX_ERR_NONE);
    EXPECT_EQ(winsim::LiveObjects("ID3D11Texture2D"), 0);
    EXPECT_TRUE(allocator->textureSets.empty());
    // The responses still carry their old non-null mids pointers. Free may look for such a pointer
    // among its sets but must not follow it.
    EXPECT_EQ(table->Free(table->pthis, &internal), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(table->Free(table->pthis, &shared), MFX_ERR_INVALID_HANDLE);
    mfxFrameData data{};
    EXPECT_EQ(table->Lock(table->pthis, Id(1), &data), MFX_ERR_LOCK_MEMORY);
}

}  // namespace
