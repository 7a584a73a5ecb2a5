/*
 * Opens a Media SDK session, preferring Direct3D 9 and turning to Direct3D 11 when no Intel
 * adapter shows there, and keeps the decoder, device, frame allocator and surface pool that go
 * with it. The constructor runs InitSession, whose answer about the implementation settles which
 * memory path later code takes. InitSurfaces must succeed before GetFreeSurface can give out work
 * surfaces; it makes the allocator on first use and replaces the pool only when the old one does
 * not fit. CloseDecoder leaves the pool in place, so a following stream of the same size can use
 * it again.
 */
#include "quicksyncdecoder.h"

#include "d3d11_allocator.h"
#include "d3d11_device.h"
#include "d3d_allocator.h"
#include "d3d_device.h"
#include "error_trace.h"
#include "platform.h"
#include "sysmem_allocator.h"

#include <mfxplugin.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// The error trace names its checks by fixed line numbers, so that a trace
// read from a log keeps pointing at the same check across versions.
constexpr const char* kTraceFile = "src/quicksyncdecoder";
constexpr int kTraceLineCreateAllocator = 223;
constexpr int kTraceLineSetDeviceManager = 329;

constexpr mfxU32 kIntelVendorId = 0x8086;
constexpr mfxU16 kVideoMemoryIOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
constexpr mfxU16 kSystemMemoryIOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
constexpr mfxU16 kVideoMemoryRequestType =
    MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME;
constexpr mfxU16 kSystemMemoryRequestType =
    MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME;
// Bounds the wait in GetFreeSurface: 1000 rounds with Sleep(1) between them come to a second or
// more, after which the caller gets null instead of hanging.
constexpr int kFreeSurfaceRounds = 1000;

// Whether Direct3D 9 lists an Intel adapter. The scan runs from the last
// adapter down and stops at the first Intel one; an adapter whose identifier
// cannot be read is skipped.
bool IntelAdapterVisibleToDirect3D9() {
    IDirect3D9* direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!direct3d) {
        return false;
    }
    bool found = false;
    // The index is tested before it is lowered, so an unsigned counter is enough: three adapters
    // are visited as 2, 1, 0, and a count of zero skips the loop without wrapping around.
    for (UINT index = direct3d->GetAdapterCount(); index-- > 0;) {
        D3DADAPTER_IDENTIFIER9 identifier;
        std::memset(&identifier, 0, sizeof identifier);
        if (SUCCEEDED(direct3d->GetAdapterIdentifier(index, 0, &identifier)) &&
            identifier.VendorId == kIntelVendorId) {
            found = true;
            break;
        }
    }
    direct3d->Release();
    return found;
}

// Loading and unloading both ask here with the stored implementation, so the plug-in that is
// unloaded is the one that was loaded. That holds only while `implementation` stays unchanged
// after InitSession.
const mfxPluginUID& HevcPluginFor(mfxIMPL implementation) {
    return implementation == MFX_IMPL_SOFTWARE ? MFX_PLUGINID_HEVCD_SW : MFX_PLUGINID_HEVCD_HW;
}

}  // namespace

QuickSyncDecoder::QuickSyncDecoder(mfxU32 codec, bool allowDirect3D11, mfxStatus* status)
    : session(nullptr),
      version(),
      implementation(0),
      hardware(false),
      hevcPluginLoaded(false),
      decoder(nullptr),
      videoParams(nullptr),
      allocator(nullptr),
      surfaces(nullptr),
      allocResponse(),
      surfaceInfo(),
      surfaceCount(0),
      videoMemory(false),
      direct3D11(false),
      hwDevice(nullptr) {
    // The lowest API version asked of the session, 1.1. InitSession later overwrites it with the
    // version the session reports.
    version.Minor = 1;
    version.Major = 1;

    mfxStatus result = MFX_ERR_UNSUPPORTED;
    // The choice rests on adapter visibility alone: when an Intel adapter is listed, a failed
    // Direct3D 9 session is final and Direct3D 11 is not tried. With no such adapter and Direct3D
    // 11 not allowed, the result stays MFX_ERR_UNSUPPORTED and no session is made.
    if (IntelAdapterVisibleToDirect3D9()) {
        result = InitSession(codec, MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9);
    } else if (allowDirect3D11) {
        result = InitSession(codec, MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D11);
    }
    if (status) {
        *status = result;
    }
}

