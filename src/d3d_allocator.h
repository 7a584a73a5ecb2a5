// Frames as DXVA2 video surfaces, made through the decoder or processor
// service of a Direct3D 9 device manager. A frame's identifier is its
// IDirect3DSurface9 pointer; the response's array holds one reference to
// each surface. It holds a reference to the device manager until Shutdown;
// the device behind the manager must outlive its surfaces.
#pragma once

#include "base_allocator.h"
#include "platform.h"

struct D3DAllocatorParams : mfxAllocatorParams {
    D3DAllocatorParams() : deviceManager(nullptr), usageFlags(0) {}
    IDirect3DDeviceManager9* deviceManager;  // no reference held by the record
    mfxU32 usageFlags;                       // Usage of the created surfaces
};

class D3DFrameAllocator : public BaseFrameAllocator {
public:
    D3DFrameAllocator();
    ~D3DFrameAllocator() override;

    mfxStatus Initialize(mfxAllocatorParams* params) override;
    // Closes the service handles and gives up the manager; the services stay
    // held until destruction.
    mfxStatus Shutdown() override;
    mfxStatus LockFrameData(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus UnlockFrameData(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus GetNativeHandle(mfxMemId mid, mfxHDL* handle) override;
    // Also needs a video-memory target bit.
    mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override;

    // Borrowed: no reference is added.
    virtual IDirect3DDeviceManager9* GetDeviceManager();

protected:
    mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus DestroyResponse(mfxFrameAllocResponse* response) override;

    IDirect3DDeviceManager9* deviceManager;
    // Obtained on first need and reused.
    IDirectXVideoDecoderService* decoderService;
    IDirectXVideoProcessorService* processorService;
    // Device handles opened on deviceManager for the services; open until Shutdown.
    HANDLE decoderHandle;
    HANDLE processorHandle;
    mfxU32 usageFlags;
};
