// The Direct3D 9 device and frame allocator on the simulated platform. Every
// test ends with no live platform object.
#include "d3d_allocator.h"
#include "d3d_device.h"
#include "qstest/frames.h"
#include "qstest/test_names.h"

#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// Direct3D 9 has no named constant for NV12; such formats are given as the FourCC value itself.
constexpr D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

// Device handles opened on a manager are counted apart from objects, so TearDown checks both: a
// handle left open would not show in the object count.
struct D3D9Platform : ::testing::Test {
    void SetUp() override {
        winsim::Reset();
        ASSERT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
        EXPECT_EQ(winsim::OpenDeviceHandles(), 0);
        winsim::Reset();
    }
};

// Opens the members to the tests and inherits the constructors, so a device can be built around an
// existing manager and CreateFromDeviceManager can be called directly.
class InspectableDevice : public CD3D9Device {
public:
    using CD3D9Device::CD3D9Device;
    using CD3D9Device::CreateFromDeviceManager;
    using CD3D9Device::device;
    using CD3D9Device::deviceManager;
    using CD3D9Device::direct3d;
    using CD3D9Device::presentParameters;
};

using D3D9Device = D3D9Platform;

TEST_F(D3D9Device, InitializeMakesAWindowlessMultithreadedVideoDevice) {
    InspectableDevice device;
    ASSERT_EQ(device.Initialize(0), MFX_ERR_NONE);

    const auto records = winsim::D3D9Devices();
    ASSERT_EQ(records.size(), 1u);
    // Refers into the local records vector, so it is valid for the rest of the test.
    const winsim::D3D9DeviceRecord& r = records[0];
    EXPECT_EQ(r.adapter, 0u);
    EXPECT_EQ(r.deviceType, D3DDEVTYPE_HAL);
    EXPECT_EQ(r.focusWindow, nullptr);
    EXPECT_EQ(r.behaviorFlags, 0x26u);
    const D3DPRESENT_PARAMETERS& p = r.presentParameters;
    EXPECT_EQ(p.BackBufferWidth, 1u);
    EXPECT_EQ(p.BackBufferHeight, 1u);
    EXPECT_EQ(p.BackBufferFormat, D3DFMT_X8R8G8B8);
    EXPECT_EQ(p.BackBufferCount, 1u);
    EXPECT_EQ(p.MultiSampleType, D3DMULTISAMPLE_NONE);
    EXPECT_EQ(p.MultiSampleQuality, 0u);
    EXPECT_EQ(p.SwapEffect, D3DSWAPEFFECT_DISCARD);
    EXPECT_EQ(p.hDeviceWindow, nullptr);
    EXPECT_EQ(p.Windowed, TRUE);
    EXPECT_EQ(p.EnableAutoDepthStencil, FALSE);
    EXPECT_EQ(p.AutoDepthStencilFormat, D3DFMT_UNKNOWN);
    EXPECT_EQ(p.Flags, 0x11u);
    EXPECT_EQ(p.FullScreen_RefreshRateInHz, 0u);
    EXPECT_EQ(p.PresentationInterval, 1u);
    // The device keeps a copy of the parameters it was created with. Refresh later rewrites this
    // copy.
    EXPECT_EQ(std::memcmp(&p, &device.presentParameters, sizeof p), 0);

    // The manager serves the device on the session's adapter.
    auto* manager = static_cast<IDirect3DDeviceManager9*>(device.QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(winsim::AdapterOfDeviceManager(manager), 0);
    // A new manager has no device until ResetDevice gives it one. Initialize does that once.
    EXPECT_EQ(winsim::CallCount("ResetDevice"), 1u);
}

TEST_F(D3D9Device, ServesOnlyTheManagerAndOnlyWhileItHoldsOne) {
    const mfxHandleType types[] = {MFX_HANDLE_D3D9_DEVICE_MANAGER, MFX_HANDLE_D3D11_DEVICE,
                                   MFX_HANDLE_VA_DISPLAY, mfxHandleType(0), mfxHandleType(2)};
    // On the heap, so the destructor runs after the second Shutdown and has to cope with a device
    // that is already empty.
    auto* device = new InspectableDevice;
    for (mfxHandleType type : types) EXPECT_EQ(device->QueryHandle(type), nullptr) << type;
    ASSERT_EQ(device->Initialize(0), MFX_ERR_NONE);
    for (mfxHandleType type : types) {
        EXPECT_EQ(device->QueryHandle(type),
                  type == MFX_HANDLE_D3D9_DEVICE_MANAGER ? static_cast<mfxHDL>(device->deviceManager) : nullptr)
            << type;
    }
    // Here Shutdown releases everything at once, unlike the Direct3D 11 device, which keeps its
    // references until it is destroyed.
    device->Shutdown();
    EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    for (mfxHandleType type : types) EXPECT_EQ(device->QueryHandle(type), nullptr) << type;
    device->Shutdown();  // nothing left to release: must not touch released objects
    for (mfxHandleType type : types) EXPECT_EQ(device->QueryHandle(type), nullptr) << type;
    delete device;
}

// The platform is prepared by arrange before the device is built. The counts in the test are
// exact, so heldUntilDelete must list each remaining object kind once.
struct InitFailure {
    const char* name;
    std::function<void()> arrange;
    mfxU32 adapter;
    mfxStatus expected;
    std::vector<const char*> heldUntilDelete;  // object kinds still live after the failure
};
// Lets GoogleTest print the case name in place of the bytes of the struct.
void PrintTo(const InitFailure& c, std::ostream* os) { qstest::PrintName(c, os); }

class D3D9InitFailure : public D3D9Platform, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(D3D9InitFailure, ReturnsTheStatusAndTheDestructorReleasesTheRest) {
    const InitFailure& c = GetParam();
    c.arrange();
    auto* device = new InspectableDevice;
    EXPECT_EQ(device->Initialize(c.adapter), c.expected);
    EXPECT_EQ(device->QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER), nullptr);
    // Adds up the listed objects so the total can be compared too. NoManager lists two kinds, so a
    // third live object of an unlisted kind would fail the case.
    std::int64_t held = 0;
    for (const char* kind : c.heldUntilDelete) {
        EXPECT_EQ(winsim::LiveObjects(kind), 1) << kind;
        ++held;
    }
    EXPECT_EQ(winsim::LiveObjects(), held) << winsim::DescribeLiveObjects();
    // A failing ResetDevice ends in CreateFromDeviceManager without a source
    // manager: nothing may be called on a manager then.
    EXPECT_EQ(winsim::CallCount("OpenDeviceHandle"), 0u);
    EXPECT_EQ(winsim::CallCount("LockDevice"), 0u);
    delete device;
}