// The order matters. The decoder and the plug-in both need a live session, so they go before it.
// The surfaces are given back through the allocator, so they go before that, and the device goes
// last because the video-memory allocators were set up with its handle. Members that were never
// made are null, which makes this work after a constructor that failed halfway.
QuickSyncDecoder::~QuickSyncDecoder() {
    delete decoder;
    decoder = nullptr;

    if (hevcPluginLoaded) {
        hevcPluginLoaded = false;
        MFXVideoUSER_UnLoad(*session, &HevcPluginFor(implementation));
    }

    delete session;
    session = nullptr;

    FreeSurfaces();

    delete allocator;
    allocator = nullptr;

    // Only the video-memory paths ever make a device.
    delete hwDevice;
    hwDevice = nullptr;
}

mfxStatus QuickSyncDecoder::InitSession(mfxU32 codec, mfxIMPL requested) {
    if (session) {
        return MFX_ERR_NONE;
    }

    session = new (std::nothrow) MFXVideoSession();
    if (!session) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // On failure the object stays for the destructor, which closes nothing
    // that never opened.
    mfxStatus status = session->Init(requested, &version);
    if (status != MFX_ERR_NONE) {
        return status;
    }

    // An implementation the session cannot name is not known to be
    // hardware: the factory then refuses the object instead of handing out
    // one that takes neither path.
    if (session->QueryIMPL(&implementation) != MFX_ERR_NONE) {
        implementation = MFX_IMPL_SOFTWARE;
    }
    // Replaces the requested minimum with the actual version, which the HEVC check below relies
    // on.
    session->QueryVersion(&version);

    hardware = implementation != MFX_IMPL_SOFTWARE;
    videoMemory = hardware;
    // The whole field is compared because the Direct3D 9 and Direct3D 11 flags share a bit: a
    // plain non-zero test would also accept a Direct3D 9 session.
    direct3D11 = implementation != MFX_IMPL_SOFTWARE &&
                 (implementation & MFX_IMPL_VIA_D3D11) == MFX_IMPL_VIA_D3D11;

    decoder = new (std::nothrow) MFXVideoDECODE(*session);
    if (!decoder) {
        return MFX_ERR_MEMORY_ALLOC;
    }

    if (codec == kCodecHevc) {
        // The HEVC decoder plug-in needs API 1.8 of major version 1.
        if (version.Major != 1 || version.Minor < 8) {
            return MFX_ERR_UNSUPPORTED;
        }
        status = MFXVideoUSER_Load(*session, &HevcPluginFor(implementation), 1);
        if (status != MFX_ERR_NONE) {
            return status;
        }
        // Set only after a successful load, since the destructor unloads whatever this flag
        // claims.
        hevcPluginLoaded = true;
    }

    if (!direct3D11) {
        // The Direct3D 9 device is made with the surface pool.
        return MFX_ERR_NONE;
    }

    const mfxU32 adapter = GetAdapterNumber(*session);
    if (!hwDevice) {
        hwDevice = new (std::nothrow) CD3D11Device();
        if (!hwDevice) {
            return MFX_ERR_MEMORY_ALLOC;
        }
        status = hwDevice->Initialize(adapter);
        if (status != MFX_ERR_NONE) {
            // A device that failed to initialise is not kept, so a non-null hwDevice can be taken
            // as a working one.
            delete hwDevice;
            hwDevice = nullptr;
            return status;
        }
    }
    // Without the device the session can never initialise a decoder on
    // video memory, so a refused handle fails the session.
    const mfxStatus handleStatus = session->SetHandle(MFX_HANDLE_D3D11_DEVICE, hwDevice->QueryHandle(MFX_HANDLE_D3D11_DEVICE));
    // Errors are negative and warnings positive, so a warning counts as success here; the caller
    // compares the result with MFX_ERR_NONE.
    return handleStatus < MFX_ERR_NONE ? handleStatus : MFX_ERR_NONE;
}

