// Test controls of the simulated graphics platform (Direct3D 9, DXVA2,
// Direct3D 11, DXGI). Like winsim/control.h, nothing in the plug-in includes
// this header. winsim::Reset() restores every setting below to its default and
// clears every record, but never touches objects that are still alive.
//
// Every platform operation goes through winsim::detail::EnterCall with its
// method name ("CreateSurface", "LockRect", "Map", "QueryInterface", ...), so
// CallCount, ArmFault and FaultsFired work on them. AddRef and Release are
// not counted (live counts below show what they did). Operations without a
// result code (GetAdapterCount, GetImmediateContext, GetDesc of a texture,
// Unmap, CopySubresourceRegion, SetMultithreadProtected) are counted; an
// armed fault makes GetImmediateContext yield null and is ignored by the
// others.
#pragma once

#include <winsim/control.h>
#include <winsim/d3d11.h>
#include <winsim/d3d9.h>
#include <winsim/dxva2api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace winsim {

// ---------------------------------------------------------------------------
// Machine configuration.

struct AdapterConfig {
    unsigned vendorId = 0x8086;
    unsigned deviceId = 0x3E92;
    std::string description = "Simulated Intel(R) UHD Graphics";
    bool listedByD3D9 = true;      // DXGI lists every adapter
    bool identifierFails = false;  // GetAdapterIdentifier fails for it with D3DERR_NOTAVAILABLE
    bool videoInterfaces = true;   // its Direct3D 11 devices offer ID3D11VideoDevice / ID3D11VideoContext
    unsigned maxFeatureLevel = D3D_FEATURE_LEVEL_11_1;
    unsigned displayWidth = 1920;  // GetDisplayMode of its Direct3D 9 devices
    unsigned displayHeight = 1080;
};
// The adapters in DXGI order. Objects created before the call keep the list
// they were made with. Default: one AdapterConfig{}.
void SetAdapters(const std::vector<AdapterConfig>& adapters);
std::vector<AdapterConfig> ConfiguredAdapters();

// Direct3DCreate9 returns null while set (an armed fault does it for its calls only).
void SetDirect3DCreate9Fails(bool fails);
// QueryInterface for ID3D10Multithread on a Direct3D 11 context fails with
// E_NOINTERFACE while set.
void SetMultithreadInterfaceFails(bool fails);

// Row pitch of new surfaces and textures, in bytes: `fixedPitch` when it is
// at least one row of the format, else one row rounded up to `alignment`.
// Default: alignment 128, no fixed pitch (1920-wide NV12 -> 1920; 1000 -> 1024).
void SetPitchAlignment(unsigned alignment);
void SetFixedPitch(unsigned fixedPitch);  // 0: none

// Map with D3D11_MAP_FLAG_DO_NOT_WAIT answers DXGI_ERROR_WAS_STILL_DRAWING
// this many times after each copy into a texture (a plain Map waits instead).
// Default 0.
void SetStillDrawingTries(unsigned tries);

// The adapter's memory for surfaces and textures, in bytes: a creation that
// would hold more than this at once fails with E_OUTOFMEMORY, as on a real
// adapter, so that a stream that claims an absurd picture size fails where
// the hardware's would. Default 4 GiB, the shared system memory of an
// adapter without memory of its own (a 4320p HEVC pool of 30 surfaces
// needs 1.5 GiB); like the driver's, it costs nothing until a surface is
// written. Direct3D 11 staging textures are system memory, where the CPU
// reads them, and take none of it.
void SetVideoMemoryBytes(std::uint64_t bytes);

// Make GetDesc of one surface (or of every surface, D3DFMT_UNKNOWN to stop)
// report another format than the one it was created with. Memory and the
// GPU-side hooks keep using the real format.
void SetSurfaceReportedFormat(IDirect3DSurface9* surface, D3DFORMAT format);
void SetReportedSurfaceFormat(D3DFORMAT format);
// The same for GetDesc of a Direct3D 11 texture.
void SetTextureReportedFormat(ID3D11Texture2D* texture, DXGI_FORMAT format);