// The cases go through the steps of Initialize in order, so the held lists grow from nothing to
// Direct3D and the device. ResetDeviceFails breaks the pattern: Initialize then falls back to
// CreateFromDeviceManager, which has no source here, and everything made so far is released.
INSTANTIATE_TEST_SUITE_P(
    D3D9Device, D3D9InitFailure,
    ::testing::Values(
        InitFailure{"NoDirect3D", [] { winsim::SetDirect3DCreate9Fails(true); }, 0, MFX_ERR_DEVICE_FAILED, {}},
        InitFailure{"AdapterBeyondTheList", [] {}, 3, MFX_ERR_NULL_PTR, {"IDirect3D9"}},
        InitFailure{"CreateDeviceFails", [] { winsim::ArmFault("CreateDevice", 1); }, 0, MFX_ERR_NULL_PTR,
                    {"IDirect3D9"}},
        InitFailure{"NoManager", [] { winsim::ArmFault("DXVA2CreateDirect3DDeviceManager9", 1); }, 0,
                    MFX_ERR_NULL_PTR, {"IDirect3D9", "IDirect3DDevice9"}},
        InitFailure{"ResetDeviceFails", [] { winsim::ArmFault("ResetDevice", 1); }, 0, MFX_ERR_DEVICE_FAILED,
                    {}}),
    qstest::ByName);

// A device made beside the one that another manager serves.
struct SourceDevice {
    IDirect3D9* direct3d = nullptr;
    IDirect3DDevice9* device = nullptr;
    IDirect3DDeviceManager9* manager = nullptr;
    // Builds the same chain as a device would, but by direct platform calls. Its vertex processing
    // flag differs from the 0x26 the class under test uses, so the two devices can be told apart
    // in the records.
    SourceDevice() {
        direct3d = Direct3DCreate9(D3D_SDK_VERSION);
        D3DPRESENT_PARAMETERS p{};
        p.BackBufferWidth = p.BackBufferHeight = 1;
        p.Windowed = TRUE;
        direct3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_HARDWARE_VERTEXPROCESSING, &p, &device);
        UINT token = 0;
        DXVA2CreateDirect3DDeviceManager9(&token, &manager);
        // The manager accepts a device only with the token it was created with.
        manager->ResetDevice(device, token);
    }
    // Released in reverse order of creation; the manager goes first because it refers to the
    // device.
    ~SourceDevice() {
        manager->Release();
        device->Release();
        direct3d->Release();
    }
};

