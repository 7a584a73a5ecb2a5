// The simulated platform out of memory: a call whose own bookkeeping (its
// objects, its records, its call count) finds no memory answers as the
// platform does, never by throwing into its caller, and leaves nothing made.
// Each allocation of the call fails in turn, through the test process's
// replaced operator new (unit/allocation_fault.h).
#include "qstest/test_names.h"
#include "unit/allocation_fault.h"

#include <winsim/d3d_control.h>
#include <winsim/dxgi1_2.h>

#include <array>
#include <string>

#if !defined(QS_TSAN_BUILD)
namespace {

// The cast is needed because D3DFORMAT has no enumerator for this four-character code.
const D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));
// The answer of a call whose only failure is a null object.
constexpr HRESULT kNullObject = E_FAIL;

// Accepts null and leaves null behind, so it can run on an object that was never made and a second
// call does nothing.
template <class T>
void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// What a row's set-up made and its call handed out (`out`), released in the end.
struct Objects {
    // Each member starts null, so the destructor also works after a set-up that stopped half-way.
    IDirect3D9* d3d9 = nullptr;
    IDirect3DDevice9* device9 = nullptr;
    UINT token = 0;
    IDirect3DDeviceManager9* manager = nullptr;
    HANDLE handle = nullptr;
    IDirectXVideoDecoderService* decoder = nullptr;
    IDXGIFactory2* factory = nullptr;
    IDXGIAdapter* adapter = nullptr;
    ID3D11Device* device11 = nullptr;
    // Four slots fit the largest row, which hands out one surface and three back buffers.
    std::array<IUnknown*, 4> out{};

    Objects() = default;
    // The members are raw owning pointers, so a copy would release each of them a second time.
    Objects(const Objects&) = delete;
    Objects& operator=(const Objects&) = delete;
    ~Objects() {
        // What the call handed out goes first, then the set-up in the reverse order of its making,
        // so a child is released before the object it came from.
        for (IUnknown*& p : out) SafeRelease(p);
        SafeRelease(decoder);
        // The handle can only be closed through its manager, so this must come before the manager
        // is released. A handle left open would show in the test's OpenDeviceHandles check.
        if (manager && handle) manager->CloseDeviceHandle(handle);
        SafeRelease(manager);
        SafeRelease(device9);
        SafeRelease(d3d9);
        SafeRelease(device11);
        SafeRelease(adapter);
        SafeRelease(factory);
    }
};

// One pixel in a window is enough, since nothing here is ever presented.
D3DPRESENT_PARAMETERS Presentation() {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = pp.BackBufferHeight = 1;
    pp.Windowed = TRUE;
    return pp;
}

// First link of a chain: MakeManager, MakeHandle and MakeDecoderService each run the one before
// and add one object. Results go straight into the Objects, so whatever was made before a failure
// is still released.
HRESULT MakeDevice9(Objects& o) {
    o.d3d9 = Direct3DCreate9(D3D_SDK_VERSION);
    // Direct3DCreate9 reports failure only by a null pointer, so an HRESULT is supplied for it
    // here.
    if (!o.d3d9) return kNullObject;
    D3DPRESENT_PARAMETERS pp = Presentation();
    return o.d3d9->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &o.device9);
}

HRESULT MakeManager(Objects& o) {
    HRESULT hr = MakeDevice9(o);
    if (SUCCEEDED(hr)) hr = DXVA2CreateDirect3DDeviceManager9(&o.token, &o.manager);
    // A new manager has no device. ResetDevice gives it one and needs the token that came with
    // this manager; OpenDeviceHandle depends on that.
    return SUCCEEDED(hr) ? o.manager->ResetDevice(o.device9, o.token) : hr;
}

HRESULT MakeHandle(Objects& o) {
    const HRESULT hr = MakeManager(o);
    return SUCCEEDED(hr) ? o.manager->OpenDeviceHandle(&o.handle) : hr;
}

