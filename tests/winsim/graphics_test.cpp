// The simulated graphics platform's own contract, where the plug-in's
// correctness depends on it: reference counts and live objects, fault
// injection, the still-drawing map, surface memory and pitch, multithread
// protection and the GPU-side write hooks.
#include <winsim/d3d_control.h>
#include <winsim/dxgi1_2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace {

// D3DFORMAT has no enumerator for NV12; Direct3D 9 names it by its four-character code.
const D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

// Takes the pointer by reference and clears it, so a test may release a member early and
// ReleaseAll then passes over it.
template <class T>
void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// Fixture whose interface pointers each own one reference. A test that stores an object in a
// member leaves its release to TearDown; one kept in a local has to be released by the test
// itself.
class GraphicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        winsim::Reset();
        // Taken after the reset, as the baseline that TearDown compares with once the test's
        // objects are gone.
        liveBefore_ = winsim::LiveObjects();
    }
    void TearDown() override {
        // Has to precede the two checks, which would otherwise count the fixture's own objects and
        // handle as leaks.
        ReleaseAll();
        EXPECT_EQ(winsim::LiveObjects(), liveBefore_) << winsim::DescribeLiveObjects();
        EXPECT_EQ(winsim::OpenDeviceHandles(), 0);
        winsim::Reset();
    }

    // Direct3D 9 chain as the plug-in builds it: device, manager, handle, decoder service.
    void MakeD3D9() {
        d3d9 = Direct3DCreate9(D3D_SDK_VERSION);
        // A failed ASSERT leaves just this helper, not the test that called it, so the test goes
        // on with whatever members were set by then.
        ASSERT_NE(d3d9, nullptr);
        D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = pp.BackBufferHeight = 1;
        pp.Windowed = TRUE;
        ASSERT_EQ(d3d9->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0x26, &pp, &device9), S_OK);
        ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
        // The manager has no device until it is given one together with the token it handed out,
        // so this comes before the handle is opened and the service requested.
        ASSERT_EQ(manager->ResetDevice(device9, token), S_OK);
        ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
        ASSERT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoDecoderService, reinterpret_cast<void**>(&decoder)),
                  S_OK);
    }

    // Direct3D 11 chain as the plug-in builds it.
    void MakeD3D11() {
        ASSERT_EQ(CreateDXGIFactory(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&factory)), S_OK);
        ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        // Direct3D 11 accepts an explicit adapter only with the UNKNOWN driver type; any other
        // type beside a non-null adapter is an invalid argument.
        ASSERT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 2, D3D11_SDK_VERSION,
                                    &device11, nullptr, &context),
                  S_OK);
    }

    // Makes an NV12 texture with a single mip level, so the subresource index equals the array
    // slice. The caller owns the returned reference; the result is null if creation failed.
    ID3D11Texture2D* MakeTexture(UINT width, UINT height, UINT arraySize, bool staging) {
        D3D11_TEXTURE2D_DESC d{};
        d.Width = width;
        d.Height = height;
        d.MipLevels = 1;
        d.ArraySize = arraySize;
        d.Format = DXGI_FORMAT_NV12;
        d.SampleDesc.Count = 1;
        d.Usage = staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
        // A staging texture cannot be bound to the pipeline, so it gets CPU read access instead of
        // a bind flag; the other kind is a decoder target the CPU cannot map.
        d.BindFlags = staging ? 0 : D3D11_BIND_DECODER;
        d.CPUAccessFlags = staging ? D3D11_CPU_ACCESS_READ : 0;
        ID3D11Texture2D* t = nullptr;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in
        // functions returning void.
        EXPECT_EQ(device11->CreateTexture2D(&d, nullptr, &t), S_OK);
        return t;
    }

    // Releases what was made from a device before the device itself. It leaves each member null,
    // so running it again does nothing.
    void ReleaseAll() {
        for (auto*& s : surfaces) SafeRelease(s);
        SafeRelease(decoder);
        // Closing needs a living manager, so it comes before the manager's release; a handle left
        // open would also fail TearDown's count of open handles.
        if (manager && handle) manager->CloseDeviceHandle(handle);
        handle = nullptr;
        SafeRelease(manager);
        SafeRelease(device9);
        SafeRelease(d3d9);
        SafeRelease(staging);
        SafeRelease(texture);
        SafeRelease(context);
        SafeRelease(device11);
        SafeRelease(adapter);
        SafeRelease(factory);
    }

    std::int64_t liveBefore_ = 0;
    IDirect3D9* d3d9 = nullptr;
    IDirect3DDevice9* device9 = nullptr;
    UINT token = 0;
    IDirect3DDeviceManager9* manager = nullptr;
    HANDLE handle = nullptr;
    IDirectXVideoDecoderService* decoder = nullptr;
    // Room for the largest request made into it: three back buffers plus one surface.
    IDirect3DSurface9* surfaces[4] = {};
    IDXGIFactory2* factory = nullptr;
    IDXGIAdapter* adapter = nullptr;
    ID3D11Device* device11 = nullptr;
    ID3D11DeviceContext* context = nullptr;
    ID3D11Texture2D* texture = nullptr;
    ID3D11Texture2D* staging = nullptr;
};