TEST_F(D3D9Device, CreatesASecondDeviceFromAGivenManager) {
    SourceDevice source;
    // Taken before the device object exists, so it does not include the reference that the
    // constructor adds.
    const ULONG managerRefs = winsim::RefCount(source.manager);
    {
        InspectableDevice device(source.manager);
        EXPECT_EQ(winsim::RefCount(source.manager), managerRefs + 1);
        // Until a second device is made, the given manager itself is what QueryHandle serves.
        EXPECT_EQ(device.QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER), source.manager);

        ASSERT_EQ(device.CreateFromDeviceManager(0), MFX_ERR_NONE);
        ASSERT_NE(device.deviceManager, nullptr);
        // CreateFromDeviceManager replaces the source with a manager and a device of its own, made
        // on the Direct3D object reached through the source device. It does not store that object,
        // so direct3d stays null.
        EXPECT_NE(device.deviceManager, source.manager);
        EXPECT_NE(device.device, source.device);
        EXPECT_EQ(device.direct3d, nullptr);
        const auto records = winsim::D3D9Devices();
        // Records are in order of creation: index 0 is the source's device, index 1 the new one.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].behaviorFlags, 0x26u);
        EXPECT_EQ(records[1].presentParameters.Flags, 0x11u);
        // The source was borrowed and given back whole.
        EXPECT_EQ(winsim::OpenDeviceHandles(source.manager), 0);
        // Back to the baseline without the constructor's extra reference: the source is let go
        // once its replacement is in place.
        EXPECT_EQ(winsim::RefCount(source.manager), managerRefs);
        EXPECT_EQ(winsim::AdapterOfDeviceManager(device.deviceManager), 0);
    }
    // The inner block has destroyed the second pair. What remains belongs to the source, which
    // lives until the end of the test.
    EXPECT_EQ(winsim::LiveObjects("IDirect3DDeviceManager9"), 1);
    EXPECT_EQ(winsim::LiveObjects("IDirect3DDevice9"), 1);
}

TEST_F(D3D9Device, EveryFailureWhileCreatingFromAManagerLeavesTheSourceIntact) {
    // The steps in the order the call reaches them: borrow the source device, find its Direct3D
    // object and adapter, create the device, then create and bind the manager. A failure at a
    // later step has more to undo.
    const char* steps[] = {"OpenDeviceHandle", "LockDevice",   "GetDirect3D",
                           "GetCreationParameters", "CreateDevice", "DXVA2CreateDirect3DDeviceManager9",
                           "ResetDevice"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        // A fresh source for each step, so a count disturbed in one round cannot hide in the next.
        SourceDevice source;
        const ULONG managerRefs = winsim::RefCount(source.manager);
        const ULONG deviceRefs = winsim::RefCount(source.device);
        {
            InspectableDevice device(source.manager);
            // Armed after the source is built, because SourceDevice itself calls CreateDevice,
            // DXVA2CreateDirect3DDeviceManager9 and ResetDevice and would otherwise use up the
            // fault.
            winsim::ArmFault(step, 1);
            EXPECT_EQ(device.CreateFromDeviceManager(0), MFX_ERR_DEVICE_FAILED);
            winsim::ClearFaults();
            EXPECT_EQ(winsim::OpenDeviceHandles(source.manager), 0);
            // The baseline predates the device object, so equality means the failed call also gave
            // up the constructor's reference, while the object is still alive.
            EXPECT_EQ(winsim::RefCount(source.manager), managerRefs);
            // Borrowing the device through the manager yields a reference to it, which has to be
            // returned on the failure paths as well.
            EXPECT_EQ(winsim::RefCount(source.device), deviceRefs);
        }
        EXPECT_EQ(winsim::LiveObjects("IDirect3DDevice9"), 1) << winsim::DescribeLiveObjects();
        EXPECT_EQ(winsim::LiveObjects("IDirect3DDeviceManager9"), 1);
    }
}