HRESULT MakeDecoderService(Objects& o) {
    const HRESULT hr = MakeHandle(o);
    return SUCCEEDED(hr) ? o.manager->GetVideoService(o.handle, IID_IDirectXVideoDecoderService,
                                                      reinterpret_cast<void**>(&o.decoder))
                         : hr;
}

HRESULT MakeAdapter(Objects& o) {
    HRESULT hr = CreateDXGIFactory(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&o.factory));
    return SUCCEEDED(hr) ? o.factory->EnumAdapters(0, &o.adapter) : hr;
}

HRESULT MakeDevice11(Objects& o) {
    const HRESULT hr = MakeAdapter(o);
    // Direct3D 11 requires the UNKNOWN driver type when an adapter is passed.
    return SUCCEEDED(hr) ? D3D11CreateDevice(o.adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                             D3D11_SDK_VERSION, &o.device11, nullptr, nullptr)
                         : hr;
}

// Set-up for rows whose call needs no object made beforehand.
HRESULT Nothing(Objects&) { return S_OK; }

// Makes one of two 64x32 textures: a single staging one the CPU can read, which may have no bind
// flags, or an array of four for the decoder.
HRESULT CreateTexture(Objects& o, bool staging) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = 64;
    d.Height = 32;
    d.MipLevels = 1;
    d.ArraySize = staging ? 1 : 4;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc.Count = 1;
    d.Usage = staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
    d.BindFlags = staging ? 0 : D3D11_BIND_DECODER;
    d.CPUAccessFlags = staging ? D3D11_CPU_ACCESS_READ : 0;
    ID3D11Texture2D* texture = nullptr;
    const HRESULT hr = o.device11->CreateTexture2D(&d, nullptr, &texture);
    // Stored whatever the result, so the test can see a pointer handed out by a failed call.
    o.out[0] = texture;
    return hr;
}

HRESULT CreateDevice11(Objects& o, IDXGIAdapter* adapter) {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    // With an adapter the driver type must be UNKNOWN; with none, HARDWARE picks the default
    // adapter. Device and context are both requested, so a failure between the two would show in
    // either slot.
    const HRESULT hr =
        D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels,
                          2, D3D11_SDK_VERSION, &device, nullptr, &context);
    o.out[0] = device;
    o.out[1] = context;
    return hr;
}

HRESULT GetService(Objects& o, REFIID riid) {
    void* service = nullptr;
    const HRESULT hr = o.manager->GetVideoService(o.handle, riid, &service);
    o.out[0] = static_cast<IUnknown*>(service);  // either service: IUnknown comes first in both
    return hr;
}