TEST_F(GraphicsTest, CountsReferencesAndLiveObjectsPerKind) {
    MakeD3D9();
    ASSERT_EQ(decoder->CreateSurface(64, 64, 3, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, surfaces,
                                     nullptr),
              S_OK);
    EXPECT_EQ(winsim::LiveObjects("IDirect3DSurface9"), liveBefore_ + 4);
    EXPECT_EQ(surfaces[0]->AddRef(), 2u);
    EXPECT_EQ(surfaces[0]->Release(), 1u);

    // Children keep their parents: the device outlives the caller's reference.
    const ULONG deviceRefs = winsim::RefCount(device9);
    device9->Release();
    EXPECT_EQ(winsim::LiveObjects("IDirect3DDevice9"), 1);
    IDirect3DDevice9* locked = nullptr;
    ASSERT_EQ(manager->LockDevice(handle, &locked, TRUE), S_OK);
    EXPECT_EQ(winsim::RefCount(locked), deviceRefs);  // the lock's reference replaces the one dropped
    EXPECT_EQ(manager->UnlockDevice(handle, FALSE), S_OK);
    // The lock's reference outlives UnlockDevice and now stands in for the one released above, so
    // ReleaseAll's single Release balances.
    device9 = locked;

    MakeD3D11();
    // The immediate context and the video context are one object with one count.
    ID3D11VideoContext* video = nullptr;
    ASSERT_EQ(context->QueryInterface(__uuidof(ID3D11VideoContext), reinterpret_cast<void**>(&video)), S_OK);
    EXPECT_EQ(winsim::RefCount(context), 2u);
    ID3D11DeviceContext* again = nullptr;
    device11->GetImmediateContext(&again);
    EXPECT_EQ(again, context);
    EXPECT_EQ(winsim::RefCount(context), 3u);
    // The query and GetImmediateContext each added a reference, 1 to 3 in all; these two releases
    // leave the fixture's own.
    again->Release();
    video->Release();
    EXPECT_EQ(winsim::LiveObjects("ID3D11DeviceContext"), 1);

    // A held context keeps its device alive; the device takes the context with it.
    device11->Release();
    // Cleared by hand, since the reference is already gone and ReleaseAll would otherwise release
    // it a second time.
    device11 = nullptr;
    EXPECT_EQ(winsim::LiveObjects("ID3D11Device"), 1);
    SafeRelease(context);
    EXPECT_EQ(winsim::LiveObjects("ID3D11Device"), 0);
    EXPECT_EQ(winsim::LiveObjects("ID3D11DeviceContext"), 0);
}

TEST_F(GraphicsTest, ReleasingBelowZeroIsAHardFailure) {
    // The statement runs in a child process, so the object misused there does not enter this
    // process's live count. The text is matched against what the child writes to stderr before it
    // dies.
    EXPECT_DEATH(
        {
            IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
            d3d->Release();
            d3d->Release();
        },
        "Release of a IDirect3D9");
    EXPECT_DEATH(
        {
            IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
            d3d->Release();
            d3d->GetAdapterCount();
        },
        "GetAdapterCount called on a released object");
}