TEST_F(D3D9Device, AGivenManagerIsReleasedWhenInitializeFails) {
    SourceDevice source;
    const ULONG managerRefs = winsim::RefCount(source.manager);
    InspectableDevice device(source.manager);
    // Set after the source exists, since SourceDevice needs Direct3DCreate9 to work.
    winsim::SetDirect3DCreate9Fails(true);
    EXPECT_EQ(device.Initialize(0), MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(device.QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER), nullptr);
    // The device object is still alive here, so it is Initialize that let the manager go, not the
    // destructor.
    EXPECT_EQ(winsim::RefCount(source.manager), managerRefs);
}

// A device whose present parameters cannot be filled.
class NoPresentParameters : public InspectableDevice {
public:
    using InspectableDevice::InspectableDevice;
    // Replaces the virtual step that both creation paths go through. Its status, -3, is the one
    // expected in the trace and as the result.
    mfxStatus FillPresentParameters(HWND, D3DPRESENT_PARAMETERS*) override { return MFX_ERR_UNSUPPORTED; }
};

TEST_F(D3D9Device, UnfilledPresentParametersAreTracedWhereTheyFail) {
    struct Case {
        const char* name;
        bool fromManager;
        const char* trace;
    };
    // Both paths fail with the same status and source tag; the number at the end of the trace
    // tells which of them reported it. Those numbers are matched as text and have to follow
    // changes in the traced code.
    for (const Case& c : {Case{"Initialize", false, "error code -3,\td3d_device\t141"},
                          Case{"CreateFromDeviceManager", true, "error code -3,\td3d_device\t181"}}) {
        SCOPED_TRACE(c.name);
        winsim::Reset();
        SourceDevice source;
        NoPresentParameters device(c.fromManager ? source.manager : nullptr);
        // Unlike in the tests above, this baseline is taken after the device was built and
        // includes its reference. That is why a released manager shows as managerRefs - 1 further
        // down.
        const ULONG managerRefs = winsim::RefCount(source.manager);
        EXPECT_EQ(c.fromManager ? device.CreateFromDeviceManager(0) : device.Initialize(0), MFX_ERR_UNSUPPORTED);
        const auto log = winsim::DebugLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(c.trace), std::string::npos) << log[0];
        // The parameters are filled before the platform is asked for a device, so no second record
        // appears.
        EXPECT_EQ(winsim::D3D9Devices().size(), 1u);  // only the source's
        if (c.fromManager) {
            EXPECT_EQ(winsim::RefCount(source.manager), managerRefs - 1);
        }
    }
}

TEST_F(D3D9Device, RefreshResetsToTheDisplayMode) {
    InspectableDevice device;
    EXPECT_EQ(device.Refresh(), MFX_ERR_NOT_INITIALIZED);  // nothing to reset yet
    ASSERT_EQ(device.Initialize(0), MFX_ERR_NONE);

    ASSERT_EQ(device.Refresh(), MFX_ERR_NONE);
    const auto resets = winsim::D3D9Resets();
    // Initialize creates the device without a Reset, so the one recorded here comes from Refresh.
    ASSERT_EQ(resets.size(), 1u);
    // The 1x1 back buffer from Initialize is replaced by the simulated display size, and the
    // creation flags 0x11 by 0. The stored parameters change along with it.
    EXPECT_EQ(resets[0].BackBufferWidth, 1920u);
    EXPECT_EQ(resets[0].BackBufferHeight, 1080u);
    EXPECT_EQ(resets[0].Flags, 0u);
    EXPECT_EQ(device.presentParameters.BackBufferWidth, 1920u);
    // One call from Initialize and one from Refresh: after the device is reset, the manager has to
    // be told again.
    EXPECT_EQ(winsim::CallCount("ResetDevice"), 2u);

    // Refresh has two steps that can fail, resetting the device and handing it back to the
    // manager. Callers get the same status for both.
    for (const char* step : {"Reset", "ResetDevice"}) {
        winsim::ArmFault(step, 1);
        EXPECT_EQ(device.Refresh(), MFX_ERR_UNDEFINED_BEHAVIOR) << step;
    }
}

// ---------------------------------------------------------------------------
// The frame allocator on an initialised device.

constexpr mfxU16 kCoreType = 0x0212;

// Passes a second, smaller height when the first is 1088: 1080 rounded up to a multiple of 16 is
// 1088. Other heights are passed unchanged in both places.
mfxFrameAllocRequest Request(mfxU16 type, mfxU32 fourCC, mfxU16 suggested, mfxU16 width = 1920,
                             mfxU16 height = 1088) {
    return qstest::FrameRequest(type, fourCC, width, height, width, height == 1088 ? 1080 : height, suggested, 1);
}