// One row of the table. The test runs prepare, arms the fault, runs call and compares the answer
// with outOfMemory. Both steps are plain function pointers, so the lambdas in the table can't
// capture anything.
struct EntryPoint {
    const char* name;
    HRESULT (*prepare)(Objects&);  // what the call needs, made while memory lasts
    HRESULT (*call)(Objects&);     // hands out into Objects::out (OpenDeviceHandle: into handle)
    HRESULT outOfMemory;           // its answer when it finds no memory
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the row.
void PrintTo(const EntryPoint& e, std::ostream* os) { qstest::PrintName(e, os); }

// Only Direct3DCreate9 expects kNullObject, because it returns a pointer and has no HRESULT to
// carry E_OUTOFMEMORY.
const EntryPoint kEntryPoints[] = {
    {"Direct3DCreate9", Nothing,
     [](Objects& o) {
         auto* d3d = Direct3DCreate9(D3D_SDK_VERSION);
         o.out[0] = d3d;
         return d3d ? S_OK : kNullObject;
     },
     kNullObject},
    {"CreateDevice",
     [](Objects& o) {
         o.d3d9 = Direct3DCreate9(D3D_SDK_VERSION);
         return o.d3d9 ? S_OK : kNullObject;
     },
     [](Objects& o) {
         D3DPRESENT_PARAMETERS pp = Presentation();
         IDirect3DDevice9* device = nullptr;
         const HRESULT hr =
             o.d3d9->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_MIXED_VERTEXPROCESSING, &pp, &device);
         o.out[0] = device;
         return hr;
     },
     E_OUTOFMEMORY},
    {"Reset", MakeDevice9,
     [](Objects& o) {
         D3DPRESENT_PARAMETERS pp = Presentation();
         // Reset hands out no object, so for this row the result and the live counts carry the
         // check.
         return o.device9->Reset(&pp);
     },
     E_OUTOFMEMORY},
    {"DXVA2CreateDirect3DDeviceManager9", Nothing,
     [](Objects& o) {
         IDirect3DDeviceManager9* manager = nullptr;
         const HRESULT hr = DXVA2CreateDirect3DDeviceManager9(&o.token, &manager);
         o.out[0] = manager;
         return hr;
     },
     E_OUTOFMEMORY},
    {"OpenDeviceHandle", MakeManager, [](Objects& o) { return o.manager->OpenDeviceHandle(&o.handle); },
     E_OUTOFMEMORY},
    {"GetVideoServiceDecoder", MakeHandle, [](Objects& o) { return GetService(o, IID_IDirectXVideoDecoderService); },
     E_OUTOFMEMORY},
    {"GetVideoServiceProcessor", MakeHandle,
     [](Objects& o) { return GetService(o, IID_IDirectXVideoProcessorService); }, E_OUTOFMEMORY},
    {"CreateSurfaceWithBackBuffers", MakeDecoderService,
     [](Objects& o) {
         // The count of 3 passed below means back buffers on top of the first surface, so the
         // array needs 1 + 3 = 4 entries.
         IDirect3DSurface9* surfaces[4] = {};
         const HRESULT hr = o.decoder->CreateSurface(64, 32, 3, kNV12, D3DPOOL_DEFAULT, 0,
                                                     DXVA2_VideoDecoderRenderTarget, surfaces, nullptr);
         // Copied on failure too, so an array left half filled would be noticed.
         for (std::size_t i = 0; i < 4; ++i) o.out[i] = surfaces[i];
         return hr;
     },
     E_OUTOFMEMORY},
    {"CreateDXGIFactory", Nothing,
     [](Objects& o) {
         void* factory = nullptr;
         const HRESULT hr = CreateDXGIFactory(__uuidof(IDXGIFactory2), &factory);
         o.out[0] = static_cast<IDXGIFactory2*>(factory);
         return hr;
     },
     E_OUTOFMEMORY},
    {"EnumAdapters",
     [](Objects& o) { return CreateDXGIFactory(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&o.factory)); },
     [](Objects& o) {
         IDXGIAdapter* adapter = nullptr;
         const HRESULT hr = o.factory->EnumAdapters(0, &adapter);
         o.out[0] = adapter;
         return hr;
     },
     E_OUTOFMEMORY},
    {"D3D11CreateDeviceOnAnAdapter", MakeAdapter, [](Objects& o) { return CreateDevice11(o, o.adapter); },
     E_OUTOFMEMORY},
    {"D3D11CreateDeviceOnTheFirstAdapter", Nothing, [](Objects& o) { return CreateDevice11(o, nullptr); },
     E_OUTOFMEMORY},
    {"CreateTexture2DArray", MakeDevice11, [](Objects& o) { return CreateTexture(o, false); }, E_OUTOFMEMORY},
    {"CreateTexture2DStaging", MakeDevice11, [](Objects& o) { return CreateTexture(o, true); }, E_OUTOFMEMORY},
};

class PlatformOutOfMemory : public testing::TestWithParam<EntryPoint> {
protected:
    void SetUp() override { winsim::Reset(); }
    void TearDown() override {
        // Comes before the reset, so a fault still armed because a call threw can't hit the reset
        // or a later test.
        qstest::ClearFaults();
        winsim::Reset();
    }
};