// Every operation that the plug-in checks can be made to fail once, with the
// injected result, and works again on the next call.
TEST_F(GraphicsTest, InjectedFaultsFailTheNamedCallOnce) {
    MakeD3D9();
    MakeD3D11();
    const HRESULT kFault = static_cast<HRESULT>(0x8000FFFF);
    // The operation is the name under which the platform counts and fails the call, so it must
    // match the function that the lambda reaches.
    struct Case {
        const char* operation;
        std::function<HRESULT()> call;
    };
    IUnknown* out = nullptr;
    // Drops whatever the call created and passes its result on. As out is shared by the lambdas,
    // clearing it here keeps one call's object from leaking into the next.
    auto keep = [&](HRESULT hr) {
        SafeRelease(out);
        return hr;
    };
    const Case cases[] = {
        {"GetAdapterIdentifier", [&] { D3DADAPTER_IDENTIFIER9 id; return d3d9->GetAdapterIdentifier(0, 0, &id); }},
        {"CreateDevice", [&] {
             D3DPRESENT_PARAMETERS pp{};
             return keep(d3d9->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0x26, &pp, reinterpret_cast<IDirect3DDevice9**>(&out)));
         }},
        {"DXVA2CreateDirect3DDeviceManager9", [&] {
             UINT t;
             return keep(DXVA2CreateDirect3DDeviceManager9(&t, reinterpret_cast<IDirect3DDeviceManager9**>(&out)));
         }},
        {"GetVideoService", [&] {
             return keep(manager->GetVideoService(handle, IID_IDirectXVideoProcessorService, reinterpret_cast<void**>(&out)));
         }},
        {"CreateSurface", [&] {
             IDirect3DSurface9* s = nullptr;
             HRESULT hr = decoder->CreateSurface(16, 16, 0, kNV12, D3DPOOL_DEFAULT, 0, 0, &s, nullptr);
             SafeRelease(s);
             return hr;
         }},
        {"ResetDevice", [&] { return manager->ResetDevice(device9, token); }},
        {"CreateDXGIFactory", [&] { return keep(CreateDXGIFactory(IID_IDXGIFactory2, reinterpret_cast<void**>(&out))); }},
        {"EnumAdapters", [&] { return keep(factory->EnumAdapters(0, reinterpret_cast<IDXGIAdapter**>(&out))); }},
        {"D3D11CreateDevice", [&] {
             return keep(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                           reinterpret_cast<ID3D11Device**>(&out), nullptr, nullptr));
         }},
        {"QueryInterface", [&] { return keep(context->QueryInterface(IID_ID3D10Multithread, reinterpret_cast<void**>(&out))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::uint64_t before = winsim::CallCount(c.operation);
        // The count starts at the arming, so the calls already made by MakeD3D9 and MakeD3D11 do
        // not matter: the first call below passes, the second fails and the third passes.
        winsim::ArmFault(c.operation, 2, kFault);
        EXPECT_EQ(c.call(), S_OK);
        EXPECT_EQ(c.call(), kFault);
        EXPECT_EQ(c.call(), S_OK);
        // The failed call is counted too, hence three and not two.
        EXPECT_EQ(winsim::CallCount(c.operation), before + 3);
    }

    // Operations whose failure is a null object.
    winsim::ArmFault("Direct3DCreate9", 1);
    EXPECT_EQ(Direct3DCreate9(D3D_SDK_VERSION), nullptr);
    winsim::ArmFault("GetImmediateContext", 1);
    // Starts as a non-null pointer, so that finding null afterwards proves the call wrote it. It
    // holds no reference of its own and needs no release.
    ID3D11DeviceContext* none = context;
    device11->GetImmediateContext(&none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(GraphicsTest, SurfacesLiveInPageAlignedMemoryWithTheDriversPitch) {
    MakeD3D9();
    // The expected pitch is the width rounded up to the alignment: 1030 at 64 gives 17 x 64 =
    // 1088. A fixed pitch replaces it if the row fits: 2048 holds 1920 and is used, while 512
    // cannot hold 1000, so the rounded 1024 stands.
    struct Case {
        UINT width;
        unsigned alignment;
        unsigned fixedPitch;
        INT pitch;
    } const cases[] = {
        {1920, 128, 0, 1920}, {1000, 128, 0, 1024}, {1920, 128, 2048, 2048}, {1000, 128, 512, 1024}, {1000, 64, 0, 1024},
        {1030, 64, 0, 1088},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        winsim::SetPitchAlignment(c.alignment);
        winsim::SetFixedPitch(c.fixedPitch);
        IDirect3DSurface9* s = nullptr;
        ASSERT_EQ(decoder->CreateSurface(c.width, 1088, 0, kNV12, D3DPOOL_DEFAULT, 0, 0, &s, nullptr), S_OK);
        D3DLOCKED_RECT rect{};
        ASSERT_EQ(s->LockRect(&rect, nullptr, D3DLOCK_NOSYSLOCK), S_OK);
        EXPECT_EQ(rect.Pitch, c.pitch);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rect.pBits) % 4096, 0u);
        // Both planes are addressable: last UV byte at pitch x (Height + Height / 2) - 1.
        static_cast<std::uint8_t*>(rect.pBits)[std::size_t(c.pitch) * (1088 + 544) - 1] = 1;
        EXPECT_EQ(winsim::LastLockFlags(s), DWORD(D3DLOCK_NOSYSLOCK));
        EXPECT_EQ(s->LockRect(&rect, nullptr, 0), D3DERR_INVALIDCALL);  // already locked
        EXPECT_EQ(s->UnlockRect(), S_OK);
        EXPECT_EQ(s->UnlockRect(), D3DERR_INVALIDCALL);
        // The surface is local to the round, so ReleaseAll would not find it.
        s->Release();
    }
}

TEST_F(GraphicsTest, CreateSurfaceMakesBackBuffersPlusOneAndRecordsTheRequest) {
    MakeD3D9();
    ASSERT_EQ(decoder->CreateSurface(720, 576, 3, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, surfaces,
                                     nullptr),
              S_OK);
    for (IDirect3DSurface9* s : surfaces) ASSERT_NE(s, nullptr);
    const auto requests = winsim::SurfaceRequests();
    // One request is recorded for the call, not one for each of the four surfaces it made.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].backBuffers, 3u);
    EXPECT_EQ(requests[0].format, kNV12);
    EXPECT_FALSE(requests[0].processorService);

    D3DSURFACE_DESC desc{};
    ASSERT_EQ(surfaces[1]->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.Format, kNV12);
    EXPECT_EQ(desc.Height, 576u);
    // Changes what GetDesc answers for a surface that already exists, so a caller can be shown a
    // format other than the one it requested.
    winsim::SetSurfaceReportedFormat(surfaces[1], D3DFMT_UYVY);
    ASSERT_EQ(surfaces[1]->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.Format, D3DFMT_UYVY);

    // Unsupported requests fail cleanly and make nothing.
    IDirect3DSurface9* none = nullptr;
    // Each request has one bad argument: first the width, then the format at a size that is
    // otherwise fine.
    EXPECT_TRUE(FAILED(decoder->CreateSurface(0x7fffffff, 16, 0, kNV12, D3DPOOL_DEFAULT, 0, 0, &none, nullptr)));
    EXPECT_TRUE(FAILED(decoder->CreateSurface(16, 16, 0, D3DFMT_UYVY, D3DPOOL_DEFAULT, 0, 0, &none, nullptr)));
    EXPECT_EQ(none, nullptr);
}

// A large surface lies between two inaccessible pages, so that a copy that
// runs past either end of it faults at once, in every build.
TEST_F(GraphicsTest, ALargeSurfaceEndsAtAnInaccessiblePage) {
    // In this style the child runs the test again from its start up to the death statement,
    // instead of carrying on from a fork, and so locks a surface of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MakeD3D9();
    IDirect3DSurface9* s = nullptr;
    ASSERT_EQ(decoder->CreateSurface(1920, 1088, 0, kNV12, D3DPOOL_DEFAULT, 0, 0, &s, nullptr), S_OK);
    // Handed to the fixture at once, so it is released even if a later ASSERT leaves the test
    // early.
    surfaces[0] = s;
    D3DLOCKED_RECT rect{};
    ASSERT_EQ(s->LockRect(&rect, nullptr, 0), S_OK);
    // Volatile keeps the compiler from dropping accesses whose values nobody uses, and the death
    // checks depend on those stores really happening.
    volatile std::uint8_t* bytes = static_cast<std::uint8_t*>(rect.pBits);
    // Rows of both planes: 1088 of luma and half as many of interleaved chroma.
    const std::size_t size = std::size_t(rect.Pitch) * (1088 + 544);
    EXPECT_EQ(bytes[0] | bytes[size / 2] | bytes[size - 1], 0) << "fresh pixel memory is zero-filled";
    bytes[0] = 1;
    bytes[size - 1] = 1;
    // Rounds up to the first page boundary at or after the end, since a partly used last page is
    // still writable up to its edge. With a pitch of 1920 the size is 3133440, exactly 765 pages,
    // so the byte hit is the very next one.
    EXPECT_DEATH(bytes[(size + 4095) / 4096 * 4096] = 1, "");
    EXPECT_DEATH(bytes[-1] = 1, "");
    EXPECT_EQ(s->UnlockRect(), S_OK);
}

// The adapter's memory is finite: surfaces and textures that would hold more
// than it at once fail to be made, and what was released counts no longer.
// Staging textures are system memory and take none of it.
TEST_F(GraphicsTest, SurfacesAndTexturesBeyondTheAdaptersMemoryFail) {
    MakeD3D9();
    MakeD3D11();
    // 1024x1024 NV12 is 1.5 MiB with the default pitch; room for two.
    winsim::SetVideoMemoryBytes(3u << 20);
    IDirect3DSurface9* three[3] = {};
    // Two back buffers mean three surfaces, 4.5 MiB against a limit of 3. The request fails as a
    // whole: the first two would fit, yet none is left behind.
    EXPECT_EQ(decoder->CreateSurface(1024, 1024, 2, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, three,
                                     nullptr),
              E_OUTOFMEMORY);
    for (IDirect3DSurface9* s : three) EXPECT_EQ(s, nullptr);
    // Two surfaces take exactly 3 MiB, so filling the memory to the last byte is allowed.
    ASSERT_EQ(decoder->CreateSurface(1024, 1024, 1, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget, surfaces,
                                     nullptr),
              S_OK);
    D3D11_TEXTURE2D_DESC d{};
    d.Width = d.Height = 1024;
    d.MipLevels = d.ArraySize = 1;
    d.Format = DXGI_FORMAT_NV12;
    d.SampleDesc.Count = 1;
    d.BindFlags = D3D11_BIND_DECODER;
    // Direct3D 11 textures draw on the same memory as Direct3D 9 surfaces, and none is left for
    // another 1.5 MiB.
    EXPECT_EQ(device11->CreateTexture2D(&d, nullptr, &texture), E_OUTOFMEMORY);
    EXPECT_EQ(texture, nullptr);
    staging = MakeTexture(1024, 1024, 1, true);
    EXPECT_NE(staging, nullptr) << "a staging texture took the adapter's memory";
    SafeRelease(surfaces[0]);
    SafeRelease(surfaces[1]);
    // The same description that failed above now fits, because the released surfaces gave their
    // memory back.
    EXPECT_EQ(device11->CreateTexture2D(&d, nullptr, &texture), S_OK);
}

// The default adapter shares system memory, a few GiB of it: the pool of a
// 4320p HEVC stream with a frame-threaded decoder fits on either path, and
// costs nothing until it is written; a third such pool does not fit.
TEST_F(GraphicsTest, TheDefaultAdapterHoldsA4320pPoolOnBothPaths) {
    MakeD3D9();
    MakeD3D11();
    constexpr UINT kPool = 32;  // a DPB of 6, 16 decoder threads and the pictures in flight
    std::vector<IDirect3DSurface9*> pool(kPool);
    // The call makes one surface more than the back buffers requested, so kPool - 1 yields 32.
    // With a pitch of 7680 each takes 49766400 bytes, about 1.5 GiB for the pool.
    ASSERT_EQ(decoder->CreateSurface(7680, 4320, kPool - 1, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                                     pool.data(), nullptr),
              S_OK);
    // The Direct3D 11 pool is one texture with 32 slices and takes about as much again, close to 3
    // GiB together.
    texture = MakeTexture(7680, 4320, kPool, false);
    ASSERT_NE(texture, nullptr);
    std::vector<ID3D11Texture2D*> copies;
    // One staging texture per picture; these do not count against the adapter, so they leave the
    // memory check below unaffected.
    for (UINT i = 0; i < kPool; ++i) copies.push_back(MakeTexture(7680, 4320, 1, true));
    EXPECT_EQ(std::count(copies.begin(), copies.end(), nullptr), 0);
    ID3D11Texture2D* more = nullptr;
    D3D11_TEXTURE2D_DESC d{};
    // Reuses the pool's own description, so the refused texture is a full third pool of 32 slices.
    texture->GetDesc(&d);
    EXPECT_EQ(device11->CreateTexture2D(&d, nullptr, &more), E_OUTOFMEMORY);
    // Copies and surfaces live in local vectors that ReleaseAll does not know, so they must go
    // before TearDown checks for leaks.
    for (ID3D11Texture2D*& t : copies) SafeRelease(t);
    for (IDirect3DSurface9*& s : pool) SafeRelease(s);
}

TEST_F(GraphicsTest, SurfaceWriteHookLaysOutNV12AsTheLockReadsIt) {
    MakeD3D9();
    // Surface pitch 128, source stride 80 and picture width 64 all differ, so confusing any two of
    // them shows up in the bytes read back.
    winsim::SetFixedPitch(128);
    ASSERT_EQ(decoder->CreateSurface(64, 32, 0, kNV12, D3DPOOL_DEFAULT, 0, 0, surfaces, nullptr), S_OK);
    std::vector<std::uint8_t> y(80 * 32), uv(80 * 16);
    // A luma byte holds its column and a chroma byte 200 plus its row, so the value expected at a
    // position follows from the position: column 63 reads 63, chroma row 15 reads 215.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i % 80);
    for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<std::uint8_t>(200 + i / 80);
    const std::uint64_t callsBefore = winsim::CallCount("LockRect");
    ASSERT_TRUE(winsim::WriteSurfaceNV12(surfaces[0], {y.data(), 80, uv.data(), 80, 64, 32}));
    EXPECT_EQ(winsim::CallCount("LockRect"), callsBefore);  // the GPU's side is not a platform call

    D3DLOCKED_RECT rect{};
    ASSERT_EQ(surfaces[0]->LockRect(&rect, nullptr, D3DLOCK_NOSYSLOCK), S_OK);
    const auto* base = static_cast<const std::uint8_t*>(rect.pBits);
    EXPECT_EQ(base[31 * 128 + 63], 63);
    EXPECT_EQ(base[128 * 32 + 15 * 128 + 10], 215);  // UV plane at pitch x Height
    // The source has 215 at this column too, in the part of its stride past the picture, so a zero
    // here shows that rows are copied by width and not by stride.
    EXPECT_EQ(base[128 * 32 + 15 * 128 + 64], 0);    // beyond the picture: untouched
    surfaces[0]->UnlockRect();

    // The source rows do hold 80 bytes; it is the 64 wide surface that cannot take them.
    EXPECT_FALSE(winsim::WriteSurfaceNV12(surfaces[0], {y.data(), 80, uv.data(), 80, 80, 32}));  // too wide
}

TEST_F(GraphicsTest, DeviceManagerCountsHandlesAndServesTheResetDevice) {
    MakeD3D9();
    EXPECT_EQ(winsim::OpenDeviceHandles(manager), 1);
    HANDLE second = nullptr;
    ASSERT_EQ(manager->OpenDeviceHandle(&second), S_OK);
    EXPECT_EQ(winsim::OpenDeviceHandles(), 2);

    IDirect3DDevice9* locked = nullptr;
    ASSERT_EQ(manager->LockDevice(handle, &locked, TRUE), S_OK);
    EXPECT_EQ(locked, device9);
    IDirect3DDevice9* other = nullptr;
    // FALSE asks for an answer at once. A blocking call would wait for a lock that this same
    // thread holds.
    EXPECT_EQ(manager->LockDevice(second, &other, FALSE), DXVA2_E_VIDEO_DEVICE_LOCKED);
    EXPECT_EQ(manager->UnlockDevice(handle, FALSE), S_OK);
    // UnlockDevice ends the lock but leaves the reference that LockDevice handed out to the
    // caller.
    locked->Release();

    EXPECT_EQ(manager->ResetDevice(device9, token + 1), E_INVALIDARG);
    // Resetting makes handles opened earlier stale even though the device is the same one, which
    // is why the next request through the second handle is refused.
    ASSERT_EQ(manager->ResetDevice(device9, token), S_OK);
    void* service = nullptr;
    EXPECT_EQ(manager->GetVideoService(second, IID_IDirectXVideoDecoderService, &service), DXVA2_E_NEW_VIDEO_DEVICE);
    // A stale handle still counts as open and has to be closed; closing it twice is an error.
    EXPECT_EQ(manager->CloseDeviceHandle(second), S_OK);
    EXPECT_EQ(manager->CloseDeviceHandle(second), E_HANDLE);
    EXPECT_EQ(winsim::OpenDeviceHandles(), 1);
}

TEST_F(GraphicsTest, AdaptersAreConfigurable) {
    winsim::AdapterConfig other;
    other.vendorId = 0x10DE;
    other.identifierFails = true;
    winsim::AdapterConfig hidden;
    hidden.listedByD3D9 = false;
    hidden.videoInterfaces = false;
    // The order here sets the indices: the failing identifier is adapter 0, the default
    // configuration 1 and the hidden one 2.
    winsim::SetAdapters({other, winsim::AdapterConfig{}, hidden});

    const auto views = winsim::Adapters();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[2].d3d9Index, -1);
    EXPECT_EQ(views[2].dxgiIndex, 2);

    d3d9 = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d9, nullptr);
    EXPECT_EQ(d3d9->GetAdapterCount(), 2u);
    D3DADAPTER_IDENTIFIER9 id{};
    // The adapter is still listed and counted although its identifier cannot be read, so callers
    // have to go on to the next index.
    EXPECT_EQ(d3d9->GetAdapterIdentifier(0, 0, &id), D3DERR_NOTAVAILABLE);
    ASSERT_EQ(d3d9->GetAdapterIdentifier(1, 0, &id), S_OK);
    EXPECT_EQ(id.VendorId, 0x8086u);
    D3DPRESENT_PARAMETERS pp{};
    // Index 2 is past the end for Direct3D 9, which lists two adapters, although DXGI finds an
    // adapter there.
    EXPECT_EQ(d3d9->CreateDevice(2, D3DDEVTYPE_HAL, nullptr, 0x26, &pp, &device9), D3DERR_INVALIDCALL);
    EXPECT_EQ(device9, nullptr);

    // DXGI lists all three; the last offers no video interfaces.
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->EnumAdapters(0xFFFFFFFF, &adapter), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(factory->EnumAdapters(3, &adapter), DXGI_ERROR_NOT_FOUND);
    ASSERT_EQ(factory->EnumAdapters(2, &adapter), S_OK);
    // Making a device succeeds on an adapter without video interfaces; the lack shows up later,
    // when they are queried.
    ASSERT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device11,
                                nullptr, &context),
              S_OK);
    EXPECT_EQ(winsim::AdapterOfDevice(device11), 2);
    void* video = nullptr;
    EXPECT_EQ(device11->QueryInterface(IID_ID3D11VideoDevice, &video), E_NOINTERFACE);
    EXPECT_EQ(context->QueryInterface(IID_ID3D11VideoContext, &video), E_NOINTERFACE);

    // Reset brings the default machine back; existing objects stay alive.
    winsim::Reset();
    EXPECT_EQ(winsim::Adapters().size(), 1u);
    // The object still reports the two adapters listed when it was created, while the machine
    // itself is back to one.
    EXPECT_EQ(d3d9->GetAdapterCount(), 2u);
}