// Shows the two device handles, so a test can see that Shutdown clears them.
class InspectableAllocator : public D3DFrameAllocator {
public:
    using D3DFrameAllocator::decoderHandle;
    using D3DFrameAllocator::processorHandle;
};

// Owns the device and the allocator and borrows manager, which it does not release. Unlike the
// Direct3D 11 fixture, it does not reset the platform records after the setup, so a test that
// needs empty records resets them itself.
struct D3D9Allocator : D3D9Platform {
    CD3D9Device* device = nullptr;
    InspectableAllocator* allocator = nullptr;
    IDirect3DDeviceManager9* manager = nullptr;
    mfxFrameAllocator* table = nullptr;

    void SetUp() override {
        D3D9Platform::SetUp();
        device = new CD3D9Device;
        ASSERT_EQ(device->Initialize(0), MFX_ERR_NONE);
        manager = static_cast<IDirect3DDeviceManager9*>(device->QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER));
        allocator = new InspectableAllocator;
        D3DAllocatorParams params;
        params.deviceManager = manager;
        ASSERT_EQ(allocator->Initialize(&params), MFX_ERR_NONE);
        table = allocator;
    }
    void TearDown() override {
        delete allocator;  // before the device, as the core does
        delete device;
        D3D9Platform::TearDown();
    }
    mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
        return table->Alloc(table->pthis, &request, response);
    }
};

TEST_F(D3D9Allocator, OneCreateSurfacePerRequestWithBackBuffers) {
    for (mfxU16 n : {1, 2, 8, 17}) {
        SCOPED_TRACE(n);
        // Empties the request list, so the single entry checked below belongs to this round.
        winsim::Reset();
        mfxFrameAllocResponse response{};
        ASSERT_EQ(Alloc(Request(kCoreType, MFX_FOURCC_NV12, n), &response), MFX_ERR_NONE);
        const auto requests = winsim::SurfaceRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].width, 1920u);
        EXPECT_EQ(requests[0].height, 1088u);
        // CreateSurface makes the back buffers in addition to one surface: 8 frames are asked for
        // as 7 back buffers, and 1 frame as 0.
        EXPECT_EQ(requests[0].backBuffers, n - 1u);
        EXPECT_EQ(requests[0].format, kNV12);
        EXPECT_EQ(requests[0].pool, D3DPOOL_DEFAULT);
        EXPECT_EQ(requests[0].usage, 0u);
        EXPECT_EQ(requests[0].dxvaType, DWORD(DXVA2_VideoDecoderRenderTarget));
        EXPECT_FALSE(requests[0].processorService);

        ASSERT_EQ(response.NumFrameActual, n);
        EXPECT_EQ(winsim::LiveObjects("IDirect3DSurface9"), n);
        for (mfxU16 i = 0; i < n; ++i) {
            mfxHDL handle = nullptr;
            ASSERT_EQ(table->GetHDL(table->pthis, response.mids[i], &handle), MFX_ERR_NONE);
            EXPECT_EQ(handle, response.mids[i]);  // the identifier is the surface
            // A count of 1 after GetHDL means the allocator holds the one reference and the caller
            // got none. Free then destroys the surface.
            EXPECT_EQ(winsim::RefCount(static_cast<IUnknown*>(handle)), 1u);
        }
        EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
        EXPECT_EQ(winsim::LiveObjects("IDirect3DSurface9"), 0);
    }
}

// A request type and whether its surfaces must come from the processor service or the decoder
// service.
struct ServiceChoice {
    mfxU16 type;
    bool processor;
};

