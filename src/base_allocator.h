// The frame allocator family that the Media SDK calls back into.
//
// Each allocator object begins with the Media SDK's C table; its pthis is the
// object itself and its functions forward to the virtual operations. The base
// validates requests and keeps the book of responses, so that one set of
// decode surfaces can be handed to both the core and the decoder and is
// destroyed only when its last holder gives it back.
//
// No operation takes a lock: callers (the core's thread and the Media SDK's
// calls into the table) serialise all calls on one allocator. The core owns
// its allocator and deletes it after the session, which calls it until it
// is closed, and before the device its frames were made on.
#pragma once

#include <mfxvideo.h>

#include <list>

// Base of the records an allocator is initialised with. The caller creates
// and deletes the record; an allocator copies what it needs and keeps no
// pointer to it.
struct mfxAllocatorParams {
    virtual ~mfxAllocatorParams() {}
};

class MFXFrameAllocator : public mfxFrameAllocator {
public:
    MFXFrameAllocator();
    virtual ~MFXFrameAllocator() {}

    MFXFrameAllocator(const MFXFrameAllocator&) = delete;
    MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

    virtual mfxStatus Initialize(mfxAllocatorParams* params) = 0;
    virtual mfxStatus Shutdown() = 0;
    virtual mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus LockFrameData(mfxMemId mid, mfxFrameData* data) = 0;
    virtual mfxStatus UnlockFrameData(mfxMemId mid, mfxFrameData* data) = 0;
    virtual mfxStatus GetNativeHandle(mfxMemId mid, mfxHDL* handle) = 0;
    virtual mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) = 0;

private:
    static mfxStatus MFX_CDECL AllocBridge(mfxHDL pthis, mfxFrameAllocRequest* request,
                                           mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL LockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
    static mfxStatus MFX_CDECL UnlockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
    static mfxStatus MFX_CDECL GetHDLBridge(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL FreeBridge(mfxHDL pthis, mfxFrameAllocResponse* response);
};

class BaseFrameAllocator : public MFXFrameAllocator {
public:
    BaseFrameAllocator();
    // Discards both books without destroying anything: each concrete
    // allocator's destructor has already done the work of its Shutdown.
    ~BaseFrameAllocator() override;

    // Destroys every recorded response. Internal records stay until the
    // destructor, with no identifiers left, so they match no later release.
    mfxStatus Shutdown() override;
    mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) override;

    // A FROM bit must be set; each concrete allocator adds its own test.
    virtual mfxStatus ValidateRequest(mfxFrameAllocRequest* request);

protected:
    // Destroys every frame of the response.
    virtual mfxStatus DestroyResponse(mfxFrameAllocResponse* response) = 0;
    // Creates the request's frames and fills mids and NumFrameActual.
    virtual mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

    struct SharedResponse {
        mfxFrameAllocResponse response;
        mfxU16 cropWidth;
        mfxU16 cropHeight;
        mfxU32 refCount;  // holders that received the response and have not given it back
    };

    // Oldest first. The frames and mids arrays they point at belong to the
    // concrete allocator.
    std::list<mfxFrameAllocResponse> internalResponses;
    std::list<SharedResponse> sharedResponses;
};

class MFXBufferAllocator : public mfxBufferAllocator {
public:
    MFXBufferAllocator();
    virtual ~MFXBufferAllocator() {}

    MFXBufferAllocator(const MFXBufferAllocator&) = delete;
    MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

    virtual mfxStatus CreateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) = 0;
    virtual mfxStatus LockBufferData(mfxMemId mid, mfxU8** ptr) = 0;
    virtual mfxStatus UnlockBufferData(mfxMemId mid) = 0;
    virtual mfxStatus DestroyBuffer(mfxMemId mid) = 0;

private:
    static mfxStatus MFX_CDECL AllocBridge(mfxHDL pthis, mfxU32 size, mfxU16 type, mfxMemId* mid);
    static mfxStatus MFX_CDECL LockBridge(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
    static mfxStatus MFX_CDECL UnlockBridge(mfxHDL pthis, mfxMemId mid);
    static mfxStatus MFX_CDECL FreeBridge(mfxHDL pthis, mfxMemId mid);
};
