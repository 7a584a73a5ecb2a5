/*
 * Creates the Direct3D 9 surfaces of a request in one call and uses the surface pointers as
 * identifiers, so locking, unlocking and handle queries cast an identifier instead of looking it
 * up. The first request for a decoder or processor target opens a device handle and fetches the
 * matching service; later requests of that kind reuse both. Initialize has to supply a device
 * manager before that. A Shutdown that closes a handle also drops the manager, so Initialize must
 * provide one again before more frames are created.
 */
#include "d3d_allocator.h"

#include "surface_format.h"

#include <new>

#if defined(_WIN32)
// dxva2api.h declares this identifier, but no import library of either
// Windows toolchain that builds the plug-in defines it: the one definition
// is here (its value is the documented one).
extern "C" const IID IID_IDirectXVideoProcessorService = {
    0xfc51a552, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
#endif

namespace {

// The table's Direct3D 9 codes are the platform's.
static_assert(FindSurfaceFormat(MFX_FOURCC_NV12)->d3d9Format == DWORD(MAKEFOURCC('N', 'V', '1', '2')));
static_assert(FindSurfaceFormat(MFX_FOURCC_YV12)->d3d9Format == DWORD(MAKEFOURCC('Y', 'V', '1', '2')));
static_assert(FindSurfaceFormat(MFX_FOURCC_YUY2)->d3d9Format == DWORD(D3DFMT_YUY2));
static_assert(FindSurfaceFormat(MFX_FOURCC_RGB3)->d3d9Format == DWORD(D3DFMT_R8G8B8));
static_assert(FindSurfaceFormat(MFX_FOURCC_RGB4)->d3d9Format == DWORD(D3DFMT_A8R8G8B8));
static_assert(FindSurfaceFormat(MFX_FOURCC_P8)->d3d9Format == DWORD(D3DFMT_P8));

}  // namespace

D3DFrameAllocator::D3DFrameAllocator()
    : deviceManager(nullptr),
      decoderService(nullptr),
      processorService(nullptr),
      decoderHandle(nullptr),
      processorHandle(nullptr),
      usageFlags(0) {}

D3DFrameAllocator::~D3DFrameAllocator() {
    // Runs first because closing the handles needs the manager, and destroying the recorded
    // responses needs this class's DestroyResponse. The manager is still held afterwards if no
    // handle was ever opened.
    D3DFrameAllocator::Shutdown();
    ReleaseRef(processorService);
    ReleaseRef(decoderService);
    ReleaseRef(deviceManager);
}

mfxStatus D3DFrameAllocator::Initialize(mfxAllocatorParams* params) {
    auto* own = dynamic_cast<D3DAllocatorParams*>(params);
    if (!own) return MFX_ERR_NOT_INITIALIZED;
    // Passing the same manager again leaves the single reference as it is. A null manager is
    // accepted here and makes CreateFrames fail when it has to open a handle.
    if (own->deviceManager != deviceManager) {
        if (own->deviceManager) own->deviceManager->AddRef();
        ReleaseRef(deviceManager);
        deviceManager = own->deviceManager;
    }
    usageFlags = own->usageFlags;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::Shutdown() {
    bool closed = false;
    for (HANDLE* handle : {&decoderHandle, &processorHandle}) {
        if (*handle && deviceManager) {
            deviceManager->CloseDeviceHandle(*handle);
            *handle = nullptr;
            closed = true;
        }
    }
    // Without an open handle the manager stays, so an allocator that has created no frames can
    // still do so after this call.
    if (closed) ReleaseRef(deviceManager);
    // The base's status is dropped: callers get success in every case.
    BaseFrameAllocator::Shutdown();
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
    // The base's FROM test decides first and its error is passed on unchanged. A request from the
    // decoder without either target bit passes it and is refused below.
    mfxStatus status = BaseFrameAllocator::ValidateRequest(request);
    if (status != MFX_ERR_NONE) return status;
    if (!(request->Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET)))
        return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

IDirect3DDeviceManager9* D3DFrameAllocator::GetDeviceManager() {
    return deviceManager;
}

mfxStatus D3DFrameAllocator::CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    const SurfaceFormat* surfaceFormat = TakenBy(FindSurfaceFormat(request->Info.FourCC), kSurfaceDirect3D9);
    if (!surfaceFormat) return MFX_ERR_UNSUPPORTED;
    const D3DFORMAT format = static_cast<D3DFORMAT>(surfaceFormat->d3d9Format);

    // CreateSurface counts only the surfaces beyond the first, so 8 frames are requested as 7 and
    // fill all eight array entries.
    const mfxU16 count = request->NumFrameSuggested;
    // Passes to the response on success and is freed by DestroyResponse; until then each failing
    // path has to delete it.
    mfxMemId* mids = new (std::nothrow) mfxMemId[count]();
    if (!mids) return MFX_ERR_MEMORY_ALLOC;

    // The decoder service wins when both target bits are set.
    DWORD kind;
    // The branches only select the handle, the service and the field that stores it, so that the
    // opening code below serves both kinds.
    HANDLE* handle;
    IDirectXVideoAccelerationService* service;
    const IID* serviceId;
    void** serviceField;
    if (request->Type & MFX_MEMTYPE_DXVA2_DECODER_TARGET) {
        kind = DXVA2_VideoDecoderRenderTarget;
        handle = &decoderHandle;
        service = decoderService;
        serviceId = &IID_IDirectXVideoDecoderService;
        serviceField = reinterpret_cast<void**>(&decoderService);
    } else if (request->Type & MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET) {
        kind = DXVA2_VideoProcessorRenderTarget;
        handle = &processorHandle;
        service = processorService;
        serviceId = &IID_IDirectXVideoProcessorService;
        serviceField = reinterpret_cast<void**>(&processorService);
    } else {
        delete[] mids;
        return MFX_ERR_UNSUPPORTED;
    }

    // An open handle implies that its service was fetched, because both are stored together at the
    // end of this block.
    if (!*handle) {
        // No manager (none given, or given up by Shutdown) or no handle.
        HANDLE opened = nullptr;
        if (!deviceManager || FAILED(deviceManager->OpenDeviceHandle(&opened))) {
            delete[] mids;
            return MFX_ERR_MEMORY_ALLOC;
        }
        void* obtained = nullptr;
        if (FAILED(deviceManager->GetVideoService(opened, *serviceId, &obtained)) || !obtained) {
            // Nothing has been stored yet, so after closing the handle the next request starts
            // over from the same state.
            deviceManager->CloseDeviceHandle(opened);
            delete[] mids;
            return MFX_ERR_MEMORY_ALLOC;
        }
        // A service kept from before a Shutdown is replaced, not leaked.
        if (*serviceField) static_cast<IUnknown*>(*serviceField)->Release();
        *serviceField = obtained;
        *handle = opened;
        // The local copy was read before the fetch and would otherwise be null or the service just
        // released.
        service = static_cast<IDirectXVideoAccelerationService*>(obtained);
    }

    // The identifiers are the surfaces themselves: CreateSurface writes the
    // pointers straight into the identifier array.
    if (FAILED(service->CreateSurface(request->Info.Width, request->Info.Height, count - 1u, format,
                                      D3DPOOL_DEFAULT, usageFlags, kind,
                                      reinterpret_cast<IDirect3DSurface9**>(mids), nullptr))) {
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::LockFrameData(mfxMemId mid, mfxFrameData* data) {
    if (!mid) return MFX_ERR_INVALID_HANDLE;
    if (!data) return MFX_ERR_LOCK_MEMORY;
    auto* surface = static_cast<IDirect3DSurface9*>(mid);

    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc))) return MFX_ERR_LOCK_MEMORY;
    const SurfaceFormat* format = TakenBy(FindD3d9SurfaceFormat(static_cast<mfxU32>(desc.Format)), kSurfaceDirect3D9);
    if (!format) return MFX_ERR_LOCK_MEMORY;

    D3DLOCKED_RECT locked;
    // Locks the whole surface in place, with no copy in between. Without D3DLOCK_NOSYSLOCK,
    // Direct3D may hold a system-wide critical section for as long as a video-memory surface is
    // locked.
    if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK))) return MFX_ERR_LOCK_MEMORY;

    data->Pitch = mfxU16(locked.Pitch);
    // The surface's full height is passed, as the planes after the first lie behind all of its
    // rows, not just the visible ones.
    SetSurfacePointers(*format, static_cast<mfxU8*>(locked.pBits), mfxU32(locked.Pitch), desc.Height, data);
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::UnlockFrameData(mfxMemId mid, mfxFrameData* data) {
    if (!mid) return MFX_ERR_INVALID_HANDLE;
    static_cast<IDirect3DSurface9*>(mid)->UnlockRect();
    // The frame data is optional; the surface is unlocked either way.
    if (data) {
        data->Pitch = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
    }
    return MFX_ERR_NONE;
}

// Returns the surface pointer without adding a reference, so it is valid only while the response
// holds its own. A null identifier is passed through as a null handle.
mfxStatus D3DFrameAllocator::GetNativeHandle(mfxMemId mid, mfxHDL* handle) {
    if (!handle) return MFX_ERR_INVALID_HANDLE;
    *handle = mid;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::DestroyResponse(mfxFrameAllocResponse* response) {
    if (!response) return MFX_ERR_NULL_PTR;
    if (response->mids) {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
            if (!response->mids[i]) continue;
            mfxHDL surface = nullptr;
            // Goes through the virtual call, so a derived class that maps identifiers differently
            // also decides which surface is released here.
            mfxStatus status = GetNativeHandle(response->mids[i], &surface);
            if (status != MFX_ERR_NONE) return status;
            if (surface) static_cast<IDirect3DSurface9*>(surface)->Release();
        }
    }
    delete[] response->mids;
    // Makes a repeated call on the same response harmless: the loop is skipped and deleting null
    // does nothing.
    response->mids = nullptr;
    return MFX_ERR_NONE;
}