TEST_F(D3D9Allocator, TargetBitsChooseTheServiceAndEachOpensOneHandle) {
    // Bit 0x0010 selects the decoder service, even when 0x0020 is set too, as in 0x0232. With
    // 0x0020 alone, as in 0x0222, the processor service is used. The list switches back and forth
    // so that a service is needed again after the other was in use.
    const ServiceChoice cases[] = {{0x0212, false}, {0x0232, false}, {0x0222, true},
                                   {0x0210, false}, {0x0220, true},  {0x0232, false}};
    std::vector<mfxFrameAllocResponse> responses;
    for (const ServiceChoice& c : cases) {
        SCOPED_TRACE(c.type);
        mfxFrameAllocResponse response{};
        // Heights run 64, 80, 96 and so on up to 144, so no two of the six requests have the same
        // size.
        ASSERT_EQ(Alloc(Request(c.type, MFX_FOURCC_NV12, 2, 64, 64 + 16 * responses.size()), &response),
                  MFX_ERR_NONE);
        responses.push_back(response);
        const auto requests = winsim::SurfaceRequests();
        EXPECT_EQ(requests.back().processorService, c.processor);
        EXPECT_EQ(requests.back().dxvaType, c.processor ? 1u : 0u);
    }
    // Six allocations but two handles and two services: each is opened at its first use and kept
    // for later requests.
    EXPECT_EQ(winsim::CallCount("OpenDeviceHandle"), 2u);
    EXPECT_EQ(winsim::CallCount("GetVideoService"), 2u);
    EXPECT_EQ(winsim::OpenDeviceHandles(manager), 2);
    EXPECT_EQ(winsim::LiveObjects("IDirectXVideoDecoderService"), 1);
    EXPECT_EQ(winsim::LiveObjects("IDirectXVideoProcessorService"), 1);

    const ULONG managerRefs = winsim::RefCount(manager);
    EXPECT_EQ(allocator->Shutdown(), MFX_ERR_NONE);
    EXPECT_EQ(winsim::OpenDeviceHandles(manager), 0);
    EXPECT_EQ(allocator->decoderHandle, nullptr);
    EXPECT_EQ(allocator->processorHandle, nullptr);
    EXPECT_EQ(winsim::RefCount(manager), managerRefs - 1);  // the allocator gave its reference up
    EXPECT_EQ(allocator->GetDeviceManager(), nullptr);
    // None of the responses was freed, so Shutdown released the surfaces itself.
    EXPECT_EQ(winsim::LiveObjects("IDirect3DSurface9"), 0);
    // With the manager gone nothing more can be made.
    mfxFrameAllocResponse late{};
    EXPECT_EQ(Alloc(Request(kCoreType, MFX_FOURCC_NV12, 2, 32, 32), &late), MFX_ERR_MEMORY_ALLOC);
}

// A request that must fail, with the platform state it meets and the trace it may leave. callsMade
// has to be written in alphabetical order, because the test sorts the recorded names before
// comparing.
struct Refusal {
    const char* name;
    bool shutdownFirst;  // the allocator has given its manager up
    const char* fault;   // platform operation that fails, or null
    mfxFrameAllocRequest request;
    mfxStatus expected;
    std::vector<std::string> callsMade;  // platform calls the refusal makes, sorted
    std::int64_t handlesLeftOpen;        // a handle stays open for reuse once its service exists
};
void PrintTo(const Refusal& c, std::ostream* os) { qstest::PrintName(c, os); }

class D3D9AllocRefusal : public D3D9Allocator, public ::testing::WithParamInterface<Refusal> {};

TEST_P(D3D9AllocRefusal, NothingIsMadeOrLeftOpen) {
    const Refusal& c = GetParam();
    if (c.shutdownFirst) {
        mfxFrameAllocResponse first{};
        // Makes a service and its handle exist first, so Shutdown has something to give up and the
        // later request cannot rely on what was there before.
        ASSERT_EQ(Alloc(Request(kCoreType, MFX_FOURCC_NV12, 1, 16, 16), &first), MFX_ERR_NONE);
        allocator->Shutdown();
    }
    // Comes after the preparation, so the recorded operations are those of the refused request.
    // The fault is armed after the reset.
    winsim::Reset();
    if (c.fault) winsim::ArmFault(c.fault, 1);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(Alloc(c.request, &response), c.expected);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(winsim::LiveObjects("IDirect3DSurface9"), 0);
    EXPECT_EQ(winsim::OpenDeviceHandles(), c.handlesLeftOpen);
    std::vector<std::string> called = winsim::CalledOperations();
    std::sort(called.begin(), called.end());
    EXPECT_EQ(called, c.callsMade);
}

