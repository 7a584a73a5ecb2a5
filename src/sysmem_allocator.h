// Frames in ordinary process memory, for sessions on the software
// implementation. Every frame is one zero-filled heap block obtained through
// a buffer allocator; blocks and frames carry signed headers so that an
// identifier that does not belong to the allocator is refused. Without a
// buffer allocator in its parameters it makes and owns one of its own.
#pragma once

#include "base_allocator.h"

struct SysMemAllocatorParams : mfxAllocatorParams {
    SysMemAllocatorParams() : bufferAllocator(nullptr) {}
    // Not owned; must outlive the frame allocator it is given to.
    MFXBufferAllocator* bufferAllocator;
};

class SysMemFrameAllocator : public BaseFrameAllocator {
public:
    SysMemFrameAllocator();
    ~SysMemFrameAllocator() override;

    mfxStatus Initialize(mfxAllocatorParams* params) override;
    mfxStatus Shutdown() override;
    mfxStatus LockFrameData(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus UnlockFrameData(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus GetNativeHandle(mfxMemId mid, mfxHDL* handle) override;
    mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override;

protected:
    mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus DestroyResponse(mfxFrameAllocResponse* response) override;

    // Used only through its C table.
    MFXBufferAllocator* bufferAllocator;
    bool ownsBufferAllocator;
};

// Zero-filled heap blocks with a "BUFF" header. A lock only translates the
// identifier into an address; there is no lock count.
class SysMemBufferAllocator : public MFXBufferAllocator {
public:
    mfxStatus CreateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) override;
    mfxStatus LockBufferData(mfxMemId mid, mfxU8** ptr) override;
    mfxStatus UnlockBufferData(mfxMemId mid) override;
    mfxStatus DestroyBuffer(mfxMemId mid) override;
};