// Each allocation of the call fails in turn until the call makes none that
// fails: every failed one gives the documented answer and hands out nothing,
// and afterwards nothing the call made is alive and no handle is open.
TEST_P(PlatformOutOfMemory, EachFailedAllocationAnswersAndLeavesNothing) {
    const EntryPoint& entry = GetParam();
    // Baseline for the leak check at the end of each round.
    const std::int64_t liveBefore = winsim::LiveObjects();
    unsigned failed = 0;
    bool succeeded = false;
    // A call with three allocations fails at k = 1, 2 and 3 and succeeds at k = 4, leaving failed
    // at 3. The limit keeps the loop finite; a call with 64 or more allocations would end it with
    // succeeded still false.
    for (unsigned k = 1; k <= 64 && !succeeded; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        {
            // Made anew for each k and destroyed at the end of the inner block, before the live
            // objects are counted.
            Objects o;
            ASSERT_EQ(entry.prepare(o), S_OK);
            // Null for rows without a handle, open for those prepared through MakeHandle. A failed
            // call must leave it as it was.
            const HANDLE prepared = o.handle;
            // Armed only after prepare, so k counts the allocations of the call alone.
            qstest::ArmFault(qstest::kAllocationOnThisThread, k);
            const HRESULT hr = entry.call(o);
            // Disarmed before any expectation runs, since those may allocate as well. A count of
            // zero means the call made fewer than k allocations.
            const bool fired = qstest::DisarmFault(qstest::kAllocationOnThisThread) != 0;
            if (fired) {
                ++failed;
                EXPECT_EQ(hr, entry.outOfMemory);
                for (IUnknown* p : o.out) EXPECT_EQ(p, nullptr) << "handed out by a failed call";
                EXPECT_EQ(o.handle, prepared);
            } else {
                EXPECT_EQ(hr, S_OK);
                succeeded = true;
            }
            // At most one handle is open here, made by prepare or by the call itself.
            EXPECT_EQ(winsim::OpenDeviceHandles(), o.handle ? 1 : 0);
        }
        // The Objects are gone by now, so anything above the baseline was left behind in this
        // round.
        EXPECT_EQ(winsim::LiveObjects(), liveBefore) << winsim::DescribeLiveObjects();
        EXPECT_EQ(winsim::OpenDeviceHandles(), 0);
    }
    EXPECT_TRUE(succeeded) << "the call never got all of its memory";
    // Keeps a row from passing without testing anything: a call that never allocates would succeed
    // at k = 1 with failed at 0.
    EXPECT_GE(failed, 1u) << "the call allocates nothing of its own";
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, PlatformOutOfMemory, testing::ValuesIn(kEntryPoints), qstest::ByName);

// Calls without a result to fail with go on without their bookkeeping: the
// debug line that finds no memory is still counted in the log.
TEST(PlatformOutOfMemoryWithoutResult, CallsGoOnAndTheLogCountsTheLostLine) {
    // This test has no fixture, so it resets the platform itself at both ends.
    winsim::Reset();
    Objects o;
    ASSERT_EQ(MakeDevice11(o), S_OK);
    ID3D11DeviceContext* context = nullptr;
    o.device11->GetImmediateContext(&context);
    ASSERT_NE(context, nullptr);
    o.out[0] = context;
    // Fetched before the fault is armed, so that only the calls under test run without memory.
    ID3D10Multithread* multithread = nullptr;
    ASSERT_EQ(context->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(&multithread)), S_OK);
    o.out[1] = multithread;
    // Fails 1000 allocations in a row starting with the first, so that each of the four calls
    // below finds no memory, not just one of them.
    qstest::ArmFault(qstest::kAllocationOnThisThread, 1, 1000);
    // The text must exceed the string's internal buffer; a short one could be stored without an
    // allocation and nothing would be lost.
    OutputDebugStringA("a line longer than any string kept without an allocation");
    multithread->Enter();
    multithread->Leave();
    Sleep(0);
    // Memory must be back before the log is read and the expectations run.
    qstest::ClearFaults();
    EXPECT_EQ(winsim::DebugLog().size(), 1u);
    // A matched Enter and Leave must not be reported as a violation just because there was no
    // memory while they ran.
    EXPECT_TRUE(winsim::MultithreadViolations().empty());
    winsim::Reset();
}

}  // namespace
#endif