// An unsupported format or a missing target bit is refused before any platform call. When
// GetVideoService fails, the handle just opened is closed again, leaving 0. When CreateSurface
// fails, the service already exists and its handle is kept, leaving 1.
INSTANTIATE_TEST_SUITE_P(
    D3D9Allocator, D3D9AllocRefusal,
    ::testing::Values(
        Refusal{"P010", false, nullptr, Request(kCoreType, MFX_FOURCC_P010, 4), MFX_ERR_UNSUPPORTED, {}, 0},
        Refusal{"NoTargetBit", false, nullptr, Request(0x0202, MFX_FOURCC_NV12, 4), MFX_ERR_UNSUPPORTED, {}, 0},
        Refusal{"OpenDeviceHandleFails", false, "OpenDeviceHandle", Request(kCoreType, MFX_FOURCC_NV12, 4),
                MFX_ERR_MEMORY_ALLOC, {"OpenDeviceHandle"}, 0},
        Refusal{"GetVideoServiceFails", false, "GetVideoService", Request(kCoreType, MFX_FOURCC_NV12, 4),
                MFX_ERR_MEMORY_ALLOC, {"CloseDeviceHandle", "GetVideoService", "OpenDeviceHandle"}, 0},
        Refusal{"CreateSurfaceFails", false, "CreateSurface", Request(kCoreType, MFX_FOURCC_NV12, 4),
                MFX_ERR_MEMORY_ALLOC, {"CreateSurface", "GetVideoService", "OpenDeviceHandle"}, 1},
        Refusal{"ManagerGivenUp", true, nullptr, Request(kCoreType, MFX_FOURCC_NV12, 4), MFX_ERR_MEMORY_ALLOC,
                {}, 0}),
    qstest::ByName);