// Maps the session's base implementation, with the Direct3D flags masked off, to a zero-based
// adapter index: MFX_IMPL_HARDWARE2 gives 1, for example. Software and unlisted values give
// 0xFFFFFFFF, meaning no particular adapter.
mfxU32 GetAdapterNumber(mfxSession session) {
    mfxIMPL implementation = MFX_IMPL_SOFTWARE;
    MFXQueryIMPL(session, &implementation);

    switch (MFX_IMPL_BASETYPE(implementation)) {
        case MFX_IMPL_HARDWARE:
            return 0;
        case MFX_IMPL_SOFTWARE:
            return 0xFFFFFFFF;
        case MFX_IMPL_HARDWARE2:
            return 1;
        case MFX_IMPL_HARDWARE3:
            return 2;
        case MFX_IMPL_HARDWARE4:
            return 3;
        default:
            return 0xFFFFFFFF;
    }
}

void QuickSyncDecoder::CloseDecoder() {
    if (decoder) {
        decoder->Close();
    }
}

// Can be called repeatedly: clearing allocResponse sets its frame count to zero, so a second call
// does not return the same frames to the allocator again.
void QuickSyncDecoder::FreeSurfaces() {
    if (allocator && allocResponse.NumFrameActual > 0) {
        allocator->Free(allocator->pthis, &allocResponse);
    }
    std::memset(&allocResponse, 0, sizeof allocResponse);
    std::memset(&surfaceInfo, 0, sizeof surfaceInfo);
    surfaceCount = 0;
    delete[] surfaces;
    surfaces = nullptr;
}

// Makes sure a pool fits the stream described by `params`, whose IOPattern it also fills in. When
// the pool is replaced, every surface pointer obtained earlier from GetFreeSurface becomes
// invalid, so none may still be in use.
mfxStatus QuickSyncDecoder::InitSurfaces(mfxVideoParam* params, mfxI32 roundedWidth) {
    if (!decoder) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (!params) {
        return MFX_ERR_NULL_PTR;
    }

    mfxStatus status = CreateAllocator();
    if (status != MFX_ERR_NONE) {
        TraceError(status, kTraceFile, kTraceLineCreateAllocator);
        return status;
    }
    // Must be set before QueryIOSurf, which reads it to work out the surface request.
    params->IOPattern = videoMemory ? kVideoMemoryIOPattern : kSystemMemoryIOPattern;

    mfxFrameAllocRequest request;
    std::memset(&request, 0, sizeof request);
    status = decoder->QueryIOSurf(params, &request);
    if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION &&
        status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        return status;
    }

    request.Info = params->mfx.FrameInfo;
    request.Info.Width = static_cast<mfxU16>(roundedWidth);
    // Rounds the height up to a multiple of 32: 720 becomes 736, while 1088 stays 1088.
    request.Info.Height = static_cast<mfxU16>((params->mfx.FrameInfo.Height + 31) & 0xFFE0);
    request.Type = videoMemory ? kVideoMemoryRequestType : kSystemMemoryRequestType;
    if (request.NumFrameSuggested == 0) {
        request.NumFrameSuggested = 1;
    }
    request.NumFrameMin = request.NumFrameSuggested;

    // The runtime asks the allocator for the same surfaces at Init, which
    // finds them by their crop size: a pool is kept only for that size.
    const mfxFrameInfo& info = request.Info;
    if (surfaces && surfaceCount >= request.NumFrameSuggested && surfaceInfo.FourCC == info.FourCC &&
        surfaceInfo.Width >= info.Width && surfaceInfo.Height >= info.Height &&
        surfaceInfo.CropW == info.CropW && surfaceInfo.CropH == info.CropH) {
        // The kept frames may be larger than this stream needs, so each surface takes the new
        // stream's description, while surfaceInfo goes on recording the allocated size for the
        // next comparison.
        for (mfxU16 i = 0; i < surfaceCount; ++i) {
            surfaces[i].Info = params->mfx.FrameInfo;
        }
        return MFX_ERR_NONE;
    }
    // The old pool goes before the new one is requested, so a failure from here on leaves no pool
    // and GetFreeSurface returns null.
    FreeSurfaces();

    mfxFrameAllocResponse response;
    std::memset(&response, 0, sizeof response);
    status = allocator->Alloc(allocator->pthis, &request, &response);
    if (status != MFX_ERR_NONE) {
        return status;
    }
    const mfxU16 count = response.NumFrameActual;
    mfxFrameSurface1* made = new (std::nothrow) mfxFrameSurface1[count];
    if (!made) {
        // Give the frames back now: a retry allocates them again, and the
        // allocator would otherwise count one holder too many.
        allocator->Free(allocator->pthis, &response);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Zeroing also sets every Locked count to 0, so all new surfaces start out free.
    std::memset(made, 0, sizeof(mfxFrameSurface1) * count);
    for (mfxU16 i = 0; i < count; ++i) {
        made[i].Info = params->mfx.FrameInfo;
        made[i].Data.MemId = response.mids[i];
        made[i].Data.Pitch = static_cast<mfxU16>(roundedWidth);
    }
    // The members change only after every step has succeeded, so they never describe a half-built
    // pool.
    surfaces = made;
    surfaceCount = count;
    allocResponse = response;
    surfaceInfo = request.Info;
    return MFX_ERR_NONE;
}

