#include "base_allocator.h"

#include <new>

namespace {

// The Media SDK calls these through a C table: nothing may be thrown past them.
template <typename Call>
mfxStatus Guarded(Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return MFX_ERR_MEMORY_ALLOC;
    } catch (...) {
        return MFX_ERR_UNKNOWN;
    }
}

// Two responses name the same frames when their first identifiers and their
// counts agree. The stored side is tested first: a record without
// identifiers must not lead to a read through the caller's array.
bool SameFrames(const mfxFrameAllocResponse& stored, const mfxFrameAllocResponse& given) {
    return stored.mids && given.mids && stored.NumFrameActual == given.NumFrameActual &&
           stored.mids[0] == given.mids[0];
}

constexpr mfxU16 kFromMask = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_FROM_DECODE |
                             MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_FROM_VPPOUT;
constexpr mfxU16 kSharedType = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;

}  // namespace

MFXFrameAllocator::MFXFrameAllocator() : mfxFrameAllocator() {
    pthis = static_cast<MFXFrameAllocator*>(this);
    Alloc = AllocBridge;
    Lock = LockBridge;
    Unlock = UnlockBridge;
    GetHDL = GetHDLBridge;
    Free = FreeBridge;
}

// pthis holds the object's own address, which is not that of the embedded
// table when the class has a virtual table pointer in front of it.
static MFXFrameAllocator* FrameAllocatorOf(mfxHDL pthis) {
    return static_cast<MFXFrameAllocator*>(pthis);
}

mfxStatus MFX_CDECL MFXFrameAllocator::AllocBridge(mfxHDL pthis, mfxFrameAllocRequest* request,
                                                   mfxFrameAllocResponse* response) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return FrameAllocatorOf(pthis)->AllocateFrames(request, response); });
}

mfxStatus MFX_CDECL MFXFrameAllocator::LockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return FrameAllocatorOf(pthis)->LockFrameData(mid, data); });
}

mfxStatus MFX_CDECL MFXFrameAllocator::UnlockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return FrameAllocatorOf(pthis)->UnlockFrameData(mid, data); });
}

mfxStatus MFX_CDECL MFXFrameAllocator::GetHDLBridge(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return FrameAllocatorOf(pthis)->GetNativeHandle(mid, handle); });
}

mfxStatus MFX_CDECL MFXFrameAllocator::FreeBridge(mfxHDL pthis, mfxFrameAllocResponse* response) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return FrameAllocatorOf(pthis)->ReleaseFrames(response); });
}

BaseFrameAllocator::BaseFrameAllocator() {}

BaseFrameAllocator::~BaseFrameAllocator() {}

mfxStatus BaseFrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
    if (!request) return MFX_ERR_NULL_PTR;
    if (!(request->Type & kFromMask)) return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::AllocateFrames(mfxFrameAllocRequest* request,
                                             mfxFrameAllocResponse* response) {
    if (!request || !response || request->NumFrameSuggested == 0) return MFX_ERR_MEMORY_ALLOC;
    if (ValidateRequest(request) != MFX_ERR_NONE) return MFX_ERR_UNSUPPORTED;

    if ((request->Type & kSharedType) == kSharedType) {
        for (SharedResponse& shared : sharedResponses) {
            if (shared.cropWidth != request->Info.CropW || shared.cropHeight != request->Info.CropH)
                continue;
            if (request->NumFrameMin > shared.response.NumFrameActual) return MFX_ERR_MEMORY_ALLOC;
            ++shared.refCount;
            *response = shared.response;
            return MFX_ERR_NONE;
        }
        mfxStatus status = CreateFrames(request, response);
        if (status != MFX_ERR_NONE) return status;
        try {
            sharedResponses.push_back(
                SharedResponse{*response, request->Info.CropW, request->Info.CropH, 1});
        } catch (const std::bad_alloc&) {
            // Frames that nobody can give back would be lost: undo them.
            DestroyResponse(response);
            return MFX_ERR_MEMORY_ALLOC;
        }
        return MFX_ERR_NONE;
    }

    // The record exists before the frames, so that frames are never made
    // without a place to book them.
    try {
        internalResponses.push_back(mfxFrameAllocResponse());
    } catch (const std::bad_alloc&) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    mfxStatus status;
    try {
        status = CreateFrames(request, response);
    } catch (...) {
        internalResponses.pop_back();
        throw;  // turned into a status by the C table
    }
    if (status == MFX_ERR_NONE)
        internalResponses.back() = *response;
    else
        internalResponses.pop_back();
    return status;
}

mfxStatus BaseFrameAllocator::ReleaseFrames(mfxFrameAllocResponse* response) {
    if (!response) return MFX_ERR_INVALID_HANDLE;

    for (auto it = sharedResponses.begin(); it != sharedResponses.end(); ++it) {
        if (!SameFrames(it->response, *response)) continue;
        if (--it->refCount > 0) return MFX_ERR_NONE;
        mfxStatus status = DestroyResponse(response);
        sharedResponses.erase(it);
        return status;
    }
    for (auto it = internalResponses.begin(); it != internalResponses.end(); ++it) {
        if (!SameFrames(*it, *response)) continue;
        mfxStatus status = DestroyResponse(response);
        internalResponses.erase(it);
        return status;
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::Shutdown() {
    for (SharedResponse& shared : sharedResponses) DestroyResponse(&shared.response);
    sharedResponses.clear();
    // The internal records stay until the destructor. Their identifiers may
    // point into storage the concrete allocator frees with the frames (the
    // Direct3D 11 texture sets), so they are dropped here: a later release
    // then matches nothing instead of reading freed memory.
    for (mfxFrameAllocResponse& internal : internalResponses) {
        DestroyResponse(&internal);
        internal.mids = nullptr;
    }
    return MFX_ERR_NONE;
}

MFXBufferAllocator::MFXBufferAllocator() : mfxBufferAllocator() {
    pthis = static_cast<MFXBufferAllocator*>(this);
    Alloc = AllocBridge;
    Lock = LockBridge;
    Unlock = UnlockBridge;
    Free = FreeBridge;
}

static MFXBufferAllocator* BufferAllocatorOf(mfxHDL pthis) {
    return static_cast<MFXBufferAllocator*>(pthis);
}

mfxStatus MFX_CDECL MFXBufferAllocator::AllocBridge(mfxHDL pthis, mfxU32 size, mfxU16 type,
                                                    mfxMemId* mid) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return BufferAllocatorOf(pthis)->CreateBuffer(size, type, mid); });
}

mfxStatus MFX_CDECL MFXBufferAllocator::LockBridge(mfxHDL pthis, mfxMemId mid, mfxU8** ptr) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return BufferAllocatorOf(pthis)->LockBufferData(mid, ptr); });
}

mfxStatus MFX_CDECL MFXBufferAllocator::UnlockBridge(mfxHDL pthis, mfxMemId mid) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return BufferAllocatorOf(pthis)->UnlockBufferData(mid); });
}

mfxStatus MFX_CDECL MFXBufferAllocator::FreeBridge(mfxHDL pthis, mfxMemId mid) {
    if (!pthis) return MFX_ERR_MEMORY_ALLOC;
    return Guarded([&] { return BufferAllocatorOf(pthis)->DestroyBuffer(mid); });
}