TEST_F(D3D9Platform, AllocatorWithoutAManagerAllocatesNothing) {
    D3DFrameAllocator allocator;
    mfxFrameAllocator& table = allocator;
    struct Foreign : mfxAllocatorParams {} foreign;
    EXPECT_EQ(allocator.Initialize(nullptr), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(allocator.Initialize(&foreign), MFX_ERR_NOT_INITIALIZED);
    // Unlike the Direct3D 11 allocator, which refuses a null device at once, this one accepts a
    // null manager and fails at the first Alloc, without a platform call.
    D3DAllocatorParams params;  // null manager is accepted
    ASSERT_EQ(allocator.Initialize(&params), MFX_ERR_NONE);
    mfxFrameAllocRequest request = Request(kCoreType, MFX_FOURCC_NV12, 4);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(table.Alloc(table.pthis, &request, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_TRUE(winsim::CalledOperations().empty());

    // Starts as its own address, a non-null value, so the null read back below shows that GetHDL
    // wrote to it.
    mfxHDL handle = &handle;
    // The identifier is the surface pointer and is handed back as it is, null included. Lock and
    // Unlock do refuse a null one.
    EXPECT_EQ(table.GetHDL(table.pthis, nullptr, &handle), MFX_ERR_NONE);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(table.GetHDL(table.pthis, nullptr, nullptr), MFX_ERR_INVALID_HANDLE);
    mfxFrameData data{};
    EXPECT_EQ(table.Lock(table.pthis, nullptr, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(table.Unlock(table.pthis, nullptr, &data), MFX_ERR_INVALID_HANDLE);
}

// Plane pointers of a lock at pitch 2048 on 1088 rows; -1: left as it was,
// -2: null.
struct LockLayout {
    const char* name;
    mfxU32 fourCC;
    mfxU16 width;  // narrow enough for one row to fit the pitch
    std::ptrdiff_t y, u, v, a;
};
void PrintTo(const LockLayout& c, std::ostream* os) { qstest::PrintName(c, os); }

class D3D9LockLayout : public D3D9Allocator, public ::testing::WithParamInterface<LockLayout> {};

TEST_P(D3D9LockLayout, PlanesAtThePitchOfTheLock) {
    const LockLayout& c = GetParam();
    // A fixed pitch makes the offsets computable in advance and different from the frame width in
    // the 1920 cases.
    winsim::SetFixedPitch(2048);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(kCoreType, c.fourCC, 2, c.width, 1088), &response), MFX_ERR_NONE);
    // The second surface, so locking must act on the identifier given and not on the first surface
    // of the set.
    auto* surface = static_cast<IDirect3DSurface9*>(response.mids[1]);

    mfxFrameData data{};
    mfxU8 sentinel = 0;
    data.A = &sentinel;
    ASSERT_EQ(table->Lock(table->pthis, surface, &data), MFX_ERR_NONE);
    EXPECT_TRUE(winsim::IsSurfaceLocked(surface));
    EXPECT_EQ(winsim::LastLockFlags(surface), DWORD(D3DLOCK_NOSYSLOCK));
    EXPECT_EQ(data.Pitch, 2048);
    // RGB pixels are stored with blue first, so B is the lowest address there; in the other
    // formats it is Y.
    const mfxU8* base = c.fourCC == MFX_FOURCC_RGB4 || c.fourCC == MFX_FOURCC_RGB3 ? data.B : data.Y;
    // Gives -2 for a null pointer, the value the table uses for planes that a format does not
    // have.
    auto at = [&](const mfxU8* p) -> std::ptrdiff_t { return p ? p - base : -2; };
    EXPECT_EQ(at(data.Y), c.y);
    EXPECT_EQ(at(data.U), c.u);
    EXPECT_EQ(at(data.V), c.v);
    if (c.a == -1)
        EXPECT_EQ(data.A, &sentinel);
    else
        EXPECT_EQ(at(data.A), c.a);

    ASSERT_EQ(table->Unlock(table->pthis, surface, &data), MFX_ERR_NONE);
    EXPECT_FALSE(winsim::IsSurfaceLocked(surface));
    EXPECT_EQ(data.Pitch, 0);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.U, nullptr);
    EXPECT_EQ(data.V, nullptr);
    // Unlock does not null A, neither the sentinel nor the pointer that Lock set for RGB4. The
    // Direct3D 11 allocator does clear it.
    EXPECT_NE(data.A, nullptr);
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

// Bytes in the first plane: 1088 rows of 2048, or 2228224.
constexpr std::ptrdiff_t kPlane = 2048 * 1088;

// YV12 puts V before U, both at half the pitch and half the rows: V is at kPlane and U follows
// 1024 * 544 = 557056 bytes later. YUY2 packs Y, U, Y, V into four bytes, hence 0, 1 and 3. Widths
// keep a row within the pitch: 640 * 3 = 1920 for RGB3, 512 * 4 = 2048 for RGB4.
INSTANTIATE_TEST_SUITE_P(D3D9Allocator, D3D9LockLayout,
                         ::testing::Values(LockLayout{"NV12", MFX_FOURCC_NV12, 1920, 0, kPlane, kPlane + 1, -1},
                                           LockLayout{"YV12", MFX_FOURCC_YV12, 1920, 0, kPlane + 1024 * 544, kPlane, -1},
                                           LockLayout{"YUY2", MFX_FOURCC_YUY2, 1024, 0, 1, 3, -1},
                                           LockLayout{"RGB3", MFX_FOURCC_RGB3, 640, 2, 1, 0, -1},
                                           LockLayout{"RGB4", MFX_FOURCC_RGB4, 512, 2, 1, 0, 3},
                                           LockLayout{"P8", MFX_FOURCC_P8, 1920, 0, -2, -2, -1}),
                         qstest::ByName);

TEST_F(D3D9Allocator, LockFailuresLeaveTheSurfaceUnlocked) {
    mfxFrameAllocResponse response{};
    ASSERT_EQ(Alloc(Request(kCoreType, MFX_FOURCC_NV12, 1), &response), MFX_ERR_NONE);
    auto* surface = static_cast<IDirect3DSurface9*>(response.mids[0]);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool nullData;
    };
    // The first two cases change the format the surface reports, not the surface itself: one is a
    // format that cannot be locked here, the other a FourCC without a known plane layout. The rest
    // fail a platform call or leave out the data record.
    const Case cases[] = {
        {"UnlockableFormat", [&] { winsim::SetSurfaceReportedFormat(surface, D3DFMT_X8R8G8B8); }, false},
        {"FourCCOutsideTheTable",
         [&] { winsim::SetSurfaceReportedFormat(surface, static_cast<D3DFORMAT>(MAKEFOURCC('P', '0', '1', '0'))); },
         false},
        {"GetDescFails", [] { winsim::ArmFault("GetDesc", 1); }, false},
        {"LockRectFails", [] { winsim::ArmFault("LockRect", 1); }, false},
        {"NoDataRecord", [] {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        mfxFrameData data{};
        EXPECT_EQ(table->Lock(table->pthis, surface, c.nullData ? nullptr : &data), MFX_ERR_LOCK_MEMORY);
        EXPECT_FALSE(winsim::IsSurfaceLocked(surface));
        EXPECT_EQ(data.Y, nullptr);
        EXPECT_EQ(data.Pitch, 0);
        // UNKNOWN ends the reported format override. Together with ClearFaults it gives the next
        // case an undisturbed surface, so that case fails for its own reason.
        winsim::SetSurfaceReportedFormat(surface, D3DFMT_UNKNOWN);
        winsim::ClearFaults();
    }
    EXPECT_EQ(table->Free(table->pthis, &response), MFX_ERR_NONE);
}

}  // namespace