// ---------------------------------------------------------------------------
// Objects. A COM object is live from its creation until its count drops to 0.
// Releasing (or calling) an object after that aborts the process with a message.
// Kinds are interface names: "IDirect3D9", "IDirect3DDevice9",
// "IDirect3DDeviceManager9", "IDirectXVideoDecoderService",
// "IDirectXVideoProcessorService", "IDirect3DSurface9", "IDXGIFactory2",
// "IDXGIAdapter", "ID3D11Device", "ID3D11DeviceContext" (the immediate and
// video context, one object that lives as long as its device), "ID3D11Texture2D".
std::int64_t LiveObjects();
std::int64_t LiveObjects(const std::string& kind);
// "kind: n" for every kind with live objects, for failure messages.
std::string DescribeLiveObjects();
// Frees the husks that released objects leave behind. Only for a caller that
// knows no pointer to a released object is used again (a fuzz target between
// inputs): a late call on a freed husk is no longer caught.
void FreeReleasedObjects();
// Current reference count of a live object, without changing it. Children
// hold one reference on their parent (surface, service and manager on the
// Direct3D 9 device, device on its IDirect3D9; texture and a referenced
// context on the Direct3D 11 device, device on its adapter, adapter on its
// factory), as the real runtimes keep parents alive.
ULONG RefCount(IUnknown* object);

// ---------------------------------------------------------------------------
// Records, cleared by Reset. Each call that got past its armed faults is
// recorded with its result, unless it found no memory for its objects or its
// record: like every platform call here it then answers E_OUTOFMEMORY (a null
// object where that is its only failure), hands out nothing and throws nothing.

struct D3D9DeviceRecord {
    UINT adapter;
    D3DDEVTYPE deviceType;
    HWND focusWindow;
    DWORD behaviorFlags;
    D3DPRESENT_PARAMETERS presentParameters;
    HRESULT result;
};
std::vector<D3D9DeviceRecord> D3D9Devices();        // CreateDevice calls
std::vector<D3DPRESENT_PARAMETERS> D3D9Resets();    // IDirect3DDevice9::Reset calls

struct SurfaceRequest {
    UINT width;
    UINT height;
    UINT backBuffers;
    D3DFORMAT format;
    D3DPOOL pool;
    DWORD usage;
    DWORD dxvaType;        // DXVA2_VideoDecoderRenderTarget, ...
    bool processorService; // made by the processor service (else the decoder service)
    HRESULT result;
};
std::vector<SurfaceRequest> SurfaceRequests();  // CreateSurface calls

// Device handles open on live device managers, in total or on one.
std::int64_t OpenDeviceHandles();
std::int64_t OpenDeviceHandles(IDirect3DDeviceManager9* manager);
// The flags of the last LockRect of a surface, and whether it is locked now.
DWORD LastLockFlags(IDirect3DSurface9* surface);
bool IsSurfaceLocked(IDirect3DSurface9* surface);

struct D3D11DeviceRecord {
    int dxgiAdapter;  // -1: no adapter given
    D3D_DRIVER_TYPE driverType;
    bool softwareModule;
    UINT flags;
    std::vector<D3D_FEATURE_LEVEL> featureLevels;  // as offered, in order
    UINT sdkVersion;
    HRESULT result;
};
std::vector<D3D11DeviceRecord> D3D11Devices();  // D3D11CreateDevice calls

struct TextureRequest {
    D3D11_TEXTURE2D_DESC desc;
    bool initialData;
    HRESULT result;
};
std::vector<TextureRequest> TextureRequests();  // CreateTexture2D calls
bool IsTextureMapped(ID3D11Texture2D* texture, UINT subresource);

// ---------------------------------------------------------------------------
// Direct3D 11 multithread protection.

bool MultithreadProtected(ID3D11Device* device);

// Two threads inside calls on one immediate context at the same time while
// its protection is off. Operations are method names, or "WriteTextureNV12",
// "Enter" (ID3D10Multithread) and "ScopedContextUse".
struct MultithreadViolation {
    std::string operation;       // the call that found the context in use
    std::string concurrentWith;  // the call that was using it
};
std::vector<MultithreadViolation> MultithreadViolations();
// Threads waiting for the context's lock (protection on) right now.
unsigned ContextLockWaiters(ID3D11Device* device);

// Occupies the device's immediate context from the calling thread for the
// object's lifetime, as a call on it would: with protection on it holds the
// context's lock, with it off another thread's call is a violation. Lets a test
// make two users overlap without timing.
class ScopedContextUse {
public:
    explicit ScopedContextUse(ID3D11Device* device);
    ~ScopedContextUse();
    ScopedContextUse(const ScopedContextUse&) = delete;
    ScopedContextUse& operator=(const ScopedContextUse&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// For the emulated runtime: which adapter a device handle stands for
// (index in the DXGI list for a Direct3D 11 device, in the Direct3D 9 list
// for the device a manager serves); -1 when unknown or none.
int AdapterOfDevice(ID3D11Device* device);
int AdapterOfDeviceManager(IDirect3DDeviceManager9* manager);

}  // namespace winsim