mfxStatus QuickSyncDecoder::CreateAllocator() {
    if (allocator) {
        return MFX_ERR_NONE;
    }
    if (!session) {
        return MFX_ERR_NOT_INITIALIZED;
    }

    // Both parameter blocks are declared outside the branches because allocatorParams points at
    // one of them until Initialize has run. For system memory the pointer stays null.
    D3D11AllocatorParams d3d11Params;
    D3DAllocatorParams d3d9Params;
    mfxAllocatorParams* allocatorParams = nullptr;
    BaseFrameAllocator* created = nullptr;

    if (videoMemory) {
        const mfxU32 adapter = GetAdapterNumber(*session);

        if (direct3D11) {
            if (!hwDevice) {
                return MFX_ERR_NULL_PTR;
            }
            d3d11Params.device = static_cast<ID3D11Device*>(hwDevice->QueryHandle(MFX_HANDLE_D3D11_DEVICE));
            d3d11Params.singleTexture = false;
            d3d11Params.miscFlags = 0;
            allocatorParams = &d3d11Params;
            created = new (std::nothrow) D3D11FrameAllocator();
        } else {
            if (!hwDevice) {
                CHWDevice* device = new (std::nothrow) CD3D9Device();
                if (!device) {
                    return MFX_ERR_MEMORY_ALLOC;
                }
                mfxStatus status = device->Initialize(adapter);
                if (status == MFX_ERR_NONE) {
                    status = session->SetHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER,
                                                device->QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER));
                    if (status != MFX_ERR_NONE) {
                        TraceError(status, kTraceFile, kTraceLineSetDeviceManager);
                    }
                }
                if (status != MFX_ERR_NONE) {
                    delete device;
                    return status;
                }
                // Kept even if the allocator fails below: a retry then finds a device whose
                // manager the session already has, and skips this block.
                hwDevice = device;
            }
            d3d9Params.deviceManager =
                static_cast<IDirect3DDeviceManager9*>(hwDevice->QueryHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER));
            d3d9Params.usageFlags = 0;
            allocatorParams = &d3d9Params;
            created = new (std::nothrow) D3DFrameAllocator();
        }
    } else {
        created = new (std::nothrow) SysMemFrameAllocator();
    }
    if (!created) {
        return MFX_ERR_MEMORY_ALLOC;
    }

    mfxStatus status = created->Initialize(allocatorParams);
    if (status == MFX_ERR_NONE) {
        status = session->SetFrameAllocator(created);
    }
    if (status != MFX_ERR_NONE) {
        // The session took no reference to a refused allocator.
        delete created;
        return status;
    }
    // Stored only once the session has accepted it, so the early return at the top can treat a
    // non-null allocator as ready.
    allocator = created;
    return MFX_ERR_NONE;
}

// Returns the first surface whose Locked count is zero, without reserving it: a second call before
// the runtime locks that surface can return the same one. Null means there is no pool or every
// surface stayed locked throughout the wait.
mfxFrameSurface1* QuickSyncDecoder::GetFreeSurface() {
    if (!surfaces) {
        return nullptr;
    }
    for (int round = 0; round < kFreeSurfaceRounds; ++round) {
        for (mfxU16 i = 0; i < surfaceCount; ++i) {
            // The runtime lowers Locked from its own threads.
            if (std::atomic_ref<mfxU16>(surfaces[i].Data.Locked).load() == 0) {
                return &surfaces[i];
            }
        }
        Sleep(1);
    }
    return nullptr;
}