TEST_F(GraphicsTest, D3D11CreateDeviceRecordsTheFeatureLevelsOffered) {
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)), S_OK);
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                        D3D_FEATURE_LEVEL_10_0};
    winsim::SetWindowsVersion(6, 1);  // that runtime does not know level 11_1
    // One unknown level in the list fails the whole call instead of being skipped, so a caller has
    // to try again without it.
    EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 4, D3D11_SDK_VERSION, &device11,
                                nullptr, &context),
              E_INVALIDARG);
    winsim::SetWindowsVersion(6, 2);
    D3D_FEATURE_LEVEL got{};
    EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 4, D3D11_SDK_VERSION, &device11,
                                &got, &context),
              S_OK);
    EXPECT_EQ(got, D3D_FEATURE_LEVEL_11_1);
    const auto records = winsim::D3D11Devices();
    // Failed attempts are recorded too, in call order: entry 0 is the refused call and entry 1 the
    // one that succeeded.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].featureLevels, std::vector<D3D_FEATURE_LEVEL>(levels, levels + 4));
    EXPECT_EQ(records[1].dxgiAdapter, 0);
    EXPECT_EQ(records[0].result, E_INVALIDARG);
}

TEST_F(GraphicsTest, MapOfAStagingCopyAnswersStillDrawingThenShowsBothPlanes) {
    MakeD3D11();
    // Twice the picture's width, so rows read back at the wrong stride would not show the expected
    // bytes.
    winsim::SetFixedPitch(256);
    texture = MakeTexture(128, 64, 2, false);
    staging = MakeTexture(128, 64, 1, true);
    ASSERT_NE(texture, nullptr);
    ASSERT_NE(staging, nullptr);
    std::vector<std::uint8_t> y(128 * 64, 7), uv(128 * 32, 9);
    // Fills the second slice, so the copies below must honour the source subresource to show 7 and
    // 9.
    ASSERT_TRUE(winsim::WriteTextureNV12(texture, 1, {y.data(), 128, uv.data(), 128, 128, 64}));

    winsim::SetStillDrawingTries(3);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    D3D11_TEXTURE2D_DESC desc{};
    // The second round shows that a new copy to the same texture starts the three refusals afresh.
    for (int round = 0; round < 2; ++round) {
        context->CopySubresourceRegion(staging, 0, 0, 0, 0, texture, 1, nullptr);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped),
                      DXGI_ERROR_WAS_STILL_DRAWING);
        }
        ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped), S_OK);
        EXPECT_TRUE(winsim::IsTextureMapped(staging, 0));
        context->Unmap(staging, 0);
    }
    context->CopySubresourceRegion(staging, 0, 0, 0, 0, texture, 1, nullptr);
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);  // a blocking map waits
    staging->GetDesc(&desc);
    EXPECT_EQ(mapped.RowPitch, 256u);
    const auto* base = static_cast<const std::uint8_t*>(mapped.pData);
    // Last luma byte of the picture, row 63 and column 127. The chroma plane starts at 256 x 64 =
    // 16384, after the full luma rows.
    EXPECT_EQ(base[63 * 256 + 127], 7);
    EXPECT_EQ(base[std::size_t(mapped.RowPitch) * desc.Height], 9);  // UV at RowPitch x Height
    EXPECT_EQ(base[std::size_t(mapped.RowPitch) * desc.Height + 31 * 256 + 127], 9);
    // Column 128 is the first byte past the picture's width, which the copy leaves at zero.
    EXPECT_EQ(base[std::size_t(mapped.RowPitch) * desc.Height + 31 * 256 + 128], 0);
    context->Unmap(staging, 0);

    // Decode textures are not CPU-readable.
    EXPECT_EQ(context->Map(texture, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
    const auto textures = winsim::TextureRequests();
    // Just the two creations are recorded, in order; copies and maps add nothing.
    ASSERT_EQ(textures.size(), 2u);
    EXPECT_EQ(textures[0].desc.ArraySize, 2u);
    EXPECT_EQ(textures[0].desc.BindFlags, UINT(D3D11_BIND_DECODER));
}

TEST_F(GraphicsTest, OverlappingContextUseIsAViolationOnlyWithoutProtection) {
    MakeD3D11();
    staging = MakeTexture(16, 16, 1, true);
    // Returns the running thread, which the caller must join before the context or staging texture
    // goes away, as both are reached by reference.
    auto mapFromAnotherThread = [&] {
        std::thread other([&] {
            D3D11_MAPPED_SUBRESOURCE mapped;
            // Unmap is allowed only after a Map that succeeded.
            if (context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped) == S_OK) context->Unmap(staging, 0);
        });
        return other;
    };

    {
        winsim::ScopedContextUse busy(device11);
        D3D11_MAPPED_SUBRESOURCE mapped;  // the same thread inside twice is no violation
        ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
        context->Unmap(staging, 0);
        EXPECT_TRUE(winsim::MultithreadViolations().empty());
        // Joined while busy is still alive, so both calls surely overlap with it and the result
        // does not depend on timing.
        mapFromAnotherThread().join();
    }
    auto violations = winsim::MultithreadViolations();
    ASSERT_EQ(violations.size(), 2u);  // the Map and the Unmap
    EXPECT_EQ(violations[0].operation, "Map");
    EXPECT_EQ(violations[0].concurrentWith, "ScopedContextUse");
    mapFromAnotherThread().join();  // one at a time: fine
    EXPECT_EQ(winsim::MultithreadViolations().size(), 2u);

    ID3D10Multithread* mt = nullptr;
    ASSERT_EQ(context->QueryInterface(IID_ID3D10Multithread, reinterpret_cast<void**>(&mt)), S_OK);
    // The return value is the previous state, so this also shows that protection starts out off.
    EXPECT_EQ(mt->SetMultithreadProtected(TRUE), FALSE);
    mt->Release();
    EXPECT_TRUE(winsim::MultithreadProtected(device11));
    {
        // Held by pointer so that the use can be ended in mid-scope. With protection on, the other
        // thread waits for the lock that busy holds, so joining before the reset would never
        // return.
        auto busy = std::make_unique<winsim::ScopedContextUse>(device11);
        std::thread other = mapFromAnotherThread();
        while (winsim::ContextLockWaiters(device11) == 0) std::this_thread::yield();  // it waits for the lock
        busy.reset();
        other.join();
    }
    // Still the two from before: waiting for the lock is not a violation.
    EXPECT_EQ(winsim::MultithreadViolations().size(), 2u);

    winsim::SetMultithreadInterfaceFails(true);
    // The same query on the same context succeeded above, so the setting also affects objects that
    // already exist.
    EXPECT_EQ(context->QueryInterface(IID_ID3D10Multithread, reinterpret_cast<void**>(&mt)), E_NOINTERFACE);
}

}  // namespace
